// A web server's side of FastCGI 1.0, SCGI and uwsgi, written from the
// protocols' own descriptions so that it shares no mistake with en: it
// builds requests byte by byte, hostile ones included, and takes apart
// what comes back. Nothing here knows about GoogleTest, so benchmarks and
// other tests can link it too.

#ifndef EN_TESTS_GATEWAY_CLIENT_H
#define EN_TESTS_GATEWAY_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw {

using Pair = std::pair<std::string, std::string>;
using Pairs = std::vector<Pair>;

// What en answers for every request, whichever protocol brought it.
std::string listing(const Pairs& pairs);

// FastCGI record types, roles, flags and protocol statuses.
enum : uint8_t {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kData = 8,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};
enum : uint16_t { kResponder = 1, kAuthorizer = 2, kFilter = 3 };
enum : uint8_t { kKeepConn = 1 };
enum : uint8_t { kRequestComplete = 0, kCantMpxConn = 1, kOverloaded = 2, kUnknownRole = 3 };

// One record: an 8-byte header, the content, then `padding` zero bytes.
// The version and the content length in the header can be set apart from
// the content's real size, to send records that lie.
struct Header {
  uint8_t version = 1;
  uint8_t type = 0;
  uint16_t id = 0;
  int content_length = -1;  // -1: the content's size
  uint8_t padding = 0;
};
std::string record(const Header& h, std::string_view content);
std::string record(uint8_t type, uint16_t id, std::string_view content, uint8_t padding = 0);

// A name or value length: one byte below 128, else four with the high bit
// set; `wide` takes four bytes for a short one too.
std::string length(uint32_t n, bool wide = false);
std::string pair(std::string_view name, std::string_view value, bool wide = false);
std::string pairs(const Pairs& p, bool wide = false);

std::string begin_request(uint16_t id, uint16_t role = kResponder, uint8_t flags = 0);
std::string abort_request(uint16_t id);

// A stream's bytes in records of at most `chunk` content bytes each; a
// chunk of 1 splits every length prefix. `stream` adds the empty record
// that ends it.
std::string pieces(uint8_t type, uint16_t id, std::string_view data, size_t chunk = 65535,
                   uint8_t padding = 0);
std::string stream(uint8_t type, uint16_t id, std::string_view data, size_t chunk = 65535,
                   uint8_t padding = 0);

// How a whole request is framed on the wire.
struct Framing {
  size_t chunk = 65535;  // content bytes a record at most
  uint8_t padding = 0;
  bool wide = false;  // four-byte lengths even for short strings
};

// BEGIN_REQUEST, the PARAMS stream, the STDIN stream.
std::string request(uint16_t id, const Pairs& p, std::string_view body = {}, uint8_t flags = 0,
                    const Framing& f = {});

std::string get_values(const std::vector<std::string>& names);

// A record as it came back; `version` and `padding` as the header said.
struct Record {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t id = 0;
  std::string content;
  uint8_t padding = 0;
};

// Splits bytes into whole records; what is left (an incomplete record) is
// in `rest`.
struct Records {
  std::vector<Record> records;
  std::string rest;
};
Records decode(std::string_view bytes);

// Name-value pairs as FastCGI encodes them; false when they do not parse.
bool decode_pairs(std::string_view bytes, Pairs& out);

// Everything that came back for one request id, in order.
struct Answer {
  std::string out;         // the STDOUT stream's bytes
  std::string err;         // the STDERR stream's bytes
  bool out_ended = false;  // an empty STDOUT record came
  bool ended = false;      // END_REQUEST came
  int after_end = 0;       // records for this id after END_REQUEST
  uint32_t app_status = 0;
  int protocol_status = -1;
  size_t largest = 0;  // the largest STDOUT record's content
  int malformed = 0;   // records that break the protocol's rules
};
std::map<uint16_t, Answer> answers(const std::vector<Record>& records);

// SCGI: a netstring of NUL-terminated names and values, then the body.
std::string netstring(std::string_view content);
std::string scgi_request(const Pairs& p, std::string_view body = {});

// uwsgi: a 4-byte header (modifier1, 16-bit little-endian size,
// modifier2), pairs with 16-bit little-endian sizes, then the body.
std::string uwsgi_pairs(const Pairs& p);
std::string uwsgi_packet(std::string_view pairs, uint8_t modifier1 = 0, uint8_t modifier2 = 0,
                         int size = -1);
std::string uwsgi_request(const Pairs& p, std::string_view body = {});
// What en answers a uwsgi request with: an HTTP response whose body is
// the listing's lines.
std::string uwsgi_answer(const Pairs& p);

// HTTP/1.x: a POST of the pairs as fields (CONTENT_LENGTH as
// Content-Length) that asks for the connection to close; en's answer is
// this head.
std::string http_request_head(const Pairs& p);

// HTTP/1.x: one answer as it came back, its head's lines whole.
struct HttpAnswer {
  int status = 0;
  std::string head;  // the status line and fields, to the empty line
  std::string body;
  bool complete = false;  // the head and Content-Length bytes of body came
};
// The value of the first field named `name`, in any case; "" when none.
std::string field(const HttpAnswer& a, std::string_view name);

// A blocking connection with a time bound on every wait, so that a
// daemon that never answers fails a test instead of hanging it.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  static Conn unix_socket(const std::string& path);
  static Conn tcp(const std::string& address, uint16_t port);

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  // All of it, or false when the peer is gone or it made no progress
  // within `timeout_ms`.
  bool send(std::string_view bytes, int timeout_ms = 10000);

  // What arrives until the peer closes, an error or `timeout_ms` passes
  // without a byte.
  enum class End { Eof, Reset, Timeout, Error };
  End read_to_end(std::string& into, int timeout_ms = 10000);

  // Reads until `done(bytes)` holds, or the peer closes, or a timeout;
  // true when it holds.
  template <class Done>
  bool read_until(std::string& into, Done done, int timeout_ms = 10000) {
    while (!done(into))
      if (read_some(into, timeout_ms) <= 0) return done(into);
    return true;
  }
  // Bytes appended, 0 at end of file, -1 on an error or a timeout.
  long read_some(std::string& into, int timeout_ms);

  // Whether anything (bytes or the end) arrives within `ms`.
  bool quiet_for(int ms);

  void shutdown_write();
  void close();

 private:
  int fd_ = -1;
};

// What came back: whole records, the bytes of one not yet whole, and
// whether what was awaited came before the peer closed or went quiet.
struct Exchange {
  std::vector<Record> records;
  std::string rest;
  bool complete = false;
};
// Reads FastCGI records until a record of `until_type` for `id` (an
// END_REQUEST, or a management answer on id 0).
Exchange read_fastcgi(Conn& c, uint16_t id, uint8_t until_type = kEndRequest,
                      int timeout_ms = 10000);
// Reads one HTTP answer, keeping in `rest` what came after it; a body
// only where `has_body`, as a HEAD request's answer has none.
HttpAnswer read_http(Conn& c, std::string& rest, bool has_body = true, int timeout_ms = 10000);

// Reads until `count` END_REQUEST records have come, whatever their ids.
Exchange read_ends(Conn& c, size_t count, int timeout_ms = 10000);
// The records of one request id, in order.
Exchange only(const Exchange& e, uint16_t id);

}  // namespace gw

#endif
