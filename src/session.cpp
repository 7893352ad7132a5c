// Which protocol a connection speaks, from its first byte alone.

#include "gateway.h"

bool session_started(const Session* s) { return s->fcgi || s->scgi || s->uwsgi || s->http; }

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
      s->http = http_new();
    else if (c < 'a' || c > 'z')
      s->uwsgi = uwsgi_new();
    if (!session_started(s)) return c >= 'a' && c <= 'z' ? BAD : OVER;
  }
  if (s->fcgi) return fcgi_feed(s->fcgi, p, n, out, now, took);
  if (s->scgi) return scgi_feed(s->scgi, p, n, out);
  if (s->http) return http_feed(s->http, p, n, out, now, took);
  return uwsgi_feed(s->uwsgi, p, n, out);
}

Stage session_stage(const Session* s) {
  if (s->fcgi) return fcgi_stage(s->fcgi);
  if (s->scgi) return scgi_stage(s->scgi);
  if (s->uwsgi) return uwsgi_stage(s->uwsgi);
  if (s->http) return http_stage(s->http);
  return STAGE_IDLE;
}

int64_t session_since(const Session* s) {
  if (s->fcgi) return fcgi_since(s->fcgi);
  if (s->http) return http_since(s->http);
  return session_stage(s) == STAGE_IDLE ? -1 : s->begun;
}

Verdict session_cut(Session* s, Out* out) { return s->http ? http_cut(s->http, out) : BAD; }

Verdict session_shed(Session* s, Out* out) {
  if (s->fcgi) return fcgi_shed(s->fcgi, out);
  if (s->scgi) return scgi_shed(s->scgi, out);
  if (s->http) return http_shed(s->http, out);
  if (s->uwsgi) return uwsgi_shed(s->uwsgi, out);
  return DONE;
}

void session_free(Session* s) {
  fcgi_free(s->fcgi);
  scgi_free(s->scgi);
  uwsgi_free(s->uwsgi);
  http_free(s->http);
  *s = Session{};
}
