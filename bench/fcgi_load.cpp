// Drives a FastCGI responder over a Unix socket, as a web server with
// kept connections does: each connection has one request in flight, the
// next one leaves as soon as the END_REQUEST of the last arrives. Each
// thread runs its share of the connections in one epoll loop, a write and
// a read for each request, so that the client costs less than the
// responders it measures; --threads spreads it over more cores.
//
//   fcgi_load --socket PATH --env FILE [--set NAME=VALUE]... [--exact]
//             [--connections N] [--threads T] [--seconds S]
//             [--pid PID [--quiet S]] [--idle N] [--body BYTES]
//   fcgi_load --socket PATH --env FILE --hold N --pid PID
//
// The first form checks the answer once, then prints one line:
// requests/s, and the median and 99th percentile of the time from a
// request's write to its END_REQUEST; with --pid, the CPU time that
// process PID (the responder) spent per request, over the same window.
// --idle opens N more connections first, each kept after one answered
// request and then left silent beside the load, and checks at the end
// that the responder still holds every one; --quiet waits S seconds with
// nothing sent before the load and shows what PID did meanwhile: its CPU
// time and how often it woke (voluntary context switches). The second
// form opens N connections, leaves half of them idle after one answered
// request and half in the middle of their parameters, then prints the
// peak and current resident memory of process PID, and finally completes
// every request.
//
// Requests are made and answers taken apart by the protocol suite's
// client (tests/gateway/client.h), written apart from en.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client.h"
#include "lines.h"

namespace {

// Takes an answer's records as its bytes arrive, in any split.
struct Reader {
  std::string pending;
  bool ended = false;
  int protocol_status = -1;
  bool broken = false;  // a version or request id that is not ours, or STDERR

  void feed(const char* data, size_t size) {
    pending.append(data, size);
    gw::Records r = gw::decode(pending);
    pending = std::move(r.rest);
    for (const gw::Record& record : r.records) {
      if (record.version != 1 || record.id != 1 || record.type == gw::kStderr) broken = true;
      if (record.type == gw::kEndRequest) {
        ended = true;
        protocol_status = record.content.size() == 8 ? static_cast<uint8_t>(record.content[4]) : -1;
      }
    }
  }
};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + (errno ? std::string(": ") + strerror(errno) : ""));
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

gw::Conn connect_to(const std::string& path) {
  gw::Conn c = gw::Conn::unix_socket(path);
  if (!c.ok()) fail("connect " + path);
  return c;
}

// One request on a blocking connection, from byte `from` on, its answer
// read to END_REQUEST and checked; gives the STDOUT stream. PHP-FPM ends
// STDOUT with END_REQUEST alone, without the empty record that closes the
// stream, which only `strict` requires.
std::string ask(gw::Conn& c, const std::string& request, bool strict, size_t from = 0) {
  errno = 0;
  if (!c.send(std::string_view(request).substr(from))) fail("write");
  gw::Exchange e = gw::read_fastcgi(c, 1);
  if (!e.complete) fail("no END_REQUEST within 10 s");
  std::map<uint16_t, gw::Answer> all = gw::answers(e.records);
  const gw::Answer& a = all[1];
  if (a.malformed || !a.err.empty() || (strict && !a.out_ended) ||
      a.protocol_status != gw::kRequestComplete || a.app_status != 0 || !e.rest.empty() ||
      all.size() != 1) {
    errno = 0;
    fail("a malformed answer: " + std::to_string(a.malformed) + " records out of place, " +
         std::to_string(a.err.size()) + " bytes on STDERR, STDOUT " + (a.out_ended ? "" : "not ") +
         "ended, protocol status " + std::to_string(a.protocol_status) + ", exit status " +
         std::to_string(a.app_status));
  }
  return a.out;
}

struct Connection {
  gw::Conn conn;
  Reader reader;
  double sent = 0;
  size_t unsent = 0;  // of the request, when the socket took only part
};

struct Tally {
  std::vector<float> latencies;  // microseconds, of requests after the warm-up
  unsigned long errors = 0;
  unsigned long answered = 0;  // all of them, warm-up too
  std::string error;
};

std::atomic<bool> stop{false};

void watch(int epoll, Connection& c, uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.ptr = &c;
  if (epoll_ctl(epoll, EPOLL_CTL_MOD, c.conn.fd(), &e) != 0) fail("epoll_ctl");
}

