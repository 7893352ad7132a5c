// HTTP/2 over cleartext as a server (RFC 9113), for what a proxy that
// speaks it to its backend sends: each stream is answered with its header
// fields exactly as HPACK decoded them, then its trailers, then the frames
// that carried it and how each field was represented. Frames are taken
// whole but for DATA, which is counted and thrown away as it comes; a
// header block is held until its last CONTINUATION and decoded at once.

#include <stdio.h>
#include <string.h>

#include "gateway.h"
#include "hpack.h"

namespace {

constexpr uint32_t max_streams = 100;
constexpr uint32_t frame_most = 16384;  // SETTINGS_MAX_FRAME_SIZE, the default
constexpr uint32_t window_default = 65535;
constexpr int64_t window_most = 0x7fffffff;
// A header block as sent, its CONTINUATION frames together: room for a
// list of max_params Huffman-coded at its worst.
constexpr size_t block_most = 2u << 20;
// Frames listed in a stream's answer, and before the first request.
constexpr uint32_t listed_most = 64;
constexpr uint32_t preamble_most = 32;
// The client's resets of streams under way, and frames that cost en work
// and ask for nothing: at most this many at once, then this many a second.
constexpr uint32_t resets_burst = 1000, resets_rate = 100;
constexpr uint32_t calm_burst = 10000, calm_rate = 1000;
// What a gRPC client is shown of the listing, percent-encoded.
constexpr size_t grpc_message_most = 6000;
// The connection's own fields, which are bounded well below this.
constexpr size_t own_most = 8192;
// Ids of streams en reset lately, whose frames in flight are ignored.
constexpr unsigned reset_ring = 16;

enum Type : uint8_t {
  DATA,
  HEADERS,
  PRIORITY,
  RST_STREAM,
  SETTINGS,
  PUSH_PROMISE,
  PING,
  GOAWAY,
  WINDOW_UPDATE,
  CONTINUATION,
  TYPES
};
const char* const type_name[TYPES] = {"DATA",          "HEADERS",      "PRIORITY", "RST_STREAM",
                                      "SETTINGS",      "PUSH_PROMISE", "PING",     "GOAWAY",
                                      "WINDOW_UPDATE", "CONTINUATION"};
enum Flag : uint8_t { END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4, PADDED = 0x8, PRIO = 0x20 };
enum Code : uint32_t {
  NO_ERROR,
  PROTOCOL_ERROR,
  INTERNAL_ERROR,
  FLOW_CONTROL_ERROR,
  SETTINGS_TIMEOUT,
  STREAM_CLOSED,
  FRAME_SIZE_ERROR,
  REFUSED_STREAM,
  CANCEL,
  COMPRESSION_ERROR,
  CONNECT_ERROR,
  ENHANCE_YOUR_CALM,
};
const char* const setting_name[] = {nullptr,
                                    "SETTINGS_HEADER_TABLE_SIZE",
                                    "SETTINGS_ENABLE_PUSH",
                                    "SETTINGS_MAX_CONCURRENT_STREAMS",
                                    "SETTINGS_INITIAL_WINDOW_SIZE",
                                    "SETTINGS_MAX_FRAME_SIZE",
                                    "SETTINGS_MAX_HEADER_LIST_SIZE",
                                    nullptr,
                                    "SETTINGS_ENABLE_CONNECT_PROTOCOL",
                                    "SETTINGS_NO_RFC7540_PRIORITIES"};

enum Step : uint8_t { PREFACE, FRAME_HEAD, PAYLOAD, DATA_PAD, DATA_BODY };
// A client that came with the preface sent its first line as an HTTP/1
// request's head, and the rest follows; one that upgraded sends it all.
const char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint32_t preface_head = 18;

enum State : uint8_t { FREE, RECEIVING, ANSWERING };

struct Stream {
  uint32_t id;
  State state;
  bool ended;  // the client's END_STREAM has come
  bool bad;    // answered before its end: the rest is thrown away
  bool is_head, grpc, has_length, trailers;
  uint64_t length;  // its content-length
  uint64_t data;    // DATA bytes read
  uint64_t unlisted, unlisted_bytes;
  uint32_t listed;
  uint32_t unacked;     // DATA taken and not yet credited back
  int64_t recv_window;  // what the client may still send on it
  int64_t window;       // what en may still send on it
  int64_t begun;
  uint64_t order;  // answers go out in the order they were made
  uint64_t nth;    // of the streams en took on the connection, from 1: En-Connection's request
  Buf text;        // fields, their end, then the frames' lines; then the answer's body
  size_t wire_at;  // where the trailers go: the empty line that ends them
  size_t sent;     // of the answer's body, what has gone out
  // A WebSocket (RFC 8441): its frames in DATA both ways, en's waiting in
  // text; over once either side has closed it.
  Ws* ws;
  bool ws_over;
};

// A token bucket, in thousandths; full when first used.
struct Bucket {
  uint64_t milli;
  int64_t at;
  bool used;
};

}  // namespace

struct H2 {
  Hpack hpack;
  Stream stream[max_streams];
  Step step;
  uint8_t head[9];
  uint32_t head_len;
  uint32_t length, id, left;
  uint8_t type, flags, pad;
  Buf frame;  // a frame's payload as it comes
  // The header block under way: its stream, its bytes, the lines of the
  // frames that carried it, and what its first frame said.
  Buf block, lines;
  uint32_t block_id;
  bool block_open, block_end_stream, block_self;
  int64_t block_since;
  Buf proxy;     // for the first answer
  Buf preamble;  // the frames before the first request, for the first answer
  uint32_t preamble_frames, preamble_unlisted;
  bool requested;
  bool answered;     // a HEADERS of en's has gone: its encoder's table is set
  bool shown;        // the PROXY header and the first frames, on the first 200
  uint32_t max_id;   // the highest stream the client opened
  uint32_t last_id;  // and the highest en took, which a GOAWAY names
  uint32_t open;     // streams in use
  uint64_t orders;
  uint32_t reset[reset_ring];
  unsigned reset_next;
  // The peer's settings that bind en's answers.
  uint32_t peer_frame_most, peer_window;
  int64_t window;  // en's send window on the connection
  int64_t recv_window;
  uint32_t unacked;
  bool settings_seen, upgrade_waits, goaway_came, stopping, over;
  Stream* data_ws;  // the WebSocket the DATA frame under way is for
  uint32_t websockets;  // streams that carry one
  bool stalled;  // the last pump stopped with answers left, for want of room in the output
  Bucket resets, calm;
  Peer* peer;  // who connected, for the answers' own fields
};

