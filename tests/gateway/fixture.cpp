/*
 * Starts en as a child process with its descriptors already in place, talks to it and checks what
 * it answers. The En constructor makes the sockets, forks, moves them to fd 0 and to fd 3 upward,
 * and execs; its output goes to files that out() and err() read back. wait() reaps the child and
 * records its end in how_, which stop() and the destructor consult before they send a signal. The
 * expect_ functions then judge the bytes that a Conn delivers.
 */
#include "fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace gw {

namespace {

// Descriptors made here sit far above the ones en is given, so that
// moving them into place in the child never overwrites one not yet moved.
int high(int fd) {
  // A failed open or socket passes straight through with its errno intact, for the caller's check
  // to print.
  if (fd < 0) return fd;
  // Takes the lowest free number from 200 up. Close-on-exec keeps this copy out of en, which gets
  // only what dup2 puts in place.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 200);
  close(fd);
  return moved;
}

// Reads by explicit offset. After the fork the child's fd 1 or 2 shares its file position with
// this descriptor, so a plain read would move the place where en writes next.
std::string slurp(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
    s.append(buf, static_cast<size_t>(n));
  return s;
}

// A name for mkstemp or mkdtemp in TMPDIR, else in /tmp.
std::string temp_template() {
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/en-gateway-XXXXXX";
}

// The name is removed at once; the file lives on until its last descriptor is closed, so nothing
// is left to clean up.
int temp_file() {
  std::string name = temp_template();
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return high(fd);
}

}  // namespace

// stol skips the blanks after the label and stops at the unit, so "VmHWM:   5120 kB" gives 5120. A
// process already gone has no such line, which gives -1.
long peak_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  return -1;
}

