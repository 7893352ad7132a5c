// WebSocket (RFC 6455) as a server, once an HTTP/1.1 handshake has asked
// for it: the first message is the handshake as it came, then each
// message the client sends comes back twice, first a text message that
// says how it came (a line a frame), then the message itself with its
// opcode and payload. No extension is taken, so frames stay as sent, and
// anything RFC 6455 forbids ends the connection with the close code it
// names and a reason.

#include <string.h>

#include "gateway.h"

namespace {

// A message, whole, and a frame's lines for one.
constexpr size_t message_most = 1u << 20;
constexpr unsigned lines_most = 64;

enum Op : uint8_t { CONT = 0, TEXT = 1, BINARY = 2, CLOSE = 8, PING = 9, PONG = 10 };

enum Step : uint8_t { HEAD, PAYLOAD };

const char* const op_name[16] = {"continuation", "text",  "binary", nullptr, nullptr, nullptr,
                                 nullptr,        nullptr, "close",  "ping",  "pong"};

// UTF-8 as RFC 3629 has it, a byte at a time across frames: no overlong
// form, no surrogate, nothing past U+10FFFF.
struct Utf8 {
  uint8_t need, lo, hi;
};

bool utf8_take(Utf8* u, uint8_t c) {
  if (u->need) {
    if (c < u->lo || c > u->hi) return false;
    --u->need;
    u->lo = 0x80;
    u->hi = 0xbf;
    return true;
  }
  if (c < 0x80) return true;
  u->lo = 0x80;
  u->hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    u->need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    u->need = 2;
    if (c == 0xe0) u->lo = 0xa0;
    if (c == 0xed) u->hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    u->need = 3;
    if (c == 0xf0) u->lo = 0x90;
    if (c == 0xf4) u->hi = 0x8f;
  } else {
    return false;
  }
  return true;
}

bool utf8_valid(const char* p, size_t n) {
  Utf8 u{};
  for (size_t i = 0; i < n; ++i)
    if (!utf8_take(&u, static_cast<uint8_t>(p[i]))) return false;
  return u.need == 0;
}

}  // namespace

struct Ws {
  Step step;
  uint8_t head[14];
  uint32_t head_len, head_need;
  bool fin, masked;
  uint8_t op, rsv;
  uint8_t key[4];
  uint64_t length, left, at;  // the frame's payload, what is left of it, what is taken
  // The message under way: its opcode, payload, the lines of its frames.
  bool in_message;
  uint8_t message_op;
  Buf message, lines;
  unsigned frames, unlisted;
  Utf8 utf8;
  char control[125];
  bool closing;  // en sent its close and waits for the client's
};

