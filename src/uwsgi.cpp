// uwsgi: a 4-byte header, pairs with 16-bit little-endian sizes, then the
// body; the answer is an HTTP response.

#include <stdio.h>
#include <string.h>

#include "gateway.h"

namespace {
enum Step : uint8_t { HEADER, KEY_SIZE, KEY, VALUE_SIZE, VALUE, BODY };
}

struct Uwsgi {
  Step step;
  uint8_t have;  // bytes of a header or size read so far
  uint8_t bytes[4];
  uint32_t left;  // packet bytes to come
  uint32_t string_left;
  uint64_t body_left;
  Listing listing;
};

Uwsgi* uwsgi_new() {
  Uwsgi* u = static_cast<Uwsgi*>(held_alloc(sizeof(Uwsgi)));
  if (u && !listing_begin(&u->listing, FRAME_LINES)) {
    uwsgi_free(u);
    return nullptr;
  }
  // nginx's own uwsgi_params sends CONTENT_LENGTH empty with every
  // request that has no body; SCGI requires a number.
  if (u) u->listing.empty_length_is_none = true;
  return u;
}

void uwsgi_free(Uwsgi* u) {
  if (!u) return;
  listing_free(&u->listing);
  held_free(u, sizeof(Uwsgi));
}

Stage uwsgi_stage(const Uwsgi* u) {
  if (u->step == BODY) return STAGE_BODY;
  return u->step == HEADER && u->have == 0 ? STAGE_IDLE : STAGE_HEAD;
}

// A whole HTTP response, since uWSGI's own routers, and servers that
// relay it on a kept connection, wait for the end of its head and of its
// body; Apache's mod_proxy_uwsgi wants the status line.
// All of it, or none of it and a refusal.
static Verdict answer(Uwsgi* u, Out* out) {
  char head[128];
  int n = snprintf(head, sizeof head,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                   "Connection: close\r\n\r\n",
                   u->listing.text.len);
  OutMark m = out_mark(out);
  if (n > 0 && static_cast<size_t>(n) < sizeof head && out_add(out, head, static_cast<size_t>(n)) &&
      out_take(out, &u->listing.text))
    return DONE;
  out_rollback(out, m);
  return uwsgi_shed(u, out);
}

Verdict uwsgi_shed(Uwsgi* u, Out* out) {
  listing_free(&u->listing);
  // uwsgi's answers have no place for the HTTP answers' own fields.
  return http_refusal(out, 503, "en holds all that it may, and this request held the most");
}

// The pairs are over: the body's length is known.
static Verdict start_body(Uwsgi* u) {
  if (u->listing.length == LENGTH_INVALID) return BAD;
  u->body_left = u->listing.content_length;
  u->step = BODY;
  return GO_ON;
}

Verdict uwsgi_feed(Uwsgi* u, const uint8_t* p, size_t n, Out* out) {
  const uint8_t* end = p + n;
  Listing* l = &u->listing;
  for (;;) {
    // A string that is complete, even an empty one, ends here.
    if ((u->step == KEY || u->step == VALUE) && u->string_left == 0) {
      if (u->step == KEY) {
        // A key that fills the packet leaves its value without a size.
        if (u->left == 0) return BAD;
        if (!listing_name_end(l)) return uwsgi_shed(u, out);
        u->step = VALUE_SIZE;
      } else {
        if (!listing_value_end(l)) return uwsgi_shed(u, out);
        u->step = KEY_SIZE;
        if (u->left == 0 && start_body(u) != GO_ON) return BAD;
      }
      continue;
    }
    if (u->step == BODY && u->body_left == 0) return answer(u, out);
    if (p == end) return GO_ON;
    size_t avail = static_cast<size_t>(end - p);
    switch (u->step) {
      case HEADER:
        u->bytes[u->have++] = *p++;
        if (u->have < 4) break;
        u->have = 0;
        u->left = static_cast<uint32_t>(u->bytes[1] | u->bytes[2] << 8);
        u->step = KEY_SIZE;
        if (u->left == 0 && start_body(u) != GO_ON) return BAD;
        break;
      case KEY_SIZE:
      case VALUE_SIZE:
        u->bytes[u->have++] = *p++;
        --u->left;
        if (u->have < 2) {
          if (u->left == 0) return BAD;
          break;
        }
        u->have = 0;
        u->string_left = static_cast<uint32_t>(u->bytes[0] | u->bytes[1] << 8);
        if (u->string_left > u->left) return BAD;
        u->step = u->step == KEY_SIZE ? KEY : VALUE;
        break;
      case KEY:
      case VALUE: {
        size_t take = avail < u->string_left ? avail : u->string_left;
        if (!(u->step == KEY ? listing_name(l, p, take) : listing_value(l, p, take)))
          return uwsgi_shed(u, out);
        p += take;
        u->string_left -= static_cast<uint32_t>(take);
        u->left -= static_cast<uint32_t>(take);
        break;
      }
      case BODY: {
        size_t take = avail < u->body_left ? avail : static_cast<size_t>(u->body_left);
        p += take;
        u->body_left -= take;
        break;
      }
    }
  }
}
