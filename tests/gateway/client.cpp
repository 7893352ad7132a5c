/*
 * Turns requests into wire bytes for FastCGI, SCGI, uwsgi and HTTP, and parses FastCGI records and
 * HTTP answers out of what a connection receives. The FastCGI encoders nest: lengths go into
 * pairs, pairs into streams of records, and request() joins the streams into one string for
 * Conn::send. In the other direction Conn::read_some appends to a buffer, read_records or
 * read_http parses it as it grows, and answers() sorts finished records by request id. The
 * encoders and decoders share no state; the one resource held is the descriptor each Conn owns.
 */
#include "client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace gw {

// Nothing is escaped, so a newline inside a value goes out as it is. uwsgi_answer cuts off these
// 26 header bytes by count, so the two must change together.
std::string listing(const Pairs& pairs) {
  std::string s = "Content-Type: text/plain\n\n";
  for (const Pair& p : pairs) s += p.first + "=" + p.second + "\n";
  return s;
}

std::string record(const Header& h, std::string_view content) {
  size_t n = h.content_length < 0 ? content.size() : static_cast<size_t>(h.content_length);
  std::string r;
  r += static_cast<char>(h.version);
  r += static_cast<char>(h.type);
  r += static_cast<char>(h.id >> 8);
  r += static_cast<char>(h.id & 0xff);
  // Only the low 16 bits of the length reach the header: 300 bytes give 1 and 44, while 65536
  // would give 0 and 0. Callers with more data go through pieces().
  r += static_cast<char>((n >> 8) & 0xff);
  r += static_cast<char>(n & 0xff);
  r += static_cast<char>(h.padding);
  r += '\0';
  r += content;
  r.append(h.padding, '\0');
  return r;
}

std::string record(uint8_t type, uint16_t id, std::string_view content, uint8_t padding) {
  Header h;
  h.type = type;
  h.id = id;
  h.padding = padding;
  return record(h, content);
}

// 127 becomes the single byte 7F and 300 becomes 80 00 01 2C. The high bit of the first byte marks
// the long form, which leaves 31 bits for the length.
std::string length(uint32_t n, bool wide) {
  if (n < 128 && !wide) return std::string(1, static_cast<char>(n));
  std::string s;
  s += static_cast<char>(((n >> 24) & 0x7f) | 0x80);
  s += static_cast<char>((n >> 16) & 0xff);
  s += static_cast<char>((n >> 8) & 0xff);
  s += static_cast<char>(n & 0xff);
  return s;
}

std::string pair(std::string_view name, std::string_view value, bool wide) {
  std::string s = length(static_cast<uint32_t>(name.size()), wide);
  s += length(static_cast<uint32_t>(value.size()), wide);
  s += name;
  s += value;
  return s;
}

std::string pairs(const Pairs& p, bool wide) {
  std::string s;
  for (const Pair& e : p) s += pair(e.first, e.second, wide);
  return s;
}

std::string begin_request(uint16_t id, uint16_t role, uint8_t flags) {
  // Role in two bytes, flags in one, and five reserved bytes that stay zero.
  std::string body(8, '\0');
  body[0] = static_cast<char>(role >> 8);
  body[1] = static_cast<char>(role & 0xff);
  body[2] = static_cast<char>(flags);
  return record(kBeginRequest, id, body);
}

std::string abort_request(uint16_t id) { return record(kAbortRequest, id, {}); }

std::string pieces(uint8_t type, uint16_t id, std::string_view data, size_t chunk,
                   uint8_t padding) {
  // A chunk of 0 would keep the loop below from advancing, and one above 65535 would not fit the
  // header's length field.
  if (chunk == 0 || chunk > 65535) chunk = 65535;
  std::string s;
  // Ten bytes with a chunk of 4 make records of 4, 4 and 2. Empty data makes none, so pieces()
  // never ends a stream by itself; stream() then sends just the closing record.
  for (size_t at = 0; at < data.size(); at += chunk)
    s += record(type, id, data.substr(at, chunk), padding);
  return s;
}