namespace {

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void frame_head(uint8_t* f, size_t len, uint8_t type, uint8_t flags, uint32_t id) {
  f[0] = static_cast<uint8_t>(len >> 16);
  f[1] = static_cast<uint8_t>(len >> 8);
  f[2] = static_cast<uint8_t>(len);
  f[3] = type;
  f[4] = flags;
  put32(f + 5, id & 0x7fffffff);
}

bool send(Out* out, uint8_t type, uint8_t flags, uint32_t id, const void* p, size_t n,
          bool urgent = false) {
  uint8_t f[9 + 64];
  frame_head(f, n, type, flags, id);
  if (n <= 64) {
    if (n) memcpy(f + 9, p, n);
    return urgent ? out_add_urgent(out, f, 9 + n) : out_add(out, f, 9 + n);
  }
  OutMark m = out_mark(out);
  if (out_add(out, f, 9) && out_add(out, p, n)) return true;
  out_rollback(out, m);
  return false;
}

bool spend(Bucket* b, int64_t now, uint32_t burst, uint32_t rate) {
  if (!b->used) {
    b->used = true;
    b->milli = uint64_t{burst} * 1000;
    b->at = now;
  }
  if (now > b->at) {
    b->milli += static_cast<uint64_t>(now - b->at) * rate;
    if (b->milli > uint64_t{burst} * 1000) b->milli = uint64_t{burst} * 1000;
    b->at = now;
  }
  if (b->milli < 1000) return false;
  b->milli -= 1000;
  return true;
}

// A frame's own line: its type, stream, length and flags.
bool frame_line(Buf* b, uint8_t type, uint32_t id, uint32_t len, uint8_t flags) {
  char names[64] = "";
  if (type == DATA || type == HEADERS) {
    if (flags & END_STREAM) strcat(names, " END_STREAM");
  } else if ((type == SETTINGS || type == PING) && (flags & ACK)) {
    strcat(names, " ACK");
  }
  if ((type == HEADERS || type == CONTINUATION) && (flags & END_HEADERS))
    strcat(names, " END_HEADERS");
  if ((type == DATA || type == HEADERS) && (flags & PADDED)) strcat(names, " PADDED");
  if (type == HEADERS && (flags & PRIO)) strcat(names, " PRIORITY");
  if (type < TYPES)
    return buf_printf(b, "%s stream %u length %u flags 0x%02x%s\n", type_name[type], id, len, flags,
                names);
  return buf_printf(b, "type 0x%02x stream %u length %u flags 0x%02x\n", type, id, len, flags);
}

bool priority_line(Buf* b, const uint8_t* p) {
  uint32_t dep = be32(p);
  return buf_printf(b, "  priority: depends on %u, weight %u%s\n", dep & 0x7fffffff, p[4] + 1u,
              dep >> 31 ? ", exclusive" : "");
}

bool settings_lines(Buf* b, const uint8_t* p, size_t n) {
  bool ok = true;
  for (size_t i = 0; ok && i + 6 <= n; i += 6) {
    unsigned id = static_cast<unsigned>(p[i]) << 8 | p[i + 1];
    uint32_t v = be32(p + i + 2);
    if (id < sizeof setting_name / sizeof *setting_name && setting_name[id])
      ok = buf_printf(b, "  %s %u\n", setting_name[id], v);
    else
      ok = buf_printf(b, "  SETTINGS_0x%04x %u\n", id, v);
  }
  return ok;
}

const char* const kind_name[] = {"indexed", "literal with incremental indexing",
                                 "literal without indexing", "literal never indexed"};

bool field_line(Buf* b, const Buf* text, const HpackField* f) {
  if (f->kind == HPACK_SIZE_UPDATE) return buf_printf(b, "  table size update %u\n", f->index);
  const char* table = f->index > hpack_static_entries ? "dynamic" : "static";
  int n = static_cast<int>(f->name_len < 100 ? f->name_len : 100);
  const char* name = text->data + f->name_at;
  if (f->kind == HPACK_INDEXED) return buf_printf(b, "  %.*s: indexed %s %u\n", n, name, table, f->index);
  const char* value = f->value_huffman ? "huffman" : "plain";
  if (f->index)
    return buf_printf(b, "  %.*s: %s, name %s %u, value %s\n", n, name, kind_name[f->kind], table,
                f->index, value);
  return buf_printf(b, "  %.*s: %s, name literal %s, value %s\n", n, name, kind_name[f->kind],
              f->name_huffman ? "huffman" : "plain", value);
}

Stream* find(H2* h, uint32_t id) {
  for (Stream& s : h->stream)
    if (s.state != FREE && s.id == id) return &s;
  return nullptr;
}

// Who reset a stream lately, since frames in flight on one en reset are
// dropped, and those after the client's own reset are a stream error.
enum Reset : uint8_t { NOT_RESET, RESET_BY_EN, RESET_BY_CLIENT };
constexpr uint32_t by_client = 0x80000000;

void remember(H2* h, uint32_t id, Reset by) {
  if (by == NOT_RESET) return;
  h->reset[h->reset_next] = id | (by == RESET_BY_CLIENT ? by_client : 0);
  h->reset_next = (h->reset_next + 1) % reset_ring;
}

Reset reset_by(const H2* h, uint32_t id) {
  for (uint32_t r : h->reset)
    if ((r & ~by_client) == id && id) return r & by_client ? RESET_BY_CLIENT : RESET_BY_EN;
  return NOT_RESET;
}

void forget(H2* h, Stream* s, Reset by) {
  remember(h, s->id, by);
  if (h->data_ws == s) h->data_ws = nullptr;
  if (s->ws) --h->websockets;
  ws_free(s->ws);
  buf_free(&s->text);
  *s = Stream{};
  --h->open;
}

// A connection error: GOAWAY with the last stream en took and why.
Verdict goaway(H2* h, Out* out, Code code, const char* why) {
  uint8_t g[8 + 120];
  size_t n = strlen(why);
  if (n > 120) n = 120;
  put32(g, h->last_id);
  put32(g + 4, code);
  memcpy(g + 8, why, n);
  h->over = true;
  OutMark m = out_mark(out);
  uint8_t f[9];
  frame_head(f, 8 + n, GOAWAY, 0, 0);
  if (out_add_urgent(out, f, 9) && out_add_urgent(out, g, 8 + n)) return code ? BAD : DONE;
  out_rollback(out, m);
  return OVER;
}

bool rst(Out* out, uint32_t id, Code code) {
  uint8_t c[4];
  put32(c, code);
  return send(out, RST_STREAM, 0, id, c, 4, true);
}

// A stream error: the stream is reset and forgotten, the connection goes on.
Verdict reset_stream(H2* h, Out* out, Stream* s, uint32_t id, Code code) {
  if (s)
    forget(h, s, RESET_BY_EN);
  else
    remember(h, id, RESET_BY_EN);
  return rst(out, id, code) ? GO_ON : OVER;
}

// HPACK: an integer with an n-bit prefix, the first byte's other bits set.
size_t hp_int(uint8_t* p, uint8_t first, unsigned prefix, size_t v) {
  size_t most = (1u << prefix) - 1;
  if (v < most) {
    p[0] = static_cast<uint8_t>(first | v);
    return 1;
  }
  p[0] = static_cast<uint8_t>(first | most);
  size_t n = 1;
  for (v -= most; v >= 128; v >>= 7) p[n++] = static_cast<uint8_t>(v | 0x80);
  p[n++] = static_cast<uint8_t>(v);
  return n;
}

// A literal without indexing, its name from the static table (index) or
// given, its value plain.
size_t hp_field(uint8_t* p, unsigned index, const char* name, const char* v, size_t vn) {
  size_t n = hp_int(p, 0, 4, index);
  if (!index) {
    size_t nn = strlen(name);
    n += hp_int(p + n, 0, 7, nn);
    memcpy(p + n, name, nn);
    n += nn;
  }
  n += hp_int(p + n, 0, 7, vn);
  memcpy(p + n, v, vn);
  return n + vn;
}

// The answer's HEADERS frame: `status`, a text/plain body of `length`
// bytes that `body` describes, or with `grpc` a trailers-only gRPC answer
// whose message is `body`. en's encoder keeps no table: its first block
// says so, whatever size the peer's decoder allows.
bool answer_head(H2* h, Out* out, const Stream* s, int status, size_t length, const char* body,
                 size_t body_n, bool end, const Buf* own) {
  uint8_t b[9 + 256 + grpc_message_most + 200 + own_most];
  uint8_t* p = b + 9;
  size_t n = 0;
  if (!h->answered) p[n++] = 0x20;
  char v[32];
  if (status == 200) {
    p[n++] = 0x88;
  } else {
    snprintf(v, sizeof v, "%d", status);
    n += hp_field(p + n, 8, nullptr, v, 3);
  }
  if (s->grpc && status == 200) {
    n += hp_field(p + n, 31, nullptr, "application/grpc", 16);
    n += hp_field(p + n, 0, "grpc-status", "12", 2);
    n += hp_field(p + n, 0, "grpc-message", body, body_n);
  } else {
    n += hp_field(p + n, 31, nullptr, "text/plain", 10);
    int ln = snprintf(v, sizeof v, "%zu", length);
    n += hp_field(p + n, 28, nullptr, v, static_cast<size_t>(ln));
    n += hp_field(p + n, 0, "x-content-type-options", "nosniff", 7);
    n += hp_field(p + n, 24, nullptr, "no-store", 8);
    if (status == 200) n += hp_field(p + n, 0, "en-request-body", body, body_n);
  }
  // The connection's fields, HTTP/1 lines of en's own: their names in lowercase.
  for (size_t at = 0; own->len <= own_most && at < own->len;) {
    const char* l = own->data + at;
    const char* colon = static_cast<const char*>(memchr(l, ':', own->len - at));
    const char* cr = static_cast<const char*>(memchr(l, '\r', own->len - at));
    char name[64];
    size_t nn = static_cast<size_t>(colon - l);
    if (!colon || !cr || nn >= sizeof name) break;
    for (size_t i = 0; i < nn; ++i)
      name[i] = static_cast<char>(l[i] | (l[i] >= 'A' && l[i] <= 'Z' ? 0x20 : 0));
    name[nn] = 0;
    n += hp_field(p + n, 0, name, colon + 2, static_cast<size_t>(cr - colon - 2));
    at = static_cast<size_t>(cr - own->data) + 2;
  }
  frame_head(b, n, HEADERS, END_HEADERS | (end ? END_STREAM : 0), s->id);
  return out_add(out, b, 9 + n);
}

// Whether a stream has DATA to send: the rest of its answer, or of a
// WebSocket's frames, or its end.
bool sendable(const Stream* s) {
  return s->state == ANSWERING && (s->text.len > s->sent || !s->ws || s->ws_over);
}

// Sends what the windows allow of the answers made, oldest first, until
// the peer has enough unread; false where the output could not grow.
bool pump(H2* h, Out* out) {
  for (;;) {
    h->stalled = !h->over && h->window > 0 && out->unsent > max_unsent;
    if (h->over || h->window <= 0 || h->stalled) return true;
    Stream* s = nullptr;
    for (Stream& t : h->stream)
      if (sendable(&t) && t.window > 0 && (!s || t.order < s->order)) s = &t;
    if (!s) return true;
    size_t left = s->text.len - s->sent;
    int64_t w = s->window < h->window ? s->window : h->window;
    size_t n = left < h->peer_frame_most ? left : h->peer_frame_most;
    if (static_cast<int64_t>(n) > w) n = static_cast<size_t>(w);
    bool last = n == left && (!s->ws || s->ws_over);
    if (!send(out, DATA, last ? END_STREAM : 0, s->id, s->text.data + s->sent, n)) return false;
    s->sent += n;
    s->window -= static_cast<int64_t>(n);
    h->window -= static_cast<int64_t>(n);
    // A WebSocket's frames so far are out: its buffer waits for the next.
    if (s->ws && s->sent == s->text.len) s->sent = s->text.len = 0;
    if (!last) continue;
    // A stream answered before the client ended it is reset, so that it
    // sends no more of it.
    bool cut = !s->ended;
    uint32_t id = s->id;
    Code code = s->bad ? PROTOCOL_ERROR : NO_ERROR;
    forget(h, s, cut ? RESET_BY_EN : NOT_RESET);
    if (cut && !rst(out, id, code)) return false;
  }
}

// The answer's body for the connection's first answer: the PROXY header,
// then the fields and trailers, then the frames before the request, then
// its own.
bool first_body(H2* h, Stream* s) {
  Buf b{};
  size_t split = s->wire_at + 2;
  bool ok = buf_reserve(&b, h->proxy.len + s->text.len + h->preamble.len + 64) &&
            buf_add(&b, h->proxy.data, h->proxy.len) && buf_add(&b, s->text.data, split) &&
            buf_add(&b, h->preamble.data, h->preamble.len) &&
            (!h->preamble_unlisted ||
             buf_printf(&b, "and %u more frames before the request\n", h->preamble_unlisted)) &&
            buf_add(&b, s->text.data + split, s->text.len - split);
  if (!ok) {
    buf_free(&b);
    return false;
  }
  buf_free(&s->text);
  s->text = b;
  buf_free(&h->proxy);
  buf_free(&h->preamble);
  h->shown = true;
  return true;
}

void grpc_escape(const Buf* text, size_t n, Buf* to) {
  static const char hex[] = "0123456789ABCDEF";
  char* p = to->data;
  size_t k = 0;
  size_t i = 0;
  for (; i < n && k + 3 <= grpc_message_most; ++i) {
    uint8_t c = static_cast<uint8_t>(text->data[i]);
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      p[k++] = static_cast<char>(c);
    } else {
      p[k++] = '%';
      p[k++] = hex[c >> 4];
      p[k++] = hex[c & 15];
    }
  }
  if (i < n)
    k += static_cast<size_t>(snprintf(
        p + k, 160,
        " [cut after %zu of %zu bytes: the same request without application/grpc shows it all]", i,
        n));
  to->len = k;
}

