// en-listen as a user runs it: the addresses bound, in order from fd 3,
// en serving them in its place with its pid and without arguments, as
// nobody when started as root, with nothing of en-listen's own, and
// stopped by SIGTERM; every address it cannot use refused with one line
// and status 2. Wildcard addresses are bound only in a network of the
// test's own, which has loopback alone. en and en-listen run from a copy
// in a folder that any user may enter, since the build may be in one
// that nobody may not, as root's home is.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "fixture.h"

namespace gw {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
    s.append(buf, static_cast<size_t>(n));
  return s;
}

void replace(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
}

// A folder of the test's own, mode 0700, removed with all it holds.
struct Dir {
  std::string path;
  Dir() {
    const char* tmp = getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/en-listen-XXXXXX";
    if (!mkdtemp(path.data())) path.clear();
  }
  ~Dir() {
    if (!path.empty())
      nftw(
          path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
          FTW_DEPTH | FTW_PHYS);
  }
};

void copy(const std::string& from, const std::string& to) {
  std::ofstream(to, std::ios::binary) << read_file(from);
  chmod(to.c_str(), 0755);
}

// The build's en and en-listen side by side in a folder of mode 0755,
// for as long as the test runs.
struct Programs {
  Dir dir;
  std::string en = dir.path + "/en", listen = dir.path + "/en-listen";
  Programs() {
    chmod(dir.path.c_str(), 0755);
    copy(EN_PATH, en);
    copy(EN_LISTEN_PATH, listen);
  }
};
const Programs& programs() {
  static const Programs p;
  return p;
}
const std::string& en_path() { return programs().en; }
const std::string& listen_path() { return programs().listen; }

// The processes whose parent is `pid`.
std::vector<pid_t> children(pid_t pid) {
  std::vector<pid_t> found;
  std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  std::istringstream in(read_file(task));
  for (pid_t p; in >> p;) found.push_back(p);
  return found;
}

// A socket of the test's own on 127.0.0.1: bound with SO_REUSEADDR and
// never listening, it holds a free port that en-listen may still take;
// listening, it holds the port in use.
struct Port {
  int fd = -1;
  uint16_t number = 0;
  explicit Port(bool listening = false) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int on = 1;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), len)) << strerror(errno);
    if (listening) {
      EXPECT_EQ(0, listen(fd, 16));
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    number = ntohs(a.sin_port);
  }
  ~Port() { close(fd); }
};

// A Unix socket at `path` that listens, or, closed at once, a stale one.
int unix_listener(const std::string& path, bool stale) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
  EXPECT_EQ(0, listen(fd, 16));
  if (stale) close(fd);
  return stale ? -1 : fd;
}

// This process and all it starts in a network of their own, loopback up.
bool private_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  ifreq r{};
  strcpy(r.ifr_name, "lo");
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool up = ioctl(fd, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags |= IFF_UP, true) &&
            ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  close(fd);
  return up;
}

const passwd* nobody() { return getpwnam("nobody"); }

