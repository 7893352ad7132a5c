// HTTP/1.x as a server, for what a reverse proxy hands its backend: each
// request is answered with its head exactly as it arrived, and, for a
// chunked body, its trailer lines; a PROXY protocol header that came
// first on the connection leads the first answer. The head is kept as
// it came and judged whole once its empty line is in, as RFC 9112 asks
// of a server, so that en is never the one that desyncs a proxy's
// framing: anything it cannot frame for certain is refused and closed.

#include <stdio.h>
#include <string.h>

#include "gateway.h"
#include "scan.h"

namespace {

enum Step : uint8_t {
  SNIFF,       // the connection's first bytes: a PROXY header, or not
  PROXY_V1,    // "PROXY " up to its CRLF
  PROXY_V2,    // the binary header, its length known once 16 bytes are in
  HEAD,        // a request's head, to its empty line
  BODY,        // Content-Length bytes
  CHUNK_LINE,  // a chunk's size and extensions
  CHUNK_DATA,
  CHUNK_END,  // the CRLF after a chunk's data
  TRAILERS,   // the trailer section, to its empty line
};

enum Body : uint8_t { NO_BODY, LENGTH, CHUNKED };

const char v2_signature[12] = {'\r', '\n', '\r', '\n', 0, '\r', '\n', 'Q', 'U', 'I', 'T', '\n'};
// The longest version 1 header there is, CRLF included.
constexpr size_t v1_most = 107;
// Empty lines before a request line, and a chunk's size line with its
// extensions: more than any client sends.
constexpr size_t blank_most = 1024;
constexpr size_t chunk_line_most = 4096;
// Of a chunked body's size lines, En-Request-Body lists the first ones as
// they came, while they fit in about 2 KiB, and counts the rest.
constexpr uint32_t sizes_most = 64;
constexpr size_t sizes_bytes = 2048;

}  // namespace

struct Http {
  Step step;
  Peer* peer;          // who connected, for the answers' own fields, or null
  bool answered;       // an answer has gone out: a PROXY header is no longer first
  int64_t begun;       // when the request under way began
  Buf proxy;           // the PROXY header, for the first answer
  Buf head;            // the request head as it came, then its trailers
  size_t line_at;      // where the head's current line starts
  size_t blanks;       // empty lines before this request's line
  size_t trailers_at;  // where the trailers start in head
  // What the head said.
  Body body;
  bool keep, is_head, expect_continue, v10;
  bool h2;        // the head was HTTP/2's request line
  Switch to;      // what the connection becomes once this head is in
  Buf settings;   // an upgrade's HTTP2-Settings, decoded
  // A WebSocket handshake's key and subprotocol, where they lie in head.
  size_t ws_key_at, ws_key_len, ws_protocol_at, ws_protocol_len;
  uint64_t left;  // of the body or the chunk
  uint64_t read;  // body bytes read
  // A chunk's size line: its digits, then whatever extensions follow.
  size_t chunk_line;
  bool chunk_digits, chunk_space, chunk_ext, chunk_cr;
  // The size lines so far, escaped, each followed by ", "; where the
  // current one starts; how many are listed, and how many are not.
  Buf sizes;
  size_t size_at;
  uint32_t size_lines, sizes_unlisted;
};

Http* http_new(Peer* peer) {
  Http* h = static_cast<Http*>(held_alloc(sizeof(Http)));
  if (!h) return nullptr;
  h->step = SNIFF;
  h->peer = peer;
  return h;
}

void http_free(Http* h) {
  if (!h) return;
  buf_free(&h->proxy);
  buf_free(&h->head);
  buf_free(&h->settings);
  buf_free(&h->sizes);
  held_free(h, sizeof(Http));
}

// A PROXY header alone is the first request's start, held for its answer.
Stage http_stage(const Http* h) {
  if (h->step >= BODY) return STAGE_BODY;
  bool none = h->step == SNIFF ? h->proxy.len == 0
                               : h->step == HEAD && h->head.len == 0 && h->blanks == 0 &&
                                     (h->answered || h->proxy.len == 0);
  return none ? STAGE_IDLE : STAGE_HEAD;
}

int64_t http_since(const Http* h) { return http_stage(h) == STAGE_IDLE ? -1 : h->begun; }