// A stream's request is whole, or judged malformed: its answer is made.
Verdict answer(H2* h, Out* out, Stream* s, int status, const char* why) {
  OutMark m = out_mark(out);
  Buf own{};
  bool ok = !h->peer || (peer_fields(&own, h->peer, s->nth) &&
                         (status != 200 || cors_fields(&own, s->text.data, s->wire_at)));
  s->state = ANSWERING;
  s->order = h->orders++;
  h->requested = true;
  if (status != 200) {
    buf_free(&s->text);
    s->bad = true;
    ok = buf_printf(&s->text, "%d %s: %s\n", status,
              status == 431 ? "Request Header Fields Too Large" : "Bad Request", why);
    ok = ok && answer_head(h, out, s, status, s->text.len, nullptr, 0, false, &own);
  } else if (s->grpc) {
    char room[grpc_message_most + 200];
    Buf msg{room, 0, sizeof room};
    grpc_escape(&s->text, s->wire_at, &msg);
    ok = ok && answer_head(h, out, s, 200, 0, msg.data, msg.len, true, &own);
    s->text.len = s->sent = 0;
  } else {
    if (s->unlisted)
      ok = buf_printf(&s->text, "and %llu more frames, %llu bytes of DATA\n",
                static_cast<unsigned long long>(s->unlisted),
                static_cast<unsigned long long>(s->unlisted_bytes));
    if (!h->shown && !first_body(h, s)) ok = false;
    char how[32];
    int n = s->data || s->has_length
                ? snprintf(how, sizeof how, "data %llu", static_cast<unsigned long long>(s->data))
                : snprintf(how, sizeof how, "none");
    ok = ok &&
         answer_head(h, out, s, 200, s->text.len, how, static_cast<size_t>(n), s->is_head, &own);
    if (s->is_head) s->sent = s->text.len;
  }
  buf_free(&own);
  if (!ok) {
    out_rollback(out, m);
    uint32_t id = s->id;
    forget(h, s, RESET_BY_EN);
    return rst(out, id, REFUSED_STREAM) ? GO_ON : OVER;
  }
  h->answered = true;
  if (s->sent == s->text.len) {
    // Nothing to send under flow control: the HEADERS ended it.
    bool cut = !s->ended;
    uint32_t id = s->id;
    forget(h, s, cut ? RESET_BY_EN : NOT_RESET);
    if (cut && !rst(out, id, status == 200 ? NO_ERROR : PROTOCOL_ERROR)) return OVER;
  }
  return pump(h, out) ? GO_ON : OVER;
}

bool is_tchar(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && strchr("!#$%&'*+-.^_`|~", c));
}

bool equal(const char* p, size_t n, const char* word) {
  return strlen(word) == n && memcmp(p, word, n) == 0;
}