// Leaves root for `pw` in a child, as en-listen must.
bool drop(const passwd* pw) {
  return setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

// Whether `what`, run in a child as `pw`, returns true.
template <typename F>
bool as_user(const passwd* pw, F what) {
  pid_t pid = fork();
  if (pid == 0) _exit(drop(pw) && what() ? 0 : 1);
  int status = 1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// en-listen started with `args` and nothing but `env`, killed and reaped
// however the test ends.
struct Listen {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string program, how;

  // "LISTEN_PID=$PID" in env becomes en-listen's own pid; fd0 and fd3, if
  // given, are what it gets on those descriptors; with CLONE_NEWPID in
  // `clone`, it is the first process of a PID namespace of its own, as
  // in a container.
  Listen(std::vector<std::string> args, std::vector<std::string> env,
         const std::string& file = listen_path(), const passwd* as = nullptr, int fd0 = -1,
         int fd3 = -1, uint64_t clone = 0)
      : program(file) {
    Dir scratch;
    std::string o = scratch.path + "/out", e = scratch.path + "/err";
    out = open(o.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    err = open(e.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    args.insert(args.begin(), "en-listen");
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& v : env) envp.push_back(v.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    char own_pid[32];
    pid_t parent = getpid();
    clone_args c{};
    c.flags = clone;
    c.exit_signal = SIGCHLD;
    pid = clone ? static_cast<pid_t>(syscall(SYS_clone3, &c, sizeof c)) : fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // A parent outside the child's namespace has no pid in it.
      if (getppid() != (clone & CLONE_NEWPID ? 0 : parent)) _exit(127);
      snprintf(own_pid, sizeof own_pid, "LISTEN_PID=%ld", static_cast<long>(getpid()));
      for (char*& v : envp)
        if (v && strcmp(v, "LISTEN_PID=$PID") == 0) v = own_pid;
      dup2(fd0 >= 0 ? fd0 : open("/dev/null", O_RDONLY), 0);
      // dup2 onto itself would leave it close-on-exec.
      if (fd3 == 3) fcntl(3, F_SETFD, 0);
      if (fd3 > 3) dup2(fd3, 3);
      dup2(out, 1);
      dup2(err, 2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (as && !drop(as)) _exit(126);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Listen() {
    if (pid > 0 && how.empty()) stop(SIGKILL);
    close(out);
    close(err);
  }

  // "exit N" or "signal N" once it has ended; "running" after `ms`.
  std::string wait(int ms = 10000) {
    for (int waited = 0; how.empty(); waited += 10) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid)
        how = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status));
      else if (waited >= ms)
        return "running";
      else
        sleep_ms(10);
    }
    return how;
  }
  std::string stop(int sig) {
    if (how.empty()) kill(pid, sig);
    return wait();
  }
  std::string proc(const char* what) const {
    return read_file("/proc/" + std::to_string(pid) + "/" + what);
  }
  // The process that runs `file` (en) once en-listen has bound
  // everything: en-listen itself, or a copy it started; -1 if it ends
  // first.
  pid_t en(const std::string& file = en_path()) {
    std::string want = real(file);
    for (int waited = 0; wait(0) == "running" && waited < 10000; waited += 10) {
      if (exe(pid) == want) return pid;
      for (pid_t c : children(pid))
        if (exe(c) == want) return c;
      sleep_ms(10);
    }
    return -1;
  }
  // Its children once `n` of them run en, or as they are after 10 s.
  std::vector<pid_t> copies(size_t n) {
    std::vector<pid_t> found;
    for (int waited = 0; waited < 10000; waited += 10) {
      found = children(pid);
      size_t ran = 0;
      for (pid_t c : found) ran += exe(c) == real(en_path());
      if (ran == n) break;
      sleep_ms(10);
    }
    return found;
  }
  static std::string real(const std::string& path) {
    char r[PATH_MAX];
    return realpath(path.c_str(), r) ? r : "";
  }
  static std::string exe(pid_t p) { return real("/proc/" + std::to_string(p) + "/exe"); }
};

// What the socket on en's descriptor `fd` is bound to, written as
// en-listen's argument for it would be.
std::string bound(pid_t pid, int fd) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  close(pidfd);
  if (copy < 0) return std::string("no socket: ") + strerror(errno);
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  getsockname(copy, reinterpret_cast<sockaddr*>(&s), &len);
  close(copy);
  char text[INET6_ADDRSTRLEN] = "";
  if (s.ss_family == AF_UNIX) return reinterpret_cast<sockaddr_un*>(&s)->sun_path;
  if (s.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&s);
  inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
}

// A FastCGI request through `where` ("127.0.0.1", "::1" or a path),
// answered by en.
void expect_served(const std::string& where, uint16_t port) {
  SCOPED_TRACE(where);
  Conn c = where.find('/') != std::string::npos ? Conn::unix_socket(where) : Conn::tcp(where, port);
  ASSERT_TRUE(c.ok()) << strerror(errno);
  Pairs p = {{"THROUGH", where}};
  ASSERT_TRUE(c.send(request(1, p)));
  expect_listing(read_fastcgi(c, 1), 1, listing(p));
}

// What en-listen is started with: of it, en gets only the variable it
// reads, then the three that name its sockets. The CGI variables change
// nothing: en's descriptors alone make it a server.
const std::vector<std::string> kGiven = {
    "PATH=/usr/bin:/bin",    "LISTEN_PID=1",      "GATEWAY_INTERFACE=CGI/1.1",
    "LISTEN_FDS=9",          "SECRET=root's",     "FCGI_WEB_SERVER_ADDRS=127.0.0.1,::1",
    "LISTEN_FDNAMES=theirs", "REQUEST_METHOD=GET"};

const std::string kUsage =
    "usage: en-listen [--workers N] [--user NAME] [--en PATH] [--env NAME]...\n"
    "                 [--socket-mode MODE] [--socket-group GROUP] [--cors] [ADDRESS...]\n";

enum Layout {
  BUILD,      // en-listen in the build folder, en beside it
  INSTALLED,  // bin/en-listen and lib/cgi-bin/en, as cmake --install puts them
  NAMED,      // en-listen alone in a folder, en named by --en
};

TEST(Listen, ServesEachAddressInOrderAsEnWithItsPid) {
  bool own_network = getuid() == 0 && private_network();
  struct {
    const char* name;
    std::vector<std::string> addresses;
    std::vector<std::string> through;  // where requests go
    Layout layout;
    bool wildcard;  // only in a network of the test's own
  } cases[] = {
      {"IPv4", {"127.0.0.1:$PORT"}, {"127.0.0.1"}, BUILD, false},
      {"IPv6", {"[::1]:$PORT"}, {"::1"}, BUILD, false},
      {"a Unix socket", {"$DIR/s"}, {"$DIR/s"}, BUILD, false},
      {"a stale socket file replaced", {"$DIR/stale"}, {"$DIR/stale"}, BUILD, false},
      {"several, IPv4 and IPv6 on one port",
       {"$DIR/a", "127.0.0.1:$PORT", "[::1]:$PORT", "$DIR/b"},
       {"$DIR/a", "127.0.0.1", "::1", "$DIR/b"},
       BUILD,
       false},
      {"en where cmake --install puts it", {"$DIR/s"}, {"$DIR/s"}, INSTALLED, false},
      {"en named by --en", {"$DIR/s"}, {"$DIR/s"}, NAMED, false},
      {"[::] dual-stack", {"[::]:8080"}, {"127.0.0.1", "::1"}, BUILD, true},
      {"0.0.0.0 and [::] on one port",
       {"0.0.0.0:8080", "[::]:8080"},
       {"127.0.0.1", "::1"},
       BUILD,
       true},
      {"no address: 127.0.0.1:8080", {}, {"127.0.0.1"}, BUILD, true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    bool v6 = false;
    for (const std::string& t : k.through) v6 |= t == "::1";
    if ((k.wildcard && !own_network) || (v6 && !have_ipv6())) {
      printf("skipped, %s: needs %s\n", k.name,
             k.wildcard && !own_network ? "root, for a network of its own" : "IPv6");
      continue;
    }
    Dir dir;
    Port port;
    std::string p = std::to_string(port.number);
    std::vector<std::string> args, expected = k.addresses;
    for (std::string& a : expected) {
      replace(a, "$DIR", dir.path);
      replace(a, "$PORT", p);
    }
    for (std::string& t : k.through) replace(t, "$DIR", dir.path);
    if (k.layout == NAMED) args = {"--en", en_path()};
    args.insert(args.end(), expected.begin(), expected.end());
    if (expected.empty()) expected = {"127.0.0.1:8080"};
    unix_listener(dir.path + "/stale", true);

    std::string program = listen_path(), en = en_path();
    if (k.layout != BUILD) {
      chmod(dir.path.c_str(), 0755);
      mkdir((dir.path + "/bin").c_str(), 0755);
      copy(EN_LISTEN_PATH, program = dir.path + "/bin/en-listen");
    }
    if (k.layout == INSTALLED) {
      mkdir((dir.path + "/lib").c_str(), 0755);
      mkdir((dir.path + "/lib/cgi-bin").c_str(), 0755);
      copy(EN_PATH, en = dir.path + "/lib/cgi-bin/en");
    }
    // One en, which becomes en-listen itself, unless en-listen made a
    // socket file, which it stays to remove.
    bool stays = false;
    for (const std::string& a : expected) stays |= a.find('/') != std::string::npos;
    args.insert(args.begin(), "--workers=1");
    Listen l(args, kGiven, program);
    // en has the pid en-listen was started with, and no argument.
    pid_t served = l.en(en);
    ASSERT_NE(-1, served) << slurp(l.err);
    EXPECT_EQ(stays, served != l.pid);
    for (const std::string& t : k.through) expect_served(t, k.wildcard ? 8080 : port.number);
    std::string proc = "/proc/" + std::to_string(served) + "/";
    std::string cmdline = read_file(proc + "cmdline");
    EXPECT_EQ(cmdline.size() - 1, cmdline.find('\0')) << "arguments after en's name";
    EXPECT_EQ(Listen::real(en), Listen::real(cmdline.c_str()));
    std::string names = "en-listen";
    for (size_t i = 1; i < expected.size(); ++i) names += ":en-listen";
    std::string env = "FCGI_WEB_SERVER_ADDRS=127.0.0.1,::1";
    env += '\0';
    env += "LISTEN_PID=" + std::to_string(served) + '\0' +
           "LISTEN_FDS=" + std::to_string(expected.size()) + '\0' + "LISTEN_FDNAMES=" + names +
           '\0';
    EXPECT_EQ(env, read_file(proc + "environ"));
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(expected[i], bound(served, static_cast<int>(3 + i))) << "fd " << 3 + i;

    EXPECT_EQ("exit 0", l.stop(SIGTERM));
    EXPECT_EQ("", slurp(l.out));
    EXPECT_EQ("", slurp(l.err));
  }
}

// The Uid, Gid and Groups lines of /proc/PID/status, each value after one
// space.
std::string ids(const std::string& status) {
  std::string lines;
  std::istringstream in(status);
  for (std::string line, word; std::getline(in, line);) {
    std::istringstream words(line);
    words >> word;
    if (word != "Uid:" && word != "Gid:" && word != "Groups:") continue;
    lines += word;
    while (words >> word) lines += " " + word;
    lines += "\n";
  }
  return lines;
}

TEST(Listen, LeavesRootForAnUnprivilegedUserAfterBinding) {
  const passwd* pw = nobody();
  if (getuid() != 0 || !pw) GTEST_SKIP() << "needs root, and the user nobody";
  passwd as = *pw;
  struct {
    const char* name;
    std::vector<std::string> args;
    const char* user;       // en's
    const passwd* started;  // en-listen's own, else root
  } cases[] = {
      {"root, by default", {}, "nobody", nullptr},
      {"root, --user daemon", {"--user", "daemon"}, "daemon", nullptr},
      {"nobody, --user nobody", {"--user=nobody"}, "nobody", &as},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    const passwd* found = getpwnam(k.user);
    passwd user = found ? *found : passwd{};
    if (!found) {
      printf("skipped, %s: no user %s here\n", k.name, k.user);
      continue;
    }
    Port port;
    // Root's own groups, which en must not keep.
    gid_t groups[] = {0, 4};
    setgroups(2, groups);
    k.args.push_back("127.0.0.1:" + std::to_string(port.number));
    k.args.insert(k.args.begin(), "--workers=1");
    Listen l(k.args, {}, listen_path(), k.started);
    ASSERT_EQ(l.pid, l.en()) << slurp(l.err);
    expect_served("127.0.0.1", port.number);
    // Real, effective, saved and file system ids, and no group of root's.
    std::string u = " " + std::to_string(user.pw_uid), g = " " + std::to_string(user.pw_gid);
    EXPECT_EQ("Uid:" + u + u + u + u + "\nGid:" + g + g + g + g + "\nGroups:\n",
              ids(l.proc("status")));
    EXPECT_EQ("exit 0", l.stop(SIGTERM));
  }
}

// Who runs en-listen for a case: the test's user, or an unprivileged one
// (nobody when the test is root); some cases need root to run at all.
enum Who { ANYONE, ROOT, UNPRIVILEGED, LOW_PORTS };
// How it is started: from the build, alone in a folder without en, with
// a listening socket on fd 0, or with LISTEN_FDS naming a file on fd 3.
enum Start { BUILT, ALONE, FD0_LISTENS, FD3_FILE };

TEST(Listen, RefusesWhatItCannotUseWithOneLineAndStatus2) {
  Dir dir;
  Port busy(true);
  std::string in_use = "127.0.0.1:" + std::to_string(busy.number);
  int live = unix_listener(dir.path + "/live", false);
  std::ofstream(dir.path + "/file") << "someone's\n";
  // A folder that an unprivileged user may enter and not write in.
  mkdir((dir.path + "/locked").c_str(), 0555);
  // And one that anyone may write in.
  mkdir((dir.path + "/open").c_str(), 0777);
  chmod((dir.path + "/open").c_str(), 0777);
  chmod(dir.path.c_str(), 0711);
  std::string alone = dir.path + "/en-listen";
  copy(EN_LISTEN_PATH, alone);
  bool root = getuid() == 0;
  const passwd* pw = nobody();
  passwd as = root && pw ? *pw : passwd{};
  bool unprivileged = !root || pw;
  bool low_ports = atoi(read_file("/proc/sys/net/ipv4/ip_unprivileged_port_start").c_str()) > 1;
  const bool can[] = {true, root, unprivileged, unprivileged && low_ports};
  const char* needs[] = {"", "root", "nobody to run en", "ports below 1024 kept for root"};
  struct {
    const char* name;
    std::vector<std::string> args;
    const char* what;  // the line's subject, after "en-listen: ": "$N" is argument N
    const char* why;   // in the reason
    Who who = ANYONE;
    Start start = BUILT;
    bool usage = false;  // the usage line follows
  } cases[] = {
      {"an address in use", {in_use}, "$0", "in use"},
      {"a Unix socket in use", {"$DIR/live"}, "$0", "in use"},
      {"a file that is not a socket", {"$DIR/file"}, "$0", "not a socket"},
      {"a folder that is missing", {"$DIR/missing/s"}, "$0", "No such file"},
      {"a path too long", {"$DIR/" + std::string(120, 'x')}, "$0", "under 108 bytes"},
      {"a host name", {"localhost:8080"}, "$0", "not a numeric IPv4"},
      {"no port", {"127.0.0.1"}, "$0", "not IPV4:PORT"},
      {"port 0", {"127.0.0.1:0"}, "$0", "not a port"},
      {"a port past 65535", {"127.0.0.1:65536"}, "$0", "not a port"},
      {"a signed port", {"127.0.0.1:+80"}, "$0", "not a port"},
      {"IPv6 without brackets", {"::1:8080"}, "$0", "not a numeric IPv4"},
      {"no colon after the bracket", {"[::1]8080"}, "$0", "not a port"},
      {"a bad IPv6 address", {"[::g]:8080"}, "$0", "not a numeric IPv6"},
      {"a good address, then one in use", {"$DIR/s", in_use}, "$1", "in use"},
      {"an unknown option", {"--bogus"}, "$0", "unknown option", ANYONE, BUILT, true},
      {"an option without its value", {"--user"}, "$0", "without its value", ANYONE, BUILT, true},
      {"an en that is missing", {"--en", "$DIR/none", "$DIR/s"}, "$1", "No such file"},
      {"no en beside it", {"$DIR/s"}, "en", "not found beside", ANYONE, ALONE},
      {"fd 0 a listening socket, and an address",
       {"$DIR/s"},
       "fd 0",
       "as well as addresses",
       ANYONE,
       FD0_LISTENS},
      {"LISTEN_FDS naming a file", {}, "LISTEN_FDS", "fd 3 is not a listening", ANYONE, FD3_FILE},
      {"no such user", {"--user", "no-such-user", "$DIR/s"}, "$1", "no such user"},
      {"root named as the user", {"--user", "root", "$DIR/s"}, "root", "never runs as root", ROOT},
      {"a port below 1024", {"127.0.0.1:1"}, "$0", "Permission denied", LOW_PORTS},
      {"a folder it may not write in", {"$DIR/locked/s"}, "$0", "Permission denied", UNPRIVILEGED},
      {"another user, unprivileged", {"--user", "root", in_use}, "root", "only root", UNPRIVILEGED},
      {"a mode that is not octal",
       {"--socket-mode", "0800", "$DIR/s"},
       "$1",
       "not an octal mode",
       ANYONE,
       BUILT,
       true},
      {"a mode past 0777",
       {"--socket-mode=1777", "$DIR/s"},
       "1777",
       "not an octal mode",
       ANYONE,
       BUILT,
       true},
      {"a mode and no Unix socket",
       {"--socket-mode", "0600", "127.0.0.1:8080"},
       "--socket-mode",
       "binds none",
       ANYONE,
       BUILT,
       true},
      {"a group and handed sockets",
       {"--socket-group", "daemon"},
       "--socket-group",
       "binds none",
       ANYONE,
       FD0_LISTENS,
       true},
      {"no such group", {"--socket-group", "no-such-group", "$DIR/s"}, "$1", "no such group"},
      {"a group it is not in",
       {"--socket-group", "daemon", "$DIR/open/s"},
       "$2",
       "Operation not permitted",
       UNPRIVILEGED},
      {"a variable's value given to --env",
       {"--env", "A=1", "$DIR/s"},
       "$1",
       "with no =",
       ANYONE,
       BUILT,
       true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (!can[k.who]) {
      printf("skipped, %s: needs %s\n", k.name, needs[k.who]);
      continue;
    }
    for (std::string& a : k.args) replace(a, "$DIR", dir.path);
    std::string what = k.what;
    if (what[0] == '$') what = k.args.at(static_cast<size_t>(what[1] - '0'));
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (k.start == FD3_FILE) env = {"PATH=/usr/bin:/bin", "LISTEN_PID=$PID", "LISTEN_FDS=1"};
    int file = open((dir.path + "/file").c_str(), O_RDONLY | O_CLOEXEC);
    Listen l(k.args, env, k.start == ALONE ? alone : listen_path(),
             k.who >= UNPRIVILEGED && root ? &as : nullptr, k.start == FD0_LISTENS ? busy.fd : -1,
             k.start == FD3_FILE ? file : -1);
    close(file);
    EXPECT_EQ("exit 2", l.wait());
    std::string err = slurp(l.err), head = "en-listen: " + what + ": ";
    size_t end = err.find('\n');
    EXPECT_EQ(0u, err.rfind(head, 0)) << err;
    EXPECT_NE(std::string::npos, err.substr(0, end).find(k.why)) << err;
    EXPECT_EQ(k.usage ? kUsage : "", err.substr(end == std::string::npos ? 0 : end + 1)) << err;
    EXPECT_EQ("", slurp(l.out));
    struct stat st;
    EXPECT_NE(0, lstat((dir.path + "/s").c_str(), &st)) << "a socket file left behind";
    EXPECT_NE(0, lstat((dir.path + "/open/s").c_str(), &st)) << "a socket file left behind";
  }
  EXPECT_EQ("someone's\n", read_file(dir.path + "/file"));
  close(live);
}

// What the descriptors of `pid` lead to, by number.
std::vector<std::string> descriptors(pid_t pid) {
  std::vector<std::string> found;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 1100; ++fd) {
    char target[PATH_MAX];
    ssize_t len = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (len > 0)
      found.push_back(std::to_string(fd) + " " + std::string(target, static_cast<size_t>(len)));
  }
  return found;
}

// Sockets a process holds, its listener included.
size_t sockets(pid_t pid) {
  size_t n = 0;
  for (const std::string& d : descriptors(pid)) n += d.find(" socket:") != std::string::npos;
  return n;
}

// A socket handed over is served in place of any address, however it
// comes: on fd 0, as spawn-fcgi and mod_fcgid hand one, or from fd 3 with
// LISTEN_FDS, as systemd does; by one en in en-listen's place or by
// copies, which share their memory through one more descriptor.
TEST(Listen, ServesTheSocketsItIsHanded) {
  Dir dir;
  struct {
    const char* name;
    bool fd0;
    int workers;
  } cases[] = {
      {"fd 0, one en", true, 1},
      {"fd 0, three copies", true, 3},
      {"LISTEN_FDS, one en", false, 1},
      {"LISTEN_FDS, three copies", false, 3},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string path = dir.path + "/handed";
    unlink(path.c_str());
    int socket = unix_listener(path, false);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (!k.fd0) env = {"PATH=/usr/bin:/bin", "LISTEN_PID=$PID", "LISTEN_FDS=1"};
    Listen l({"--workers=" + std::to_string(k.workers)}, env, listen_path(), nullptr,
             k.fd0 ? socket : -1, k.fd0 ? -1 : socket);
    close(socket);
    if (k.workers == 1) {
      ASSERT_EQ(l.pid, l.en()) << slurp(l.err);
    }
    for (int i = 0; i < 2 * k.workers; ++i) expect_served(path, 0);
    std::vector<pid_t> served = {l.pid};
    if (k.workers > 1) served = l.copies(static_cast<size_t>(k.workers));
    ASSERT_EQ(static_cast<size_t>(k.workers), served.size());
    std::string fds = k.workers == 1 ? "LISTEN_FDS=1\0LISTEN_FDNAMES=en-listen\0"
                                     : "LISTEN_FDS=2\0LISTEN_FDNAMES=en-listen:en-share\0";
    for (pid_t p : served) {
      std::string given = read_file("/proc/" + std::to_string(p) + "/environ");
      EXPECT_NE(std::string::npos, given.find(fds)) << p;
      EXPECT_EQ(path, bound(p, 3));
      EXPECT_NE(path, bound(p, 0)) << "fd 0 still the socket";
    }
    EXPECT_EQ("exit 0", l.stop(SIGTERM));
    EXPECT_EQ("", slurp(l.err));
  }
}

// Copies sharing the sockets: one for each processor by default, each en
// with its own pid; they take connections in turn, a stop reaches them
// all, and one that dies unasked ends them all with a failure, said.
TEST(Listen, RunsCopiesThatShareTheSockets) {
  cpu_set_t set;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
  size_t processors = static_cast<size_t>(CPU_COUNT(&set));
  Dir dir;
  std::string path = dir.path + "/s";
  struct {
    const char* name;
    std::vector<std::string> args;
    size_t copies;
    bool late;  // one copy stopped while the connections come, as a copy the
                // scheduler has not run yet is
  } cases[] = {
      {"the default", {path}, processors, false},
      {"--workers 4, one connection after another", {"--workers", "4", path}, 4, false},
      {"--workers 4, one copy late", {"--workers", "4", path}, 4, true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.copies < 2) {
      printf("skipped, %s: one processor, so one en and no copies\n", k.name);
      continue;
    }
    Listen l(k.args, {"PATH=/usr/bin:/bin"});
    std::vector<pid_t> copies;
    for (int waited = 0; waited < 10000; waited += 10) {
      copies = children(l.pid);
      // Each en waiting for its first connection, so that none comes
      // before every copy can take one.
      size_t ready = 0;
      for (pid_t c : copies)
        ready +=
            Listen::exe(c) == Listen::real(en_path()) &&
            read_file("/proc/" + std::to_string(c) + "/wchan").find("epoll") != std::string::npos;
      if (ready == k.copies && copies.size() == k.copies) break;
      sleep_ms(10);
    }
    ASSERT_EQ(k.copies, copies.size()) << slurp(l.err);
    // What each copy reports serving, for a server that asks: all of them.
    if (!k.late) {
      Conn asked = Conn::unix_socket(path);
      En one;
      Conn alone = one.connect();
      EXPECT_EQ(k.copies * max_conns(alone), max_conns(asked));
    }
    for (pid_t c : copies) {
      std::string env = read_file("/proc/" + std::to_string(c) + "/environ");
      EXPECT_NE(std::string::npos, env.find("LISTEN_PID=" + std::to_string(c) + '\0')) << c;
    }
    std::vector<Conn> held;
    auto answered = [&](size_t i) {
      std::string head = "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n", rest;
      ASSERT_TRUE(held[i].send(head));
      ASSERT_EQ(head, read_http(held[i], rest).body);
    };
    if (k.late) kill(copies[0], SIGSTOP);
    for (size_t i = 0; i < 16 * k.copies; ++i) {
      held.push_back(Conn::unix_socket(path));
      if (!k.late) {
        ASSERT_NO_FATAL_FAILURE(answered(i));
      }
    }
    if (k.late) kill(copies[0], SIGCONT);
    for (size_t i = 0; k.late && i < held.size(); ++i) ASSERT_NO_FATAL_FAILURE(answered(i));
    for (pid_t c : copies) EXPECT_LE(9u, sockets(c)) << "copy " << c << ": less than half a share";
    if (k.copies == 4 && !k.late) {
      kill(copies[2], SIGKILL);
      EXPECT_EQ("exit 1", l.wait());
      std::string err = slurp(l.err);
      EXPECT_EQ("en-listen: en, pid " + std::to_string(copies[2]) + ", ended unasked: signal 9\n",
                err);
    } else {
      EXPECT_EQ("exit 0", l.stop(SIGTERM));
      EXPECT_EQ("", slurp(l.err));
    }
    for (pid_t c : copies) {
      for (int waited = 0; kill(c, 0) == 0 && waited < 10000; waited += 10) sleep_ms(10);
      EXPECT_NE(0, kill(c, 0)) << "copy " << c << " still runs";
    }
  }
}

// The lines of /proc/PID/status that say what a process may do beyond
// its user's rights, each value after one space.
std::string privileges(pid_t pid) {
  std::string lines;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line, word; std::getline(in, line);) {
    std::istringstream words(line);
    words >> word;
    if (word.compare(0, 3, "Cap") != 0 && word != "NoNewPrivs:") continue;
    lines += word;
    while (words >> word) lines += " " + word;
    lines += "\n";
  }
  return lines;
}

// Whether a process of `pw`'s may read the environment of `pid`, as any
// other process of en's user could if en-listen let it.
bool environ_readable(const passwd* pw, pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/environ";
  return as_user(pw, [&] {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char c;
    return fd >= 0 && read(fd, &c, 1) >= 0;
  });
}

// Each en gets the sockets, the standard descriptors and the variables
// it reads or was told to pass, and nothing else of en-listen's: not a
// descriptor it inherited, not a variable of root's, no capability, and
// no way to gain one; en-listen itself is not readable by en's user.
TEST(Listen, HandsEnItsSocketsAndNothingElseOfItsOwn) {
  const passwd* pw = nobody();
  if (getuid() != 0 || !pw) GTEST_SKIP() << "needs root, and the user nobody";
  passwd as = *pw;
  Dir dir;
  struct {
    const char* name;
    std::vector<std::string> args;
    const passwd* started;  // en-listen's own user, else root
    size_t copies;          // 0: en in en-listen's place
  } cases[] = {
      {"one en in its place", {"--workers=1", "127.0.0.1:$PORT"}, nullptr, 0},
      {"three copies", {"--workers", "3", "127.0.0.1:$PORT"}, nullptr, 3},
      {"one copy beside the socket file it made", {"--workers=1", "$DIR/s"}, nullptr, 1},
      {"started as nobody, two copies", {"--workers=2", "--user=nobody", "$DIR/open/s"}, &as, 2},
  };
  mkdir((dir.path + "/open").c_str(), 0777);
  chmod((dir.path + "/open").c_str(), 0777);
  chmod(dir.path.c_str(), 0711);
  // Root's own, on a low descriptor and a high one.
  int file = open("/etc/hostname", O_RDONLY);
  ASSERT_LE(0, file);
  ASSERT_EQ(9, dup2(file, 9));
  ASSERT_EQ(1000, dup2(file, 1000));
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Port port;
    std::string where;
    for (std::string& a : k.args) {
      replace(a, "$DIR", dir.path);
      replace(a, "$PORT", std::to_string(port.number));
      where = a;
    }
    if (where[0] != '/') where = "127.0.0.1";
    std::vector<std::string> args = {"--env", "KEPT", "--env=ABSENT"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    Listen l(args,
             {"HOME=/root", "SECRET=root's", "FCGI_WEB_SERVER_ADDRS=127.0.0.1", "KEPT=a value",
              "LISTEN_FDNAMES=theirs"},
             listen_path(), k.started);
    pid_t one = l.en();
    ASSERT_NE(-1, one) << slurp(l.err);
    std::vector<pid_t> ens = {one};
    if (k.copies > 0) ens = l.copies(k.copies);
    ASSERT_EQ(k.copies ? k.copies : 1, ens.size());
    expect_served(where, port.number);
    for (pid_t p : ens) {
      SCOPED_TRACE("en, pid " + std::to_string(p));
      std::string fds = k.copies > 1 ? "2" : "1",
                  names = k.copies > 1 ? "en-listen:en-share" : "en-listen";
      std::string env;
      for (const std::string& v :
           {std::string("FCGI_WEB_SERVER_ADDRS=127.0.0.1"), std::string("KEPT=a value"),
            "LISTEN_PID=" + std::to_string(p), "LISTEN_FDS=" + fds, "LISTEN_FDNAMES=" + names})
        env += v + '\0';
      EXPECT_EQ(env, read_file("/proc/" + std::to_string(p) + "/environ"));
      EXPECT_FALSE(environ_readable(&as, p)) << "en's environment open to nobody";
      std::vector<std::string> held = descriptors(p);
      ASSERT_LE(4u, held.size());
      EXPECT_EQ("0 /dev/null", held[0]);
      EXPECT_EQ(0u, held[3].rfind("3 socket:", 0)) << held[3];
      for (const std::string& d : held)
        EXPECT_EQ(std::string::npos, d.find("/etc/hostname")) << "en-listen's own: " << d;
      // Started unprivileged, en-listen cannot empty the bounding set,
      // which no capability of en's can then come from.
      std::string none = " 0000000000000000\n", bounding = none;
      if (k.started) {
        std::string mine = privileges(getpid());
        size_t at = mine.find("CapBnd:") + 7;
        bounding = mine.substr(at, mine.find('\n', at) + 1 - at);
      }
      EXPECT_EQ("CapInh:" + none + "CapPrm:" + none + "CapEff:" + none + "CapBnd:" + bounding +
                    "CapAmb:" + none + "NoNewPrivs: 1\n",
                privileges(p));
    }
    if (l.pid != one) {
      EXPECT_FALSE(environ_readable(&as, l.pid)) << "en-listen's environment open to nobody";
    }
    EXPECT_EQ("exit 0", l.stop(SIGTERM));
    EXPECT_EQ("", slurp(l.err));
  }
  close(9);
  close(1000);
  close(file);
}

// However en-listen ends, even by a SIGKILL or the OOM killer, its copies
// do not serve on without it: each stops as on a TERM, once the request
// it is answering is done.
TEST(Listen, ItsCopiesEndWithIt) {
  Dir dir;
  std::string path = dir.path + "/s";
  Listen l({"--workers", "3", path}, {});
  std::vector<pid_t> copies = l.copies(3);
  ASSERT_EQ(3u, copies.size()) << slurp(l.err);
  Pairs p = {{"A", "1"}};
  Conn busy = Conn::unix_socket(path);
  ASSERT_TRUE(busy.ok());
  ASSERT_TRUE(
      busy.send(begin_request(1) + record(kParams, 1, pairs(p)) + get_values({"FCGI_MPXS_CONNS"})));
  ASSERT_TRUE(read_fastcgi(busy, 0, kGetValuesResult).complete);
  EXPECT_EQ("signal 9", l.stop(SIGKILL));
  ASSERT_TRUE(busy.send(record(kParams, 1, "") + stream(kStdin, 1, "")));
  expect_listing(only(read_fastcgi(busy, 1), 1), 1, listing(p));
  busy.close();
  for (pid_t c : copies) {
    for (int waited = 0; kill(c, 0) == 0 && waited < 10000; waited += 10) sleep_ms(10);
    EXPECT_NE(0, kill(c, 0)) << "copy " << c << " still runs";
  }
}

// In a container en-listen is the first process, to which the kernel
// hands every orphan of the container: one it did not start is reaped
// and is no copy, however it ended, and en-listen serves on.
TEST(Listen, AsAContainersFirstProcessReapsOrphansAndServesOn) {
  if (getuid() != 0) GTEST_SKIP() << "needs root, for a PID namespace";
  Dir dir;
  std::string path = dir.path + "/s";
  struct {
    const char* name;
    int workers;
    bool tcp;    // else a socket file, which en-listen would stay for anyway
    int status;  // the orphan's exit status, or -SIGNAL
  } cases[] = {
      {"one en on TCP, an orphan that exits 0", 1, true, 0},
      {"two copies, an orphan that exits 0", 2, false, 0},
      {"two copies, an orphan that exits 3", 2, false, 3},
      {"two copies on TCP, an orphan killed", 2, true, -SIGKILL},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Port port;
    std::string where = k.tcp ? "127.0.0.1" : path;
    Listen l({"--workers=" + std::to_string(k.workers),
              k.tcp ? "127.0.0.1:" + std::to_string(port.number) : path},
             {}, listen_path(), nullptr, -1, -1, CLONE_NEWPID);
    ASSERT_EQ(static_cast<size_t>(k.workers), l.copies(static_cast<size_t>(k.workers)).size())
        << slurp(l.err);
    expect_served(where, port.number);
    // An orphan as `exec` into a container makes one: a process that
    // starts another in the container and ends first.
    int seen[2];
    ASSERT_EQ(0, pipe2(seen, O_CLOEXEC));
    std::string ns = "/proc/" + std::to_string(l.pid) + "/ns/pid";
    pid_t outside = fork();
    if (outside == 0) {
      int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWPID) != 0) _exit(1);
      pid_t inside = fork();
      if (inside == 0) {
        if (fork() == 0) {
          // The orphan, once the kernel has handed it to en-listen.
          for (int waited = 0; getppid() != 1 && waited < 10000; waited += 10) sleep_ms(10);
          char reparented = getppid() == 1 ? '1' : '0';
          if (write(seen[1], &reparented, 1) != 1) _exit(1);
          if (k.status < 0) raise(-k.status);
          _exit(k.status);
        }
        _exit(0);
      }
      int status = 0;
      waitpid(inside, &status, 0);
      _exit(0);
    }
    close(seen[1]);
    int status = 0;
    waitpid(outside, &status, 0);
    char reparented = 0;
    ASSERT_EQ(1, read(seen[0], &reparented, 1));
    EXPECT_EQ('1', reparented) << "the orphan went to another process than en-listen";
    char more;
    EXPECT_EQ(0, read(seen[0], &more, 1));
    close(seen[0]);
    // Reaped, and nothing more.
    for (int waited = 0; children(l.pid).size() > static_cast<size_t>(k.workers) && waited < 10000;
         waited += 10)
      sleep_ms(10);
    EXPECT_EQ(static_cast<size_t>(k.workers), children(l.pid).size());
    EXPECT_EQ("running", l.wait(200));
    expect_served(where, port.number);
    EXPECT_EQ("exit 0", l.stop(SIGTERM));
    EXPECT_EQ("", slurp(l.err));
  }
}