namespace {

bool is_alpha(uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_alnum(uint8_t c) { return is_alpha(c) || (c >= '0' && c <= '9'); }

bool is_tchar(uint8_t c) { return is_alnum(c) || (c != 0 && strchr("!#$%&'*+-.^_`|~", c)); }

bool lower_equal(const char* p, size_t n, const char* word) {
  if (strlen(word) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if ((p[i] | 0x20) != word[i]) return false;
  return true;
}

// The head of an answer of en's own, and its body's first line, which
// says why; `more` bytes of body are for the caller to add. It closes the
// connection, and may take from the reserve, so that a client refused
// for want of memory learns why.
bool status_head(Out* out, const Peer* peer, int status, const char* why, size_t more) {
  const char* reason = status == 405   ? "Method Not Allowed"
                       : status == 408 ? "Request Timeout"
                       : status == 426 ? "Upgrade Required"
                       : status == 431 ? "Request Header Fields Too Large"
                       : status == 501 ? "Not Implemented"
                       : status == 503 ? "Service Unavailable"
                       : status == 505 ? "HTTP Version Not Supported"
                                       : "Bad Request";
  char a[512];
  char body[256];
  int b = snprintf(body, sizeof body, "%d %s: %s\n", status, reason, why);
  if (b <= 0 || static_cast<size_t>(b) >= sizeof body) return false;
  // The connection's own fields, which ask for no memory but the
  // output's, as the rest of a refusal.
  char lines[peer_lines_most];
  size_t ln = peer ? peer_lines(lines, peer, peer->requests + 1) : 0;
  int n = snprintf(
      a, sizeof a,
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
      "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n%s"
      "Connection: close\r\n",
      status, reason, static_cast<size_t>(b) + more,
      status == 405   ? "Allow: GET, HEAD, POST, PUT, DELETE, OPTIONS, TRACE, PATCH\r\n"
      : status == 426 ? "Sec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n"
                      : "");
  OutMark m = out_mark(out);
  bool ok = n > 0 && static_cast<size_t>(n) < sizeof a &&
            out_add_urgent(out, a, static_cast<size_t>(n)) && out_add_urgent(out, lines, ln) &&
            (!peer || !peer->proxy.len ||
             (out_add_urgent(out, "En-Proxy: ", 10) &&
              out_add_urgent(out, peer->proxy.data, peer->proxy.len) &&
              out_add_urgent(out, "\r\n", 2))) &&
            out_add_urgent(out, "\r\n", 2) && out_add_urgent(out, body, static_cast<size_t>(b));
  if (!ok) out_rollback(out, m);
  return ok;
}

// A refusal on this connection, with its own fields.
Verdict refuse(const Http* h, Out* out, int status, const char* why) {
  return status_head(out, h->peer, status, why, 0) ? DONE : OVER;
}

Verdict bad(const Http* h, Out* out, const char* why) { return refuse(h, out, 400, why); }

// A list's elements, split at commas with the whitespace around them cut;
// empty ones skipped, as RFC 9110 asks of a recipient.
struct Elements {
  const char* p;
  const char* end;
};
bool next_element(Elements* e, const char** at, size_t* n) {
  for (;;) {
    while (e->p < e->end && (*e->p == ' ' || *e->p == '\t')) ++e->p;
    if (e->p == e->end) return false;
    const char* start = e->p;
    const char* comma =
        static_cast<const char*>(memchr(start, ',', static_cast<size_t>(e->end - start)));
    const char* stop = comma ? comma : e->end;
    e->p = comma ? comma + 1 : e->end;
    while (stop > start && (stop[-1] == ' ' || stop[-1] == '\t')) --stop;
    if (stop == start) continue;
    *at = start;
    *n = static_cast<size_t>(stop - start);
    return true;
  }
}

// What a head's fields say of its framing, judged as a whole.
struct Fields {
  int hosts;
  bool has_length, length_bad;
  uint64_t length;
  int codings;  // Transfer-Encoding fields and codings named in them
  bool coding_unknown, coding_malformed, chunked_last, chunked_before;
  bool host_bad;
  bool close, keep_alive, expect_continue;
  // An upgrade to HTTP/2, as RFC 7540 has a client ask for it, or to
  // WebSocket, as RFC 6455 does.
  bool upgrade_h2c, upgrade_websocket, connection_upgrade, connection_settings;
  int ws_versions, ws_keys;
  bool ws_version_13;
  const char *ws_key, *ws_protocol;
  size_t ws_key_len, ws_protocol_len;
  int settings;
  const char* settings_at;
  size_t settings_len;
};

void content_length(Fields* f, const char* v, size_t n) {
  Elements e{v, v + n};
  const char* at;
  size_t len;
  bool any = false;
  while (next_element(&e, &at, &len)) {
    any = true;
    uint64_t x = 0;
    bool ok = len <= 18;
    for (size_t i = 0; ok && i < len; ++i) {
      unsigned d = static_cast<unsigned char>(at[i]) - '0';
      ok = d <= 9;
      x = x * 10 + d;
    }
    if (!ok || (f->has_length && f->length != x)) f->length_bad = true;
    f->has_length = true;
    f->length = x;
  }
  if (!any) f->length_bad = true;
}

void transfer_encoding(Fields* f, const char* v, size_t n) {
  Elements e{v, v + n};
  const char* at;
  size_t len;
  bool any = false;
  while (next_element(&e, &at, &len)) {
    any = true;
    size_t name = 0;
    while (name < len && is_tchar(static_cast<uint8_t>(at[name]))) ++name;
    // A coding with parameters, or anything after its name, is one a
    // proxy may read otherwise: chunked's parameters are an error.
    if (name != len) f->coding_malformed = true;
    if (f->chunked_last) f->chunked_before = true;
    f->chunked_last = lower_equal(at, name, "chunked");
    // Codings en need not undo, since it throws the body away: only
    // chunked frames it.
    if (!f->chunked_last && !lower_equal(at, name, "gzip") && !lower_equal(at, name, "x-gzip") &&
        !lower_equal(at, name, "deflate") && !lower_equal(at, name, "compress") &&
        !lower_equal(at, name, "x-compress"))
      f->coding_unknown = true;
    ++f->codings;
  }
  // An empty one names no coding, which is no framing en can be sure of.
  if (!any) {
    f->coding_malformed = true;
    ++f->codings;
  }
}

// uri-host [ ":" port ], as RFC 3986 spells them; empty where the target
// has no authority.
bool is_host(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!is_alnum(static_cast<uint8_t>(p[i])) &&
        (p[i] == 0 || !strchr("-._~%!$&'()*+,;=:[]", p[i])))
      return false;
  return true;
}

void connection(Fields* f, const char* v, size_t n) {
  Elements e{v, v + n};
  const char* at;
  size_t len;
  while (next_element(&e, &at, &len)) {
    if (lower_equal(at, len, "close")) f->close = true;
    if (lower_equal(at, len, "keep-alive")) f->keep_alive = true;
    if (lower_equal(at, len, "upgrade")) f->connection_upgrade = true;
    if (lower_equal(at, len, "http2-settings")) f->connection_settings = true;
  }
}

bool is_scheme(const char* p, size_t n) {
  if (n == 0 || !is_alpha(static_cast<uint8_t>(p[0]))) return false;
  for (size_t i = 1; i < n; ++i)
    if (!is_alnum(static_cast<uint8_t>(p[i])) && p[i] != '+' && p[i] != '-' && p[i] != '.')
      return false;
  return true;
}

enum Line : uint8_t { CLEAN, CONTROLS, BARE_CR };

// The line from `p` to its LF, or to `end`, its CR cut, and whether it
// holds anything but field bytes. A line is looked at once, to its first
// byte that is not a field byte; only a line that holds one more than its
// CRLF is looked at again, to say what is wrong with it.
Line split_line(const char* p, const char* end, const char** stop, const char** next) {
  const char* s = field_stop(p, end);
  if (s == end || *s == '\n' || (*s == '\r' && end - s > 1 && s[1] == '\n')) {
    *stop = s;
    *next = s == end ? end : s + (*s == '\r' ? 2 : 1);
    return CLEAN;
  }
  const char* lf = static_cast<const char*>(memchr(s, '\n', static_cast<size_t>(end - s)));
  size_t len = static_cast<size_t>((lf ? lf : end) - p);
  *next = lf ? lf + 1 : end;
  if (len > 0 && p[len - 1] == '\r') --len;
  *stop = p + len;
  if (memchr(s, '\r', static_cast<size_t>(*stop - s))) return BARE_CR;
  return s < *stop ? CONTROLS : CLEAN;
}

// The line from `p` to its LF, or to `end`, its CR cut; false for a bare
// CR in it.
bool line(const char* p, const char* end, const char** stop, const char** next) {
  return split_line(p, end, stop, next) != BARE_CR;
}

// Field lines from `p` to the empty one; 0, or the status that refuses them.
int read_fields(const char* p, const char* end, Fields* f, bool trailers, const char** why) {
  for (;;) {
    const char *stop, *next;
    Line l = split_line(p, end, &stop, &next);
    if (l == BARE_CR) {
      *why = "a bare CR in a line";
      return 400;
    }
    if (stop == p) return 0;
    if (*p == ' ' || *p == '\t') {
      *why = "a line that begins with whitespace (obsolete line folding)";
      return 400;
    }
    const char* c = p;
    while (c < stop && is_tchar(static_cast<uint8_t>(*c))) ++c;
    if (c == stop || *c != ':' || c == p) {
      const char* s = c;
      while (s < stop && (*s == ' ' || *s == '\t')) ++s;
      *why = c > p && s > c && s < stop && *s == ':'
                 ? "whitespace between a field name and its colon"
                 : "a malformed field line";
      return 400;
    }
    const char* v = c + 1;
    if (l == CONTROLS) {
      *why = "a control character in a field value";
      return 400;
    }
    while (v < stop && (*v == ' ' || *v == '\t')) ++v;
    const char* ve = stop;
    while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) --ve;
    size_t name = static_cast<size_t>(c - p), n = static_cast<size_t>(ve - v);
    // Trailers may not frame the message.
    if (!trailers) {
      if (lower_equal(p, name, "host")) {
        ++f->hosts;
        if (!is_host(v, n)) f->host_bad = true;
      }
      if (lower_equal(p, name, "content-length")) content_length(f, v, n);
      if (lower_equal(p, name, "transfer-encoding")) transfer_encoding(f, v, n);
      if (lower_equal(p, name, "connection")) connection(f, v, n);
      if (lower_equal(p, name, "expect") && lower_equal(v, n, "100-continue"))
        f->expect_continue = true;
      if (lower_equal(p, name, "upgrade")) {
        Elements e{v, v + n};
        const char* at;
        size_t len;
        while (next_element(&e, &at, &len)) {
          if (len == 3 && memcmp(at, "h2c", 3) == 0) f->upgrade_h2c = true;
          if (lower_equal(at, len, "websocket")) f->upgrade_websocket = true;
        }
      }
      if (lower_equal(p, name, "sec-websocket-version")) {
        ++f->ws_versions;
        f->ws_version_13 = n == 2 && memcmp(v, "13", 2) == 0;
      }
      if (lower_equal(p, name, "sec-websocket-key")) {
        ++f->ws_keys;
        f->ws_key = v;
        f->ws_key_len = n;
      }
      // The first subprotocol offered, which en takes.
      if (lower_equal(p, name, "sec-websocket-protocol") && !f->ws_protocol) {
        Elements e{v, v + n};
        const char* at;
        size_t len;
        if (next_element(&e, &at, &len)) {
          size_t k = 0;
          while (k < len && is_tchar(static_cast<uint8_t>(at[k]))) ++k;
          if (k == len) {
            f->ws_protocol = at;
            f->ws_protocol_len = len;
          }
        }
      }
      if (lower_equal(p, name, "http2-settings")) {
        ++f->settings;
        f->settings_at = v;
        f->settings_len = n;
      }
    }
    p = next;
  }
}

bool base64url(const char* p, size_t n, Buf* out);

// The whole head, from its request line to its empty line: 0 and what it
// frames in `h`, or the status that refuses it.
int judge(Http* h, const char** why) {
  const char* p = h->head.data;
  const char* end = p + h->head.len;
  const char *stop, *next;
  if (!line(p, end, &stop, &next)) {
    *why = "a bare CR in the request line";
    return 400;
  }
  const char* m = p;
  while (m < stop && is_tchar(static_cast<uint8_t>(*m))) ++m;
  const char* t = m + 1;
  const char* te = t;
  while (te<stop&& static_cast<uint8_t>(*te)> ' ' && *te != 0x7f) ++te;
  *why = "a malformed request line";
  if (m == p || m == stop || *m != ' ' || te == t || te == stop || *te != ' ') return 400;
  const char* v = te + 1;
  size_t vn = static_cast<size_t>(stop - v);
  if (vn != 8 || memcmp(v, "HTTP/", 5) != 0 || v[6] != '.' || v[5] < '0' || v[5] > '9' ||
      v[7] < '0' || v[7] > '9')
    return 400;
  if (v[5] != '1') {
    *why = "only HTTP/1.0 and HTTP/1.1 are spoken here";
    h->h2 = v[5] == '2' && v[7] == '0' && m - p == 3 && memcmp(p, "PRI", 3) == 0;
    if (h->h2) *why = "HTTP/2's connection preface with more in its head than it has";
    return 505;
  }
  h->v10 = v[7] == '0';
  size_t mn = static_cast<size_t>(m - p), tn = static_cast<size_t>(te - t);

  Fields f{};
  int status = read_fields(next, end, &f, false, why);
  if (status) return status;
  if (mn == 7 && memcmp(p, "CONNECT", 7) == 0) {
    *why = "CONNECT is not served here";
    return 405;
  }
  bool options = mn == 7 && memcmp(p, "OPTIONS", 7) == 0;
  const char* colon = static_cast<const char*>(memchr(t, ':', tn));
  bool origin = *t == '/', asterisk = tn == 1 && *t == '*';
  bool absolute = colon && is_scheme(t, static_cast<size_t>(colon - t));
  if (!origin && !absolute && !(asterisk && options)) {
    *why = "a request target that is neither a path, an absolute URI nor * for OPTIONS";
    return 400;
  }
  if (f.hosts > 1 || (!h->v10 && f.hosts == 0) || f.host_bad) {
    *why = f.hosts > 1  ? "more than one Host"
           : f.host_bad ? "a Host that is not a host and a port"
                        : "no Host in an HTTP/1.1 request";
    return 400;
  }
  if (f.length_bad) {
    *why = "a Content-Length that is not one number";
    return 400;
  }
  h->body = f.has_length ? LENGTH : NO_BODY;
  h->left = f.length;
  if (f.codings) {
    *why = h->v10               ? "Transfer-Encoding in an HTTP/1.0 request"
           : f.has_length       ? "both Content-Length and Transfer-Encoding"
           : f.coding_malformed ? "a Transfer-Encoding that is not a list of codings alone"
           : f.coding_unknown   ? "a transfer coding not known here"
           : !f.chunked_last    ? "a Transfer-Encoding whose last coding is not chunked"
           : f.chunked_before   ? "chunked more than once"
                                : nullptr;
    if (*why)
      return f.coding_unknown && !f.coding_malformed && !h->v10 && !f.has_length ? 501 : 400;
    h->body = CHUNKED;
  }
  h->is_head = mn == 4 && memcmp(p, "HEAD", 4) == 0;
  h->keep = !f.close && (!h->v10 || f.keep_alive);
  // A server may ignore an upgrade, and en does where it cannot be sure
  // of it: a body, which HTTP/2 would have to carry, or settings that are
  // not base64url of whole settings, or not values SETTINGS may carry.
  if (!h->v10 && h->body == NO_BODY && f.upgrade_h2c && f.connection_upgrade &&
      f.connection_settings && f.settings == 1 &&
      base64url(f.settings_at, f.settings_len, &h->settings) &&
      h2_settings_ok(reinterpret_cast<const uint8_t*>(h->settings.data), h->settings.len))
    h->to = SWITCH_UPGRADE;
  else
    buf_free(&h->settings);
  if (f.upgrade_websocket && f.connection_upgrade) {
    *why = mn != 3 || memcmp(p, "GET", 3) != 0 ? "a WebSocket handshake that is not a GET"
           : h->v10                            ? "a WebSocket handshake in HTTP/1.0"
           : h->body != NO_BODY                ? "a WebSocket handshake with a body"
           : f.ws_versions != 1 || !f.ws_version_13
               ? "a WebSocket handshake whose Sec-WebSocket-Version is not 13 alone"
           : f.ws_keys != 1 || !ws_key_valid(f.ws_key, f.ws_key_len)
               ? "a Sec-WebSocket-Key that is not one of 16 bytes in base64"
               : nullptr;
    if (*why) return f.ws_versions != 1 || !f.ws_version_13 ? 426 : 400;
    h->to = SWITCH_WEBSOCKET;
    h->ws_key_at = static_cast<size_t>(f.ws_key - h->head.data);
    h->ws_key_len = f.ws_key_len;
    h->ws_protocol_at = f.ws_protocol ? static_cast<size_t>(f.ws_protocol - h->head.data) : 0;
    h->ws_protocol_len = f.ws_protocol ? f.ws_protocol_len : 0;
  }
  h->expect_continue = f.expect_continue && !h->v10 && (h->body == CHUNKED || h->left > 0);
  return 0;
}

// After an answer's head, the bytes that came, where `shown`: the PROXY
// header first on its connection, then the head as it came. Both are
// given back either way; false where they did not fit.
bool take_echo(Http* h, Out* out, bool shown) {
  bool ok = true;
  if (shown && !h->answered) ok = out_take(out, &h->proxy);
  if (shown && ok) ok = out_take(out, &h->head);
  buf_free(&h->proxy);
  buf_free(&h->head);
  return ok;
}

// En-Request-Body's rest for a chunked body: whether trailers followed,
// then its size lines as they came, last since they may hold "; ".
bool chunk_sizes(Http* h, Buf* b) {
  char n[96];
  uint32_t all = h->size_lines + h->sizes_unlisted;
  const char* trailers = h->head.len > h->trailers_at ? "trailers" : "no trailers";
  int k = !h->size_lines      ? snprintf(n, sizeof n, "; %s; %u size lines, too long to list", trailers, all)
          : h->sizes_unlisted ? snprintf(n, sizeof n, "; %s; %u size lines, the first %u: ", trailers, all, h->size_lines)
                              : snprintf(n, sizeof n, "; %s; %u size lines: ", trailers, all);
  bool ok = buf_add(b, n, static_cast<size_t>(k)) &&
            (!h->size_lines || buf_add(b, h->sizes.data, h->size_at - 2));
  buf_free(&h->sizes);
  h->size_at = h->size_lines = h->sizes_unlisted = 0;
  return ok;
}

// The answer: a head of en's own, then the bytes that came; all of it, or
// none of it and a refusal.
Verdict answer(Http* h, Out* out) {
  size_t body = h->head.len + (h->answered ? 0 : h->proxy.len);
  char how[64];
  if (h->body == NO_BODY)
    snprintf(how, sizeof how, "none");
  else
    snprintf(how, sizeof how, "%s %llu", h->body == CHUNKED ? "chunked" : "length",
             static_cast<unsigned long long>(h->read));
  char a[512];
  int n = snprintf(a, sizeof a,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                   "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n"
                   "En-Request-Body: %s",
                   body, how);
  Buf own{};
  bool ok = n > 0 && static_cast<size_t>(n) < sizeof a && buf_add(&own, a, static_cast<size_t>(n));
  if (ok && h->body == CHUNKED) ok = chunk_sizes(h, &own);
  ok = ok && buf_add(&own, "\r\n", 2);
  if (ok && h->peer) {
    ok = peer_fields(&own, h->peer, ++h->peer->requests);
    ok = ok && cors_fields(&own, h->head.data, h->trailers_at ? h->trailers_at : h->head.len);
  }
  const char* end = !h->keep ? "Connection: close\r\n\r\n"
                    : h->v10 ? "Connection: keep-alive\r\n\r\n"
                             : "\r\n";
  ok = ok && buf_add(&own, end, strlen(end));
  OutMark m = out_mark(out);
  ok = ok && out_take(out, &own);
  buf_free(&own);
  ok = take_echo(h, out, ok && !h->is_head) && ok;
  h->answered = true;
  if (!ok) {
    out_rollback(out, m);
    return refuse(h, out, 503, "en holds all that it may, and this answer did not fit");
  }
  bool keep = h->keep;
  h->step = HEAD;
  h->line_at = h->blanks = h->trailers_at = 0;
  h->read = 0;
  return keep ? GO_ON : DONE;
}

// RFC 4648's URL and filename safe alphabet, unpadded, as HTTP2-Settings
// is sent; true where it decodes to whole settings of six bytes.
bool base64url(const char* p, size_t n, Buf* out) {
  uint32_t bits = 0;
  unsigned have = 0;
  if (n % 4 == 1) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = p[i];
    unsigned v = c >= 'A' && c <= 'Z'   ? static_cast<unsigned>(c - 'A')
                 : c >= 'a' && c <= 'z' ? static_cast<unsigned>(c - 'a') + 26
                 : c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0') + 52
                 : c == '-'             ? 62u
                 : c == '_'             ? 63u
                                        : 64u;
    if (v == 64) return false;
    bits = bits << 6 | v;
    have += 6;
    if (have >= 8) {
      have -= 8;
      char b = static_cast<char>(bits >> have);
      if (!buf_add(out, &b, 1)) return false;
    }
  }
  return out->len % 6 == 0;
}