namespace {

// A frame of en's: unmasked, FIN, whole.
bool frame(Out* out, uint8_t op, const void* p, size_t n, bool urgent = false) {
  uint8_t h[10] = {static_cast<uint8_t>(0x80 | op)};
  size_t k = 2;
  if (n < 126) {
    h[1] = static_cast<uint8_t>(n);
  } else if (n <= 0xffff) {
    h[1] = 126;
    h[2] = static_cast<uint8_t>(n >> 8);
    h[3] = static_cast<uint8_t>(n);
    k = 4;
  } else {
    h[1] = 127;
    for (int i = 0; i < 8; ++i)
      h[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (56 - 8 * i));
    k = 10;
  }
  OutMark m = out_mark(out);
  bool ok = urgent ? out_add_urgent(out, h, k) && out_add_urgent(out, p, n)
                   : out_add(out, h, k) && out_add(out, p, n);
  if (!ok) out_rollback(out, m);
  return ok;
}

// The close en starts: its code and why, then the client's close is
// waited for.
Verdict close_with(Ws* w, Out* out, unsigned code, const char* why) {
  char c[125] = {static_cast<char>(code >> 8), static_cast<char>(code)};
  size_t n = strlen(why);
  if (n > sizeof c - 2) n = sizeof c - 2;
  memcpy(c + 2, why, n);
  w->closing = true;
  w->in_message = false;
  buf_free(&w->message);
  buf_free(&w->lines);
  // A failed connection is closed once the close is out; one en ends
  // cleanly waits for the client's close.
  return frame(out, CLOSE, c, 2 + n, true) ? (code == 1001 ? GO_ON : BAD) : OVER;
}

bool line(Buf* b, const Ws* w) {
  const char* name = op_name[w->op] ? op_name[w->op] : "unknown";
  return buf_printf(b, "fin %d, rsv %d%d%d, opcode 0x%x (%s), mask %02x%02x%02x%02x, length %llu\n",
                    w->fin, w->rsv >> 2 & 1, w->rsv >> 1 & 1, w->rsv & 1, w->op, name, w->key[0],
                    w->key[1], w->key[2], w->key[3], static_cast<unsigned long long>(w->length));
}

// A frame's head is in: judged whole before any of its payload is taken.
// Once en has sent its close, frames are read only for the client's.
Verdict judge(Ws* w, Out* out) {
  if (w->closing) return (w->op & 8) && w->length > 125 ? DONE : GO_ON;
  if (!w->masked) return close_with(w, out, 1002, "an unmasked frame from a client");
  if (w->rsv) return close_with(w, out, 1002, "RSV bits set, with no extension agreed");
  bool control = w->op & 8;
  if (w->op > 2 && w->op != CLOSE && w->op != PING && w->op != PONG)
    return close_with(w, out, 1002, "an opcode RFC 6455 does not define");
  if (control && !w->fin) return close_with(w, out, 1002, "a fragmented control frame");
  if (control && w->length > 125) return close_with(w, out, 1002, "a control frame past 125 bytes");
  if (w->op == CONT && !w->in_message)
    return close_with(w, out, 1002, "a continuation frame with no message to continue");
  if ((w->op == TEXT || w->op == BINARY) && w->in_message)
    return close_with(w, out, 1002, "a new message inside a fragmented one");
  if (!control && w->length > message_most - w->message.len)
    return close_with(w, out, 1009, "a message past 1 MiB, the most en takes");
  if (!control) {
    if (!w->in_message) {
      w->in_message = true;
      w->message_op = w->op;
      w->frames = w->unlisted = 0;
      w->utf8 = Utf8{};
    }
    if (w->frames++ < lines_most) {
      if (!line(&w->lines, w)) return close_with(w, out, 1011, "en holds all that it may");
    } else {
      ++w->unlisted;
    }
    if (!buf_reserve(&w->message, static_cast<size_t>(w->length)))
      return close_with(w, out, 1011, "en holds all that it may");
  }
  return GO_ON;
}

// A control frame's payload is in.
Verdict control(Ws* w, Out* out) {
  size_t n = static_cast<size_t>(w->length);
  if (w->closing) return w->op == CLOSE ? DONE : GO_ON;
  if (w->op == PING) return frame(out, PONG, w->control, n) ? GO_ON : OVER;
  if (w->op == PONG) return GO_ON;
  // A close: its code (and reason) back, then the end.
  if (n == 1) return close_with(w, out, 1002, "a close frame of one byte");
  unsigned code = n ? static_cast<unsigned>(static_cast<uint8_t>(w->control[0])) << 8 |
                          static_cast<uint8_t>(w->control[1])
                    : 0;
  // RFC 6455 7.4 and the registry it set up: 1004-1006 and 1015 are never
  // sent, 1016-2999 not yet assigned.
  if (n && (code < 1000 || (code >= 1004 && code <= 1006) || (code >= 1015 && code < 3000) ||
            code >= 5000))
    return close_with(w, out, 1002, "a close code that may not be sent");
  if (n > 2 && !utf8_valid(w->control + 2, n - 2))
    return close_with(w, out, 1007, "a close reason that is not UTF-8");
  w->closing = true;
  return frame(out, CLOSE, w->control, n, true) ? DONE : OVER;
}

// A message is whole: how it came, then itself.
Verdict message_done(Ws* w, Out* out) {
  w->in_message = false;
  if (w->message_op == TEXT && w->utf8.need)
    return close_with(w, out, 1007, "a text message that is not UTF-8");
  bool ok = !w->unlisted || buf_printf(&w->lines, "and %u more frames\n", w->unlisted);
  OutMark m = out_mark(out);
  ok = ok && frame(out, TEXT, w->lines.data, w->lines.len) &&
       frame(out, w->message_op, w->message.data, w->message.len);
  buf_free(&w->lines);
  buf_free(&w->message);
  if (ok) return GO_ON;
  out_rollback(out, m);
  return close_with(w, out, 1011, "en holds all that it may, and this answer did not fit");
}

}  // namespace

