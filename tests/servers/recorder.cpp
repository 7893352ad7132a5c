// recorder: stands between a web server and en's gateway mode, copies
// both ways, and keeps every byte the server sent in a journal; then, as
// `recorder --decode`, reads the journal back with a decoder of its own and
// writes out the listing each request should have had. A test holds en's
// answers against those, byte for byte: what the server really sent, not
// what a test thinks it sends, and never through en's own code.
//
//   recorder JOURNAL FRONT BACK
//   recorder JOURNAL FRONT -- PROGRAM [ARG...]
//   recorder --decode fastcgi|scgi|uwsgi|http|h2|ws JOURNAL OUTDIR
//
// FRONT, where the server connects: unix:PATH, IPv4:PORT, or - for the
// listening socket on fd 0 (a server that starts its programs on a socket
// of its own starts the recorder in en's place). BACK, en's socket, in the
// same forms; or PROGRAM, started with a listening socket of its own on
// fd 0, JOURNAL.PID.sock.
//
// The journal: for each piece read from the server, a line "CONN LENGTH"
// and the bytes; "CONN 0" when the server closed its side. CONN is unique
// across processes, since a server may start several recorders writing to
// one journal; each piece is one write to a file opened to append, so that
// pieces never interleave.
//
// The decoder writes OUTDIR/N, the Nth request's NAME=VALUE lines as en
// shows them below its header, in the order requests were complete, and
// OUTDIR/N.array, the same pairs each followed by a NUL, as the CGI
// witness keeps an environment array; it
// prints one line for each request, "N CONN BODY-BYTES", and last a line
// "connections C requests R get-values G at-once M", M the most FastCGI
// requests open at once on one connection.
//
// For a reverse proxy's HTTP/1.x (http), OUTDIR/N is instead the body en's
// answer should have: the PROXY header that opened the connection, for
// its first request, then the head from the request line to its empty
// line, then a chunked body's trailer lines. OUTDIR/N.head holds the head
// alone and OUTDIR/N.proxy the PROXY header, where one came. Each line
// is "N CONN BODY-BYTES FRAMING", FRAMING none, length or chunked, and the
// last "connections C requests R proxy-headers P".
//
// For HTTP/2 over cleartext (h2), a request is a stream, numbered in the
// order the streams ended, as en answers them; each connection opens
// with an optional PROXY header and the preface. OUTDIR/N is what en's
// answer body should begin with: the PROXY header, on the connection's
// first stream to end only, then each field "name: value" CRLF as
// nghttp2's inflater decoded the header block, an empty line, the
// trailer fields the same way and an empty line. OUTDIR/N.head holds the
// fields and their empty line, OUTDIR/N.proxy the PROXY header, and
// OUTDIR/N.wire each field's representation as the block carried it, a
// line each, read here from the block's own bytes: how it was indexed,
// its name's index, and whether each string was Huffman-coded. Each line
// is "N CONN STREAM DATA-FRAMES DATA-BYTES FLAGS", FLAGS "-" or a comma
// list of continuation:C (the header block's CONTINUATION frames),
// largest-data:L (the longest DATA frame's length), padded, priority,
// trailers and never-indexed:NAME; then a line for
// each connection, "connection CONN streams S resets R settings
// NAME=VALUE,... window W huffman H plain P", the client's SETTINGS in
// the order sent, W the first WINDOW_UPDATE on stream 0 (0 for none),
// H and P the strings sent Huffman-coded and not; and last
// "connections C streams R proxy-headers P".
//
// For a WebSocket over HTTP/1.1 (ws), as RFC 6455 frames it, each
// connection is numbered as its handshake's head ends. OUTDIR/C is what
// en's first message on it should be: the PROXY header, where one came,
// and the head to its empty line. OUTDIR/C.M holds the Mth data message's
// frames, a line each, "fin F, rsv RRR, opcode 0xO (NAME), mask KKKKKKKK,
// length L" (mask none for an unmasked frame), and OUTDIR/C.M.payload its
// payload unmasked; OUTDIR/C.frames every frame's line in order, control
// frames among them. Each message's line is "C M CONN OPCODE FRAMES
// BYTES"; each connection's "connection C CONN frames F messages M pings
// P pongs Q closes X masks K" (K the distinct masking keys); and last
// "connections C messages M proxy-headers P".

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client.h"

#ifdef EN_RECORDER_H2
#include <nghttp2/nghttp2.h>
#endif

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: recorder JOURNAL FRONT BACK|-- PROGRAM [ARG...]\n"
               "       recorder --decode fastcgi|scgi|uwsgi|http|h2|ws JOURNAL OUTDIR\n");
  std::exit(2);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "recorder: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// ---- the recording half ----

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

Address parse_address(const std::string& text) {
  Address a;
  if (text.compare(0, 5, "unix:") == 0) {
    auto* un = reinterpret_cast<sockaddr_un*>(&a.storage);
    std::string path = text.substr(5);
    if (path.empty() || path.size() >= sizeof un->sun_path) usage();
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, path.c_str(), path.size() + 1);
    a.length = sizeof(sockaddr_un);
    return a;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) usage();
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  int port = std::atoi(text.c_str() + colon + 1);
  if (port < 1 || port > 65535 || inet_pton(AF_INET, text.substr(0, colon).c_str(), &in->sin_addr) != 1)
    usage();
  in->sin_port = htons(static_cast<uint16_t>(port));
  a.length = sizeof(sockaddr_in);
  return a;
}