// What a request's fields say, judged field by field as they are decoded.
struct Judged {
  const char* why;  // the first fault, or null
  bool regular;     // a regular field has come
  bool method, scheme, path, authority, protocol;
  bool connect, head, options, grpc;
  // An extended CONNECT for a WebSocket (RFC 8441), and the first
  // subprotocol offered, where it lies in the listing.
  bool websocket, ws13;
  size_t ws_protocol_at, ws_protocol_len;
  bool web, slash, star;  // an http or https scheme; a path that is "/..." or "*"
  bool has_length;
  uint64_t length;
};

void judge(Judged* j, const char* name, size_t nn, const char* v, size_t vn, size_t v_at,
           bool trailers) {
  if (j->why) return;
  if (nn == 0) {
    j->why = "a field with an empty name";
    return;
  }
  for (size_t i = 0; i < vn; ++i)
    if (v[i] == 0 || v[i] == '\r' || v[i] == '\n') {
      j->why = "a field value with NUL, CR or LF";
      return;
    }
  if (vn && (v[0] == ' ' || v[0] == '\t' || v[vn - 1] == ' ' || v[vn - 1] == '\t')) {
    j->why = "a field value that begins or ends with whitespace";
    return;
  }
  bool pseudo = name[0] == ':';
  for (size_t i = pseudo; i < nn; ++i) {
    uint8_t c = static_cast<uint8_t>(name[i]);
    if (c >= 'A' && c <= 'Z') {
      j->why = "a field name with an uppercase letter";
      return;
    }
    if (!is_tchar(c)) {
      j->why = "a field name that is not a token";
      return;
    }
  }
  if (pseudo) {
    bool* seen = equal(name, nn, ":method")      ? &j->method
                 : equal(name, nn, ":scheme")    ? &j->scheme
                 : equal(name, nn, ":path")      ? &j->path
                 : equal(name, nn, ":authority") ? &j->authority
                 : equal(name, nn, ":protocol")  ? &j->protocol
                                                 : nullptr;
    j->why = trailers     ? "a pseudo-header field in trailers"
             : j->regular ? "a pseudo-header field after a regular one"
             : !seen      ? "an unknown pseudo-header field"
             : *seen      ? "a pseudo-header field twice"
                          : nullptr;
    if (j->why) return;
    *seen = true;
    if (seen == &j->method) {
      j->connect = equal(v, vn, "CONNECT");
      j->head = equal(v, vn, "HEAD");
      j->options = equal(v, vn, "OPTIONS");
      for (size_t i = 0; i < vn && !j->why; ++i)
        if (!is_tchar(static_cast<uint8_t>(v[i]))) j->why = "a :method that is not a token";
      if (vn == 0) j->why = "an empty :method";
    }
    if (seen == &j->scheme) j->web = equal(v, vn, "http") || equal(v, vn, "https");
    if (seen == &j->protocol) j->websocket = equal(v, vn, "websocket");
    if (seen == &j->path) {
      j->slash = vn && v[0] == '/';
      j->star = vn == 1 && v[0] == '*';
      if (vn == 0) j->why = "an empty :path";
    }
    return;
  }
  j->regular = true;
  if (trailers) return;
  if (equal(name, nn, "connection") || equal(name, nn, "proxy-connection") ||
      equal(name, nn, "keep-alive") || equal(name, nn, "transfer-encoding") ||
      equal(name, nn, "upgrade")) {
    j->why = "a connection-specific field";
  } else if (equal(name, nn, "te") && !equal(v, vn, "trailers")) {
    j->why = "te other than trailers";
  } else if (equal(name, nn, "content-type") && vn >= 16 &&
             memcmp(v, "application/grpc", 16) == 0) {
    j->grpc = true;
  } else if (equal(name, nn, "sec-websocket-version")) {
    j->ws13 = equal(v, vn, "13");
  } else if (equal(name, nn, "sec-websocket-protocol") && !j->ws_protocol_len) {
    size_t k = 0;
    while (k < vn && is_tchar(static_cast<uint8_t>(v[k]))) ++k;
    j->ws_protocol_at = v_at;
    j->ws_protocol_len = k;
  } else if (equal(name, nn, "content-length")) {
    uint64_t x = 0;
    bool ok = vn > 0 && vn <= 18;
    for (size_t i = 0; ok && i < vn; ++i) {
      ok = v[i] >= '0' && v[i] <= '9';
      x = x * 10 + static_cast<unsigned>(v[i] - '0');
    }
    if (!ok || (j->has_length && j->length != x))
      j->why = "a content-length that is not one number";
    j->has_length = true;
    j->length = x;
  }
}

// Decodes a whole header block into `into` (null: thrown away, decoded
// only to keep the table as the peer's encoder has it), judging each
// field and listing how it came in h->lines. 0 for the block decoded,
// else the status that refuses it; a connection error leaves `*v` set.
int decode(H2* h, Out* out, Buf* into, Judged* j, bool trailers, Verdict* v) {
  Buf discard{};
  Buf* b = into ? into : &discard;
  HpackBlock blk;
  hpack_block(&blk, reinterpret_cast<const uint8_t*>(h->block.data), h->block.len, max_params, ": ",
              "\r\n");
  int status = 0;
  for (;;) {
    HpackField f;
    HpackStep step = hpack_next(&h->hpack, &blk, b, &f);
    if (step == HPACK_FIELD) {
      if (f.kind != HPACK_SIZE_UPDATE)
        judge(j, b->data + f.name_at, f.name_len, b->data + f.value_at, f.value_len, f.value_at,
              trailers);
      if (into && !field_line(&h->lines, b, &f)) step = HPACK_NO_MEMORY;
      if (!into) b->len = 0;
      if (step == HPACK_FIELD) continue;
    }
    if (step == HPACK_END) break;
    if (step == HPACK_TOO_LARGE) {
      status = 431;
      break;
    }
    buf_free(&discard);
    *v = step == HPACK_ERROR ? goaway(h, out, COMPRESSION_ERROR, h->hpack.why)
                             : goaway(h, out, INTERNAL_ERROR, "en holds all that it may");
    return -1;
  }
  buf_free(&discard);
  if (!status && j->why) status = 400;
  return status;
}

// What a WebSocket queued in `o`, moved to its stream's DATA to come.
bool take_frames(Stream* s, Out* o) {
  struct iovec iov[out_pieces];
  unsigned n = out_iov(o, iov, out_pieces);
  bool ok = true;
  for (unsigned i = 0; ok && i < n; ++i) ok = buf_add(&s->text, iov[i].iov_base, iov[i].iov_len);
  out_free(o);
  return ok;
}

// Bytes of a WebSocket's DATA: its frames, as over HTTP/1.1.
Verdict ws_data(H2* h, Out* out, Stream* s, const uint8_t* p, size_t n) {
  while (n > 0 && !s->ws_over) {
    Out o{};
    size_t took;
    Verdict v = ws_feed(s->ws, p, n, &o, &took);
    if (!take_frames(s, &o)) v = OVER;
    p += took;
    n -= took;
    if (v == OVER) return reset_stream(h, out, s, s->id, INTERNAL_ERROR);
    if (v != GO_ON) s->ws_over = true;
  }
  return pump(h, out) ? GO_ON : OVER;
}

// An extended CONNECT for a WebSocket: 200, then the WebSocket on the
// stream, its first message what came as the answer's body would have.
Verdict ws_open(H2* h, Out* out, Stream* s, const Judged* j) {
  s->state = ANSWERING;
  s->order = h->orders++;
  h->requested = true;
  if (!h->shown && !first_body(h, s)) return reset_stream(h, out, s, s->id, REFUSED_STREAM);
  uint8_t b[9 + 1 + 1 + 40 + 256];
  uint8_t* p = b + 9;
  size_t n = 0;
  if (!h->answered) p[n++] = 0x20;
  p[n++] = 0x88;
  size_t pn = j->ws_protocol_len < 200 ? j->ws_protocol_len : 200;
  if (pn) n += hp_field(p + n, 0, "sec-websocket-protocol", s->text.data + j->ws_protocol_at, pn);
  frame_head(b, n, HEADERS, END_HEADERS, s->id);
  Buf empty{};
  Out o{};
  s->ws = out_add(out, b, 9 + n) ? ws_new(&empty, &s->text, &o) : nullptr;
  if (s->ws) ++h->websockets;
  buf_free(&s->text);
  if (!s->ws || !take_frames(s, &o)) return reset_stream(h, out, s, s->id, REFUSED_STREAM);
  h->answered = true;
  return pump(h, out) ? GO_ON : OVER;
}