std::string stream(uint8_t type, uint16_t id, std::string_view data, size_t chunk,
                   uint8_t padding) {
  return pieces(type, id, data, chunk, padding) + record(type, id, {}, padding);
}

std::string request(uint16_t id, const Pairs& p, std::string_view body, uint8_t flags,
                    const Framing& f) {
  return begin_request(id, kResponder, flags) +
         stream(kParams, id, pairs(p, f.wide), f.chunk, f.padding) +
         stream(kStdin, id, body, f.chunk, f.padding);
}

std::string get_values(const std::vector<std::string>& names) {
  Pairs p;
  for (const std::string& n : names) p.emplace_back(n, "");
  return record(kGetValues, 0, pairs(p));
}

Records decode(std::string_view bytes) {
  Records out;
  size_t at = 0;
  // The subtraction cannot wrap, since `at` advances only by totals already found to fit.
  while (bytes.size() - at >= 8) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
    size_t n = static_cast<size_t>(byte(4) << 8 | byte(5));
    size_t total = 8 + n + byte(6);
    // A record counts as whole only with its padding: 300 content bytes and 4 of padding need 312.
    // Anything shorter stays in `rest`.
    if (bytes.size() - at < total) break;
    Record r;
    r.version = byte(0);
    r.type = byte(1);
    r.id = static_cast<uint16_t>(byte(2) << 8 | byte(3));
    r.content = std::string(bytes.substr(at + 8, n));
    r.padding = byte(6);
    out.records.push_back(std::move(r));
    at += total;
  }
  out.rest = std::string(bytes.substr(at));
  return out;
}

// Pairs parsed before a failure stay in `out`, which is appended to and not cleared.
bool decode_pairs(std::string_view bytes, Pairs& out) {
  size_t at = 0;
  auto read_length = [&](uint32_t& n) {
    if (at >= bytes.size()) return false;
    uint8_t b = static_cast<uint8_t>(bytes[at]);
    if (b < 128) {
      n = b;
      ++at;
      return true;
    }
    if (bytes.size() - at < 4) return false;
    n = 0;
    for (int i = 0; i < 4; ++i)
      n = n << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    // Drops the long-form marker, so 80 00 01 2C reads as 300.
    n &= 0x7fffffff;
    at += 4;
    return true;
  };
  while (at < bytes.size()) {
    uint32_t name, value;
    if (!read_length(name) || !read_length(value)) return false;
    // Must come before the substr calls, which would otherwise shorten a string silently or throw.
    if (bytes.size() - at < static_cast<size_t>(name) + value) return false;
    out.emplace_back(std::string(bytes.substr(at, name)),
                     std::string(bytes.substr(at + name, value)));
    at += static_cast<size_t>(name) + value;
  }
  return true;
}

std::map<uint16_t, Answer> answers(const std::vector<Record>& records) {
  std::map<uint16_t, Answer> out;
  for (const Record& r : records) {
    // Creates the entry on first sight, so records on id 0 get an answer of their own too.
    Answer& a = out[r.id];
    // Tested before the switch sets `ended`, so the first END_REQUEST is not counted but a second
    // one is.
    if (a.ended) ++a.after_end;
    if (r.version != 1) ++a.malformed;
    switch (r.type) {
      case kStdout:
        // Checked before the empty record sets the flag, so one empty record is fine and a second
        // is malformed.
        if (a.out_ended) ++a.malformed;  // bytes after the stream's end
        if (r.content.empty()) a.out_ended = true;
        a.out += r.content;
        if (r.content.size() > a.largest) a.largest = r.content.size();
        break;
      case kStderr:
        a.err += r.content;
        break;
      case kEndRequest:
        // An END_REQUEST of the wrong size leaves `ended` false, so the request still looks
        // unfinished.
        if (r.content.size() != 8) {
          ++a.malformed;
          break;
        }
        a.ended = true;
        a.app_status = 0;
        for (int i = 0; i < 4; ++i)
          a.app_status =
              a.app_status << 8 | static_cast<uint8_t>(r.content[static_cast<size_t>(i)]);
        a.protocol_status = static_cast<uint8_t>(r.content[4]);
        break;
      default:
        // Other types are accepted on id 0, where management answers arrive, and nowhere else.
        if (r.id != 0) ++a.malformed;
        break;
    }
  }
  return out;
}