int listen_on(const Address& a, const std::string& name) {
  int fd = socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(name);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) fail(name);
  if (listen(fd, 128) != 0) fail(name);
  return fd;
}

int journal_fd = -1;
std::string journal_path;
std::mutex journal_mutex;

void journal(const std::string& conn, const char* bytes, size_t n) {
  std::string piece = conn + " " + std::to_string(n) + "\n";
  piece.append(bytes, n);
  std::lock_guard<std::mutex> lock(journal_mutex);
  if (write(journal_fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
    fail(journal_path);
}

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies both ways until both sides have closed; each side's end is
// passed on as a shutdown, so that en's drain and a server's half-close
// look to the other as they would without the recorder.
void relay(int server, Address back, std::string conn) {
  int en = socket(back.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (en < 0 || connect(en, reinterpret_cast<const sockaddr*>(&back.storage), back.length) != 0) {
    std::fprintf(stderr, "recorder: en's socket: %s\n", std::strerror(errno));
    close(server);
    if (en >= 0) close(en);
    return;
  }
  bool from_server = true, from_en = true;
  char buf[65536];
  while (from_server || from_en) {
    pollfd p[2] = {{server, static_cast<short>(from_server ? POLLIN : 0), 0},
                   {en, static_cast<short>(from_en ? POLLIN : 0), 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (from_server && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(server, buf, sizeof buf);
      if (n > 0) {
        journal(conn, buf, static_cast<size_t>(n));
        if (!send_all(en, buf, static_cast<size_t>(n))) from_server = false;
      } else if (n == 0 || errno != EINTR) {
        journal(conn, buf, 0);
        shutdown(en, SHUT_WR);
        from_server = false;
      }
    }
    if (from_en && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(en, buf, sizeof buf);
      if (n > 0) {
        if (!send_all(server, buf, static_cast<size_t>(n))) from_en = false;
      } else if (n == 0 || errno != EINTR) {
        shutdown(server, SHUT_WR);
        from_en = false;
      }
    }
  }
  close(en);
  close(server);
}

pid_t program = 0;
std::string program_socket;

void stop(int) {
  if (program > 0) kill(program, SIGTERM);
  if (!program_socket.empty()) unlink(program_socket.c_str());
  _exit(0);
}

int record(int argc, char** argv) {
  if (argc < 4) usage();
  journal_path = argv[1];
  journal_fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (journal_fd < 0) fail(argv[1]);
  std::string front = argv[2];
  int listener = 0;
  if (front != "-") {
    Address a = parse_address(front);
    listener = listen_on(a, front);
    // The server's own user connects, whoever started the recorder.
    if (a.storage.ss_family == AF_UNIX && chmod(front.c_str() + 5, 0666) != 0) fail(front);
  }

  Address back;
  if (std::strcmp(argv[3], "--") == 0) {
    if (argc < 5) usage();
    program_socket = journal_path + "." + std::to_string(getpid()) + ".sock";
    unlink(program_socket.c_str());
    back = parse_address("unix:" + program_socket);
    int fd = listen_on(back, program_socket);
    signal(SIGTERM, stop);
    signal(SIGINT, stop);
    program = fork();
    if (program < 0) fail("fork");
    if (program == 0) {
      int null = open("/dev/null", O_RDWR);
      if (dup2(fd, 0) < 0 || null < 0 || dup2(null, 1) < 0) fail("dup2");
      execv(argv[4], argv + 4);
      fail(argv[4]);
    }
    close(fd);
  } else {
    if (argc != 4) usage();
    back = parse_address(argv[3]);
  }

  // Tells the test that the server may now be started; a server that
  // started the recorder needs no telling.
  if (front != "-") {
    std::printf("recorder: listening on %s\n", argv[2]);
    std::fflush(stdout);
  }
  std::string self = std::to_string(getpid()) + ".";
  for (long n = 1;; ++n) {
    int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fail("accept");
    }
    std::thread(relay, server, back, self + std::to_string(n)).detach();
  }
}

// ---- the decoding half: from the protocols' own descriptions, never
// from en's code ----

using Pairs = gw::Pairs;

struct Request {
  std::string params;  // FastCGI's pairs, as sent
  Pairs pairs;
  size_t body = 0;
  size_t body_wanted = 0;  // SCGI and uwsgi
  bool params_done = false;
};

struct Decoder {
  std::string protocol;
  std::string outdir;
  long requests = 0, get_values = 0;
  size_t most_open = 0;  // FastCGI requests open at once on one connection
  std::set<std::string> connections;  // those that carried a request

  [[noreturn]] void malformed(const std::string& conn, const std::string& why) {
    std::fprintf(stderr, "recorder: connection %s: %s\n", conn.c_str(), why.c_str());
    std::exit(1);
  }

  void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f))
      fail(path);
  }

  void emit(const std::string& conn, const Request& r) {
    ++requests;
    connections.insert(conn);
    std::string listing, array;
    for (auto& p : r.pairs) {
      listing += p.first + "=" + p.second + "\n";
      array += p.first + "=" + p.second + '\0';
    }
    std::string path = outdir + "/" + std::to_string(requests);
    write_file(path, listing);
    write_file(path + ".array", array);
    std::printf("%ld %s %zu\n", requests, conn.c_str(), r.body);
  }

  // FastCGI's records and pairs, as the gateway suite's client library
  // takes them apart: code written apart from en's, from the protocol's
  // description. Reads as many whole records as the stream holds and
  // keeps what is left.
  void fastcgi(const std::string& conn, std::string& s, std::map<int, Request>& open) {
    gw::Records got = gw::decode(s);
    s = got.rest;
    for (const gw::Record& rec : got.records) {
      if (rec.version != 1) malformed(conn, "version " + std::to_string(rec.version));
      if (rec.id == 0) {
        if (rec.type == gw::kGetValues) ++get_values;
        continue;
      }
      auto it = open.find(rec.id);
      if (rec.type == gw::kBeginRequest) {
        if (it != open.end()) malformed(conn, "request " + std::to_string(rec.id) + " begun twice");
        open.emplace(rec.id, Request{});
        if (open.size() > most_open) most_open = open.size();
      } else if (it == open.end()) {
        continue;
      } else if (rec.type == gw::kAbortRequest) {  // no listing is owed
        open.erase(it);
      } else if (rec.type == gw::kParams) {
        if (rec.content.empty())
          it->second.params_done = true;
        else
          it->second.params += rec.content;
      } else if (rec.type == gw::kStdin) {
        if (!rec.content.empty()) {
          it->second.body += rec.content.size();
          continue;
        }
        if (!it->second.params_done) malformed(conn, "body's end before the parameters'");
        if (!gw::decode_pairs(it->second.params, it->second.pairs))
          malformed(conn, "the parameters do not parse");
        emit(conn, it->second);
        open.erase(it);
      }
    }
  }

  // SCGI and uwsgi: one request a connection, its body CONTENT_LENGTH long.
  static size_t content_length(const Pairs& pairs) {
    for (auto& p : pairs)
      if (p.first == "CONTENT_LENGTH") return static_cast<size_t>(std::strtoull(p.second.c_str(), nullptr, 10));
    return 0;
  }

  void single(const std::string& conn, std::string& s, Request& r) {
    if (!r.params_done) {
      Pairs& pairs = r.pairs;
      size_t end;
      if (protocol == "scgi") {
        size_t colon = s.find(':');
        if (colon == std::string::npos) return;
        size_t n = std::strtoull(s.substr(0, colon).c_str(), nullptr, 10);
        if (s.size() < colon + 1 + n + 1) return;
        if (s[colon + 1 + n] != ',') malformed(conn, "no comma after the netstring");
        std::string block = s.substr(colon + 1, n);
        for (size_t at = 0; at < block.size();) {
          size_t a = block.find('\0', at), b = a == std::string::npos ? a : block.find('\0', a + 1);
          if (b == std::string::npos) malformed(conn, "a name without its value");
          pairs.emplace_back(block.substr(at, a - at), block.substr(a + 1, b - a - 1));
          at = b + 1;
        }
        end = colon + 1 + n + 1;
      } else {
        if (s.size() < 4) return;
        auto u = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(s[i])); };
        // Any modifier1: a router may send the one of the plugin it was
        // set up for, with the same pairs.
        size_t n = u(1) | u(2) << 8;
        if (s.size() < 4 + n) return;
        for (size_t at = 4; at < 4 + n;) {
          if (at + 2 > 4 + n) malformed(conn, "a key size past the packet");
          size_t kl = u(at) | u(at + 1) << 8;
          if (at + 2 + kl + 2 > 4 + n) malformed(conn, "a key past the packet");
          size_t vl = u(at + 2 + kl) | u(at + 3 + kl) << 8;
          if (at + 4 + kl + vl > 4 + n) malformed(conn, "a value past the packet");
          pairs.emplace_back(s.substr(at + 2, kl), s.substr(at + 4 + kl, vl));
          at += 4 + kl + vl;
        }
        end = 4 + n;
      }
      r.body_wanted = content_length(pairs);
      r.params_done = true;
      s.erase(0, end);
    }
    r.body += s.size();
    s.clear();
    if (r.body >= r.body_wanted && r.body_wanted != SIZE_MAX) {
      emit(conn, r);
      r.body_wanted = SIZE_MAX;  // done: whatever follows is not a request
    }
  }

  // HTTP/1.x as RFC 9112 frames a request, and the PROXY protocol's two
  // headers as HAProxy's description lays them out.
  struct HttpStream {
    bool opened = false;  // the connection's first bytes are judged
    std::string proxy;    // its PROXY header, until a request takes it
  };
  long proxy_headers = 0;

  static bool has_prefix(const std::string& s, const std::string& p) {
    return s.compare(0, std::min(s.size(), p.size()), p, 0, std::min(s.size(), p.size())) == 0;
  }

  static std::string lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  static std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  }

  // The line that starts at `at`, without its LF or CRLF; npos in `next`
  // until its LF is in.
  static std::string line_at(const std::string& s, size_t at, size_t& next) {
    size_t lf = s.find('\n', at);
    if (lf == std::string::npos) {
      next = std::string::npos;
      return {};
    }
    next = lf + 1;
    size_t end = lf > at && s[lf - 1] == '\r' ? lf - 1 : lf;
    return s.substr(at, end - at);
  }

  // The PROXY header, if the connection opens with one; false until its
  // first bytes tell.
  bool http_open(const std::string& conn, std::string& s, HttpStream& st) {
    static const std::string v1 = "PROXY ";
    static const std::string v2("\r\n\r\n\0\r\nQUIT\n", 12);
    if (has_prefix(s, v1) && s.size() < v1.size()) return false;
    if (has_prefix(s, v2) && s.size() < v2.size()) return false;
    size_t n = 0;
    if (s.compare(0, v1.size(), v1) == 0) {
      size_t crlf = s.find("\r\n");
      if (crlf == std::string::npos) {
        if (s.size() > 107) malformed(conn, "a PROXY header past 107 bytes");
        return false;
      }
      n = crlf + 2;
    } else if (s.compare(0, v2.size(), v2) == 0) {
      if (s.size() < 16) return false;
      n = 16 + (static_cast<size_t>(static_cast<unsigned char>(s[14])) << 8 |
                static_cast<unsigned char>(s[15]));
      if (s.size() < n) return false;
    }
    if (n) ++proxy_headers;
    st.proxy = s.substr(0, n);
    s.erase(0, n);
    st.opened = true;
    return true;
  }

  // As many whole requests as the stream holds, each emitted as it ends.
  void http(const std::string& conn, std::string& s, HttpStream& st) {
    if (!st.opened && !http_open(conn, s, st)) return;
    for (;;) {
      // Empty lines before a request line are no part of it.
      size_t start = 0;
      while (start < s.size() && (s[start] == '\n' || s.compare(start, 2, "\r\n") == 0))
        start += s[start] == '\n' ? 1 : 2;
      if (start == s.size() || (s.size() - start == 1 && s[start] == '\r')) return;
      // The head, to its empty line, and what frames the body.
      size_t at = start, next;
      std::string request_line = line_at(s, at, next);
      if (next == std::string::npos) return;
      bool chunked = false, has_length = false;
      uint64_t length = 0;
      for (at = next;;) {
        std::string l = line_at(s, at, next);
        if (next == std::string::npos) return;
        at = next;
        if (l.empty()) break;
        size_t colon = l.find(':');
        if (colon == std::string::npos) malformed(conn, "a field line without a colon: " + l);
        std::string name = lower(l.substr(0, colon)), value = trim(l.substr(colon + 1));
        if (name == "transfer-encoding") {
          size_t comma = value.rfind(',');
          chunked = lower(trim(comma == std::string::npos ? value : value.substr(comma + 1))) == "chunked";
          if (!chunked) malformed(conn, "a Transfer-Encoding that does not end in chunked");
        } else if (name == "content-length") {
          char* end = nullptr;
          uint64_t v = std::strtoull(value.c_str(), &end, 10);
          if (value.empty() || (*end && *end != ',') || (has_length && v != length))
            malformed(conn, "a Content-Length of " + value);
          has_length = true;
          length = v;
        }
      }
      size_t head_end = at;
      std::string trailers;
      uint64_t body = 0;
      if (chunked) {
        for (;;) {
          std::string l = line_at(s, at, next);
          if (next == std::string::npos) return;
          char* end = nullptr;
          uint64_t size = std::strtoull(l.c_str(), &end, 16);
          if (end == l.c_str() || size > (uint64_t{1} << 40)) malformed(conn, "a chunk size of " + l);
          at = next;
          if (size == 0) break;
          if (s.size() < at + size) return;
          at += size;
          std::string crlf = line_at(s, at, next);
          if (next == std::string::npos) return;
          if (!crlf.empty()) malformed(conn, "a chunk longer than its size");
          at = next;
          body += size;
        }
        // The trailer lines as they came, without the empty line that
        // ends them.
        for (;;) {
          size_t from = at;
          std::string l = line_at(s, at, next);
          if (next == std::string::npos) return;
          at = next;
          if (l.empty()) break;
          trailers += s.substr(from, at - from);
        }
      } else if (has_length) {
        if (s.size() - at < length) return;
        at += length;
        body = length;
      }
      if (request_line.empty()) malformed(conn, "no request line");

      ++requests;
      connections.insert(conn);
      std::string head = s.substr(start, head_end - start);
      std::string path = outdir + "/" + std::to_string(requests);
      write_file(path, st.proxy + head + trailers);
      write_file(path + ".head", head);
      if (!st.proxy.empty()) write_file(path + ".proxy", st.proxy);
      st.proxy.clear();
      std::printf("%ld %s %llu %s\n", requests, conn.c_str(), static_cast<unsigned long long>(body),
                  chunked ? "chunked" : has_length ? "length" : "none");
      s.erase(0, at);
    }
  }

