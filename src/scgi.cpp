// SCGI: a netstring of NUL-terminated names and values, then the body.

#include <string.h>

#include "gateway.h"

namespace {
enum Step : uint8_t { LENGTH, PAIRS, COMMA, BODY };
}

struct Scgi {
  Step step;
  bool digits;    // the length has a digit
  bool in_value;  // the next string is a value
  bool open;      // a string has bytes but no NUL yet
  uint32_t left;  // netstring bytes to come
  uint64_t body_left;
  Listing listing;
};

Scgi* scgi_new() {
  Scgi* s = static_cast<Scgi*>(held_alloc(sizeof(Scgi)));
  if (s && !listing_begin(&s->listing, FRAME_CGI)) {
    scgi_free(s);
    return nullptr;
  }
  return s;
}

void scgi_free(Scgi* s) {
  if (!s) return;
  listing_free(&s->listing);
  held_free(s, sizeof(Scgi));
}

Stage scgi_stage(const Scgi* s) {
  if (s->step == BODY) return STAGE_BODY;
  return s->step == LENGTH && !s->digits ? STAGE_IDLE : STAGE_HEAD;
}

// A refusal for want of memory, in CGI's words, as SCGI answers.
Verdict scgi_shed(Scgi* s, Out* out) {
  static const char refusal[] =
      "Status: 503 Service Unavailable\r\nContent-Type: text/plain\r\n\r\n"
      "503 Service Unavailable: en holds all that it may, and this request held the most\n";
  listing_free(&s->listing);
  return out_add_urgent(out, refusal, sizeof refusal - 1) ? DONE : OVER;
}

static bool pairs(Scgi* s, const uint8_t* p, size_t n) {
  Listing* l = &s->listing;
  while (n > 0) {
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(p, 0, n));
    size_t take = nul ? static_cast<size_t>(nul - p) : n;
    if (!(s->in_value ? listing_value(l, p, take) : listing_name(l, p, take))) return false;
    s->open = take > 0 || s->open;
    if (!nul) break;
    if (!(s->in_value ? listing_value_end(l) : listing_name_end(l))) return false;
    s->in_value = !s->in_value;
    s->open = false;
    p += take + 1;
    n -= take + 1;
  }
  return true;
}

// The body is read and thrown away before the answer, as the CGI path does.
static Verdict body(Scgi* s, Out* out) {
  if (s->body_left > 0) return GO_ON;
  return out_take(out, &s->listing.text) ? DONE : scgi_shed(s, out);
}

Verdict scgi_feed(Scgi* s, const uint8_t* p, size_t n, Out* out) {
  const uint8_t* end = p + n;
  while (p < end) {
    switch (s->step) {
      case LENGTH: {
        uint8_t c = *p++;
        if (c == ':' && s->digits) {
          s->step = PAIRS;
          break;
        }
        unsigned digit = c - static_cast<unsigned>('0');
        if (digit > 9 || (!s->digits && digit == 0)) return BAD;
        if (s->left > (max_params - digit) / 10) return BAD;
        s->left = s->left * 10 + digit;
        s->digits = true;
        break;
      }
      case PAIRS: {
        size_t take =
            static_cast<size_t>(end - p) < s->left ? static_cast<size_t>(end - p) : s->left;
        if (!pairs(s, p, take)) return scgi_shed(s, out);
        p += take;
        s->left -= static_cast<uint32_t>(take);
        if (s->left == 0) {
          // An odd number of strings, or one without its NUL.
          if (s->in_value || s->open) return BAD;
          s->step = COMMA;
        }
        break;
      }
      case COMMA: {
        if (*p++ != ',') return BAD;
        if (s->listing.length == LENGTH_INVALID) return BAD;
        s->body_left = s->listing.content_length;
        s->step = BODY;
        Verdict v = body(s, out);
        if (v != GO_ON) return v;
        break;
      }
      case BODY: {
        size_t take = static_cast<uint64_t>(end - p) < s->body_left
                          ? static_cast<size_t>(end - p)
                          : static_cast<size_t>(s->body_left);
        p += take;
        s->body_left -= take;
        Verdict v = body(s, out);
        if (v != GO_ON) return v;
        break;
      }
    }
  }
  return GO_ON;
}