// Whether a process of `pw`'s may connect to the socket file at `path`.
bool can_connect(const passwd* pw, const std::string& path) {
  return as_user(pw, [&] { return Conn::unix_socket(path).ok(); });
}

// The socket files en-listen binds get the mode and group asked, from the
// start, so that the web server's user may connect and no other; and
// they are gone once en-listen ends, however its copies stopped.
TEST(Listen, MakesSocketFilesAsAskedAndRemovesThemAtTheEnd) {
  // Each copied at once, since the next look-up overwrites it.
  const passwd* found = getpwnam("daemon");
  passwd web = found ? *found : passwd{};
  found = nobody();
  passwd other = found ? *found : passwd{};
  const group* daemons = getgrnam("daemon");
  if (getuid() != 0 || !web.pw_name || !other.pw_name || !daemons)
    GTEST_SKIP() << "needs root, and the users daemon and nobody";
  gid_t gid = daemons->gr_gid;
  Dir dir;
  chmod(dir.path.c_str(), 0711);
  struct {
    const char* name;
    std::vector<std::string> args;
    mode_t mode;
    gid_t group;
    bool web, other;     // who may connect
    bool ended_unasked;  // a copy killed, rather than a TERM
  } cases[] = {
      {"the umask's mode and en-listen's group", {}, 0755, 0, false, false, false},
      {"0660 and the group daemon",
       {"--socket-mode", "0660", "--socket-group", "daemon"},
       0660,
       gid,
       true,
       false,
       false},
      {"666, without its 0, and one en",
       {"--socket-mode=666", "--workers=1"},
       0666,
       0,
       true,
       true,
       false},
      {"the group by number, two sockets, a copy that ends unasked",
       {"--socket-group=" + std::to_string(gid), "--socket-mode", "0060", "$DIR/t"},
       0060,
       gid,
       true,
       false,
       true},
  };
  mode_t umasked = umask(022);
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args = k.args;
    for (std::string& a : args) replace(a, "$DIR", dir.path);
    args.push_back(dir.path + "/s");
    Listen l(args, {});
    pid_t en = l.en();
    ASSERT_NE(-1, en) << slurp(l.err);
    for (const char* name : {"/s", "/t"}) {
      std::string path = dir.path + name;
      if (std::find(args.begin(), args.end(), path) == args.end()) continue;
      struct stat st;
      ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(k.mode, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
      EXPECT_EQ(k.group, st.st_gid);
      EXPECT_EQ(k.web, can_connect(&web, path));
      EXPECT_EQ(k.other, can_connect(&other, path));
    }
    expect_served(dir.path + "/s", 0);
    if (k.ended_unasked) {
      kill(en, SIGKILL);
      EXPECT_EQ("exit 1", l.wait());
    } else {
      EXPECT_EQ("exit 0", l.stop(SIGTERM));
    }
    struct stat st;
    EXPECT_NE(0, lstat((dir.path + "/s").c_str(), &st)) << "a socket file left behind";
    EXPECT_NE(0, lstat((dir.path + "/t").c_str(), &st)) << "a socket file left behind";
  }
  umask(umasked);
}