#ifdef EN_RECORDER_H2
  // HTTP/2 as RFC 9113 frames it; the header blocks decoded by nghttp2's
  // inflater, and each field's representation read from the block's bytes
  // as RFC 7541 lays them out.
  struct H2Stream {
    bool headers = false, ended = false;
    std::string fields, trailers, wire, never;
    size_t data_frames = 0, data_bytes = 0, data_largest = 0;
    int continuations = 0;
    bool padded = false, priority = false;
  };
  struct H2Conn {
    HttpStream opening;
    bool preface = false, answered = false;
    nghttp2_hd_inflater* inflater = nullptr;
    std::string block;  // a header block until its END_HEADERS
    uint32_t block_stream = 0;
    bool block_ends_stream = false;
    std::map<uint32_t, H2Stream> streams;
    std::string settings;
    uint32_t window = 0;
    long ended = 0, resets = 0, huffman = 0, plain = 0;
  };
  long h2_streams = 0;

  static uint32_t be(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
  }

  // An integer with an N-bit prefix; false where the block ends in it.
  static bool hpack_int(const std::string& b, size_t& at, int prefix, uint64_t& v) {
    if (at >= b.size()) return false;
    uint64_t max = (uint64_t{1} << prefix) - 1;
    v = static_cast<unsigned char>(b[at++]) & max;
    if (v < max) return true;
    for (int shift = 0; shift < 56; shift += 7) {
      if (at >= b.size()) return false;
      unsigned char c = static_cast<unsigned char>(b[at++]);
      v += uint64_t{c & 0x7fu} << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  }

  // A representation of a header block, as RFC 7541 lays them out.
  struct Rep {
    size_t begin = 0, end = 0;
    std::string wire;  // its line in en's wire view, the name left out
    bool update = false, incremental = false;
    uint64_t name_index = 0;
    bool name_huffman = false, value_huffman = false;
    size_t name_at = 0, name_length = 0, value_at = 0, value_length = 0;
  };

  // A string's H bit and length, skipping its bytes.
  static bool hpack_string(const std::string& b, size_t& at, bool& huffman, size_t& from, size_t& length,
                           H2Conn& c) {
    if (at >= b.size()) return false;
    huffman = static_cast<unsigned char>(b[at]) & 0x80;
    uint64_t n;
    if (!hpack_int(b, at, 7, n) || n > b.size() - at) return false;
    from = at;
    length = n;
    at += n;
    ++(huffman ? c.huffman : c.plain);
    return true;
  }

  static bool hpack_representations(const std::string& b, H2Conn& c, std::vector<Rep>& out) {
    for (size_t at = 0; at < b.size();) {
      Rep r;
      r.begin = at;
      unsigned char first = static_cast<unsigned char>(b[at]);
      uint64_t index;
      if (first & 0x80) {
        if (!hpack_int(b, at, 7, index)) return false;
        r.wire = (index <= 61 ? "indexed static " : "indexed dynamic ") + std::to_string(index);
      } else if ((first & 0xe0) == 0x20) {
        if (!hpack_int(b, at, 5, index)) return false;
        r.update = true;
        r.wire = "table size update " + std::to_string(index);
      } else {
        int prefix = (first & 0xc0) == 0x40 ? 6 : 4;
        r.incremental = prefix == 6;
        r.wire = prefix == 6 ? "literal with incremental indexing"
                 : (first & 0xf0) == 0x10 ? "literal never indexed" : "literal without indexing";
        if (!hpack_int(b, at, prefix, r.name_index)) return false;
        if (r.name_index == 0) {
          if (!hpack_string(b, at, r.name_huffman, r.name_at, r.name_length, c)) return false;
          r.wire += std::string(", name literal ") + (r.name_huffman ? "huffman" : "plain");
        } else {
          r.wire += (r.name_index <= 61 ? ", name static " : ", name dynamic ") + std::to_string(r.name_index);
        }
        if (!hpack_string(b, at, r.value_huffman, r.value_at, r.value_length, c)) return false;
        r.wire += std::string(", value ") + (r.value_huffman ? "huffman" : "plain");
      }
      r.end = at;
      out.push_back(r);
    }
    return true;
  }

  // Feeds the inflater a run of whole representations, the block's last
  // with `last`; each field it emits goes to `got`.
  template <typename Got>
  void inflate(const std::string& conn, H2Conn& c, const std::string& bytes, bool last, Got got) {
    const uint8_t* in = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t left = bytes.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(c.inflater, &nv, &flags, const_cast<uint8_t*>(in), left, last);
      if (n < 0) malformed(conn, std::string("nghttp2's inflater: ") + nghttp2_strerror(static_cast<int>(n)));
      in += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        got(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen), (nv.flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0);
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(c.inflater);
        return;
      }
      if (left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) {
        if (last) malformed(conn, "nghttp2's inflater wanted more of a whole block");
        return;
      }
    }
  }

  static std::string hpack_literal(const std::string& s) {
    std::string b(1, '\0');
    uint64_t n = s.size();
    if (n < 127) {
      b[0] = static_cast<char>(n);
    } else {
      b[0] = 127;
      for (n -= 127; n >= 128; n >>= 7) b += static_cast<char>(n % 128 + 128);
      b += static_cast<char>(n);
    }
    return b + s;
  }

  static std::string hpack_index(unsigned char pattern, int prefix, uint64_t v) {
    uint64_t max = (uint64_t{1} << prefix) - 1;
    std::string b;
    if (v < max) return std::string(1, static_cast<char>(pattern | v));
    b += static_cast<char>(pattern | max);
    for (v -= max; v >= 128; v >>= 7) b += static_cast<char>(v % 128 + 128);
    return b + static_cast<char>(v);
  }

  // nghttp2's inflater holds a field to 64 KiB, name and value together.
  // One past that, as a proxy sends a 200 KB value, is read from the
  // block where its value came as plain octets: its name through nghttp2,
  // as a field without indexing and with an empty value, and its indexing
  // done to nghttp2's table as RFC 7541 4.4
  // has it: an entry larger than the table empties it.
  static constexpr size_t kInflaterBound = 65536 - 64;

  void h2_block(const std::string& conn, H2Conn& c) {
    H2Stream& st = c.streams[c.block_stream];
    std::vector<Rep> reps;
    if (!hpack_representations(c.block, c, reps)) malformed(conn, "a header block cut inside a field");
    std::string listing;
    size_t field = 0;
    auto got = [&](const std::string& name, const std::string& value, bool never) {
      listing += name + ": " + value + "\r\n";
      while (field < reps.size() && reps[field].update) st.wire += reps[field++].wire + "\n";
      if (field < reps.size()) st.wire += name + ": " + reps[field++].wire + "\n";
      if (never && (" " + st.never + " ").find(" " + name + " ") == std::string::npos)
        st.never += (st.never.empty() ? "" : " ") + name;
    };
    size_t from = 0;
    for (const Rep& r : reps) {
      if (r.name_length + r.value_length <= kInflaterBound) continue;
      if (r.value_huffman) malformed(conn, "a value past nghttp2's 64 KiB, Huffman-coded");
      inflate(conn, c, c.block.substr(from, r.begin - from), false, got);
      // The name as it came, indexed or literal, with an empty value.
      std::string name, as_sent = r.name_index ? hpack_index(0x00, 4, r.name_index)
                                               : std::string(1, '\0') + c.block.substr(r.begin + 1, r.name_at + r.name_length - r.begin - 1);
      inflate(conn, c, as_sent + hpack_literal(""), false,
              [&](const std::string& n, const std::string&, bool) { name = n; });
      if (r.incremental) inflate(conn, c, "\x40" + hpack_literal("x") + hpack_literal(std::string(4096, 'x')),
                                 false, [](const std::string&, const std::string&, bool) {});
      got(name, c.block.substr(r.value_at, r.value_length), r.wire.compare(0, 21, "literal never indexed") == 0);
      from = r.end;
    }
    inflate(conn, c, c.block.substr(from), true, got);
    while (field < reps.size() && reps[field].update) st.wire += reps[field++].wire + "\n";
    if (field != reps.size()) malformed(conn, "the block's representations are not its fields");
    if (!st.headers) {
      st.headers = true;
      st.fields = listing;
    } else {
      // Trailers end the stream; a 1xx's headers are no request's.
      if (!c.block_ends_stream) malformed(conn, "a second header block that does not end its stream");
      st.trailers = listing;
    }
    c.block.clear();
    if (c.block_ends_stream) h2_end(conn, c, c.block_stream);
  }

  void h2_end(const std::string& conn, H2Conn& c, uint32_t id) {
    H2Stream& st = c.streams[id];
    if (!st.headers) malformed(conn, "stream " + std::to_string(id) + " ended before its fields");
    if (st.ended) malformed(conn, "stream " + std::to_string(id) + " ended twice");
    st.ended = true;
    ++requests;
    ++h2_streams;
    ++c.ended;
    connections.insert(conn);
    std::string path = outdir + "/" + std::to_string(requests);
    std::string proxy = c.answered ? std::string() : c.opening.proxy;
    c.answered = true;
    std::string head = st.fields + "\r\n";
    write_file(path, proxy + head + st.trailers + "\r\n");
    write_file(path + ".head", head);
    write_file(path + ".wire", st.wire);
    if (!proxy.empty()) write_file(path + ".proxy", proxy);
    std::string flags;
    auto flag = [&](const std::string& f) { flags += (flags.empty() ? "" : ",") + f; };
    if (st.continuations) flag("continuation:" + std::to_string(st.continuations));
    if (st.data_largest) flag("largest-data:" + std::to_string(st.data_largest));
    if (st.padded) flag("padded");
    if (st.priority) flag("priority");
    if (!st.trailers.empty()) flag("trailers");
    for (size_t a = 0; a < st.never.size();) {
      size_t b = st.never.find(' ', a);
      if (b == std::string::npos) b = st.never.size();
      flag("never-indexed:" + st.never.substr(a, b - a));
      a = b + 1;
    }
    std::printf("%ld %s %u %zu %zu %s\n", requests, conn.c_str(), id, st.data_frames, st.data_bytes,
                flags.empty() ? "-" : flags.c_str());
    // Its fields are written: only its having ended is kept, to tell a
    // stream ended twice.
    H2Stream done;
    done.headers = done.ended = true;
    st = done;
  }

  static const char* setting_name(uint32_t id) {
    static const char* names[] = {nullptr,
                                  "SETTINGS_HEADER_TABLE_SIZE",
                                  "SETTINGS_ENABLE_PUSH",
                                  "SETTINGS_MAX_CONCURRENT_STREAMS",
                                  "SETTINGS_INITIAL_WINDOW_SIZE",
                                  "SETTINGS_MAX_FRAME_SIZE",
                                  "SETTINGS_MAX_HEADER_LIST_SIZE",
                                  nullptr,
                                  "SETTINGS_ENABLE_CONNECT_PROTOCOL",
                                  "SETTINGS_NO_RFC7540_PRIORITIES"};
    return id < sizeof names / sizeof names[0] ? names[id] : nullptr;
  }

  // As many whole frames as the stream holds.
  void h2(const std::string& conn, std::string& s, H2Conn& c) {
    static const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    if (!c.opening.opened && !http_open(conn, s, c.opening)) return;
    if (!c.preface) {
      if (!has_prefix(s, preface)) malformed(conn, "no HTTP/2 preface");
      if (s.size() < preface.size()) return;
      s.erase(0, preface.size());
      c.preface = true;
      if (nghttp2_hd_inflate_new(&c.inflater) != 0) malformed(conn, "nghttp2's inflater");
    }
    size_t at = 0;
    while (s.size() - at >= 9) {
      size_t length = be(s, at, 3);
      if (s.size() - at - 9 < length) break;
      unsigned type = static_cast<unsigned char>(s[at + 3]), flags = static_cast<unsigned char>(s[at + 4]);
      uint32_t id = be(s, at + 5, 4) & 0x7fffffffu;
      std::string p = s.substr(at + 9, length);
      at += 9 + length;
      if (!c.block.empty() || c.block_stream) {
        if (type != 9 || id != c.block_stream) malformed(conn, "a header block broken by another frame");
      }
      // A padded frame's pad length byte and padding are no part of it.
      size_t pad = 0, skip = 0;
      if ((type == 0 || type == 1) && (flags & 0x08)) {
        if (p.empty()) malformed(conn, "a padded frame without its pad length");
        pad = static_cast<unsigned char>(p[0]);
        skip = 1;
        if (pad + 1 > p.size()) malformed(conn, "padding past the frame");
        c.streams[id].padded = true;
      }
      switch (type) {
      case 0: {  // DATA
        H2Stream& st = c.streams[id];
        if (!st.headers || st.ended) malformed(conn, "DATA on stream " + std::to_string(id) + " outside a request");
        ++st.data_frames;
        st.data_bytes += p.size() - skip - pad;
        st.data_largest = std::max(st.data_largest, p.size());
        if (flags & 0x01) h2_end(conn, c, id);
        break;
      }
      case 1:  // HEADERS
        if (flags & 0x20) {
          skip += 5;
          c.streams[id].priority = true;
        }
        if (skip + pad > p.size()) malformed(conn, "a HEADERS frame shorter than its priority");
        c.block = p.substr(skip, p.size() - skip - pad);
        c.block_stream = id;
        c.block_ends_stream = flags & 0x01;
        if (flags & 0x04) {
          h2_block(conn, c);
          c.block_stream = 0;
        }
        break;
      case 9:  // CONTINUATION
        if (!c.block_stream) malformed(conn, "CONTINUATION outside a header block");
        c.block += p;
        ++c.streams[id].continuations;
        if (flags & 0x04) {
          h2_block(conn, c);
          c.block_stream = 0;
        }
        break;
      case 3:  // RST_STREAM: no answer is owed
        if (c.streams.count(id) && !c.streams[id].ended) {
          ++c.resets;
          c.streams.erase(id);
        }
        break;
      case 4:  // SETTINGS, the client's own, not its ACK of en's
        if (flags & 0x01) break;
        for (size_t i = 0; i + 6 <= p.size(); i += 6) {
          uint32_t sid = be(p, i, 2), v = be(p, i + 2, 4);
          const char* name = setting_name(sid);
          char other[24];
          std::snprintf(other, sizeof other, "SETTINGS_0x%04x", sid);
          c.settings += (c.settings.empty() ? "" : ",") + std::string(name ? name : other) + "=" +
                        std::to_string(v);
        }
        break;
      case 8:  // WINDOW_UPDATE
        if (id == 0 && !c.window && p.size() == 4) c.window = be(p, 0, 4) & 0x7fffffffu;
        break;
      default:
        break;
      }
    }
    s.erase(0, at);
  }