// A header block is whole: a request's fields, or its trailers.
Verdict block_done(H2* h, Out* out, int64_t now) {
  h->block_open = false;
  uint32_t id = h->block_id;
  Stream* s = find(h, id);
  Verdict v = GO_ON;
  Judged j{};
  bool fresh = !s && id > h->max_id;
  bool take = fresh && !h->stopping && !h->goaway_came && !h->block_self && h->open < max_streams;
  // A stream en has no room for, one past a GOAWAY, one that depends on
  // itself, or one it reset: the block is decoded and dropped, since the
  // peer's encoder counts on it.
  if (!s && !take) {
    Reset by = reset_by(h, id);
    if (!fresh && by == NOT_RESET)
      return goaway(h, out, STREAM_CLOSED, "a header block on a closed stream");
    if (decode(h, out, nullptr, &j, false, &v) < 0) return v;
    buf_free(&h->block);
    buf_free(&h->lines);
    if (by == RESET_BY_CLIENT) return rst(out, id, STREAM_CLOSED) ? GO_ON : OVER;
    if (fresh) h->max_id = id;
    if (!fresh || h->stopping || h->goaway_came) return GO_ON;
    if (h->block_self) return reset_stream(h, out, nullptr, id, PROTOCOL_ERROR);
    if (!spend(&h->calm, now, calm_burst, calm_rate))
      return goaway(h, out, ENHANCE_YOUR_CALM, "streams refused past the limit, too often");
    return reset_stream(h, out, nullptr, id, REFUSED_STREAM);
  }
  if (!s) {
    for (Stream& t : h->stream)
      if (t.state == FREE) {
        s = &t;
        break;
      }
    *s = Stream{};
    s->id = h->max_id = h->last_id = id;
    s->nth = h->peer ? ++h->peer->requests : 0;
    s->state = RECEIVING;
    s->begun = h->block_since;
    s->window = h->peer_window;
    s->recv_window = window_default;
    ++h->open;
    h->requested = true;
    int status = decode(h, out, &s->text, &j, false, &v);
    if (status < 0) return v;
    s->is_head = j.head;
    s->grpc = j.grpc;
    s->has_length = j.has_length;
    s->length = j.length;
    s->ended = h->block_end_stream;
    bool ok = buf_add(&s->text, "\r\n", 2);
    s->wire_at = s->text.len;
    ok = ok && buf_add(&s->text, "\r\n", 2) && buf_add(&s->text, h->lines.data, h->lines.len);
    buf_free(&h->block);
    buf_free(&h->lines);
    if (!ok) return goaway(h, out, INTERNAL_ERROR, "en holds all that it may");
    const char* why = j.why;
    if (!status && j.protocol && !j.connect) {
      why = "a :protocol without CONNECT";
      status = 400;
    }
    if (!status && j.connect && j.protocol) {
      why = !j.websocket ? "a :protocol other than websocket"
            : !j.authority || !j.scheme || !j.path
                ? "an extended CONNECT without :authority, :scheme or :path"
            : !j.ws13             ? "a WebSocket whose sec-websocket-version is not 13"
            : h->block_end_stream ? "a WebSocket ended by its own HEADERS"
                                  : nullptr;
      if (why) return answer(h, out, s, 400, why);
      return ws_open(h, out, s, &j);
    }
    if (!status && j.connect) {
      why = "CONNECT is not served here";
      status = 400;
    }
    if (!status && (!j.method || !j.scheme || !j.path)) {
      why = "a request without :method, :scheme or :path";
      status = 400;
    }
    // An http or https target is a path, or * for OPTIONS (RFC 9113 8.3.1).
    if (!status && j.web && !j.slash && !(j.star && j.options)) {
      why = "a :path that is neither absolute nor * for OPTIONS";
      status = 400;
    }
    if (!status && s->ended && s->has_length && s->length != 0) {
      why = "a content-length that the DATA does not match";
      status = 400;
    }
    if (status == 431) why = "fields past 1 MiB, the most a request may have here";
    if (status) return answer(h, out, s, status, why);
    if (s->ended) return answer(h, out, s, 200, nullptr);
    // A hundred streams a connection may wait on their bodies.
    buf_fit(&s->text);
    return GO_ON;
  }
  // Trailers: they end the stream, and go before the frames' lines. A
  // stream already answered takes none, but one answered early, whose
  // end en waits for.
  if (s->state != RECEIVING || h->block_self) {
    if (decode(h, out, nullptr, &j, true, &v) < 0) return v;
    buf_free(&h->block);
    buf_free(&h->lines);
    if (s->bad) return GO_ON;
    return reset_stream(h, out, s, id, h->block_self ? PROTOCOL_ERROR : STREAM_CLOSED);
  }
  size_t at = s->text.len;
  int status = decode(h, out, &s->text, &j, true, &v);
  if (status < 0) return v;
  s->ended = true;
  s->trailers = true;
  // Rotate the trailers, text[at..], in front of the lines at wire_at.
  size_t tn = s->text.len - at, wn = at - s->wire_at;
  bool ok = buf_reserve(&s->text, tn);
  if (ok) {
    char* d = s->text.data;
    memcpy(d + s->text.len, d + at, tn);
    memmove(d + s->wire_at + tn, d + s->wire_at, wn);
    memcpy(d + s->wire_at, d + s->text.len, tn);
    s->wire_at += tn;
  }
  ok = ok && buf_add(&s->text, h->lines.data, h->lines.len);
  buf_free(&h->block);
  buf_free(&h->lines);
  if (!ok) return goaway(h, out, INTERNAL_ERROR, "en holds all that it may");
  if (!h->block_end_stream) return answer(h, out, s, 400, "trailers without END_STREAM");
  if (status == 431) return answer(h, out, s, 431, "trailers past 1 MiB");
  if (status) return answer(h, out, s, 400, j.why);
  if (s->has_length && s->length != s->data)
    return answer(h, out, s, 400, "a content-length that the DATA does not match");
  return answer(h, out, s, 200, nullptr);
}

// A frame that belongs to no request, listed for the first answer while
// no request has come.
bool preamble(H2* h, const uint8_t* p) {
  if (h->requested) return true;
  if (h->preamble_frames == preamble_most) {
    ++h->preamble_unlisted;
    return true;
  }
  ++h->preamble_frames;
  Buf* b = &h->preamble;
  bool ok = frame_line(b, h->type, h->id, h->length, h->flags);
  if (h->type == SETTINGS) ok = ok && settings_lines(b, p, h->length);
  if (h->type == WINDOW_UPDATE) ok = ok && buf_printf(b, "  increment %u\n", be32(p) & 0x7fffffff);
  if (h->type == PRIORITY) ok = ok && priority_line(b, p);
  return ok;
}

// A frame's line on the stream it carried, the first listed_most of them.
bool stream_line(Stream* s, const H2* h, uint32_t data) {
  if (s->listed == listed_most) {
    ++s->unlisted;
    s->unlisted_bytes += data;
    return true;
  }
  ++s->listed;
  return frame_line(&s->text, h->type, h->id, h->length, h->flags) &&
         (!(h->flags & PADDED) || h->type != DATA || buf_printf(&s->text, "  padding %u\n", h->pad));
}

