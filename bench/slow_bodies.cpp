// Slow bodies against one copy of en: ATTACKERS connections each send a
// request whose parameters (HTTP: its head) are about EACH bytes and
// whose body is 10^12 bytes long, then one body byte every EVERY seconds,
// so that what they hold fills en's bound. For the first 5 s each one
// that en ends is replaced by a new one, so that the bound is full when
// the clients come; with --replace, for the whole run, so that it stays
// full after the request deadline has ended the first ones. Meanwhile a new client of
// the same protocol comes each second for SECONDS seconds with a small
// request, and the time from its connect to its whole answer is taken.
//
//   slow_bodies --port PORT --protocol http|fastcgi|scgi|uwsgi
//               [--attackers N] [--each BYTES] [--seconds S] [--every S]
//               [--replace] [--pid PID]
//
// It prints one line: the new clients answered whole, the median and
// largest time to an answer, how many took more than a second, how many
// attackers en ended, and with --pid the most that process PID (en) held
// resident meanwhile.
//
// Requests are made and answers taken apart by the protocol suite's
// client (tests/gateway/client.h), written apart from en.

#include <errno.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "client.h"

namespace {

using namespace gw;

enum Protocol { HTTP, FASTCGI, SCGI, UWSGI };

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string request_in(Protocol p, const Pairs& pairs, const std::string& body) {
  switch (p) {
    case FASTCGI:
      return body.empty() ? request(1, pairs)
                          : begin_request(1) + stream(kParams, 1, gw::pairs(pairs)) +
                                record(kStdin, 1, body);
    case SCGI:
      return scgi_request(pairs, body);
    case UWSGI:
      return uwsgi_request(pairs, body);
    case HTTP:
      return http_request_head(pairs) + body;
  }
  return "";
}

// A body byte, as the protocol carries it.
std::string body_byte(Protocol p) { return p == FASTCGI ? record(kStdin, 1, "b") : "b"; }

// Whether `got`, all that came before en closed, is the whole answer.
bool whole(Protocol p, const Pairs& pairs, Conn& c, std::string got) {
  if (p == FASTCGI) {
    Records r = decode(got);
    auto a = answers(r.records);
    auto it = a.find(1);
    return it != a.end() && it->second.ended && it->second.protocol_status == kRequestComplete &&
           it->second.out == listing(pairs);
  }
  if (p == HTTP) {
    HttpAnswer a = read_http(c, got);
    return a.complete && a.status == 200 && a.body == http_request_head(pairs);
  }
  return got == (p == UWSGI ? uwsgi_answer(pairs) : listing(pairs));
}

struct Attacker {
  Conn c;
  size_t sent = 0;  // of the request
};

long resident_kb(const char* pid) {
  std::ifstream f(std::string("/proc/") + pid + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  return 0;
}

int usage() {
  std::fputs(
      "usage: slow_bodies --port PORT --protocol http|fastcgi|scgi|uwsgi [--attackers N]\n"
      "                   [--each BYTES] [--seconds S] [--every S] [--replace] [--pid PID]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, attackers = 67, seconds = 90, every = 9;
  size_t each = (1u << 20) - 256;
  const char* pid = nullptr;
  Protocol proto = HTTP;
  bool named = false, replace = false;
  for (int i = 1; i < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--replace") {
      replace = true;
      --i;
      continue;
    }
    if (i + 1 == argc) return usage();
    std::string v = argv[i + 1];
    if (k == "--port")
      port = std::atoi(v.c_str());
    else if (k == "--attackers")
      attackers = std::atoi(v.c_str());
    else if (k == "--each")
      each = std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "--seconds")
      seconds = std::atoi(v.c_str());
    else if (k == "--every")
      every = std::atoi(v.c_str());
    else if (k == "--pid")
      pid = argv[i + 1];
    else if (k == "--protocol") {
      named = true;
      if (v == "http")
        proto = HTTP;
      else if (v == "fastcgi")
        proto = FASTCGI;
      else if (v == "scgi")
        proto = SCGI;
      else if (v == "uwsgi")
        proto = UWSGI;
      else
        return usage();
    } else
      return usage();
  }
  if (port <= 0 || !named || attackers <= 0 || seconds <= 0 || every <= 0) return usage();
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < static_cast<rlim_t>(attackers) + 100) {
    std::fprintf(stderr, "slow_bodies: the descriptor limit is below %d\n", attackers + 100);
    return 1;
  }

  const std::string attack =
      request_in(proto, {{"CONTENT_LENGTH", "1000000000000"}, {"P", std::string(each, 'p')}}, "b");
  const std::string trickle = body_byte(proto);
  std::vector<Attacker> flood(static_cast<size_t>(attackers));
  long ended = 0, most_kb = 0;
  char sink[65536];
  // Each attacker's request goes as far as en takes it without waiting;
  // one that en ended, or answered, which it does only to refuse it, is
  // replaced while `fresh`.
  bool fresh = true;
  auto pump = [&](bool drip) {
    for (Attacker& a : flood) {
      if (a.c.ok()) {
        ssize_t n = recv(a.c.fd(), sink, sizeof sink, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          a.c.close();
          ++ended;
        }
      }
      if (!a.c.ok() && !fresh) continue;
      if (!a.c.ok()) {
        a.c = Conn::tcp("127.0.0.1", static_cast<uint16_t>(port));
        a.sent = 0;
        if (!a.c.ok()) continue;
      }
      if (a.sent < attack.size()) {
        ssize_t n = send(a.c.fd(), attack.data() + a.sent, attack.size() - a.sent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) a.sent += static_cast<size_t>(n);
      } else if (drip) {
        send(a.c.fd(), trickle.data(), trickle.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
    }
    if (pid) most_kb = std::max(most_kb, resident_kb(pid));
  };
  // The flood first, 5 s of it.
  for (int i = 0; i < 50; ++i) {
    pump(false);
    usleep(100000);
  }
  long ended_filling = ended;
  fresh = replace;

  std::vector<double> times;
  int failed = 0;
  double started = now(), last_drip = started;
  for (int s = 0; s < seconds; ++s) {
    double due = started + s;
    while (now() < due) {
      pump(false);
      usleep(20000);
    }
    Pairs mine = {{"CLIENT", std::to_string(s)}};
    double t0 = now();
    Conn c = Conn::tcp("127.0.0.1", static_cast<uint16_t>(port));
    std::string got;
    bool ok = c.ok() && c.send(request_in(proto, mine, ""), 10000) &&
              c.read_to_end(got, 10000) == Conn::End::Eof && whole(proto, mine, c, got);
    double took = now() - t0;
    if (ok)
      times.push_back(took);
    else
      ++failed;
    bool drip = now() - last_drip >= every;
    if (drip) last_drip = now();
    pump(drip);
  }
  std::sort(times.begin(), times.end());
  size_t slow = static_cast<size_t>(
      std::count_if(times.begin(), times.end(), [](double t) { return t > 1.0; }));
  double median = times.empty()      ? 0
                  : times.size() % 2 ? times[times.size() / 2]
                                     : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  std::printf(
      "%d new clients: %zu answered whole, %d not; to the answer median %.1f ms, largest %.1f ms, "
      "%zu over 1 s; attackers ended by en: %ld while filling, %ld after",
      seconds, times.size(), failed, median * 1000, times.empty() ? 0 : times.back() * 1000, slow,
      ended_filling, ended - ended_filling);
  if (pid) std::printf("; en resident at most %ld kB", most_kb);
  std::printf("\n");
  return failed == 0 && slow == 0 ? 0 : 1;
}