#endif

  // A WebSocket connection: its number once its head is in, the message
  // being put together, and what it carried.
  struct WsConn {
    HttpStream http;
    long number = 0;  // 0 until the head ends
    std::string frames, lines, payload;
    int op = -1;      // the open message's opcode
    long messages = 0, count = 0, pings = 0, pongs = 0, closes = 0;
    std::set<std::string> masks;
  };
  long ws_connections = 0, ws_messages = 0;

  static const char* ws_name(int op) {
    static const char* names[] = {"continuation", "text", "binary", "reserved", "reserved",
                                  "reserved",     "reserved", "reserved", "close", "ping",
                                  "pong"};
    return op <= 10 ? names[op] : "reserved";
  }

  void ws(const std::string& conn, std::string& s, WsConn& w) {
    if (!w.http.opened && !http_open(conn, s, w.http)) return;
    if (!w.number) {
      size_t at = 0, next;
      for (;;) {
        std::string l = line_at(s, at, next);
        if (next == std::string::npos) return;
        at = next;
        if (l.empty()) break;
      }
      w.number = ++ws_connections;
      write_file(outdir + "/" + std::to_string(w.number), w.http.proxy + s.substr(0, at));
      s.erase(0, at);
    }
    auto u = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(s[i])); };
    for (;;) {
      if (s.size() < 2) return;
      size_t at = 2;
      uint64_t n = u(1) & 127;
      if (n >= 126) {
        size_t wide = n == 126 ? 2 : 8;
        if (s.size() < 2 + wide) return;
        n = 0;
        for (size_t i = 0; i < wide; ++i) n = n << 8 | u(2 + i);
        at += wide;
      }
      bool masked = u(1) & 128;
      if (s.size() < at + (masked ? 4 : 0) || s.size() - at - (masked ? 4 : 0) < n) return;
      char mask[16] = "none";
      std::string key = masked ? s.substr(at, 4) : std::string(4, '\0');
      if (masked) {
        std::snprintf(mask, sizeof mask, "%02x%02x%02x%02x", static_cast<unsigned>(u(at)),
                      static_cast<unsigned>(u(at + 1)), static_cast<unsigned>(u(at + 2)),
                      static_cast<unsigned>(u(at + 3)));
        w.masks.insert(mask);
        at += 4;
      }
      int op = static_cast<int>(u(0) & 15);
      bool fin = u(0) & 128;
      char line[160];
      std::snprintf(line, sizeof line, "fin %d, rsv %d%d%d, opcode 0x%x (%s), mask %s, length %llu\n",
                    fin, static_cast<int>(u(0) >> 6 & 1), static_cast<int>(u(0) >> 5 & 1),
                    static_cast<int>(u(0) >> 4 & 1), op, ws_name(op), mask,
                    static_cast<unsigned long long>(n));
      std::string payload = s.substr(at, n);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
      s.erase(0, at + n);
      ++w.count;
      w.frames += line;
      if (op >= 8) {
        w.pings += op == 9;
        w.pongs += op == 10;
        w.closes += op == 8;
        continue;
      }
      if (op != 0) w.op = op;
      if (w.op < 0) malformed(conn, "a continuation without a message to continue");
      w.lines += line;
      w.payload += payload;
      if (!fin) continue;
      std::string path = outdir + "/" + std::to_string(w.number) + "." + std::to_string(++w.messages);
      write_file(path, w.lines);
      write_file(path + ".payload", w.payload);
      ++ws_messages;
      std::printf("%ld %ld %s %d %zu %zu\n", w.number, w.messages, conn.c_str(), w.op,
                  static_cast<size_t>(std::count(w.lines.begin(), w.lines.end(), '\n')),
                  w.payload.size());
      w.lines.clear();
      w.payload.clear();
      w.op = -1;
    }
  }

  int run(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) fail(path);
    std::map<std::string, std::string> streams;
    std::map<std::string, std::map<int, Request>> fcgi_open;
    std::map<std::string, Request> single_open;
    std::map<std::string, HttpStream> http_open;
    std::map<std::string, WsConn> ws_open;
    std::vector<std::string> ws_order;  // the connections as they came