// The request leaves at once, whole unless the socket is full, so that
// waiting for its rest is the exception.
void send_request(int epoll, Connection& c, const std::string& request) {
  c.reader.ended = false;
  c.reader.protocol_status = -1;
  c.sent = now();
  ssize_t n = send(c.conn.fd(), request.data(), request.size(), MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN) fail("write");
  c.unsent = request.size() - static_cast<size_t>(n < 0 ? 0 : n);
  if (c.unsent) watch(epoll, c, EPOLLIN | EPOLLOUT);
}

// Runs its connections until told to stop; counts the requests sent after
// start and answered before finish.
void drive(std::vector<Connection>* connections, const std::string* request, double start,
           double finish, Tally* tally) {
  try {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) fail("epoll_create1");
    for (Connection& c : *connections) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.ptr = &c;
      if (epoll_ctl(epoll, EPOLL_CTL_ADD, c.conn.fd(), &e) != 0) fail("epoll_ctl");
      send_request(epoll, c, *request);
    }
    tally->latencies.reserve(1 << 20);
    std::vector<epoll_event> events(connections->size());
    static thread_local char buf[65536];
    while (!stop.load(std::memory_order_relaxed)) {
      int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("epoll_wait");
      for (int i = 0; i < n; ++i) {
        Connection& c = *static_cast<Connection*>(events[static_cast<size_t>(i)].data.ptr);
        if (c.unsent && (events[static_cast<size_t>(i)].events & EPOLLOUT)) {
          ssize_t w = send(c.conn.fd(), request->data() + request->size() - c.unsent, c.unsent,
                           MSG_NOSIGNAL);
          if (w < 0 && errno != EAGAIN) fail("write");
          if (w > 0) c.unsent -= static_cast<size_t>(w);
          if (!c.unsent) watch(epoll, c, EPOLLIN);
        }
        ssize_t r = read(c.conn.fd(), buf, sizeof buf);
        if (r < 0 && errno == EAGAIN) continue;
        if (r < 0) fail("read");
        if (r == 0) {
          errno = 0;
          fail("the responder closed a connection");
        }
        c.reader.feed(buf, static_cast<size_t>(r));
        if (!c.reader.ended) continue;
        double t = now();
        ++tally->answered;
        if (c.reader.broken || c.reader.protocol_status != 0) ++tally->errors;
        if (c.sent >= start && t <= finish)
          tally->latencies.push_back(static_cast<float>((t - c.sent) * 1e6));
        send_request(epoll, c, *request);
      }
    }
    close(epoll);
  } catch (const std::exception& e) {
    tally->error = e.what();
    stop = true;
  }
}

gw::Pairs read_pairs(const std::string& path, const std::vector<std::string>& sets) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  gw::Pairs pairs;
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    pairs.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
  }
  for (const std::string& s : sets) {
    size_t eq = s.find('=');
    if (eq == std::string::npos) fail((errno = 0, "--set wants NAME=VALUE, not " + s));
    auto it = std::find_if(pairs.begin(), pairs.end(),
                           [&](const auto& p) { return p.first == s.substr(0, eq); });
    if (it == pairs.end()) fail((errno = 0, "--set: no " + s.substr(0, eq) + " to replace"));
    it->second = s.substr(eq + 1);
  }
  return pairs;
}

// A responder that does not answer with the pairs does not do the same
// work. en and the floor answer exactly; a CGI program behind fcgiwrap and
// PHP add lines of their own and may reorder, so for them every pair's line
// must be there, and what they add is shown.
bool check(const std::string& got, const gw::Pairs& pairs, bool exact) {
  std::string want = gw::listing(pairs);
  if (got == want) return true;
  if (exact) {
    std::fprintf(stderr, "fcgi_load: WRONG ANSWER: not the pairs in order:\n%s\n", got.c_str());
    return false;
  }
  // The lines after the header, which PHP writes otherwise.
  size_t lf = got.find("\n\n"), crlf = got.find("\r\n\r\n");
  size_t body = lf < crlf ? lf + 2 : crlf == std::string::npos ? 0 : crlf + 4;
  LineDiff d = diff_lines(want.substr(want.find("\n\n") + 2), got.substr(body));
  std::fprintf(stderr, "fcgi_load: %s%zu of %zu lines missing, %zu added:%s\n",
               d.missing.empty() ? "" : "WRONG ANSWER: ", d.missing.size(), d.wanted,
               d.added.size(), d.note().c_str());
  return d.missing.empty();
}

// What the kernel has counted of a process: its CPU time (user and
// system) in clock ticks, and the times it gave up its processor to wait,
// each of which is a wake when it ran again.
struct Usage {
  long ticks = 0;
  long waits = 0;
};

