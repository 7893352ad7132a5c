// Holds many HTTP/2 streams open on a server over cleartext (h2c, prior
// knowledge), so that the server's memory can be read while they wait:
//
//   h2_streams --port PORT [--connections N] [--streams M] [--seconds S]
//
// opens N connections to 127.0.0.1:PORT and on each sends the preface,
// an empty SETTINGS, a WINDOW_UPDATE for the answers to come, M requests
// (HEADERS with END_HEADERS but without END_STREAM, so that each stream
// stays open awaiting a body) and a PING. Once every connection's PING
// has come back, the server has read every request before it, and one
// line says so on standard output. Then it waits for standard input to
// end (or S seconds), ends each stream with an empty DATA, reads every
// answer and prints what became of the streams; it fails unless every
// stream was answered. What the server sends is read and thrown away,
// its SETTINGS and PINGs acknowledged. Raw sockets, no HTTP/2 library.

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

enum : uint8_t { kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kPing = 6, kGoaway = 7 };
enum : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4 };

struct Connection {
  int fd = -1;
  std::string in;
  std::vector<char> ended;  // by the server, a stream's END_STREAM or RST_STREAM
  bool pinged = false, gone = false;
};

size_t answered = 0, refused = 0, goaways = 0, lost = 0;
std::string said;  // the first GOAWAY's debug data: why the server closed

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void frame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  size_t n = payload.size();
  const char head[9] = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                        static_cast<char>(type),    static_cast<char>(flags),  static_cast<char>(stream >> 24),
                        static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                        static_cast<char>(stream)};
  out.append(head, 9);
  out += payload;
}

std::string u32(uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  return std::string(b, 4);
}

