// soak: many clients at once ask one web server for en's address, GETs and
// POSTs mixed, and every response is checked whole. A server or program
// that drops, cuts or mixes up responses under load shows up here, where a
// load tool that only counts status codes would miss it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxBody = 200 * 1024;
constexpr int kFailuresShown = 10;

struct Options {
  int clients = 32;
  int requests = 200;
  int seconds = 120;
  sockaddr_in address{};
  std::string host;  // as the Host header gives it
  std::string path;
};

struct Totals {
  std::atomic<long> verified{0};
  std::atomic<long> failed{0};
  std::atomic<long> posts{0};
  std::atomic<long long> posted_bytes{0};
  std::mutex mutex;  // keeps failure lines whole
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: soak [-c CLIENTS] [-n REQUESTS] [-t SECONDS] "
               "http://127.0.0.1:PORT/PATH\n");
  std::exit(2);
}

bool number(const char* text, long most, int& value) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < 1 || v > most) return false;
  value = static_cast<int>(v);
  return true;
}

// Only numeric loopback addresses: the soak is meant for servers on this
// machine, and a name lookup would only add a way to fail.
bool parse_url(const std::string& url, Options& o) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  size_t slash = url.find('/', scheme.size());
  if (slash == std::string::npos) return false;
  o.host = url.substr(scheme.size(), slash - scheme.size());
  o.path = url.substr(slash);
  size_t colon = o.host.rfind(':');
  std::string ip = o.host.substr(0, colon);
  int port = 80;
  if (colon != std::string::npos && !number(o.host.c_str() + colon + 1, 65535, port)) return false;
  o.address.sin_family = AF_INET;
  o.address.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, ip.c_str(), &o.address.sin_addr) == 1 &&
         ntohl(o.address.sin_addr.s_addr) >> 24 == 127;
}

// Waits until fd is ready or the deadline passes.
bool ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// One exchange over a fresh connection: returns an empty string and fills
// response, or says what went wrong.
std::string exchange(const Options& o, const std::string& head, const char* body, size_t body_size,
                     Clock::time_point deadline, std::string& response) {
  Socket s;
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return std::string("socket: ") + std::strerror(errno);
  if (connect(s.fd, reinterpret_cast<const sockaddr*>(&o.address), sizeof o.address) < 0) {
    if (errno != EINPROGRESS) return std::string("connect: ") + std::strerror(errno);
    if (!ready(s.fd, POLLOUT, deadline)) return "connect: deadline passed";
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error) return std::string("connect: ") + std::strerror(error);
  }

  std::string out = head;
  out.append(body, body_size);
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = send(s.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
    } else if (errno == EAGAIN) {
      if (!ready(s.fd, POLLOUT, deadline)) return "send: deadline passed";
    } else if (errno != EINTR) {
      return std::string("send: ") + std::strerror(errno);
    }
  }

  char buf[65536];
  for (;;) {
    ssize_t n = recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) {
      response.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return "";
    } else if (errno == EAGAIN) {
      if (!ready(s.fd, POLLIN, deadline)) return "recv: deadline passed";
    } else if (errno != EINTR) {
      return std::string("recv: ") + std::strerror(errno);
    }
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

bool has_line(const std::string& body, const std::string& line) {
  std::string framed = "\n" + line + "\n";
  return body.compare(0, line.size() + 1, line + "\n") == 0 ||
         body.find(framed) != std::string::npos;
}

// Returns an empty string for a response that is whole and belongs to the
// request with this token, or what is wrong with it.
std::string verify(const std::string& response, const std::string& token, const char* method,
                   long content_length) {
  size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos)
    return "no end of headers in " + std::to_string(response.size()) + " bytes";
  std::string head = response.substr(0, end + 2);
  std::string body = response.substr(end + 4);

  if (head.compare(0, 9, "HTTP/1.1 ") != 0 && head.compare(0, 9, "HTTP/1.0 ") != 0)
    return "no status line: " + head.substr(0, head.find('\r'));
  // The code is followed by a reason or by the end of the line; the
  // comparisons stop at the end of the head, however short it is.
  if (head.compare(9, 4, "200 ") != 0 && head.compare(9, 4, "200\r") != 0)
    return "status " + head.substr(9, head.find('\r') - 9);

  std::string type;
  long length = -1;
  for (size_t at = head.find("\r\n") + 2; at < head.size();) {
    size_t eol = head.find("\r\n", at);
    std::string line = head.substr(at, eol - at);
    at = eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return "header without a colon: " + line;
    std::string name = lower(line.substr(0, colon));
    size_t start = line.find_first_not_of(" \t", colon + 1);
    std::string value = start == std::string::npos ? "" : line.substr(start);
    if (name == "content-type") type = value;
    if (name == "content-length") length = std::atol(value.c_str());
    if (name == "transfer-encoding") return "chunked answer to HTTP/1.0";
  }
  if (type != "text/plain") return "Content-Type \"" + type + "\"";
  if (length >= 0 && static_cast<size_t>(length) != body.size())
    return "Content-Length " + std::to_string(length) + " but " + std::to_string(body.size()) +
           " bytes of body";
  if (body.empty() || body.back() != '\n') return "body does not end with a newline";

  size_t seen = count(body, token);
  if (seen != 1) return "token seen " + std::to_string(seen) + " times";
  if (!has_line(body, "HTTP_X_SOAK_TOKEN=" + token)) return "no token line";
  if (!has_line(body, std::string("REQUEST_METHOD=") + method)) return "no REQUEST_METHOD line";
  if (content_length >= 0 && !has_line(body, "CONTENT_LENGTH=" + std::to_string(content_length)))
    return "no CONTENT_LENGTH line";
  return "";
}