Usage usage_of(long pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string line;
  if (!std::getline(stat, line)) fail("no process " + std::to_string(pid));
  // The name in parentheses may hold spaces; utime and stime are the 12th
  // and 13th fields after it.
  std::vector<std::string> fields;
  std::string field;
  for (std::istringstream in(line.substr(line.rfind(')') + 2)); in >> field;)
    fields.push_back(field);
  if (fields.size() < 13) fail((errno = 0, proc + "/stat: too few fields"));
  Usage u;
  u.ticks = std::stol(fields[11]) + std::stol(fields[12]);
  std::ifstream status(proc + "/status");
  for (std::string l; std::getline(status, l);)
    if (l.rfind("voluntary_ctxt_switches:", 0) == 0) u.waits = std::stol(l.substr(24));
  return u;
}

void show_memory(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) fail("no process " + std::to_string(pid));
  std::string hwm = "?", rss = "?";
  for (std::string line; std::getline(status, line);) {
    auto value = [&] { return std::to_string(std::strtol(line.c_str() + 6, nullptr, 10)); };
    if (line.rfind("VmHWM:", 0) == 0) hwm = value();
    if (line.rfind("VmRSS:", 0) == 0) rss = value();
  }
  std::printf("vmhwm_kib=%s vmrss_kib=%s\n", hwm.c_str(), rss.c_str());
}

// The second form: many connections open at once, idle or mid-request.
int hold(const std::string& socket_path, const std::string& request, size_t count, long pid) {
  // BEGIN_REQUEST, a PARAMS header and some of its pairs, so that the
  // responder holds the request's state.
  size_t part = std::min<size_t>(request.size() / 2, 16 + 8 + 192);
  std::vector<gw::Conn> conns;
  for (size_t i = 0; i < count; ++i) {
    conns.push_back(connect_to(socket_path));
    if (i % 2 == 0)
      ask(conns.back(), request, true);
    else if (!conns.back().send(std::string_view(request).substr(0, part)))
      fail("write");
  }
  usleep(500000);  // the responder reads what it was sent
  show_memory(pid);
  // Whatever was left idle or mid-request must still be answered.
  for (size_t i = 0; i < count; ++i) ask(conns[i], request, true, i % 2 == 0 ? 0 : part);
  std::printf("held=%zu answered=%zu\n", count, count);
  return 0;
}

// The idle connections: each one kept after an answered request, as a
// web server's pool of kept connections to its responder is between
// bursts.
std::vector<gw::Conn> open_idle(const std::string& socket_path, const std::string& request,
                                size_t count) {
  std::vector<gw::Conn> conns;
  conns.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    conns.push_back(connect_to(socket_path));
    ask(conns.back(), request, true);
  }
  return conns;
}

// How many of them the responder has closed (or sent to unasked): a
// responder that dropped its idle connections would be measured without
// them.
size_t closed_of(std::vector<gw::Conn>& conns) {
  std::vector<pollfd> fds;
  for (gw::Conn& c : conns) fds.push_back(pollfd{c.fd(), POLLIN | POLLRDHUP, 0});
  if (poll(fds.data(), fds.size(), 0) < 0) fail("poll");
  return static_cast<size_t>(
      std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; }));
}

void sleep_until(double t) {
  for (double n; !stop && (n = now()) < t;)
    usleep(static_cast<useconds_t>(std::min(0.01, t - n) * 1e6));
}