// A head that begins as HTTP/2's preface does but is not that preface
// comes from a client that reads frames, not a status line: SETTINGS, as
// a server's first frame must be, then GOAWAY with PROTOCOL_ERROR and the
// reason as its debug data.
Verdict h2_refusal(Out* out, const char* why) {
  uint8_t f[9 + 9 + 8 + 64] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  size_t n = strlen(why);
  if (n > 64) n = 64;
  const uint8_t goaway[17] = {
      0, 0, static_cast<uint8_t>(8 + n), 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  memcpy(f + 9, goaway, sizeof goaway);
  memcpy(f + 9 + sizeof goaway, why, n);
  return out_add_urgent(out, f, 9 + sizeof goaway + n) ? DONE : OVER;
}

// The head is in: judged, then the body if it has one.
Verdict head_done(Http* h, Out* out) {
  const char* why = nullptr;
  int status = judge(h, &why);
  if (status && h->h2 && h->head.len == 18 && memcmp(h->head.data, "PRI * HTTP/2.0\r\n\r\n", 18) == 0) {
    h->to = SWITCH_PREFACE;
    return GO_ON;
  }
  if (status && h->h2) return h2_refusal(out, why);
  if (h->to == SWITCH_WEBSOCKET) {
    char accept[29];
    ws_accept(h->head.data + h->ws_key_at, h->ws_key_len, accept);
    char a[512];
    int n = snprintf(a, sizeof a,
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n%s%.*s%s",
                     accept, h->ws_protocol_len ? "Sec-WebSocket-Protocol: " : "",
                     static_cast<int>(h->ws_protocol_len < 200 ? h->ws_protocol_len : 200),
                     h->head.data + h->ws_protocol_at, h->ws_protocol_len ? "\r\n" : "");
    // The connection's fields too: the handshake is the WebSocket's request.
    Buf b{};
    bool ok = n > 0 && static_cast<size_t>(n) < sizeof a && buf_add(&b, a, static_cast<size_t>(n)) &&
              (!h->peer || peer_fields(&b, h->peer, ++h->peer->requests)) &&
              buf_add(&b, "\r\n", 2) && out_take(out, &b);
    buf_free(&b);
    return ok ? GO_ON : refuse(h, out, 503, "en holds all that it may");
  }
  if (h->to == SWITCH_UPGRADE) {
    const char up[] = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
    return out_add(out, up, sizeof up - 1) ? GO_ON : refuse(h, out, 503, "en holds all that it may");
  }
  if (status) return refuse(h, out, status, why);
  if (h->body == NO_BODY || (h->body == LENGTH && h->left == 0)) return answer(h, out);
  if (h->expect_continue && !out_add(out, "HTTP/1.1 100 Continue\r\n\r\n", 25)) return BAD;
  h->step = h->body == CHUNKED ? CHUNK_LINE : BODY;
  h->chunk_line = 0;
  h->chunk_digits = h->chunk_space = h->chunk_ext = h->chunk_cr = false;
  return GO_ON;
}

// Byte i of the current line, which may have begun in an earlier read.
char line_byte(const Http* h, const char* kept, size_t i) {
  size_t at = h->line_at + i;
  return at < h->head.len ? h->head.data[at] : kept[at - h->head.len];
}

// Head or trailer bytes, kept as they came, to the empty line that ends
// the section. The lines are found over all that came rather than one at
// a time, and kept in one go: h->head, then p from `kept` on, is the
// section so far, and h->line_at where its current line starts in it.
// How many bytes it took.
Verdict take_lines(Http* h, const uint8_t* bytes, size_t n, Out* out, size_t* took) {
  const char* p = reinterpret_cast<const char*>(bytes);
  const char* end = p + n;
  const char* kept = p;
  for (const char* at = p;;) {
    const char* lf = find_lf(at, end);
    const char* stop = lf == end ? end : lf + 1;
    *took = static_cast<size_t>(stop - p);
    if (static_cast<size_t>(stop - kept) > max_params - h->head.len)
      return refuse(h, out, 431,
                          "a head, or trailers, past 1 MiB, the most a request may have here");
    if (lf == end) break;
    size_t line_len = h->head.len + static_cast<size_t>(stop - kept) - h->line_at;
    // As with a chunk's size line, a proxy may read a bare LF in a trailer
    // as part of the line, and the message then ends elsewhere for it.
    if (h->step == TRAILERS && (line_len < 2 || line_byte(h, kept, line_len - 2) != '\r'))
      return bad(h, out, "a trailer line ended by a bare LF");
    bool empty = line_len == 1 || (line_len == 2 && line_byte(h, kept, 0) == '\r');
    at = stop;
    if (!empty) {
      h->line_at += line_len;
      continue;
    }
    if (h->step == HEAD && h->line_at == 0) {
      // An empty line before a request line is skipped, as RFC 9112 allows.
      h->head.len = 0;
      kept = stop;
      if (++h->blanks > blank_most) return bad(h, out, "too many empty lines before a request");
      continue;
    }
    if (!buf_add(&h->head, kept, static_cast<size_t>(stop - kept)))
      return refuse(h, out, 503, "en holds all that it may");
    if (h->step == HEAD) return head_done(h, out);
    Fields f{};
    const char* why = nullptr;
    if (read_fields(h->head.data + h->trailers_at, h->head.data + h->head.len, &f, true, &why))
      return bad(h, out, why);
    // The trailer lines are shown, not the empty line that ends them.
    h->head.len -= line_len;
    return answer(h, out);
  }
  if (!buf_add(&h->head, kept, static_cast<size_t>(end - kept)))
    return refuse(h, out, 503, "en holds all that it may");
  return GO_ON;
}

// A chunk's size line, a byte at a time: hex digits, whitespace, then
// extensions after a semicolon, which are judged only for what a line may
// hold, to its CRLF. Unlike the head's, these lines end at CRLF alone: a
// proxy may read a bare LF as part of an extension, and the body then
// ends elsewhere for it than for en.
Verdict chunk_line(Http* h, uint8_t c, Out* out) {
  if (++h->chunk_line > chunk_line_most) return bad(h, out, "a chunk's size line past 4 KiB");
  bool listing = h->sizes_unlisted == 0 && h->size_lines < sizes_most;
  if (h->chunk_cr) {
    if (c != '\n') return bad(h, out, "a bare CR in a chunk's size line");
    // A line that did not fit, and all after it, are counted instead.
    if (listing && h->sizes.len <= sizes_bytes && buf_add(&h->sizes, ", ", 2)) {
      ++h->size_lines;
      h->size_at = h->sizes.len;
    } else {
      h->sizes.len = h->size_at;
      ++h->sizes_unlisted;
    }
    h->chunk_line = 0;
    h->chunk_digits = h->chunk_space = h->chunk_ext = h->chunk_cr = false;
    if (h->left > 0) {
      h->step = CHUNK_DATA;
      return GO_ON;
    }
    h->step = TRAILERS;
    h->trailers_at = h->line_at = h->head.len;
    return GO_ON;
  }
  if (c == '\r') {
    if (!h->chunk_digits) return bad(h, out, "a chunk without its size");
    h->chunk_cr = true;
    return GO_ON;
  }
  if (listing && h->sizes.len <= sizes_bytes && !escape_add(&h->sizes, &c, 1, ','))
    h->sizes.len = sizes_bytes + 1;
  if (c == '\n') return bad(h, out, "a chunk's size line ended by a bare LF");
  if (h->chunk_ext) {
    if (!is_field_byte(c)) return bad(h, out, "a control character in a chunk extension");
    return GO_ON;
  }
  unsigned d = c >= '0' && c <= '9'                     ? c - '0'
               : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10u
                                                        : 16u;
  if (d < 16 && !h->chunk_space) {
    if (h->left >> 59) return bad(h, out, "a chunk size of 2^63 or more");
    h->left = h->left << 4 | d;
    h->chunk_digits = true;
  } else if (h->chunk_digits && (c == ' ' || c == '\t')) {
    h->chunk_space = true;
  } else if (h->chunk_digits && c == ';') {
    h->chunk_ext = true;
  } else {
    return bad(h, out, "a malformed chunk size");
  }
  return GO_ON;
}

Verdict sniff(Http* h, const uint8_t* p, size_t n, Out* out, size_t* took);

}  // namespace

