// An HTTP/2 client's side, written from RFC 9113 and RFC 7541 so that it
// shares no mistake with en: frames built byte by byte, hostile ones
// included, header blocks encoded in whichever representation a test
// asks for, and what comes back taken apart frame by frame. Answers are
// decoded by a decoder of its own that knows only what a server needs to
// send: the static table, literals, and no Huffman code.

#ifndef EN_TESTS_GATEWAY_H2_CLIENT_H
#define EN_TESTS_GATEWAY_H2_CLIENT_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"

namespace gw {

enum : uint8_t {
  kH2Data,
  kH2Headers,
  kH2Priority,
  kH2RstStream,
  kH2Settings,
  kH2PushPromise,
  kH2Ping,
  kH2Goaway,
  kH2WindowUpdate,
  kH2Continuation,
};
enum : uint8_t {
  kEndStream = 0x1,
  kAck = 0x1,
  kEndHeaders = 0x4,
  kPadded = 0x8,
  kPriorityFlag = 0x20
};

extern const char kPreface[];  // the 24 bytes a client opens with

std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
std::string h2_settings(const std::vector<std::pair<uint16_t, uint32_t>>& s = {});
std::string h2_window_update(uint32_t stream, uint32_t increment);
std::string h2_rst(uint32_t stream, uint32_t code);

// Header block pieces, one representation each (RFC 7541 section 6).
enum class Rep { Incremental, Without, Never };
std::string hp_indexed(uint32_t index);
// A literal whose name is indexed (`name_index`) or, where 0, given.
std::string hp_literal(Rep r, uint32_t name_index, std::string_view name, std::string_view value);
std::string hp_size_update(uint32_t size);
// A plain literal without indexing for each field: the simplest block.
std::string hp_block(const Pairs& fields);

// HEADERS with END_HEADERS (and END_STREAM where `end`), or split into
// HEADERS and CONTINUATION frames of at most `most` bytes of block each.
std::string h2_headers(uint32_t stream, std::string_view block, bool end, size_t most = 16384);

// A request's usual pseudo-header fields, then `more`.
Pairs h2_request(const Pairs& more = {}, const std::string& method = "GET",
                 const std::string& path = "/");

struct Frame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};
// Whole frames from the front of `bytes`, which keeps what is left.
std::vector<Frame> h2_frames(std::string& bytes);

// What came back on one stream.
struct H2Answer {
  Pairs fields;   // the answer's HEADERS, then any trailing HEADERS
  std::string body;
  bool ended = false;
  uint32_t reset = ~0u;  // RST_STREAM's code, if one came
  bool malformed = false;  // a block this decoder could not read
};
std::string h2_field(const H2Answer& a, std::string_view name);

// A connection as a client drives it: the preface and SETTINGS sent,
// what comes read, SETTINGS and PING answered as a client must, DATA
// credited back, answers gathered by stream.
class H2Conn {
 public:
  explicit H2Conn(Conn c, std::string_view before = {}, bool preface = true,
                  const std::vector<std::pair<uint16_t, uint32_t>>& settings = {});
  Conn& conn() { return c_; }
  bool send(std::string_view bytes) { return c_.send(bytes); }
  // A whole request on `stream`: its fields in plain literals, its body
  // in DATA frames as the peer's window allows.
  bool request(uint32_t stream, const Pairs& fields, std::string_view body = {},
               const Pairs& trailers = {});
  // Reads until `stream`'s answer has ended or it was reset; false on a
  // timeout or the end of the connection.
  bool wait(uint32_t stream, int timeout_ms = 10000);
  // Reads until a GOAWAY comes (true) or the connection ends.
  bool wait_goaway(int timeout_ms = 10000);
  // Reads what comes within `ms`.
  void drain(int ms);
  H2Answer& answer(uint32_t stream);

  std::vector<Frame> frames;  // every frame that came, in order
  bool goaway = false;
  uint32_t goaway_last = 0, goaway_code = 0;
  std::string goaway_debug;
  bool closed = false;
  bool credit = true;  // send WINDOW_UPDATE for the DATA that comes
  int64_t window = 65535;     // what the client may send on the connection
  int64_t stream_window = 65535;

 private:
  bool read_once(int timeout_ms);
  void take(const Frame& f);
  Conn c_;
  std::string in_;
  std::map<uint32_t, H2Answer> answers_;
  std::vector<std::pair<uint32_t, int64_t>> windows_;
};

}  // namespace gw

#endif