Ws* ws_new(Buf* proxy, Buf* head, Out* out) {
  Ws* w = static_cast<Ws*>(held_alloc(sizeof(Ws)));
  if (!w) return nullptr;
  w->step = HEAD;
  // The first message: the handshake as it came, its PROXY header first.
  Buf first{};
  bool ok = buf_reserve(&first, proxy->len + head->len) &&
            buf_add(&first, proxy->data, proxy->len) && buf_add(&first, head->data, head->len);
  ok = ok && frame(out, utf8_valid(first.data, first.len) ? TEXT : BINARY, first.data, first.len);
  buf_free(&first);
  if (!ok) {
    ws_free(w);
    return nullptr;
  }
  return w;
}

void ws_free(Ws* w) {
  if (!w) return;
  buf_free(&w->message);
  buf_free(&w->lines);
  held_free(w, sizeof(Ws));
}

Verdict ws_feed(Ws* w, const uint8_t* p, size_t n, Out* out, size_t* took) {
  const uint8_t* start = p;
  const uint8_t* end = p + n;
  Verdict v = GO_ON;
  while (p < end && v == GO_ON) {
    if (out->unsent > max_unsent) break;
    size_t avail = static_cast<size_t>(end - p);
    switch (w->step) {
      case HEAD: {
        if (w->head_len == 0) w->head_need = 2;
        size_t k = w->head_need - w->head_len < avail ? w->head_need - w->head_len : avail;
        memcpy(w->head + w->head_len, p, k);
        p += k;
        w->head_len += static_cast<uint32_t>(k);
        if (w->head_len < w->head_need) break;
        const uint8_t* h = w->head;
        if (w->head_need == 2) {
          w->fin = h[0] >> 7;
          w->rsv = h[0] >> 4 & 7;
          w->op = h[0] & 15;
          w->masked = h[1] >> 7;
          unsigned len7 = h[1] & 127;
          w->head_need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (w->masked ? 4 : 0);
          if (w->head_need > 2) break;
        }
        unsigned len7 = h[1] & 127;
        size_t at = 2;
        if (len7 < 126) {
          w->length = len7;
        } else if (len7 == 126) {
          w->length = static_cast<uint64_t>(h[2]) << 8 | h[3];
          at = 4;
          if (w->length < 126) v = close_with(w, out, 1002, "a length not in its shortest form");
        } else {
          w->length = 0;
          for (int i = 0; i < 8; ++i) w->length = w->length << 8 | h[2 + i];
          at = 10;
          if (w->length >> 63)
            v = close_with(w, out, 1002, "a 64-bit length with its top bit set");
          else if (w->length <= 0xffff)
            v = close_with(w, out, 1002, "a length not in its shortest form");
        }
        if (v != GO_ON) break;
        memset(w->key, 0, 4);
        if (w->masked) memcpy(w->key, h + at, 4);
        w->head_len = 0;
        w->left = w->length;
        w->at = 0;
        v = judge(w, out);
        if (v != GO_ON) break;
        w->step = PAYLOAD;
        if (w->left) break;
        [[fallthrough]];
      }
      case PAYLOAD: {
        size_t k = w->left < avail ? static_cast<size_t>(w->left) : avail;
        bool control = w->op & 8;
        bool dropped = w->closing && !control;
        char* to = control ? w->control + w->at : w->message.data + w->message.len;
        if (!dropped)
          for (size_t i = 0; i < k; ++i) to[i] = static_cast<char>(p[i] ^ w->key[(w->at + i) & 3]);
        if (!control && !dropped) {
          if (w->message_op == TEXT)
            for (size_t i = 0; i < k; ++i)
              if (!utf8_take(&w->utf8, static_cast<uint8_t>(to[i]))) {
                v = close_with(w, out, 1007, "a text message that is not UTF-8");
                break;
              }
          if (v == GO_ON) w->message.len += k;
        }
        p += k;
        w->at += k;
        w->left -= k;
        if (v != GO_ON || w->left) break;
        w->step = HEAD;
        if (control)
          v = ::control(w, out);
        else if (w->fin && !dropped)
          v = message_done(w, out);
        break;
      }
    }
  }
  *took = static_cast<size_t>(p - start);
  return v;
}