Verdict http_feed(Http* h, const uint8_t* p, size_t n, Out* out, int64_t now, size_t* took_all) {
  const uint8_t* start = p;
  const uint8_t* end = p + n;
  while (p < end) {
    // Answers wait for the peer to read those before them.
    if (out->unsent > max_unsent) break;
    if (http_stage(h) == STAGE_IDLE) h->begun = now;
    size_t avail = static_cast<size_t>(end - p);
    size_t took = 0;
    Verdict v = GO_ON;
    switch (h->step) {
      case SNIFF:
      case PROXY_V1:
      case PROXY_V2:
        v = sniff(h, p, avail, out, &took);
        break;
      case HEAD:
      case TRAILERS:
        v = take_lines(h, p, avail, out, &took);
        break;
      case BODY: {
        took = avail < h->left ? avail : static_cast<size_t>(h->left);
        h->left -= took;
        h->read += took;
        if (h->left == 0) v = answer(h, out);
        break;
      }
      case CHUNK_LINE:
        took = 1;
        v = chunk_line(h, *p, out);
        break;
      case CHUNK_DATA:
        took = avail < h->left ? avail : static_cast<size_t>(h->left);
        h->left -= took;
        h->read += took;
        if (h->left == 0) h->step = CHUNK_END;
        break;
      case CHUNK_END:
        // CRLF alone, as after a chunk's size.
        took = 1;
        if (!h->chunk_cr && *p == '\r') {
          h->chunk_cr = true;
        } else if (h->chunk_cr && *p == '\n') {
          h->chunk_cr = false;
          h->step = CHUNK_LINE;
        } else {
          v = bad(h, out, "a chunk's data not ended by CRLF where its size says");
        }
        break;
    }
    if (v != GO_ON) return v;
    p += took;
    if (h->to) break;
  }
  *took_all = static_cast<size_t>(p - start);
  return GO_ON;
}