// Takes back DATA's room: the stream's and the connection's, once half
// of it is used, so that no upload waits on en.
bool credit(H2* h, Out* out, Stream* s, uint32_t n) {
  h->unacked += n;
  uint8_t inc[4];
  if (h->unacked >= window_default / 2) {
    put32(inc, h->unacked);
    if (!send(out, WINDOW_UPDATE, 0, 0, inc, 4)) return false;
    h->recv_window += h->unacked;
    h->unacked = 0;
  }
  if (!s || s->ended) return true;
  s->unacked += n;
  if (s->unacked < window_default / 2) return true;
  put32(inc, s->unacked);
  if (!send(out, WINDOW_UPDATE, 0, s->id, inc, 4)) return false;
  s->recv_window += s->unacked;
  s->unacked = 0;
  return true;
}

// What is wrong with a value SETTINGS may not carry, or null.
const char* settings_fault(const uint8_t* p, size_t n, Code* code) {
  for (size_t i = 0; i + 6 <= n; i += 6) {
    unsigned id = static_cast<unsigned>(p[i]) << 8 | p[i + 1];
    uint32_t v = be32(p + i + 2);
    *code = PROTOCOL_ERROR;
    if (id == 2 && v > 1) return "SETTINGS_ENABLE_PUSH other than 0 or 1";
    if (id == 4 && v > window_most) {
      *code = FLOW_CONTROL_ERROR;
      return "SETTINGS_INITIAL_WINDOW_SIZE past 2^31-1";
    }
    if (id == 5 && (v < frame_most || v > 0xffffff))
      return "SETTINGS_MAX_FRAME_SIZE outside 16384 to 2^24-1";
    if (id == 8 && v > 1) return "SETTINGS_ENABLE_CONNECT_PROTOCOL other than 0 or 1";
  }
  return nullptr;
}

bool apply_settings(H2* h, const uint8_t* p, size_t n, const char** why, Code* code) {
  *why = settings_fault(p, n, code);
  if (*why) return false;
  for (size_t i = 0; i + 6 <= n; i += 6) {
    unsigned id = static_cast<unsigned>(p[i]) << 8 | p[i + 1];
    uint32_t v = be32(p + i + 2);
    if (id == 4) {
      int64_t delta = static_cast<int64_t>(v) - h->peer_window;
      for (Stream& s : h->stream) {
        if (s.state == FREE) continue;
        s.window += delta;
        if (s.window > window_most) {
          *why = "SETTINGS_INITIAL_WINDOW_SIZE takes a stream's window past 2^31-1";
          *code = FLOW_CONTROL_ERROR;
          return false;
        }
      }
      h->peer_window = v;
    }
    if (id == 5) h->peer_frame_most = v;
  }
  return true;
}

// A frame other than DATA, its payload whole in `p`.
Verdict frame(H2* h, const uint8_t* p, Out* out, int64_t now) {
  uint32_t n = h->length, id = h->id;
  uint8_t type = h->type, flags = h->flags;
  if (h->block_open && type != CONTINUATION)
    return goaway(h, out, PROTOCOL_ERROR, "a frame inside a header block");
  // Frames that ask nothing but a short answer, a flood of which would
  // cost en work for nothing.
  bool idle = type != HEADERS && type != CONTINUATION && type != GOAWAY;
  if ((idle || n == 0) && !(type == CONTINUATION && (flags & END_HEADERS)) &&
      !spend(&h->calm, now, calm_burst, calm_rate))
    return goaway(h, out, ENHANCE_YOUR_CALM, "too many frames that ask for nothing");
  switch (type) {
    case HEADERS:
    case CONTINUATION: {
      if (type == CONTINUATION && (!h->block_open || id != h->block_id))
        return goaway(h, out, PROTOCOL_ERROR, "a CONTINUATION that continues no header block");
      if (id == 0) return goaway(h, out, PROTOCOL_ERROR, "HEADERS on stream 0");
      if (type == HEADERS && !(id & 1))
        return goaway(h, out, PROTOCOL_ERROR,
                      "HEADERS on an even stream, which a client never opens");
      const uint8_t* q = p;
      uint32_t len = n, pad = 0;
      if (type == HEADERS && (flags & PADDED)) {
        if (len < 1)
          return goaway(h, out, FRAME_SIZE_ERROR, "a PADDED frame with no room for its padding");
        if (p[0] >= len) return goaway(h, out, PROTOCOL_ERROR, "padding past the frame");
        pad = p[0];
        ++q;
        len -= 1 + pad;
      }
      if (type == HEADERS && (flags & PRIO) && len < 5)
        return goaway(h, out, FRAME_SIZE_ERROR, "HEADERS too short for its priority");
      if (type == HEADERS) {
        h->block_open = true;
        h->block_id = id;
        h->block_end_stream = flags & END_STREAM;
        h->block_since = now;
        // A stream that depends on itself is a stream error, once its
        // block has kept the table in step.
        h->block_self = (flags & PRIO) && (be32(q) & 0x7fffffff) == id;
      }
      if (h->block.len + len > block_most)
        return goaway(h, out, ENHANCE_YOUR_CALM, "a header block past 2 MiB");
      bool ok = frame_line(&h->lines, type, id, n, flags) &&
                (!pad || buf_printf(&h->lines, "  padding %u\n", pad)) &&
                (type != HEADERS || !(flags & PRIO) || priority_line(&h->lines, q));
      if (type == HEADERS && (flags & PRIO)) {
        q += 5;
        len -= 5;
      }
      if (!ok || !buf_add(&h->block, q, len))
        return goaway(h, out, INTERNAL_ERROR, "en holds all that it may");
      if (!(flags & END_HEADERS)) return GO_ON;
      return block_done(h, out, now);
    }
    case PRIORITY:
      if (id == 0) return goaway(h, out, PROTOCOL_ERROR, "PRIORITY on stream 0");
      if (n != 5) return reset_stream(h, out, find(h, id), id, FRAME_SIZE_ERROR);
      if ((be32(p) & 0x7fffffff) == id)
        return reset_stream(h, out, find(h, id), id, PROTOCOL_ERROR);
      if (!preamble(h, p)) return OVER;
      if (Stream* s = find(h, id))
        if (s->state == RECEIVING && (!stream_line(s, h, 0) || !priority_line(&s->text, p)))
          return goaway(h, out, INTERNAL_ERROR, "en holds all that it may");
      return GO_ON;
    case RST_STREAM: {
      if (id == 0) return goaway(h, out, PROTOCOL_ERROR, "RST_STREAM on stream 0");
      if (n != 4) return goaway(h, out, FRAME_SIZE_ERROR, "RST_STREAM of other than 4 bytes");
      if (id > h->max_id) return goaway(h, out, PROTOCOL_ERROR, "RST_STREAM on an idle stream");
      Stream* s = find(h, id);
      if (!s) return GO_ON;
      if (!spend(&h->resets, now, resets_burst, resets_rate))
        return goaway(h, out, ENHANCE_YOUR_CALM, "streams reset too often");
      forget(h, s, RESET_BY_CLIENT);
      return GO_ON;
    }
    case SETTINGS: {
      if (id != 0) return goaway(h, out, PROTOCOL_ERROR, "SETTINGS on a stream");
      if (flags & ACK) {
        if (n) return goaway(h, out, FRAME_SIZE_ERROR, "a SETTINGS ACK with a payload");
        return preamble(h, p) ? GO_ON : OVER;
      }
      if (n % 6) return goaway(h, out, FRAME_SIZE_ERROR, "SETTINGS not a multiple of 6 bytes");
      const char* why;
      Code code;
      if (!apply_settings(h, p, n, &why, &code)) return goaway(h, out, code, why);
      if (!preamble(h, p) || !send(out, SETTINGS, ACK, 0, nullptr, 0)) return OVER;
      if (!h->settings_seen) {
        h->settings_seen = true;
        // An upgraded request is answered once the client's preface is in.
        if (h->upgrade_waits) {
          h->upgrade_waits = false;
          if (Stream* s = find(h, 1)) return answer(h, out, s, 200, nullptr);
        }
      }
      return pump(h, out) ? GO_ON : OVER;
    }
    case PUSH_PROMISE:
      return goaway(h, out, PROTOCOL_ERROR, "PUSH_PROMISE from a client");
    case PING:
      if (id != 0) return goaway(h, out, PROTOCOL_ERROR, "PING on a stream");
      if (n != 8) return goaway(h, out, FRAME_SIZE_ERROR, "PING of other than 8 bytes");
      if (!preamble(h, p)) return OVER;
      if (flags & ACK) return GO_ON;
      return send(out, PING, ACK, 0, p, 8) ? GO_ON : OVER;
    case GOAWAY:
      if (id != 0) return goaway(h, out, PROTOCOL_ERROR, "GOAWAY on a stream");
      if (n < 8) return goaway(h, out, FRAME_SIZE_ERROR, "GOAWAY under 8 bytes");
      h->goaway_came = true;
      return GO_ON;
    case WINDOW_UPDATE: {
      if (n != 4) return goaway(h, out, FRAME_SIZE_ERROR, "WINDOW_UPDATE of other than 4 bytes");
      uint32_t inc = be32(p) & 0x7fffffff;
      if (!preamble(h, p)) return OVER;
      if (id == 0) {
        if (inc == 0) return goaway(h, out, PROTOCOL_ERROR, "WINDOW_UPDATE of 0 on the connection");
        h->window += inc;
        if (h->window > window_most)
          return goaway(h, out, FLOW_CONTROL_ERROR, "the connection's window past 2^31-1");
        return pump(h, out) ? GO_ON : OVER;
      }
      if (id > h->max_id) return goaway(h, out, PROTOCOL_ERROR, "WINDOW_UPDATE on an idle stream");
      Stream* s = find(h, id);
      if (!s) return GO_ON;
      if (inc == 0) return reset_stream(h, out, s, id, PROTOCOL_ERROR);
      s->window += inc;
      if (s->window > window_most) return reset_stream(h, out, s, id, FLOW_CONTROL_ERROR);
      if (s->state == RECEIVING &&
          (!stream_line(s, h, 0) || !buf_printf(&s->text, "  increment %u\n", inc)))
        return goaway(h, out, INTERNAL_ERROR, "en holds all that it may");
      return pump(h, out) ? GO_ON : OVER;
    }
    default:
      return GO_ON;  // a type HTTP/2 does not name is ignored
  }
}