// The writes are small and the server reads them whole (it stops reading
// only past far more unsent answers than M streams make), so blocking
// sockets are enough.
bool send_all(Connection& c, const std::string& out) {
  for (size_t at = 0; at < out.size();) {
    ssize_t n = send(c.fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

void end_stream(Connection& c, size_t index) {
  if (c.ended[index]) return;
  c.ended[index] = 1;
  ++answered;
}

void gone(Connection& c) {
  if (c.gone) return;
  c.gone = true;
  for (char e : c.ended) lost += e ? 0 : 1;
}

// Takes apart what came: the frames a server sends unasked are answered
// as RFC 9113 asks; a stream's end is counted.
void take(Connection& c) {
  char buf[65536];
  ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) return gone(c);
  c.in.append(buf, static_cast<size_t>(n));
  size_t at = 0;
  while (c.in.size() - at >= 9) {
    const unsigned char* h = reinterpret_cast<const unsigned char*>(c.in.data() + at);
    size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
    if (c.in.size() - at < 9 + len) break;
    uint8_t type = h[3], flags = h[4];
    uint32_t stream = ((uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8]) &
                      0x7fffffffu;
    std::string payload = c.in.substr(at + 9, len);
    at += 9 + len;
    std::string reply;
    size_t index = stream / 2;
    bool ours = stream % 2 == 1 && index < c.ended.size();
    if (type == kSettings && !(flags & kAck)) {
      frame(reply, kSettings, kAck, 0, "");
    } else if (type == kPing && (flags & kAck)) {
      c.pinged = true;
    } else if (type == kPing) {
      frame(reply, kPing, kAck, 0, payload);
    } else if ((type == kData || type == kHeaders) && (flags & kEndStream) && ours) {
      end_stream(c, index);
    } else if (type == kRst && ours && !c.ended[index]) {
      c.ended[index] = 1;
      ++refused;
    } else if (type == kGoaway) {
      if (!goaways++ && payload.size() > 8) said = payload.substr(8, 200);
    }
    if (!reply.empty() && !send_all(c, reply)) return gone(c);
  }
  c.in.erase(0, at);
}

// Reads every connection until done() or the deadline, or until standard
// input ends where `input` is set.
template <class Done>
bool pump(int epoll, std::vector<Connection>& conns, double deadline, bool input, Done done) {
  epoll_event events[256];
  while (!done()) {
    if (now() > deadline) return false;
    if (input) {
      pollfd p = {0, POLLIN, 0};
      char b[256];
      if (poll(&p, 1, 0) > 0 && read(0, b, sizeof b) <= 0) return true;
    }
    int n = epoll_wait(epoll, events, 256, 50);
    for (int i = 0; i < n; ++i) {
      Connection& c = conns[events[i].data.u32];
      if (!c.gone) take(c);
      if (c.gone) epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: h2_streams --port PORT [--connections N] [--streams M] [--seconds S]\n";
  long port = 0, count = 1000, streams = 100;
  double seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--port")) {
      port = strtol(argv[i + 1], nullptr, 10);
    } else if (!strcmp(argv[i], "--connections")) {
      count = strtol(argv[i + 1], nullptr, 10);
    } else if (!strcmp(argv[i], "--streams")) {
      streams = strtol(argv[i + 1], nullptr, 10);
    } else if (!strcmp(argv[i], "--seconds")) {
      seconds = strtod(argv[i + 1], nullptr);
    } else {
      port = 0;
      break;
    }
  }
  if (argc % 2 == 0 || port <= 0 || port > 65535 || count <= 0 || count > 60000 || streams <= 0 ||
      streams > 10000 || !(seconds > 0 && seconds <= 120)) {
    fputs(usage, stderr);
    return 2;
  }
  rlimit nofile;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }

  // Every request the same: :method GET, :scheme http and :path / from
  // the static table, and :authority a literal without indexing, so that
  // no dynamic table grows.
  std::string authority = "127.0.0.1:" + std::to_string(port);
  std::string block = "\x82\x86\x84\x01";
  block += static_cast<char>(authority.size());
  block += authority;
  std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  frame(hello, kSettings, 0, 0, "");
  frame(hello, 8, 0, 0, u32(0x7fffffffu - 65535));
  for (long s = 0; s < streams; ++s) frame(hello, kHeaders, kEndHeaders, static_cast<uint32_t>(2 * s + 1), block);
  frame(hello, kPing, 0, 0, std::string(8, 'h'));

  double deadline = now() + seconds;
  int epoll = epoll_create1(0);
  std::vector<Connection> conns(static_cast<size_t>(count));
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < conns.size(); ++i) {
    Connection& c = conns[i];
    c.ended.assign(static_cast<size_t>(streams), 0);
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0 || connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      fprintf(stderr, "h2_streams: connection %zu: %s\n", i + 1, strerror(errno));
      return 1;
    }
    epoll_event e = {};
    e.events = EPOLLIN;
    e.data.u32 = static_cast<uint32_t>(i);
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &e) < 0 || !send_all(c, hello)) {
      fprintf(stderr, "h2_streams: connection %zu: %s\n", i + 1, strerror(errno));
      return 1;
    }
  }
  auto all_pinged = [&] {
    for (Connection& c : conns)
      if (!c.pinged && !c.gone) return false;
    return true;
  };
  if (!pump(epoll, conns, deadline, false, all_pinged)) {
    fputs("h2_streams: not every PING came back in time\n", stderr);
    return 1;
  }
  size_t open = 0;
  for (Connection& c : conns)
    if (!c.gone) for (char e : c.ended) open += e ? 0 : 1;
  printf("open connections=%ld streams=%zu\n", count, open);
  fflush(stdout);
  pump(epoll, conns, deadline, true, [] { return false; });

  std::string end;
  for (Connection& c : conns) {
    end.clear();
    for (size_t s = 0; s < c.ended.size(); ++s)
      if (!c.ended[s]) frame(end, kData, kEndStream, static_cast<uint32_t>(2 * s + 1), "");
    if (!c.gone && !send_all(c, end)) gone(c);
  }
  size_t want = static_cast<size_t>(count) * static_cast<size_t>(streams);
  pump(epoll, conns, now() + seconds, false, [&] { return answered + refused + lost >= want; });
  for (Connection& c : conns) close(c.fd);
  for (char& ch : said)
    if (ch < ' ' || ch > '~' || ch == '|') ch = '.';
  printf("held=%zu answered=%zu refused=%zu goaway=%zu lost=%zu%s%s\n", want, answered, refused, goaways,
         lost, said.empty() ? "" : " first_goaway: ", said.c_str());
  return answered == want ? 0 : 1;
}