Switch http_switch(Http* h, Buf* proxy, Buf* head, Buf* settings) {
  if (!h->to) return SWITCH_NONE;
  if (!h->answered) {
    *proxy = h->proxy;
    h->proxy = Buf{};
  }
  *head = h->head;
  h->head = Buf{};
  *settings = h->settings;
  h->settings = Buf{};
  return h->to;
}

namespace {

// A PROXY header that came whole, made readable for En-Proxy on every
// answer of its connection, HTTP/2's too.
Verdict shown_proxy(Http* h, Out* out) {
  if (!h->peer) return GO_ON;
  buf_free(&h->peer->proxy);
  if (proxy_describe(&h->peer->proxy, reinterpret_cast<const uint8_t*>(h->proxy.data), h->proxy.len))
    return GO_ON;
  return refuse(h, out, 503, "en holds all that it may");
}

// The connection's first bytes: a PROXY header of either version is kept
// for the first answer; anything else is the first request's, from its
// first byte. A byte at a time until that is known: twelve at most.
Verdict sniff(Http* h, const uint8_t* p, size_t n, Out* out, size_t* took) {
  Buf* b = &h->proxy;
  const uint8_t* sized = reinterpret_cast<const uint8_t*>(b->data);
  if (h->step == SNIFF) {
    *took = 1;
    if (!buf_add(b, p, 1)) return BAD;
    bool v1 = memcmp(b->data, "PROXY ", b->len < 6 ? b->len : 6) == 0;
    bool v2 = memcmp(b->data, v2_signature, b->len) == 0;
    if (v1 && b->len == 6) h->step = PROXY_V1;
    if (v2 && b->len == 12) h->step = PROXY_V2;
    if (v1 || v2) return GO_ON;
    Buf early = *b;
    *b = Buf{};
    h->step = HEAD;
    size_t fed;
    Verdict v =
        http_feed(h, reinterpret_cast<const uint8_t*>(early.data), early.len, out, h->begun, &fed);
    buf_free(&early);
    return v;
  }
  if (h->step == PROXY_V1) {
    const uint8_t* lf = static_cast<const uint8_t*>(memchr(p, '\n', n));
    size_t take = lf ? static_cast<size_t>(lf - p) + 1 : n;
    *took = take;
    if (b->len + take > v1_most) return bad(h, out, "a PROXY header past 107 bytes");
    if (!buf_add(b, p, take)) return BAD;
    if (!lf) return GO_ON;
    const char* text = b->data + 6;
    size_t len = b->len - 6;
    if (len < 2 || text[len - 2] != '\r') return bad(h, out, "a PROXY header without its CRLF");
    for (size_t i = 0; i + 2 < len; ++i)
      if (text[i] < ' ' || text[i] > '~') return bad(h, out, "a malformed PROXY header");
    if ((len < 7 || (memcmp(text, "TCP4 ", 5) != 0 && memcmp(text, "TCP6 ", 5) != 0)) &&
        (len < 9 || memcmp(text, "UNKNOWN", 7) != 0))
      return bad(h, out, "a PROXY header of no known protocol");
    // Addresses that are not addresses are refused rather than echoed,
    // as a proxy's own would be.
    if (const char* fault = proxy_v1_fault(text, len - 2)) return bad(h, out, fault);
    h->step = HEAD;
    return shown_proxy(h, out);
  }
  // Version 2: the signature, version and command, family, a 16-bit
  // length, then that many bytes of addresses and extensions.
  size_t whole = b->len < 16 ? 16 : 16 + (static_cast<size_t>(sized[14]) << 8 | sized[15]);
  size_t take = n < whole - b->len ? n : whole - b->len;
  *took = take;
  if (!buf_add(b, p, take)) return BAD;
  sized = reinterpret_cast<const uint8_t*>(b->data);
  if (b->len > 12 && (sized[12] >> 4 != 2 || (sized[12] & 0xf) > 1))
    return bad(h, out, "a PROXY header of version 2 with an unknown version or command");
  if (b->len == 16 && (static_cast<size_t>(sized[14]) << 8 | sized[15]) > 0) return GO_ON;
  if (b->len >= 16 && b->len == 16 + (static_cast<size_t>(sized[14]) << 8 | sized[15])) {
    h->step = HEAD;
    return shown_proxy(h, out);
  }
  return GO_ON;
}

}  // namespace