// Half the requests are POSTs; their sizes favour the edges where a server
// changes how it buffers a body, and otherwise spread up to the largest.
size_t body_size(std::mt19937& random) {
  static const size_t edges[] = {0, 1, 4096, 65535, 65536, 65537, kMaxBody};
  if (random() % 4 == 0) return edges[random() % (sizeof edges / sizeof edges[0])];
  return random() % (kMaxBody + 1);
}

void client(const Options& o, int id, unsigned run, const std::string& payload,
            Clock::time_point deadline, Totals& totals) {
  std::mt19937 random(run + static_cast<unsigned>(id));
  for (int i = 0; i < o.requests; ++i) {
    if (Clock::now() >= deadline) {
      totals.failed += o.requests - i;
      std::lock_guard<std::mutex> lock(totals.mutex);
      std::fprintf(stderr, "client %d: deadline passed with %d requests left\n", id,
                   o.requests - i);
      return;
    }
    // Tokens of one length, so that none is found inside another.
    char token[32];
    std::snprintf(token, sizeof token, "%08x-%03d-%05d", run, id, i);
    bool post = random() % 2 == 0;
    size_t size = post ? body_size(random) : 0;
    const char* method = post ? "POST" : "GET";

    std::string head = std::string(method) + " " + o.path + " HTTP/1.0\r\n" + "Host: " + o.host +
                       "\r\n" + "X-Soak-Token: " + token + "\r\n" + "Connection: close\r\n";
    if (post)
      head += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
              "\r\n";
    head += "\r\n";

    std::string response;
    std::string error = exchange(o, head, payload.data(), size, deadline, response);
    if (error.empty()) error = verify(response, token, method, post ? static_cast<long>(size) : -1);
    if (post) {
      ++totals.posts;
      totals.posted_bytes += static_cast<long long>(size);
    }
    if (error.empty()) {
      ++totals.verified;
      continue;
    }
    if (++totals.failed <= kFailuresShown) {
      std::lock_guard<std::mutex> lock(totals.mutex);
      std::fprintf(stderr, "client %d request %d (%s, %zu bytes, token %s): %s\n", id, i, method,
                   size, token, error.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int opt;
  while ((opt = getopt(argc, argv, "c:n:t:")) != -1) {
    // The limits keep every token the same length.
    if (opt == 'c' && number(optarg, 999, o.clients)) continue;
    if (opt == 'n' && number(optarg, 99999, o.requests)) continue;
    if (opt == 't' && number(optarg, 86400, o.seconds)) continue;
    usage();
  }
  if (optind + 1 != argc || !parse_url(argv[optind], o)) usage();

  // Every byte value, NUL among them, so that nothing on the way may treat
  // a body as text.
  std::string payload(kMaxBody, '\0');
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>((i * 7 + i / 256) & 0xff);

  unsigned run = std::random_device{}();
  Totals totals;
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(o.seconds);
  std::vector<std::thread> threads;
  for (int id = 0; id < o.clients; ++id)
    threads.emplace_back(client, std::cref(o), id, run, std::cref(payload), deadline,
                         std::ref(totals));
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  long wanted = static_cast<long>(o.clients) * o.requests;
  std::printf(
      "soak: %ld of %ld responses verified, %ld failed; %d clients, "
      "%ld POSTs of %.1f MB in all; %.2f s, %.0f requests/s\n",
      totals.verified.load(), wanted, totals.failed.load(), o.clients, totals.posts.load(),
      static_cast<double>(totals.posted_bytes) / 1e6, seconds,
      static_cast<double>(totals.verified) / seconds);
  return totals.verified == wanted ? 0 : 1;
}