#ifdef EN_RECORDER_H2
    std::map<std::string, H2Conn> h2_open;
    std::vector<std::string> h2_order;  // the connections as they came
#endif
    char head[128];
    while (std::fgets(head, sizeof head, f)) {
      char conn[64];
      size_t n;
      if (std::sscanf(head, "%63s %zu", conn, &n) != 2) malformed("journal", "a bad line");
      std::string bytes(n, '\0');
      if (n && std::fread(&bytes[0], 1, n, f) != n) malformed("journal", "cut short");
      std::string& s = streams[conn];
      s += bytes;
      if (protocol == "fastcgi")
        fastcgi(conn, s, fcgi_open[conn]);
      else if (protocol == "http")
        http(conn, s, http_open[conn]);
      else if (protocol == "ws") {
        if (!ws_open.count(conn)) ws_order.push_back(conn);
        ws(conn, s, ws_open[conn]);
      }
#ifdef EN_RECORDER_H2
      else if (protocol == "h2") {
        if (!h2_open.count(conn)) h2_order.push_back(conn);
        h2(conn, s, h2_open[conn]);
      }
#endif
      else
        single(conn, s, single_open[conn]);
    }
    std::fclose(f);
#ifdef EN_RECORDER_H2
    if (protocol == "h2") {
      for (const std::string& conn : h2_order) {
        H2Conn& c = h2_open[conn];
        std::printf("connection %s streams %ld resets %ld settings %s window %u huffman %ld plain %ld\n",
                    conn.c_str(), c.ended, c.resets, c.settings.empty() ? "none" : c.settings.c_str(),
                    c.window, c.huffman, c.plain);
        if (c.inflater) nghttp2_hd_inflate_del(c.inflater);
      }
      std::printf("connections %zu streams %ld proxy-headers %ld\n", connections.size(), h2_streams,
                  proxy_headers);
      return 0;
    }