Verdict http_refusal(Out* out, int status, const char* why) {
  return status_head(out, nullptr, status, why, 0) ? DONE : OVER;
}

// What came of the request, as its answer would have shown it, after a
// line that says where it stopped.
Verdict http_cut(Http* h, Out* out) {
  if (http_stage(h) == STAGE_IDLE) return BAD;
  char why[160];
  unsigned long long read = h->read;
  if (h->step == BODY)
    snprintf(why, sizeof why, "the request stopped in its body, after %llu of %llu bytes", read,
             read + static_cast<unsigned long long>(h->left));
  else if (h->step >= CHUNK_LINE && h->step <= CHUNK_END)
    snprintf(why, sizeof why, "the request stopped in its chunked body, after %llu bytes of data",
             read);
  else
    snprintf(why, sizeof why, "the request stopped %s; what came follows",
             h->step == TRAILERS                  ? "in its trailers"
             : h->step <= PROXY_V2                ? "in its PROXY header"
             : h->head.len == 0 && h->blanks == 0 ? "after its PROXY header"
                                                  : "in its head");
  bool shown = !(h->step >= BODY && h->is_head);
  size_t came = (h->answered ? 0 : h->proxy.len) + h->head.len;
  OutMark m = out_mark(out);
  bool ok = status_head(out, h->peer, 408, why, shown ? came : 0);
  ok = take_echo(h, out, ok && shown) && ok;
  if (ok) return DONE;
  out_rollback(out, m);
  return OVER;
}

Verdict http_shed(Http* h, Out* out) {
  buf_free(&h->proxy);
  buf_free(&h->head);
  return refuse(h, out, 503, "en holds all that it may, and this request held the most");
}