TEST(Listen, HelpIsTheUsageOnStandardOutput) {
  Listen l({"--help"}, {});
  EXPECT_EQ("exit 0", l.wait());
  EXPECT_EQ(0u, slurp(l.out).rfind(kUsage, 0));
  EXPECT_EQ("", slurp(l.err));
}

// --cors reaches every copy as EN_CORS=1, and nothing else turns CORS on:
// neither en-listen's own environment nor --env passes EN_CORS.
TEST(Listen, CorsIsOnForEveryCopyByCorsAlone) {
  struct {
    const char* name;
    std::vector<std::string> args;
    bool on;
  } cases[] = {
      {"by default", {"--workers=2"}, false},
      {"EN_CORS=1 given to en-listen, and named by --env", {"--workers=2", "--env=EN_CORS"}, false},
      {"--cors", {"--workers=2", "--cors"}, true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Port port;
    std::vector<std::string> args = k.args;
    args.push_back("127.0.0.1:" + std::to_string(port.number));
    Listen l(args, {"EN_CORS=1"});
    ASSERT_NE(-1, l.en()) << slurp(l.err);
    std::vector<pid_t> ens = l.copies(2);
    ASSERT_EQ(2u, ens.size());
    for (pid_t p : ens) {
      std::string env = read_file("/proc/" + std::to_string(p) + "/environ");
      EXPECT_EQ(k.on, env.find(std::string("EN_CORS=1\0", 10)) != std::string::npos);
    }
    for (int i = 0; i < 4; ++i) {
      Conn c = Conn::tcp("127.0.0.1", port.number);
      ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\nOrigin: http://page.test\r\n\r\n"));
      std::string rest;
      HttpAnswer a = read_http(c, rest);
      ASSERT_TRUE(a.complete);
      EXPECT_EQ(k.on ? "http://page.test" : "", field(a, "Access-Control-Allow-Origin"));
    }
    EXPECT_EQ("exit 0", l.stop(SIGTERM));
  }
}

}  // namespace
}  // namespace gw