// A DATA frame's head is in: its stream is checked, and its payload
// counted as it comes, never held. h->id becomes 0 where the frame is
// dropped: on a stream that has ended, or one en reset, whose frames in
// flight are expected.
Verdict data_begins(H2* h, Out* out, int64_t now) {
  uint32_t id = h->id;
  if (h->block_open) return goaway(h, out, PROTOCOL_ERROR, "a frame inside a header block");
  if (id == 0) return goaway(h, out, PROTOCOL_ERROR, "DATA on stream 0");
  if (id > h->max_id) return goaway(h, out, PROTOCOL_ERROR, "DATA on an idle stream");
  if (h->length == 0 && !(h->flags & END_STREAM) && !spend(&h->calm, now, calm_burst, calm_rate))
    return goaway(h, out, ENHANCE_YOUR_CALM, "too many frames that ask for nothing");
  h->recv_window -= h->length;
  if (h->recv_window < 0)
    return goaway(h, out, FLOW_CONTROL_ERROR, "DATA past the connection's window");
  Stream* s = find(h, id);
  if (s && s->ws && !s->ws_over) {
    s->recv_window -= h->length;
    if (s->recv_window < 0) {
      h->id = 0;
      return reset_stream(h, out, s, id, FLOW_CONTROL_ERROR);
    }
    h->data_ws = s;
    return GO_ON;
  }
  if (!s || s->state != RECEIVING) {
    h->id = 0;
    if (s && !s->bad) return reset_stream(h, out, s, id, STREAM_CLOSED);
    // Streams past a GOAWAY en sent are ignored, as are those it reset.
    if (!s && reset_by(h, id) != RESET_BY_EN && id <= h->last_id)
      return rst(out, id, STREAM_CLOSED) ? GO_ON : OVER;
    return GO_ON;
  }
  s->recv_window -= h->length;
  if (s->recv_window >= 0) return GO_ON;
  h->id = 0;
  return reset_stream(h, out, s, id, FLOW_CONTROL_ERROR);
}

// A DATA frame's payload is all in: its room is credited back, and its
// stream's request may have ended.
Verdict data_ends(H2* h, Out* out) {
  Stream* s = h->id ? find(h, h->id) : nullptr;
  if (!credit(h, out, s, h->length)) return OVER;
  if (!s) return GO_ON;
  if (s->ws) {
    // The client's END_STREAM ends its WebSocket, as a TCP FIN would.
    h->data_ws = nullptr;
    if (h->flags & END_STREAM) {
      s->ended = s->ws_over = true;
      return pump(h, out) ? GO_ON : OVER;
    }
    return GO_ON;
  }
  uint32_t data = h->length - (h->flags & PADDED ? 1u + h->pad : 0u);
  s->data += data;
  s->ended = h->flags & END_STREAM;
  if (!stream_line(s, h, data)) return goaway(h, out, INTERNAL_ERROR, "en holds all that it may");
  if (s->has_length && s->data > s->length)
    return answer(h, out, s, 400, "DATA past the content-length");
  if (!s->ended) return GO_ON;
  if (s->has_length && s->data != s->length)
    return answer(h, out, s, 400, "a content-length that the DATA does not match");
  return answer(h, out, s, 200, nullptr);
}

bool done(const H2* h) { return (h->stopping || h->goaway_came) && h->open == 0; }

Verdict finish(H2* h, Out* out, Verdict v) {
  if (v == GO_ON && done(h)) return goaway(h, out, NO_ERROR, "");
  return v;
}

}  // namespace

H2* h2_new(Buf* proxy, Buf* head, const uint8_t* settings, size_t settings_len, Out* out,
           int64_t now, Peer* peer) {
  H2* h = static_cast<H2*>(held_alloc(sizeof(H2)));
  if (!h) return nullptr;
  hpack_init(&h->hpack, hpack_table_most);
  h->peer = peer;
  h->step = PREFACE;
  h->head_len = head ? 0 : preface_head;
  h->proxy = *proxy;
  *proxy = Buf{};
  h->peer_frame_most = frame_most;
  h->peer_window = window_default;
  h->window = h->recv_window = window_default;
  const uint8_t mine[] = {0, 3, 0, 0, 0, max_streams, 0, 6, 0, 0x10, 0, 0, 0, 8, 0, 0, 0, 1};
  bool ok = send(out, SETTINGS, 0, 0, mine, sizeof mine);
  if (head) {
    // The request that asked to upgrade is stream 1, its request whole,
    // answered once the client's preface is in, its settings shown first.
    Stream* s = &h->stream[0];
    s->id = h->max_id = h->last_id = 1;
    s->nth = h->peer ? ++h->peer->requests : 0;
    s->state = RECEIVING;
    s->ended = true;
    s->begun = now;
    h->open = 1;
    h->upgrade_waits = true;
    s->text = *head;
    *head = Buf{};
    s->is_head = s->text.len >= 5 && memcmp(s->text.data, "HEAD ", 5) == 0;
    s->wire_at = s->text.len;
    const char* why;
    Code code;
    ok = ok && buf_add(&s->text, "\r\n", 2) &&
         buf_printf(&h->preamble, "HTTP2-Settings length %zu\n", settings_len) &&
         settings_lines(&h->preamble, settings, settings_len) &&
         apply_settings(h, settings, settings_len, &why, &code);
    s->window = h->peer_window;
  }
  ok = ok && buf_printf(&h->preamble, "preface PRI * HTTP/2.0\n");
  if (!ok) {
    h2_free(h);
    return nullptr;
  }
  return h;
}

