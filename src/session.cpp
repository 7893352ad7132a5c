// Which protocol a connection speaks, from its first byte alone.

#include "gateway.h"

// FastCGI's version is 1 and an SCGI netstring starts with a digit. Any
// other byte is uwsgi's modifier1, which says what the packet is for and
// never how it is framed, but for an ASCII letter or CR: those are left
// unread, since other protocols start with them.
Verdict session_feed(Session* s, const uint8_t* p, size_t n, Out* out) {
  if (n == 0) return GO_ON;
  if (!s->fcgi && !s->scgi && !s->uwsgi) {
    uint8_t c = p[0];
    bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (c == 1)
      s->fcgi = fcgi_new();
    else if (c >= '0' && c <= '9')
      s->scgi = scgi_new();
    else if (!letter && c != '\r')
      s->uwsgi = uwsgi_new();
    else
      return BAD;
    if (!s->fcgi && !s->scgi && !s->uwsgi) return BAD;
  }
  if (s->fcgi) return fcgi_feed(s->fcgi, p, n, out);
  if (s->scgi) return scgi_feed(s->scgi, p, n, out);
  return uwsgi_feed(s->uwsgi, p, n, out);
}

Stage session_stage(const Session* s) {
  if (s->fcgi) return fcgi_stage(s->fcgi);
  if (s->scgi) return scgi_stage(s->scgi);
  if (s->uwsgi) return uwsgi_stage(s->uwsgi);
  return STAGE_IDLE;
}

void session_free(Session* s) {
  fcgi_free(s->fcgi);
  scgi_free(s->scgi);
  uwsgi_free(s->uwsgi);
  *s = Session{};
}