// A WebSocket between messages is a kept connection; one that waits for
// the client's close is not.
bool ws_idle(const Ws* w) {
  return !w->closing && !w->in_message && w->step == HEAD && w->head_len == 0;
}

bool ws_quiet(const Ws* w) { return !w->closing; }

Verdict ws_stop(Ws* w, Out* out, const char* why) {
  if (w->closing) return GO_ON;
  return close_with(w, out, 1001, why);
}

namespace {

// SHA-1 (RFC 3174), for the one digest the handshake asks for.
uint32_t rol(uint32_t x, int n) { return x << n | x >> (32 - n); }

void sha1_block(uint32_t h[5], const uint8_t* b) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = static_cast<uint32_t>(b[4 * i]) << 24 | static_cast<uint32_t>(b[4 * i + 1]) << 16 |
           static_cast<uint32_t>(b[4 * i + 2]) << 8 | b[4 * i + 3];
  for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (bb & c) | (~bb & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = bb ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (bb & c) | (bb & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = bb ^ c ^ d;
      k = 0xca62c1d6;
    }
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(bb, 30);
    bb = a;
    a = t;
  }
  h[0] += a;
  h[1] += bb;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

void sha1(const uint8_t* p, size_t n, uint8_t out[20]) {
  uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  size_t i = 0;
  for (; i + 64 <= n; i += 64) sha1_block(h, p + i);
  uint8_t last[128] = {};
  size_t rest = n - i;
  memcpy(last, p + i, rest);
  last[rest] = 0x80;
  size_t blocks = rest + 9 > 64 ? 2 : 1;
  uint64_t bits = static_cast<uint64_t>(n) * 8;
  for (unsigned k = 0; k < 8; ++k)
    last[blocks * 64 - 1 - k] = static_cast<uint8_t>(bits >> (8 * k));
  for (size_t k = 0; k < blocks; ++k) sha1_block(h, last + 64 * k);
  for (int k = 0; k < 20; ++k) out[k] = static_cast<uint8_t>(h[k / 4] >> (24 - 8 * (k % 4)));
}

const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool ws_key_valid(const char* key, size_t n) {
  // Sixteen bytes in base64: 22 characters, the last of which holds only
  // two bits, then "==".
  if (n != 24 || key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i)
    if (!strchr(b64, key[i]) || key[i] == 0) return false;
  return (strchr(b64, key[21]) - b64) % 16 == 0;
}

void ws_accept(const char* key, size_t n, char out[29]) {
  static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t text[64 + sizeof guid];
  if (n > 64) n = 64;
  memcpy(text, key, n);
  memcpy(text + n, guid, sizeof guid - 1);
  uint8_t d[21] = {};
  sha1(text, n + sizeof guid - 1, d);
  size_t k = 0;
  for (size_t i = 0; i < 21; i += 3) {
    uint32_t v =
        static_cast<uint32_t>(d[i]) << 16 | static_cast<uint32_t>(d[i + 1]) << 8 | d[i + 2];
    out[k++] = b64[v >> 18 & 63];
    out[k++] = b64[v >> 12 & 63];
    out[k++] = b64[v >> 6 & 63];
    out[k++] = b64[v & 63];
  }
  // Twenty bytes are 27 characters and one of padding.
  out[27] = '=';
  out[28] = 0;
}

Verdict ws_shed(Ws* w, Out* out) {
  if (w->closing) return DONE;
  Verdict v =
      close_with(w, out, 1013, "en holds all that it may, and this connection held the most");
  return v == OVER ? OVER : DONE;
}