void h2_free(H2* h) {
  if (!h) return;
  for (Stream& s : h->stream) buf_free(&s.text);
  buf_free(&h->frame);
  buf_free(&h->block);
  buf_free(&h->lines);
  buf_free(&h->proxy);
  buf_free(&h->preamble);
  held_free(h, sizeof(H2));
}

Verdict h2_feed(H2* h, const uint8_t* p, size_t n, Out* out, int64_t now, size_t* took) {
  const uint8_t* start = p;
  const uint8_t* end = p + n;
  Verdict v = GO_ON;
  while (p < end && v == GO_ON && !h->over) {
    if (out->unsent > max_unsent) break;
    size_t avail = static_cast<size_t>(end - p);
    switch (h->step) {
      case PREFACE: {
        size_t need = sizeof preface - 1 - h->head_len;
        size_t k = avail < need ? avail : need;
        if (memcmp(p, preface + h->head_len, k) != 0) {
          v = goaway(h, out, PROTOCOL_ERROR, "not HTTP/2's connection preface");
          break;
        }
        p += k;
        h->head_len += static_cast<uint32_t>(k);
        if (h->head_len == sizeof preface - 1) {
          h->head_len = 0;
          h->step = FRAME_HEAD;
        }
        break;
      }
      case FRAME_HEAD: {
        size_t k = 9 - h->head_len < avail ? 9 - h->head_len : avail;
        memcpy(h->head + h->head_len, p, k);
        p += k;
        h->head_len += static_cast<uint32_t>(k);
        if (h->head_len < 9) break;
        h->head_len = 0;
        h->length = static_cast<uint32_t>(h->head[0]) << 16 |
                    static_cast<uint32_t>(h->head[1]) << 8 | h->head[2];
        h->type = h->head[3];
        h->flags = h->head[4];
        h->id = be32(h->head + 5) & 0x7fffffff;
        h->left = h->length;
        h->pad = 0;
        if (h->length > frame_most) {
          v = goaway(h, out, FRAME_SIZE_ERROR, "a frame past 16384 bytes");
          break;
        }
        if (!h->settings_seen && (h->type != SETTINGS || (h->flags & ACK))) {
          v = goaway(h, out, PROTOCOL_ERROR, "a preface whose first frame is not SETTINGS");
          break;
        }
        if (h->type == DATA) {
          v = data_begins(h, out, now);
          h->step = (h->flags & PADDED) ? DATA_PAD : DATA_BODY;
          if (h->step == DATA_PAD && h->length == 0)
            v = goaway(h, out, FRAME_SIZE_ERROR, "a PADDED frame with no room for its padding");
          if (v == GO_ON && h->step == DATA_BODY && h->left == 0) {
            h->step = FRAME_HEAD;
            v = data_ends(h, out);
          }
        } else {
          h->step = PAYLOAD;
          if (h->left == 0) {
            h->step = FRAME_HEAD;
            v = frame(h, nullptr, out, now);
          }
        }
        break;
      }
      case PAYLOAD: {
        size_t k = h->left < avail ? h->left : avail;
        if (k == h->length) {
          // Whole in this read: parsed where it lies.
          p += k;
          h->left = 0;
          h->step = FRAME_HEAD;
          v = frame(h, p - k, out, now);
          break;
        }
        if (!buf_add(&h->frame, p, k)) {
          v = goaway(h, out, INTERNAL_ERROR, "en holds all that it may");
          break;
        }
        p += k;
        h->left -= static_cast<uint32_t>(k);
        if (h->left) break;
        h->step = FRAME_HEAD;
        v = frame(h, reinterpret_cast<const uint8_t*>(h->frame.data), out, now);
        buf_free(&h->frame);
        break;
      }
      case DATA_PAD:
        h->pad = *p++;
        --h->left;
        h->step = DATA_BODY;
        if (h->pad > h->left) {
          v = goaway(h, out, PROTOCOL_ERROR, "padding past the frame");
          break;
        }
        if (h->left == 0) {
          h->step = FRAME_HEAD;
          v = data_ends(h, out);
        }
        break;
      case DATA_BODY: {
        size_t k = h->left < avail ? h->left : avail;
        // A WebSocket's bytes, not its padding, go to it.
        if (h->data_ws && h->left > h->pad) {
          size_t data = h->left - h->pad;
          v = ws_data(h, out, h->data_ws, p, k < data ? k : data);
        }
        p += k;
        h->left -= static_cast<uint32_t>(k);
        if (v != GO_ON) break;
        if (h->left == 0) {
          h->step = FRAME_HEAD;
          v = data_ends(h, out);
        }
        break;
      }
    }
    v = finish(h, out, v);
  }
  *took = static_cast<size_t>(p - start);
  if (h->over && v == GO_ON) v = DONE;
  return v;
}

bool h2_settings_ok(const uint8_t* p, size_t n) {
  Code code;
  return n % 6 == 0 && !settings_fault(p, n, &code);
}

Verdict h2_pump(H2* h, Out* out) {
  if (h->over) return DONE;
  if (!pump(h, out)) return OVER;
  return finish(h, out, GO_ON);
}

// Every change that lets an answer go calls pump, so what is left to
// send waits only where it stopped for room in the output.
bool h2_pending(const H2* h) { return !h->over && h->stalled; }

bool h2_quiet(const H2* h) { return h->websockets > 0; }

Stage h2_stage(const H2* h) {
  if (h->block_open) return STAGE_HEAD;
  if (h->open) return STAGE_BODY;
  // The preface alone, or part of a frame, is a request's start.
  if (!h->requested && !h->settings_seen) return STAGE_HEAD;
  return h->step == FRAME_HEAD && h->head_len == 0 ? STAGE_IDLE : STAGE_HEAD;
}

int64_t h2_since(const H2* h) {
  int64_t since = h->block_open ? h->block_since : -1;
  for (const Stream& s : h->stream)
    if (s.state == RECEIVING && (since < 0 || s.begun < since)) since = s.begun;
  return since;
}

Verdict h2_stop(H2* h, Out* out) {
  if (h->over) return DONE;
  h->stopping = true;
  if (h->open == 0) return goaway(h, out, NO_ERROR, "en is stopping");
  // Its WebSockets are closed, and wait for the client's close.
  for (Stream& s : h->stream) {
    if (!s.ws || s.ws_over) continue;
    Out o{};
    if (ws_stop(s.ws, &o, "en is stopping") != GO_ON) s.ws_over = true;
    if (!take_frames(&s, &o)) return OVER;
  }
  if (!pump(h, out)) return OVER;
  // The streams under way are still answered; no new one is taken.
  uint8_t g[8 + 16];
  put32(g, h->last_id);
  put32(g + 4, NO_ERROR);
  memcpy(g + 8, "en is stopping", 14);
  return send(out, GOAWAY, 0, 0, g, 22, true) ? GO_ON : OVER;
}

Verdict h2_evict(H2* h, Out* out) {
  if (h->over) return DONE;
  return goaway(h, out, NO_ERROR,
                "en is at its connection limit, and this connection waited longest");
}

Verdict h2_cut(H2* h, Out* out) {
  return goaway(h, out, NO_ERROR,
                h2_since(h) >= 0 ? "a request that took longer than 60 s" : "nothing for 30 s");
}

Verdict h2_shed(H2* h, Out* out) {
  for (Stream& s : h->stream)
    if (s.state != FREE) {
      uint32_t id = s.id;
      forget(h, &s, RESET_BY_EN);
      if (!rst(out, id, REFUSED_STREAM)) return OVER;
    }
  return goaway(h, out, NO_ERROR, "en holds all that it may, and this connection held the most");
}