float percentile(std::vector<float>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: fcgi_load --socket PATH --env FILE [--set NAME=VALUE]... [--exact]\n"
      "                 [--connections N] [--threads T] [--seconds S]\n"
      "                 [--pid PID [--quiet S]] [--idle N] [--body BYTES]\n"
      "       fcgi_load --socket PATH --env FILE --hold N --pid PID\n";
  std::string socket_path, env_path;
  std::vector<std::string> sets;
  bool exact = false;
  size_t connections = 1, threads = 1, held = 0, idle = 0, body = 0;
  bool idling = false;
  double seconds = 2, warmup = 0.2, quiet = 0;
  long pid = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--exact") {
      exact = true;
    } else if (more && a == "--socket") {
      socket_path = argv[++i];
    } else if (more && a == "--env") {
      env_path = argv[++i];
    } else if (more && a == "--set") {
      sets.push_back(argv[++i]);
    } else if (more && a == "--connections") {
      connections = std::strtoul(argv[++i], nullptr, 10);
    } else if (more && a == "--threads") {
      threads = std::strtoul(argv[++i], nullptr, 10);
    } else if (more && a == "--seconds") {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (more && a == "--body") {
      body = std::strtoul(argv[++i], nullptr, 10);
    } else if (more && a == "--hold") {
      held = std::strtoul(argv[++i], nullptr, 10);
    } else if (more && a == "--idle") {
      idle = std::strtoul(argv[++i], nullptr, 10);
      idling = true;
    } else if (more && a == "--quiet") {
      quiet = std::strtod(argv[++i], nullptr);
    } else if (more && a == "--pid") {
      pid = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  if (socket_path.empty() || env_path.empty() || connections == 0 || threads == 0 ||
      !(seconds > 0 && seconds <= 60) || (held && pid <= 0) || !(quiet >= 0 && quiet <= 20) ||
      (quiet > 0 && pid <= 0)) {
    std::fputs(usage, stderr);
    return 2;
  }
  threads = std::min(threads, connections);

  try {
    rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
      nofile.rlim_cur = nofile.rlim_max;
      setrlimit(RLIMIT_NOFILE, &nofile);
    }
    auto pairs = read_pairs(env_path, sets);
    // A body goes with a CONTENT_LENGTH that says so, as a server sends it.
    if (body) {
      auto it = std::find_if(pairs.begin(), pairs.end(),
                             [](const auto& p) { return p.first == "CONTENT_LENGTH"; });
      if (it == pairs.end()) fail((errno = 0, "--body: the pairs have no CONTENT_LENGTH"));
      it->second = std::to_string(body);
    }
    std::string request = gw::request(1, pairs, std::string(body, 'b'), gw::kKeepConn);
    if (held) return hold(socket_path, request, held, pid);

    gw::Conn probe = connect_to(socket_path);
    if (!check(ask(probe, request, exact), pairs, exact)) return 1;
    probe.close();

    std::vector<gw::Conn> idlers = open_idle(socket_path, request, idle);
    std::string shown;
    if (idling) {
      // The responder's own writes and the last run's closed connections
      // are behind it before anything is counted.
      usleep(500000);
      shown += "idle=" + std::to_string(idle) + " ";
    }
    if (quiet > 0) {
      Usage before = usage_of(pid);
      usleep(static_cast<useconds_t>(quiet * 1e6));
      Usage after = usage_of(pid);
      char line[128];
      std::snprintf(line, sizeof line, "quiet_s=%g quiet_wakes=%ld quiet_cpu_ms=%ld ", quiet,
                    after.waits - before.waits,
                    (after.ticks - before.ticks) * 1000 / sysconf(_SC_CLK_TCK));
      shown += line;
    }

    std::vector<std::vector<Connection>> shares(threads);
    for (size_t i = 0; i < connections; ++i) {
      Connection c;
      c.conn = connect_to(socket_path);
      if (fcntl(c.conn.fd(), F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
      shares[i % threads].push_back(std::move(c));
    }
    std::vector<Tally> tallies(threads);
    std::vector<std::thread> running;
    double start = now() + warmup, finish = start + seconds;
    for (size_t t = 0; t < threads; ++t)
      running.emplace_back(drive, &shares[t], &request, start, finish, &tallies[t]);
    Usage before, after;
    if (pid > 0) {
      sleep_until(start);
      before = usage_of(pid);
    }
    sleep_until(finish);
    if (pid > 0) after = usage_of(pid);
    stop = true;
    for (std::thread& t : running) t.join();

    std::vector<float> all;
    unsigned long errors = 0, answered = 1 + idle;  // the check's and the idle ones'
    for (Tally& t : tallies) {
      if (!t.error.empty()) throw std::runtime_error(t.error);
      errors += t.errors;
      answered += t.answered;
      all.insert(all.end(), t.latencies.begin(), t.latencies.end());
    }
    double rate = static_cast<double>(all.size()) / seconds;
    float p50 = percentile(all, 0.50), p99 = percentile(all, 0.99);
    if (size_t closed = closed_of(idlers)) {
      errno = 0;
      fail("the responder closed " + std::to_string(closed) + " of the " + std::to_string(idle) +
           " idle connections");
    }
    std::printf("%sanswered=%lu requests=%zu errors=%lu rps=%.0f p50_us=%.1f p99_us=%.1f", shown.c_str(),
                answered, all.size(), errors, rate, static_cast<double>(p50), static_cast<double>(p99));
    if (pid > 0) {
      double cpu = static_cast<double>(after.ticks - before.ticks) /
                   static_cast<double>(sysconf(_SC_CLK_TCK));
      std::printf(" cpu_us=%.1f", all.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(all.size()));
    }
    std::printf("\n");
    return errors ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fcgi_load: %s\n", e.what());
    return 1;
  }
}
