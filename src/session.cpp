// Which protocol a connection speaks, from its first byte alone.

#include "gateway.h"

// Gives one connection a single interface over six protocol handlers. session_feed creates a
// handler from the first byte and passes it all later input. An HTTP handler may give way to a
// WebSocket or HTTP/2 one partway through the input. The other functions pass their question or
// order to whichever handler pointer is set, and fall back to a default for protocols with no such
// notion.
bool session_started(const Session* s) {
  return s->fcgi || s->scgi || s->uwsgi || s->http || s->h2 || s->ws;
}

// FastCGI's version is 1 and an SCGI netstring starts with a digit; an
// HTTP method with an uppercase letter, and a PROXY header with P or, in
// its second version, CR. Any other byte is uwsgi's modifier1, which says
// what the packet is for and never how it is framed, but for a lowercase
// letter, which no protocol here begins with.
Verdict session_feed(Session* s, const uint8_t* p, size_t n, Out* out, int64_t now, size_t* took) {
  *took = n;
  if (n == 0) return GO_ON;
  if (!session_started(s)) {
    s->begun = now;
    uint8_t c = p[0];
    if (c == 1)
      s->fcgi = fcgi_new();
    else if (c >= '0' && c <= '9')
      s->scgi = scgi_new();
    else if ((c >= 'A' && c <= 'Z') || c == '\r')
      s->http = http_new(s->peer);
    else if (c < 'a' || c > 'z')
      s->uwsgi = uwsgi_new();
    // No handler means either a lowercase first byte, which is refused, or a failed allocation,
    // reported as OVER.
    if (!session_started(s)) return c >= 'a' && c <= 'z' ? BAD : OVER;
  }
  if (s->fcgi) return fcgi_feed(s->fcgi, p, n, out, now, took);
  // SCGI and uwsgi do not report how much they took, so the n stored at the start stands.
  if (s->scgi) return scgi_feed(s->scgi, p, n, out);
  if (s->h2) return h2_feed(s->h2, p, n, out, now, took);
  if (s->ws) return ws_feed(s->ws, p, n, out, took);
  if (s->uwsgi) return uwsgi_feed(s->uwsgi, p, n, out);
  Verdict v = http_feed(s->http, p, n, out, now, took);
  if (v != GO_ON) return v;
  Buf proxy{}, head{}, settings{};
  Switch to = http_switch(s->http, &proxy, &head, &settings);
  if (to == SWITCH_NONE) return v;
  // The HTTP handler must go before the recursive call below, which then reaches the new handler
  // and recurses no further.
  http_free(s->http);
  s->http = nullptr;
  if (to == SWITCH_WEBSOCKET)
    s->ws = ws_new(&proxy, &head, out);
  else
    s->h2 = h2_new(&proxy, to == SWITCH_UPGRADE ? &head : nullptr,
                   reinterpret_cast<const uint8_t*>(settings.data), settings.len, out, now, s->peer);
  buf_free(&proxy);
  buf_free(&head);
  buf_free(&settings);
  if (!s->h2 && !s->ws) return OVER;
  size_t more;
  // Bytes behind the handshake already belong to the new protocol. With n 300 and 200 taken by
  // HTTP, it gets 100; if it takes 60, the total is 260.
  v = session_feed(s, p + *took, n - *took, out, now, &more);
  *took += more;
  return v;
}

bool session_pending(const Session* s) { return s->h2 && h2_pending(s->h2); }

Verdict session_pump(Session* s, Out* out) { return s->h2 ? h2_pump(s->h2, out) : GO_ON; }

Verdict session_stop(Session* s, Out* out) {
  // The close frame is queued and GO_ON returned, so the session lives on until the client's close
  // arrives.
  if (s->ws) return ws_stop(s->ws, out, "en is stopping");
  return s->h2 ? h2_stop(s->h2, out) : GO_ON;
}

Verdict session_evict(Session* s, Out* out) {
  if (s->ws) return ws_stop(s->ws, out, "en is at its connection limit");
  return s->h2 ? h2_evict(s->h2, out) : GO_ON;
}

bool session_quiet(const Session* s) {
  return (s->ws && ws_quiet(s->ws)) || (s->h2 && h2_quiet(s->h2));
}

Stage session_stage(const Session* s) {
  if (s->fcgi) return fcgi_stage(s->fcgi);
  if (s->scgi) return scgi_stage(s->scgi);
  if (s->uwsgi) return uwsgi_stage(s->uwsgi);
  if (s->http) return http_stage(s->http);
  if (s->h2) return h2_stage(s->h2);
  if (s->ws) return ws_idle(s->ws) ? STAGE_IDLE : STAGE_BODY;
  return STAGE_IDLE;
}

int64_t session_since(const Session* s) {
  if (s->fcgi) return fcgi_since(s->fcgi);
  if (s->http) return http_since(s->http);
  if (s->h2) return h2_since(s->h2);
  if (s->ws) return -1;
  // SCGI and uwsgi count from their first byte, kept in begun; -1 means no request is under way.
  return session_stage(s) == STAGE_IDLE ? -1 : s->begun;
}

Verdict session_cut(Session* s, Out* out) {
  if (s->h2) return h2_cut(s->h2, out);
  // ws_stop's GO_ON becomes DONE here, so the client's close is not waited for.
  if (s->ws) return ws_stop(s->ws, out, "no frame for 5 minutes") == OVER ? OVER : DONE;
  return s->http ? http_cut(s->http, out) : BAD;
}

Verdict session_shed(Session* s, Out* out) {
  if (s->fcgi) return fcgi_shed(s->fcgi, out);
  if (s->scgi) return scgi_shed(s->scgi, out);
  if (s->http) return http_shed(s->http, out);
  if (s->h2) return h2_shed(s->h2, out);
  if (s->ws) return ws_shed(s->ws, out);
  if (s->uwsgi) return uwsgi_shed(s->uwsgi, out);
  return DONE;
}

void session_free(Session* s) {
  fcgi_free(s->fcgi);
  scgi_free(s->scgi);
  uwsgi_free(s->uwsgi);
  http_free(s->http);
  h2_free(s->h2);
  ws_free(s->ws);
  *s = Session{};
}