std::string netstring(std::string_view content) {
  return std::to_string(content.size()) + ":" + std::string(content) + ",";
}

std::string scgi_request(const Pairs& p, std::string_view body) {
  std::string head;
  // The NULs are appended as chars; a "\0" literal would append nothing. A=1 takes 4 bytes here,
  // which is the count netstring() puts in front.
  for (const Pair& e : p) head += e.first + '\0' + e.second + '\0';
  return netstring(head) + std::string(body);
}

// 300 becomes 2C 01. Higher bits are dropped, so sizes must stay below 65536 to be encoded truly.
static std::string le16(size_t n) {
  std::string s;
  s += static_cast<char>(n & 0xff);
  s += static_cast<char>((n >> 8) & 0xff);
  return s;
}

std::string uwsgi_pairs(const Pairs& p) {
  std::string s;
  for (const Pair& e : p) s += le16(e.first.size()) + e.first + le16(e.second.size()) + e.second;
  return s;
}

std::string uwsgi_packet(std::string_view pairs, uint8_t modifier1, uint8_t modifier2, int size) {
  std::string s(1, static_cast<char>(modifier1));
  // A size of 0 or more is written in place of the real one, so a packet can claim more or less
  // than it carries.
  s += le16(size < 0 ? pairs.size() : static_cast<size_t>(size));
  s += static_cast<char>(modifier2);
  return s + std::string(pairs);
}

std::string uwsgi_request(const Pairs& p, std::string_view body) {
  return uwsgi_packet(uwsgi_pairs(p)) + std::string(body);
}

std::string http_request_head(const Pairs& p) {
  std::string s = "POST /en HTTP/1.1\r\nHost: en\r\n";
  for (const Pair& e : p)
    s += (e.first == "CONTENT_LENGTH" ? "Content-Length" : e.first) + ": " + e.second + "\r\n";
  return s + "Connection: close\r\n\r\n";
}

std::string uwsgi_answer(const Pairs& p) {
  std::string lines = listing(p).substr(26);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(lines.size()) + "\r\nConnection: close\r\n\r\n" + lines;
}

Conn& Conn::operator=(Conn&& o) noexcept {
  // Without this test a self-move would close the descriptor and lose it.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Conn::~Conn() { close(); }

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, or the destructor after one, do nothing.
  fd_ = -1;
}

Conn Conn::unix_socket(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Leaves room for the NUL that the memcpy below includes.
  if (path.size() >= sizeof a.sun_path) return Conn();
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Conn();
  // From here `c` owns the socket, so the failure return below closes it.
  Conn c(fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Conn();
  return c;
}

// Takes numeric addresses only; a host name such as "localhost" parses as neither family and
// yields a Conn that is not ok().
Conn Conn::tcp(const std::string& address, uint16_t port) {
  sockaddr_storage s{};
  socklen_t len;
  int family;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    family = v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return Conn();
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Conn();
  Conn c(fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&s), len) != 0) return Conn();
  return c;
}