// 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts it, nanosleep writes the time
// left back into t, so the loop sleeps only the rest.
void sleep_ms(long ms) {
  timespec t = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The literal $PID stays in the environment until the child replaces it, since its pid is not
// known before the fork.
Options listen_fds(int count, Transport t) {
  Options o;
  o.transport = t;
  o.fd0 = Fd::Null;
  o.from3.assign(static_cast<size_t>(count), Fd::Listener);
  o.env = {"LISTEN_PID=$PID", "LISTEN_FDS=" + std::to_string(count)};
  return o;
}

// Indexed by the enum's value, so the order here must be that of Transport.
const char* name(Transport t) {
  const char* names[] = {"a Unix socket", "TCP", "TCP and IPv6", "TCP to an IPv6 socket"};
  return names[static_cast<int>(t)];
}

// Creating the socket is not proof enough: the bind shows that ::1 is really configured. Port 0
// lets the kernel pick a free one.
bool have_ipv6() {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// The limit is read back after the change, so a refused setrlimit still returns the limit truly in
// force.
rlim_t raise_nofile() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

// Failures here are reported by EXPECT and construction goes on, so the destructor has to cope
// with parts that were never made.
En::En(Options o) : o_(std::move(o)) {
  std::string dir = temp_template();
  if (mkdtemp(dir.data())) dir_ = dir;
  EXPECT_NE("", dir_) << strerror(errno);

  // Appends exactly one descriptor per call, even a failed -1, because the position in fds decides
  // the number it gets in en.
  auto make = [&](Fd kind, std::vector<int>& fds) {
    int fd = -1;
    switch (kind) {
      case Fd::Listener: {
        Listener l;
        if (o_.transport == Transport::Unix) {
          // The listener's index keeps the paths apart. A path longer than sun_path would be cut
          // short, hence the check on its length.
          l.path = dir_ + "/s" + std::to_string(listeners_.size());
          sockaddr_un a{};
          a.sun_family = AF_UNIX;
          EXPECT_LT(l.path.size(), sizeof a.sun_path) << "set TMPDIR to a shorter folder";
          strncpy(a.sun_path, l.path.c_str(), sizeof a.sun_path - 1);
          fd = socket(AF_UNIX, SOCK_STREAM, 0);
          EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
        } else if (o_.transport == Transport::Tcp6 || o_.transport == Transport::Mapped) {
          sockaddr_in6 a{};
          a.sin6_family = AF_INET6;
          a.sin6_addr = in6addr_loopback;
          fd = socket(AF_INET6, SOCK_STREAM, 0);
          // IPV6_V6ONLY has to be off before the bind, or the IPv4-mapped address would be
          // refused.
          if (o_.transport == Transport::Mapped) {
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
            int no = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
          }
          EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
          // The bind asked for port 0; getsockname tells which port the kernel chose, and
          // connect() needs it.
          socklen_t len = sizeof a;
          getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
          l.port = ntohs(a.sin6_port);
        } else {
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          fd = socket(AF_INET, SOCK_STREAM, 0);
          EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
          socklen_t len = sizeof a;
          getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
          l.port = ntohs(a.sin_port);
        }
        EXPECT_EQ(0, listen(fd, 4096)) << strerror(errno);
        // The moved number is the one to store: the clean-up after the fork finds listeners by
        // comparing it with those in given.
        l.fd = fd = high(fd);
        listeners_.push_back(l);
        break;
      }
      case Fd::Null:
        fd = high(open("/dev/null", O_RDWR));
        break;
      // The other end stays open in peers_ until the destructor, so en's end does not see an end
      // of file meanwhile.
      case Fd::Connected: {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        peers_.push_back(high(sv[1]));
        fd = high(sv[0]);
        break;
      }
      case Fd::Unbound:
        fd = high(socket(o_.transport == Transport::Unix ? AF_UNIX : AF_INET, SOCK_STREAM, 0));
        break;
      case Fd::Packets: {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = dir_ + "/p" + std::to_string(fds.size());
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
        EXPECT_EQ(0, listen(fd, 16)) << strerror(errno);
        fd = high(fd);
        break;
      }
    }
    EXPECT_GE(fd, 0) << strerror(errno);
    fds.push_back(fd);
  };
  std::vector<int> given;  // fd 0, then 3, 4, ...
  make(o_.fd0, given);
  for (Fd kind : o_.from3) make(kind, given);
  out_ = temp_file();
  err_ = temp_file();
  EXPECT_GE(out_, 0);
  EXPECT_GE(err_, 0);

  // argv points into these strings, so args must stay alive and unchanged until execve.
  std::vector<std::string> args = o_.args;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();

  pid_ = fork();
  if (pid_ == 0) {
    // An en left behind by a test that crashed dies with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid shows this, and the child leaves by itself.
    if (getppid() != parent) _exit(127);
    std::string pid = std::to_string(getpid());
    std::vector<std::string> env = o_.env;
    std::vector<char*> envp;
    for (std::string& e : env) {
      // The pointer is taken only after the replacing, which may move the string's storage.
      for (size_t at; (at = e.find("$PID")) != std::string::npos;) e.replace(at, 4, pid);
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    dup2(given[0], 0);
    dup2(out_, 1);
    dup2(err_, 2);
    // given[1] lands on fd 3, given[2] on fd 4, and so on.
    for (size_t i = 1; i < given.size(); ++i) dup2(given[i], static_cast<int>(i + 2));
    // dup2 onto the same number would keep close-on-exec.
    for (int fd = 0; fd < static_cast<int>(given.size()) + 2; ++fd) fcntl(fd, F_SETFD, 0);
    // Ignored signals and the signal mask survive execve, so en would otherwise start with the
    // test process's own.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    // Lowered only now, since dup2 refuses a target number at or above the soft limit. With both
    // options set, soft_nofile decides the soft one.
    if (o_.nofile) r.rlim_cur = r.rlim_max = o_.nofile;
    if (o_.soft_nofile) r.rlim_cur = o_.soft_nofile;
    setrlimit(RLIMIT_NOFILE, &r);
    // Returns only on failure, which wait() then reports as "exit 127". _exit skips the exit
    // handlers copied from the test process.
    execve(EN_PATH, argv.data(), envp.data());
    _exit(127);
  }
  EXPECT_GT(pid_, 0) << strerror(errno);
  // en holds them now; the test keeps only the listeners and the peers.
  for (int fd : given) {
    bool listener = false;
    for (const Listener& l : listeners_) listener |= l.fd == fd;
    if (!listener) close(fd);
  }
}

// Kills only while no end is recorded, as the pid of a reaped child may belong to another process.
// Waiting first also means that the output checked below is final.
En::~En() {
  if (pid_ > 0 && how_.empty()) {
    kill(pid_, SIGKILL);
    wait(10000);
  }
  if (o_.daemon) {
    EXPECT_EQ("", out()) << "en wrote on its standard output";
    if (!o_.fault_expected) {
      EXPECT_EQ("", err()) << "en wrote on its standard error";
    }
  }
  for (const Listener& l : listeners_) {
    close(l.fd);
    if (!l.path.empty()) unlink(l.path.c_str());
  }
  for (int fd : peers_) close(fd);
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
  if (!dir_.empty()) rmdir(dir_.c_str());
}

Conn En::connect(size_t i) const {
  const Listener& l = listeners_.at(i);
  if (!l.path.empty()) return Conn::unix_socket(l.path);
  return Conn::tcp(o_.transport == Transport::Tcp6 ? "::1" : "127.0.0.1", l.port);
}

// Looks every 10 ms, and before the time is checked, so wait(0) is a single look; with 25 it looks
// at 0, 10, 20 and 30 ms. The end is kept in how_ because a child can be reaped only once.
std::string En::wait(int timeout_ms) {
  if (!how_.empty()) return how_;
  for (int waited = 0;; waited += 10) {
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      how_ = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                               : "signal " + std::to_string(WTERMSIG(status));
      return how_;
    }
    // There is no such child to wait for; recording that keeps later calls from signalling the
    // pid.
    if (got < 0 && errno != EINTR) return how_ = "gone";
    if (waited >= timeout_ms) return "running";
    sleep_ms(10);
  }
}

std::string En::stop(int sig, int timeout_ms) {
  if (how_.empty()) kill(pid_, sig);
  return wait(timeout_ms);
}

// Not a mere query: when en has ended, this call reaps it and records how.
bool En::running() { return wait(0) == "running"; }

void expect_listing(const Exchange& e, uint16_t id, const std::string& body) {
  ASSERT_TRUE(e.complete) << "no END_REQUEST for request " << id;
  EXPECT_EQ("", e.rest);
  std::map<uint16_t, Answer> all = answers(e.records);
  for (const auto& [other, a] : all) EXPECT_EQ(id, other) << "records for another request id";
  // Inserts an empty Answer when the id had no records, so the checks below fail in the ordinary
  // way.
  const Answer& a = all[id];
  EXPECT_EQ(body.size(), a.out.size());
  // Compared inside EXPECT_TRUE, so a mismatch prints this text and not two whole bodies; the
  // sizes are shown by the check before.
  EXPECT_TRUE(body == a.out) << "the listing differs";
  EXPECT_TRUE(a.out_ended) << "no empty STDOUT record";
  EXPECT_EQ("", a.err);
  EXPECT_EQ(0, a.protocol_status);
  EXPECT_EQ(0u, a.app_status);
  EXPECT_LE(a.largest, 65535u);
  EXPECT_EQ(0, a.malformed);
  EXPECT_EQ(0, a.after_end);
}

// The counter is an int, as an 8-bit one could never reach 256 and end the loop.
std::string every_byte() {
  std::string s;
  for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
  return s;
}

Pairs thousands_of_pairs() {
  Pairs p;
  for (int i = 0; i < 2000; ++i) p.emplace_back("V" + std::to_string(i), "x");
  return p;
}

const Protocol kProtocols[4] = {Protocol::FastCgi, Protocol::Scgi, Protocol::Uwsgi, Protocol::Http};

// The order must be that of the Protocol enum, whose value is the index.
const char* name(Protocol p) {
  const char* names[] = {"FastCGI", "SCGI", "uwsgi", "HTTP"};
  return names[static_cast<int>(p)];
}

// FastCGI's request id is fixed at 1, the id that expect_answer() looks for.
std::string request_in(Protocol p, const Pairs& pairs, const std::string& body) {
  switch (p) {
    case Protocol::FastCgi:
      return request(1, pairs, body);
    case Protocol::Scgi:
      return scgi_request(pairs, body);
    case Protocol::Uwsgi:
      return uwsgi_request(pairs, body);
    case Protocol::Http:
      return http_request_head(pairs) + body;
  }
  return "";
}

// Reads until en closes, so a connection that is kept open fails at the first check.
void expect_answer(Protocol p, Conn& c, const Pairs& pairs) {
  std::string got;
  EXPECT_EQ(Conn::End::Eof, c.read_to_end(got));
  if (p == Protocol::FastCgi) {
    Records r = decode(got);
    // complete is set outright because the connection has ended; expect_listing() still requires
    // that decode left nothing in rest.
    expect_listing(Exchange{r.records, r.rest, true}, 1, listing(pairs));
    return;
  }
  if (p == Protocol::Http) {
    HttpAnswer a = read_http(c, got);
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(200, a.status);
    EXPECT_TRUE(http_request_head(pairs) == a.body) << "the answer differs";
    EXPECT_EQ("", got) << "more than one answer";
    return;
  }
  std::string expected = p == Protocol::Uwsgi ? uwsgi_answer(pairs) : listing(pairs);
  EXPECT_EQ(expected.size(), got.size());
  EXPECT_TRUE(expected == got) << "the answer differs";
}

void expect_closed(Conn& c, const std::string& allowed) {
  std::string got;
  Conn::End end = c.read_to_end(got);
  EXPECT_NE(Conn::End::Timeout, end) << "the connection stayed open";
  EXPECT_TRUE(allowed == got) << "en answered " << got.size() << " bytes";
}

void expect_refused(const En& en, const std::string& bytes, bool end_input) {
  Conn c = en.connect();
  c.send(bytes);  // en may close before it has read them all
  if (end_input) c.shutdown_write();
  expect_closed(c);
}

// Each call rereads the file from its start, so it can be used while en is still running.
std::string En::out() const { return out_ < 0 ? "" : slurp(out_); }
std::string En::err() const { return err_ < 0 ? "" : slurp(err_); }

// What en says it serves at once, asked on `c`; 0 where it did not say.
size_t max_conns(const En& en) {
  Conn probe = en.connect();
  return max_conns(probe);
}

size_t max_conns(Conn& c) {
  Pairs said;
  if (!c.send(get_values({"FCGI_MAX_CONNS"}))) return 0;
  Exchange e = read_fastcgi(c, 0, kGetValuesResult);
  // records[0] is touched only once the exchange is known to be complete, and the one value asked
  // for must be the only one returned.
  if (!e.complete || !decode_pairs(e.records[0].content, said) || said.size() != 1) return 0;
  return std::stoul(said[0].second);
}

}  // namespace gw