#endif
    if (protocol == "ws") {
      for (const std::string& conn : ws_order) {
        WsConn& w = ws_open[conn];
        if (!w.number) continue;
        write_file(outdir + "/" + std::to_string(w.number) + ".frames", w.frames);
        std::printf("connection %ld %s frames %ld messages %ld pings %ld pongs %ld closes %ld masks %zu\n",
                    w.number, conn.c_str(), w.count, w.messages, w.pings, w.pongs, w.closes,
                    w.masks.size());
      }
      std::printf("connections %ld messages %ld proxy-headers %ld\n", ws_connections, ws_messages,
                  proxy_headers);
      return 0;
    }
    if (protocol == "http")
      std::printf("connections %zu requests %ld proxy-headers %ld\n", connections.size(), requests,
                  proxy_headers);
    else
      std::printf("connections %zu requests %ld get-values %ld at-once %zu\n", connections.size(),
                  requests, get_values, most_open);
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--decode") == 0) {
    if (argc != 5) usage();
    Decoder d;
    d.protocol = argv[2];
    if (d.protocol == "h2") {
#ifndef EN_RECORDER_H2
      std::fprintf(stderr, "recorder: built without nghttp2, which h2 needs (scripts/need proxy installs libnghttp2-dev)\n");
      return 1;
#endif
    } else if (d.protocol != "fastcgi" && d.protocol != "scgi" && d.protocol != "uwsgi" &&
               d.protocol != "http" && d.protocol != "ws") {
      usage();
    }
    d.outdir = argv[4];
    return d.run(argv[3]);
  }
  return record(argc, argv);
}