bool Conn::send(std::string_view bytes, int timeout_ms) {
  size_t done = 0;
  while (done < bytes.size()) {
    pollfd p = {fd_, POLLOUT, 0};
    // The timeout starts afresh on each pass, so it bounds a stall and not the whole transfer.
    int ready = poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // MSG_DONTWAIT keeps a large send from blocking past the poll's bound, as the socket itself is
    // blocking. MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

long Conn::read_some(std::string& into, int timeout_ms) {
  for (;;) {
    pollfd p = {fd_, POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // poll sets no errno when time runs out; read_to_end tells a timeout from other errors by
      // this value.
      errno = ETIMEDOUT;
      return -1;
    }
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    return n;
  }
}

Conn::End Conn::read_to_end(std::string& into, int timeout_ms) {
  for (;;) {
    long n = read_some(into, timeout_ms);
    if (n == 0) return End::Eof;
    if (n < 0)
      return errno == ETIMEDOUT ? End::Timeout : errno == ECONNRESET ? End::Reset : End::Error;
  }
}

// True when `ms` passes with no event; bytes or end of file make it false. Nothing is consumed, so
// a later read still gets what came.
bool Conn::quiet_for(int ms) {
  pollfd p = {fd_, POLLIN, 0};
  int ready;
  while ((ready = poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return ready == 0;
}

// Reading still works afterwards, so an answer can be collected once the peer has seen end of
// file.
void Conn::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

// Reads until `count` records have met `wanted`.
template <class Wanted>
static Exchange read_records(Conn& c, size_t count, Wanted wanted, int timeout_ms) {
  Exchange e;
  std::string bytes;
  size_t seen = 0, found = 0;
  c.read_until(
      bytes,
      [&](const std::string& b) {
        Records r = decode(b);
        // decode() starts from the first byte each time, so `seen` keeps a record from being
        // counted twice.
        for (; seen < r.records.size(); ++seen) found += wanted(r.records[seen]);
        return found >= count;
      },
      timeout_ms);
  Records r = decode(bytes);
  e.records = std::move(r.records);
  e.rest = std::move(r.rest);
  // Records that came after the awaited one are kept as well, and a peer that closes early leaves
  // this false.
  e.complete = found >= count;
  return e;
}

Exchange read_fastcgi(Conn& c, uint16_t id, uint8_t until_type, int timeout_ms) {
  return read_records(
      c, 1, [&](const Record& r) { return r.id == id && r.type == until_type; }, timeout_ms);
}

Exchange read_ends(Conn& c, size_t count, int timeout_ms) {
  return read_records(
      c, count, [](const Record& r) { return r.type == kEndRequest; }, timeout_ms);
}

Exchange only(const Exchange& e, uint16_t id) {
  Exchange o;
  // Copied as it is, though the unfinished record may belong to another id.
  o.rest = e.rest;
  for (const Record& r : e.records)
    if (r.id == id) {
      o.records.push_back(r);
      o.complete |= r.type == kEndRequest;
    }
  return o;
}

std::string field(const HttpAnswer& a, std::string_view name) {
  // Starts at the end of the status line, so that line is never taken for a field.
  size_t at = a.head.find("\r\n");
  while (at != std::string::npos && at + 2 < a.head.size()) {
    size_t start = at + 2, end = a.head.find("\r\n", start);
    if (end == std::string::npos) break;
    std::string_view line(a.head.data() + start, end - start);
    size_t colon = line.find(':');
    // Equal lengths keep name[i] in range below, and a line without a colon gives npos and never
    // matches.
    if (colon == name.size()) {
      bool same = true;
      for (size_t i = 0; i < colon; ++i)
        same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      if (same) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
    }
    at = end;
  }
  return "";
}

HttpAnswer read_http(Conn& c, std::string& rest, bool has_body, int timeout_ms) {
  HttpAnswer a;
  auto head_end = [](const std::string& s) { return s.find("\r\n\r\n"); };
  // `rest` is tested before any read, so an answer already buffered by an earlier call needs no
  // new bytes.
  if (!c.read_until(
          rest, [&](const std::string& s) { return head_end(s) != std::string::npos; }, timeout_ms))
    return a;
  size_t end = head_end(rest) + 4;
  // Keeps the last field's CRLF, without which field() would not find that line's end.
  a.head = rest.substr(0, end - 2);
  rest.erase(0, end);
  if (a.head.compare(0, 9, "HTTP/1.1 ") == 0) a.status = std::atoi(a.head.c_str() + 9);
  // A missing Content-Length reads as 0, so the answer is then complete with an empty body.
  size_t length = has_body ? std::strtoul(field(a, "Content-Length").c_str(), nullptr, 10) : 0;
  if (!c.read_until(
          rest, [&](const std::string& s) { return s.size() >= length; }, timeout_ms))
    return a;
  a.body = rest.substr(0, length);
  rest.erase(0, length);
  a.complete = true;
  return a;
}

}  // namespace gw
