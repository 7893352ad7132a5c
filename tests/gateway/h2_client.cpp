/*
 * Plays the client's side of HTTP/2 with frames and header blocks built by hand as strings. H2Conn
 * sends them and keeps what comes back: read_once() does the reading, splits the bytes into whole
 * frames and hands each to take(), which acknowledges, adjusts the send windows and gathers
 * answers by stream. request(), wait(), wait_goaway() and drain() all loop on read_once(), so a
 * frame for one stream is recorded even while the caller waits for another.
 */
#include "h2_client.h"

#include <cstring>

namespace gw {

const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

namespace {

// Most significant byte first, as HTTP/2 wants it; each cast keeps the low 8 bits.
void put32(std::string& s, uint32_t v) {
  s += static_cast<char>(v >> 24);
  s += static_cast<char>(v >> 16);
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}

// Goes through uint8_t because a plain char may be signed, and a byte above 0x7f would then spill
// its sign into the higher bits. Four bytes must be there at p; the callers check that.
uint32_t get32(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | u[3];
}

// A value below the prefix's maximum fits in the first byte; otherwise the rest follows in groups
// of 7 bits, lowest first. With prefix 7, 300 fills the prefix with 127 and leaves 173, written as
// 0xad 0x01. A value equal to the maximum still needs a following zero byte.
std::string hp_int(uint8_t first, unsigned prefix, uint32_t v) {
  uint32_t most = (1u << prefix) - 1;
  std::string s;
  if (v < most) return s += static_cast<char>(first | v), s;
  s += static_cast<char>(first | most);
  for (v -= most; v >= 128; v >>= 7) s += static_cast<char>(v | 0x80);
  return s += static_cast<char>(v), s;
}

// The zero top bit says that the text is not Huffman coded.
std::string hp_string(std::string_view v) {
  return hp_int(0, 7, static_cast<uint32_t>(v.size())) + std::string(v);
}

// RFC 7541 Appendix A.
const char* const kStatic[61][2] = {
    {":authority", ""}, {":method", "GET"}, {":method", "POST"}, {":path", "/"},
    {":path", "/index.html"}, {":scheme", "http"}, {":scheme", "https"}, {":status", "200"},
    {":status", "204"}, {":status", "206"}, {":status", "304"}, {":status", "400"},
    {":status", "404"}, {":status", "500"}, {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"}, {"accept-language", ""}, {"accept-ranges", ""},
    {"accept", ""}, {"access-control-allow-origin", ""}, {"age", ""}, {"allow", ""},
    {"authorization", ""}, {"cache-control", ""}, {"content-disposition", ""},
    {"content-encoding", ""}, {"content-language", ""}, {"content-length", ""},
    {"content-location", ""}, {"content-range", ""}, {"content-type", ""}, {"cookie", ""},
    {"date", ""}, {"etag", ""}, {"expect", ""}, {"expires", ""}, {"from", ""}, {"host", ""},
    {"if-match", ""}, {"if-modified-since", ""}, {"if-none-match", ""}, {"if-range", ""},
    {"if-unmodified-since", ""}, {"last-modified", ""}, {"link", ""}, {"location", ""},
    {"max-forwards", ""}, {"proxy-authenticate", ""}, {"proxy-authorization", ""},
    {"range", ""}, {"referer", ""}, {"refresh", ""}, {"retry-after", ""}, {"server", ""},
    {"set-cookie", ""}, {"strict-transport-security", ""}, {"transfer-encoding", ""},
    {"user-agent", ""}, {"vary", ""}, {"via", ""}, {"www-authenticate", ""}};

// Takes the integer off the front of b. At most four further bytes are accepted, 28 bits in all,
// so the sum cannot overflow 32 bits. On false, b may already be partly consumed.
bool read_int(std::string_view& b, unsigned prefix, uint32_t* v) {
  if (b.empty()) return false;
  uint32_t most = (1u << prefix) - 1;
  *v = static_cast<uint8_t>(b[0]) & most;
  b.remove_prefix(1);
  if (*v < most) return true;
  for (unsigned shift = 0; shift < 28; shift += 7) {
    if (b.empty()) return false;
    uint8_t c = static_cast<uint8_t>(b[0]);
    b.remove_prefix(1);
    *v += uint32_t{c & 0x7fu} << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

bool read_string(std::string_view& b, std::string* s) {
  if (b.empty() || (b[0] & 0x80)) return false;  // no Huffman here
  uint32_t n;
  // The length comes from the peer, so it is checked against what is left before anything is cut
  // off.
  if (!read_int(b, 7, &n) || n > b.size()) return false;
  *s = std::string(b.substr(0, n));
  b.remove_prefix(n);
  return true;
}

// A server's block: indexed static fields and literals that add nothing
// to the table; false for anything else.
bool decode_block(std::string_view b, Pairs& out) {
  while (!b.empty()) {
    uint8_t c = static_cast<uint8_t>(b[0]);
    uint32_t index;
    // Top bit set: name and value both come from the table, which counts from 1. 0x88 is index 8,
    // so kStatic[7], ":status" "200". Index 0 is invalid, and above 61 lies the dynamic table,
    // which is not kept here.
    if (c & 0x80) {
      if (!read_int(b, 7, &index) || index == 0 || index > 61) return false;
      out.emplace_back(kStatic[index - 1][0], kStatic[index - 1][1]);
      continue;
    }
    // A table size update; it is read past, as there is no dynamic table to resize.
    if ((c & 0xe0) == 0x20) {
      if (!read_int(b, 5, &index)) return false;
      continue;
    }
    // A literal that is to be added to the dynamic table, which later indexes could then refer to.
    if ((c & 0xc0) == 0x40) return false;
    // What remains is a literal without indexing or never indexed; both carry a 4-bit name index,
    // where 0 means that the name is spelled out next.
    if (!read_int(b, 4, &index) || index > 61) return false;
    std::string name, value;
    if (index)
      name = kStatic[index - 1][0];
    else if (!read_string(b, &name))
      return false;
    if (!read_string(b, &value)) return false;
    out.emplace_back(name, value);
  }
  return true;
}

}  // namespace

// Writes the 9-byte header and then the payload. The length field has 24 bits, so the payload must
// stay below 16 MiB. Type, flags and stream go out exactly as given, so a test can form frames
// that break the protocol.
std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  put32(f, stream);
  return f += payload, f;
}

// Six bytes a setting: a 16-bit id and a 32-bit value. An empty list gives a SETTINGS frame with
// no payload.
std::string h2_settings(const std::vector<std::pair<uint16_t, uint32_t>>& s) {
  std::string p;
  for (auto [id, v] : s) {
    p += static_cast<char>(id >> 8);
    p += static_cast<char>(id);
    put32(p, v);
  }
  return h2_frame(kH2Settings, 0, 0, p);
}

std::string h2_window_update(uint32_t stream, uint32_t increment) {
  std::string p;
  put32(p, increment);
  return h2_frame(kH2WindowUpdate, 0, stream, p);
}

std::string h2_rst(uint32_t stream, uint32_t code) {
  std::string p;
  put32(p, code);
  return h2_frame(kH2RstStream, 0, stream, p);
}

std::string hp_indexed(uint32_t index) { return hp_int(0x80, 7, index); }

// Each form has its own leading bits, and they leave 6 or 4 bits for the index. The name is
// written only when name_index is 0, and is ignored otherwise.
std::string hp_literal(Rep r, uint32_t name_index, std::string_view name, std::string_view value) {
  std::string s = r == Rep::Incremental ? hp_int(0x40, 6, name_index)
                  : r == Rep::Never     ? hp_int(0x10, 4, name_index)
                                        : hp_int(0, 4, name_index);
  if (!name_index) s += hp_string(name);
  return s + hp_string(value);
}

std::string hp_size_update(uint32_t size) { return hp_int(0x20, 5, size); }

// Nothing here enters the peer's dynamic table, so a block means the same whatever was sent before
// it.
std::string hp_block(const Pairs& fields) {
  std::string b;
  for (const auto& [n, v] : fields) b += hp_literal(Rep::Without, 0, n, v);
  return b;
}

// END_STREAM belongs on the HEADERS frame even when CONTINUATION frames follow, while END_HEADERS
// goes on the last piece. With most 10, a block of 25 bytes is sent as 10, 10 and 5. most must be
// above 0, or the loop would not advance.
std::string h2_headers(uint32_t stream, std::string_view block, bool end, size_t most) {
  uint8_t es = end ? kEndStream : 0;
  if (block.size() <= most) return h2_frame(kH2Headers, es | kEndHeaders, stream, block);
  std::string f = h2_frame(kH2Headers, es, stream, block.substr(0, most));
  for (size_t at = most; at < block.size(); at += most)
    f += h2_frame(kH2Continuation, at + most >= block.size() ? kEndHeaders : 0, stream,
                  block.substr(at, most));
  return f;
}

// The pseudo-header fields come first because HTTP/2 requires them ahead of the ordinary ones.
Pairs h2_request(const Pairs& more, const std::string& method, const std::string& path) {
  Pairs p = {{":method", method}, {":scheme", "http"}, {":authority", "en.test"}, {":path", path}};
  p.insert(p.end(), more.begin(), more.end());
  return p;
}

// Takes whole frames off the front of bytes and leaves an incomplete one there, to be finished by
// a later read.
std::vector<Frame> h2_frames(std::string& bytes) {
  std::vector<Frame> out;
  size_t at = 0;
  while (bytes.size() - at >= 9) {
    const auto* u = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    size_t n = size_t{u[0]} << 16 | size_t{u[1]} << 8 | u[2];
    if (bytes.size() - at < 9 + n) break;
    Frame f;
    f.type = u[3];
    f.flags = u[4];
    // The top bit is reserved and not part of the stream number.
    f.stream = get32(bytes.data() + at + 5) & 0x7fffffff;
    f.payload = bytes.substr(at + 9, n);
    out.push_back(f);
    at += 9 + n;
  }
  bytes.erase(0, at);
  return out;
}

// The first match wins; a missing field and an empty one both give "".
std::string h2_field(const H2Answer& a, std::string_view name) {
  for (const auto& [n, v] : a.fields)
    if (n == name) return v;
  return "";
}

// All opening bytes leave in one send, with `before` ahead of the preface. Without the preface the
// settings are not sent either.
H2Conn::H2Conn(Conn c, std::string_view before, bool preface,
               const std::vector<std::pair<uint16_t, uint32_t>>& settings)
    : c_(std::move(c)) {
  std::string open(before);
  if (preface) open += kPreface + h2_settings(settings);
  if (!open.empty()) c_.send(open);
}

H2Answer& H2Conn::answer(uint32_t stream) { return answers_[stream]; }

// Every frame is kept in frames first, so types without a case here can still be inspected.
void H2Conn::take(const Frame& f) {
  frames.push_back(f);
  switch (f.type) {
    case kH2Settings:
      // An acknowledgement is not itself acknowledged, or the two sides could go on for ever. The
      // values in the settings are not applied here.
      if (!(f.flags & kAck)) c_.send(h2_frame(kH2Settings, kAck, 0, ""));
      break;
    case kH2Ping:
      if (!(f.flags & kAck)) c_.send(h2_frame(kH2Ping, kAck, 0, f.payload));
      break;
    case kH2Goaway:
      goaway = true;
      // Last stream and code take 8 bytes and debug data may follow; a shorter payload sets goaway
      // alone.
      if (f.payload.size() >= 8) {
        goaway_last = get32(f.payload.data()) & 0x7fffffff;
        goaway_code = get32(f.payload.data() + 4);
        goaway_debug = f.payload.substr(8);
      }
      break;
    case kH2WindowUpdate:
      if (f.payload.size() == 4) {
        // Stream 0 stands for the whole connection; any other number adds only to a window that
        // request() has registered.
        if (f.stream == 0) window += get32(f.payload.data()) & 0x7fffffff;
        for (auto& [id, w] : windows_)
          if (id == f.stream) w += get32(f.payload.data()) & 0x7fffffff;
      }
      break;
    case kH2RstStream:
      if (f.payload.size() == 4) answer(f.stream).reset = get32(f.payload.data());
      break;
    case kH2Headers: {
      H2Answer& a = answer(f.stream);
      // A block must arrive complete in one HEADERS frame; one that needs CONTINUATION is marked
      // malformed without being decoded.
      if (!(f.flags & kEndHeaders) || !decode_block(f.payload, a.fields)) a.malformed = true;
      if (f.flags & kEndStream) a.ended = true;
      break;
    }
    case kH2Data: {
      H2Answer& a = answer(f.stream);
      a.body += f.payload;
      if (f.flags & kEndStream) a.ended = true;
      // Gives back as many bytes as came, so the peer can keep sending. Empty DATA is left out
      // because an increment of 0 is an error, and a stream that has ended needs no more room.
      if (credit && !f.payload.empty())
        c_.send(h2_window_update(0, static_cast<uint32_t>(f.payload.size())) +
                (a.ended ? "" : h2_window_update(f.stream, static_cast<uint32_t>(f.payload.size()))));
      break;
    }
  }
}

// Frames are handled even when the read reports the end, so false does not mean that nothing was
// recorded. Only a result of 0 sets closed.
bool H2Conn::read_once(int timeout_ms) {
  long r = c_.read_some(in_, timeout_ms);
  if (r == 0) closed = true;
  for (const Frame& f : h2_frames(in_)) take(f);
  return r > 0;
}

bool H2Conn::request(uint32_t stream, const Pairs& fields, std::string_view body,
                     const Pairs& trailers) {
  bool ended = body.empty() && trailers.empty();
  if (!c_.send(h2_headers(stream, hp_block(fields), ended))) return false;
  // Registered before any DATA is sent, so that take() can credit this stream while the loop below
  // waits for room.
  windows_.emplace_back(stream, stream_window);
  int64_t* sw = &windows_.back().second;
  size_t at = 0;
  while (at < body.size()) {
    // Bounded by both windows and by 16384, the default largest frame. With both windows at 65535,
    // a long body goes out as three frames of 16384 and one of 16383, then waits for a
    // WINDOW_UPDATE.
    int64_t room = std::min<int64_t>(std::min(window, *sw), 16384);
    if (room <= 0) {
      if (!read_once(10000)) return false;
      sw = &windows_.back().second;
      for (auto& [id, w] : windows_)
        if (id == stream) sw = &w;
      continue;
    }
    size_t n = std::min(static_cast<size_t>(room), body.size() - at);
    // With trailers to come, END_STREAM must wait for them.
    bool last = at + n == body.size() && trailers.empty();
    if (!c_.send(h2_frame(kH2Data, last ? kEndStream : 0, stream, body.substr(at, n))))
      return false;
    at += n;
    window -= static_cast<int64_t>(n);
    *sw -= static_cast<int64_t>(n);
  }
  if (!trailers.empty()) return c_.send(h2_headers(stream, hp_block(trailers), true));
  return true;
}

// Looks before it reads, as the answer may have come in during another call. A reset counts as an
// end; ~0u means none has arrived. The timeout applies to each read, not to the whole wait.
bool H2Conn::wait(uint32_t stream, int timeout_ms) {
  for (;;) {
    H2Answer& a = answer(stream);
    if (a.ended || a.reset != ~0u) return true;
    if (closed || !read_once(timeout_ms)) return false;
  }
}

bool H2Conn::wait_goaway(int timeout_ms) {
  while (!goaway)
    if (closed || !read_once(timeout_ms)) return goaway;
  return true;
}

// Reads until the peer closes or a read brings nothing within ms.
void H2Conn::drain(int ms) {
  while (!closed && read_once(ms)) {
  }
}

}  // namespace gw
