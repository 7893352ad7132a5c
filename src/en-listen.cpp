// en-listen: binds and listens on the addresses it is given, or takes the
// sockets it was handed, and hands them to en as systemd's socket
// activation does. One copy of en becomes this process, keeping its pid,
// which LISTEN_PID names; several are forked, and this process stays to
// pass signals on, to wait for them and to remove the socket files it
// made. en gets the sockets and nothing else of en-listen's: no
// descriptor, no variable it was not told to pass, no capability and no
// way back to root.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "listen_fds.h"
#include "share.h"

// Where cmake --install puts en, from the folder it puts en-listen in.
#ifndef EN_INSTALLED
#define EN_INSTALLED "../lib/cgi-bin/en"
#endif

static const char usage[] =
    "usage: en-listen [--workers N] [--user NAME] [--en PATH] [--env NAME]...\n"
    "                 [--socket-mode MODE] [--socket-group GROUP] [--cors] [ADDRESS...]\n";

struct Address {
  const char* text;
  union {
    struct sockaddr any;
    struct sockaddr_in in;
    struct sockaddr_in6 in6;
    struct sockaddr_un un;
  } sa;
  socklen_t len;
  int fd;
  bool created;  // a socket file made here, removed when en-listen ends
};

static Address* addresses;
static int count;                                    // all of them, opened or not
static int socket_mode = -1;                         // of the socket files made, else the umask's
static gid_t socket_group = static_cast<gid_t>(-1);  // theirs, else en-listen's
static const char** passes;                          // the names given to --env
static int passing;

// A socket file that nothing serves would look in use to a web server,
// and stale to the next en-listen: each one made here goes once en-listen
// fails or its copies have stopped.
static void remove_sockets() {
  for (int i = 0; i < count; ++i)
    if (addresses[i].created) unlink(addresses[i].sa.un.sun_path);
}

// Says why on one line, removes the socket files made so far, and gives
// the status for a start that failed.
static int fail(const char* what, const char* why) {
  fprintf(stderr, "en-listen: %s: %s\n", what, why);
  remove_sockets();
  return 2;
}

static int usage_error(const char* what, const char* why) {
  fprintf(stderr, "en-listen: %s: %s\n%s", what, why, usage);
  return 2;
}

// 1 to 65535 in plain decimal: port 0 would listen where no one knows.
static bool port_of(const char* s, uint16_t* port) {
  if (!*s || *s == '0') return false;
  unsigned long v = 0;
  for (; *s; ++s) {
    unsigned digit = static_cast<unsigned char>(*s) - '0';
    if (digit > 9) return false;
    v = v * 10 + digit;
    if (v > 65535) return false;
  }
  *port = htons(static_cast<uint16_t>(v));
  return true;
}

// Numeric addresses only: a name could resolve to many addresses, or to
// another one tomorrow. Anything with a slash is a socket path.
static const char* parse(Address* a) {
  const char* text = a->text;
  if (strchr(text, '/')) {
    size_t n = strlen(text);
    if (n >= sizeof a->sa.un.sun_path) return "a socket path must be under 108 bytes";
    a->sa.un.sun_family = AF_UNIX;
    memcpy(a->sa.un.sun_path, text, n + 1);
    a->len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n + 1);
    return nullptr;
  }
  const char* colon = strrchr(text, ':');
  uint16_t port;
  if (!colon) return "not IPV4:PORT, [IPV6]:PORT, nor a socket path with a /";
  if (!port_of(colon + 1, &port)) return "not a port from 1 to 65535 after the last :";
  char host[INET6_ADDRSTRLEN + 2];
  size_t n = static_cast<size_t>(colon - text);
  if (n >= sizeof host) return "not a numeric IPv4 address, nor an IPv6 one in [ ]";
  memcpy(host, text, n);
  host[n] = 0;
  if (n > 2 && host[0] == '[' && host[n - 1] == ']') {
    host[n - 1] = 0;
    if (inet_pton(AF_INET6, host + 1, &a->sa.in6.sin6_addr) != 1)
      return "not a numeric IPv6 address in [ ]";
    a->sa.in6.sin6_family = AF_INET6;
    a->sa.in6.sin6_port = port;
    a->len = sizeof a->sa.in6;
    return nullptr;
  }
  if (inet_pton(AF_INET, host, &a->sa.in.sin_addr) != 1)
    return "not a numeric IPv4 address, nor an IPv6 one in [ ]";
  a->sa.in.sin_family = AF_INET;
  a->sa.in.sin_port = port;
  a->len = sizeof a->sa.in;
  return nullptr;
}

// A socket file that refuses a connection is left from a server that has
// ended, and is replaced; one that accepts is in use. Any other file is
// someone's, and stays.
static int clear_path(const Address* a) {
  struct stat st;
  if (lstat(a->sa.un.sun_path, &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISSOCK(st.st_mode)) return EEXIST;
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return errno;
  int r = connect(probe, &a->sa.any, a->len);
  int e = errno;
  close(probe);
  if (r == 0) return EADDRINUSE;
  if (e != ECONNREFUSED) return e;
  return unlink(a->sa.un.sun_path) == 0 ? 0 : errno;
}

// An IPv6 socket is dual-stack, as systemd's are by default, unless the
// same port is named for IPv4 too, which dual-stack would take first.
static bool v6only(const Address* a) {
  for (int i = 0; i < count; ++i)
    if (addresses[i].sa.any.sa_family == AF_INET &&
        addresses[i].sa.in.sin_port == a->sa.in6.sin6_port)
      return true;
  return false;
}

static int open_socket(Address* a) {
  int family = a->sa.any.sa_family;
  if (family == AF_UNIX) {
    int e = clear_path(a);
    if (e == EEXIST) return fail(a->text, "exists and is not a socket");
    if (e) return fail(a->text, strerror(e));
  }
  a->fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (a->fd < 0) return fail(a->text, strerror(errno));
  int on = 1, only = family == AF_INET6 && v6only(a);
  // A port that connections were closed on stays taken for a minute
  // without SO_REUSEADDR, which would keep en from starting again.
  if ((family != AF_UNIX && setsockopt(a->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      (family == AF_INET6 && setsockopt(a->fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0))
    return fail(a->text, strerror(errno));
  // The umask is what gives a socket file its mode as bind makes it, so
  // that no connection can come before the mode asked is set.
  mode_t umasked = socket_mode >= 0 && family == AF_UNIX
                       ? umask(static_cast<mode_t>(~socket_mode & 0777))
                       : static_cast<mode_t>(-1);
  int bound = bind(a->fd, &a->sa.any, a->len), e = errno;
  if (umasked != static_cast<mode_t>(-1)) umask(umasked);
  if (bound != 0) return fail(a->text, strerror(e));
  a->created = family == AF_UNIX;
  if (a->created && socket_group != static_cast<gid_t>(-1) &&
      lchown(a->sa.un.sun_path, static_cast<uid_t>(-1), socket_group) != 0)
    return fail(a->text, strerror(errno));
  // The kernel cuts the backlog to net.core.somaxconn.
  if (listen(a->fd, 4096) != 0) return fail(a->text, strerror(errno));
  return 0;
}

// Sockets handed to en-listen, as spawn-fcgi hands one on fd 0 and
// systemd hands them from fd 3 on: how many, and from which descriptor;
// -1 after saying why they cannot be served.
static int handed(int* from) {
  *from = 0;
  if (listening(0) == STREAM) return 1;
  if (decimal(getenv("LISTEN_PID")) != static_cast<long>(getpid())) return 0;
  const char* fds = getenv("LISTEN_FDS");
  long n = decimal(fds);
  if (n < 1 || n > 1024) {
    fprintf(stderr, "en-listen: LISTEN_FDS: not a count of sockets: \"%s\"\n", fds ? fds : "");
    return -1;
  }
  *from = 3;
  for (int fd = 3; fd < 3 + n; ++fd) {
    if (listening(fd) != STREAM) {
      fprintf(stderr, "en-listen: LISTEN_FDS: fd %d is not a listening stream socket\n", fd);
      return -1;
    }
  }
  return static_cast<int>(n);
}

// The memory the copies share, on descriptor fd, which each inherits.
static bool share(int fd, long copies) {
  int m = memfd_create("en-share", 0);
  if (m < 0 || ftruncate(m, sizeof(Share)) != 0) return false;
  void* p = mmap(nullptr, sizeof(Share), PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
  if (p == MAP_FAILED) return false;
  static_cast<Share*>(p)->copies = static_cast<uint32_t>(copies);
  munmap(p, sizeof(Share));
  if (m != fd && (dup2(m, fd) < 0 || close(m) != 0)) return false;
  return true;
}

// en beside en-listen, as in the build folder or a folder the two were
// copied to, else where cmake --install puts it.
static bool find_en(char* path, size_t size) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = 0;
  char* slash = strrchr(self, '/');
  if (!slash) return false;
  *slash = 0;
  const char* tries[] = {"en", EN_INSTALLED};
  for (const char* t : tries) {
    struct stat st;
    int w = t[0] == '/' ? snprintf(path, size, "%s", t) : snprintf(path, size, "%s/%s", self, t);
    if (w > 0 && static_cast<size_t>(w) < size && stat(path, &st) == 0 && S_ISREG(st.st_mode))
      return true;
  }
  return false;
}

// What capget and capset take and give, which musl has no header for.
struct CapHeader {
  uint32_t version;
  int pid;
};
struct CapSets {
  uint32_t effective, permitted, inheritable;
};

// Whether this process holds no capability, after dropping any it has.
static bool no_capability() {
  CapHeader h = {0x20080522, 0};  // _LINUX_CAPABILITY_VERSION_3
  CapSets c[2] = {};
  if (syscall(SYS_capget, &h, c) != 0) return false;
  bool none = !(c[0].effective | c[0].permitted | c[0].inheritable | c[1].effective |
                c[1].permitted | c[1].inheritable);
  if (none) return true;
  // Only called where some are left, since a sandbox may forbid capset.
  CapSets zero[2] = {};
  if (syscall(SYS_capset, &h, zero) != 0 || syscall(SYS_capget, &h, c) != 0) return false;
  return !(c[0].effective | c[0].permitted | c[0].inheritable | c[1].effective | c[1].permitted |
           c[1].inheritable);
}

// Only root can switch, and then always does: the uid and gid named, and
// no supplementary group, which would carry root's own. Before that the
// capability bounding set is emptied, which takes CAP_SETPCAP, as root
// has it; where a sandbox left it out, the set stays as the sandbox made
// it, never to be used, since en holds no capability and can gain none.
static int become(const struct passwd* pw, bool root) {
  for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
    if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 &&
        errno != EPERM)
      return fail("capabilities", strerror(errno));
  if (root && (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0))
    return fail(pw->pw_name, strerror(errno));
  // Ambient capabilities, as a unit or a launcher may give a user, would
  // pass to en across the exec. A kernel before 4.3 has none.
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (!no_capability()) return fail("en", "not started, since it would keep capabilities");
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  getresuid(&ru, &eu, &su);
  getresgid(&rg, &eg, &sg);
  bool stuck = setuid(0) != 0 && ru != 0 && eu != 0 && su != 0;
  if (root)
    stuck = stuck && setgid(0) != 0 && rg == pw->pw_gid && eg == pw->pw_gid && sg == pw->pw_gid &&
            getgroups(0, nullptr) == 0;
  if (!stuck) return fail("en", "not started, since it could still become root");
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("no_new_privs", strerror(errno));
  return 0;
}

// Nothing en-listen inherited reaches en but the standard descriptors
// and those from 3 below `from`. Without close_range (Linux before 5.9,
// or a filter that refuses it), descriptors up to the limit are closed
// one by one.
static void close_from(int from) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, from, ~0U, 0) == 0) return;
#endif
  struct rlimit r;
  long most = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_max != RLIM_INFINITY
                  ? static_cast<long>(r.rlim_max)
                  : sysconf(_SC_OPEN_MAX);
  for (long fd = from; fd < most; ++fd) close(static_cast<int>(fd));
}

// The variable `name`=`value`, in memory that lasts until the exec.
static char* variable(const char* name, const char* value) {
  size_t n = strlen(name), v = strlen(value);
  char* s = static_cast<char*>(malloc(n + v + 2));
  if (!s) return nullptr;
  memcpy(s, name, n);
  s[n] = '=';
  memcpy(s + n + 1, value, v + 1);
  return s;
}

// One copy of en for each processor en-listen may run on.
static long processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

// en's stop signals. They stay blocked across the exec: en takes them
// once it waits for connections, so that one sent while it starts stops
// it as it would later, where the default action would kill it.
static const int stops[] = {SIGTERM, SIGINT, SIGHUP};

// Several copies of en share the sockets: each is forked and becomes en
// with its own pid in LISTEN_PID, while this process stays to pass the
// stop signals on and to wait, with the user it was started as, so that
// it can remove the socket files it made. A copy that ends unasked is
// said and ends the others, with a failure: a silent restart would hide
// a fault. Any other child is an orphan handed to this process as a
// container's first one, and is only reaped.
static int run_copies(long copies, const char* path, char** envp, size_t pid_at, int sockets,
                      const struct passwd* pw, bool root) {
  sigset_t handled, old, starting;
  sigemptyset(&handled);
  for (int sig : stops) sigaddset(&handled, sig);
  sigaddset(&handled, SIGCHLD);
  sigprocmask(SIG_BLOCK, &handled, &old);
  pid_t* pids = static_cast<pid_t*>(calloc(static_cast<size_t>(copies), sizeof *pids));
  if (!pids) return fail("memory", strerror(errno));
  long alive = 0;
  int status = 0;
  bool stopping = false;
  pid_t parent = getpid();
  for (long i = 0; i < copies; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // The socket files are this process's to remove, not a copy's.
      count = 0;
      if (become(pw, root) != 0) _exit(2);
      // A copy ends with en-listen, however it ends, rather than serve on
      // with no one to stop it: a TERM, so that the requests under way
      // are answered. The switch of user clears it, so it comes after;
      // a parent gone before it was set is seen by the pid.
      if (prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0 || getppid() != parent) _exit(2);
      char number[24];
      snprintf(number, sizeof number, "%ld", static_cast<long>(getpid()));
      envp[pid_at] = variable("LISTEN_PID", number);
      starting = old;
      for (int sig : stops) sigaddset(&starting, sig);
      sigprocmask(SIG_SETMASK, &starting, nullptr);
      char* args[] = {const_cast<char*>(path), nullptr};
      if (envp[pid_at]) execve(path, args, envp);
      fprintf(stderr, "en-listen: %s: %s\n", path, strerror(errno));
      _exit(2);
    }
    if (pid < 0) {
      fprintf(stderr, "en-listen: fork: %s\n", strerror(errno));
      status = 1;
      stopping = true;
      break;
    }
    pids[alive++] = pid;
  }
  // The copies hold the sockets now: once they have all ended, a client
  // is refused rather than left waiting on this process's copy.
  for (int fd = 3; fd < 3 + sockets; ++fd) close(fd);
  if (stopping)
    for (long i = 0; i < alive; ++i) kill(pids[i], SIGTERM);
  for (long left = alive; left > 0;) {
    int sig = 0;
    if (sigwait(&handled, &sig) != 0) continue;
    if (sig != SIGCHLD) {
      stopping = true;
      for (long i = 0; i < alive; ++i)
        if (pids[i] > 0) kill(pids[i], sig);
      continue;
    }
    int ws = 0;
    for (pid_t pid; (pid = waitpid(-1, &ws, WNOHANG)) > 0;) {
      long copy = 0;
      while (copy < alive && pids[copy] != pid) ++copy;
      if (copy == alive) continue;
      pids[copy] = 0;
      --left;
      char how[32];
      snprintf(how, sizeof how, WIFEXITED(ws) ? "exit %d" : "signal %d",
               WIFEXITED(ws) ? WEXITSTATUS(ws) : WTERMSIG(ws));
      if (!stopping || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
        fprintf(stderr, "en-listen: en, pid %ld, ended %s: %s\n", static_cast<long>(pid),
                stopping ? "with" : "unasked", how);
        status = 1;
      }
      if (!stopping) {
        stopping = true;
        for (long i = 0; i < alive; ++i)
          if (pids[i] > 0) kill(pids[i], SIGTERM);
      }
    }
  }
  free(pids);
  return status;
}

// Whether en gets the variable `v` of en-listen's environment: the one en
// reads, FCGI_WEB_SERVER_ADDRS, which a caller that sets it counts on,
// and those --env names. Nothing else, since the user en runs as may be
// shared with other processes, and LISTEN_* and EN_CORS are en-listen's
// own to set: CORS is on by --cors alone.
static bool passed(const char* v) {
  const char* eq = strchr(v, '=');
  if (!eq || strncmp(v, "LISTEN_", 7) == 0 || strncmp(v, "EN_CORS=", 8) == 0) return false;
  size_t len = static_cast<size_t>(eq - v);
  if (len == 21 && strncmp(v, "FCGI_WEB_SERVER_ADDRS", len) == 0) return true;
  for (int i = 0; i < passing; ++i)
    if (strlen(passes[i]) == len && strncmp(v, passes[i], len) == 0) return true;
  return false;
}

enum Option { WORKERS, USER, EN, ENV, SOCKET_MODE, SOCKET_GROUP, UNKNOWN };
static const char* const option_names[] = {"--workers", "--user",        "--en",
                                           "--env",     "--socket-mode", "--socket-group"};

// The option at argv[*i], `--name VALUE` or `--name=VALUE`, with its value
// in *value ("" if it has none), moving *i past it.
static Option which(char** argv, int argc, int* i, const char** value) {
  const char* arg = argv[*i];
  for (int k = WORKERS; k < UNKNOWN; ++k) {
    size_t n = strlen(option_names[k]);
    if (strncmp(arg, option_names[k], n) != 0 || (arg[n] && arg[n] != '=')) continue;
    *value = arg[n] ? arg + n + 1 : *i + 1 < argc ? argv[++*i] : "";
    return static_cast<Option>(k);
  }
  return UNKNOWN;
}

int main(int argc, char** argv) {
  // A closed standard descriptor would get a socket, which en would then
  // take for something it was handed.
  for (int fd; (fd = open("/dev/null", O_RDWR)) >= 0;) {
    if (fd > 2) {
      close(fd);
      break;
    }
  }
  // What en-listen was given, its environment above all, is no other
  // process's to read or trace, whatever user it runs as.
  keep_private();

  const char* user = nullptr;
  const char* en = nullptr;
  const char* group = nullptr;
  long workers = processors();
  bool cors = false;
  addresses = static_cast<Address*>(calloc(static_cast<size_t>(argc) + 1, sizeof *addresses));
  passes = static_cast<const char**>(calloc(static_cast<size_t>(argc), sizeof *passes));
  if (!addresses || !passes) return fail("memory", strerror(errno));
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* v = nullptr;
    Option k;
    if (!options || arg[0] != '-') {
      addresses[count++].text = arg;
    } else if (strcmp(arg, "--") == 0) {
      options = false;
    } else if (strcmp(arg, "--cors") == 0) {
      cors = true;
    } else if (strcmp(arg, "--help") == 0) {
      printf("%s", usage);
      fputs(
          "Listens on each ADDRESS (default 127.0.0.1:8080): IPV4:PORT, [IPV6]:PORT or a\n"
          "Unix socket path with a /, and runs en on them as a FastCGI, SCGI, uwsgi\n"
          "and HTTP server: N copies sharing them (default: one for each processor it\n"
          "may run on). Given no ADDRESS, a listening socket on fd 0 (spawn-fcgi) or\n"
          "sockets by LISTEN_FDS (systemd) are served in their place. Started as root,\n"
          "en runs as NAME (default nobody). en gets none of en-listen's environment\n"
          "but FCGI_WEB_SERVER_ADDRS and each NAME given with --env. The socket files\n"
          "it makes get MODE (octal, default: what the umask leaves) and GROUP, and\n"
          "are removed when en-listen ends. With --cors, a page on any other origin\n"
          "may read en's answers: what the proxies add to a request, too.\n",
          stdout);
      return fflush(stdout) == 0 ? 0 : 2;
    } else if ((k = which(argv, argc, &i, &v)) != UNKNOWN) {
      if (!*v) return usage_error(arg, "an option without its value");
      char* end = nullptr;
      errno = 0;
      switch (k) {
        case WORKERS:
          workers = strtol(v, &end, 10);
          if (errno || end == v || *end || v[0] < '1' || v[0] > '9' || workers > 1024)
            return usage_error(v, "not a number of workers from 1 to 1024");
          break;
        case USER:
          user = v;
          break;
        case EN:
          en = v;
          break;
        case ENV:
          if (strchr(v, '=')) return usage_error(v, "a variable's name, with no =");
          passes[passing++] = v;
          break;
        case SOCKET_MODE: {
          long mode = strtol(v, &end, 8);
          if (errno || *end || v[0] < '0' || v[0] > '7' || mode > 0777)
            return usage_error(v, "not an octal mode from 0 to 0777");
          socket_mode = static_cast<int>(mode);
          break;
        }
        default:
          group = v;
      }
    } else {
      return usage_error(arg, "an unknown option");
    }
  }
  int from = 0;
  int given = handed(&from);
  if (given < 0) return 2;
  if (given > 0 && count > 0)
    return fail(from == 0 ? "fd 0" : "LISTEN_FDS",
                "sockets handed over as well as addresses: en-listen serves one or the other");
  if (given == 0 && count == 0) addresses[count++].text = "127.0.0.1:8080";
  for (int i = 0; i < count; ++i)
    if (const char* why = parse(&addresses[i])) return fail(addresses[i].text, why);
  int n = given > 0 ? given : count;
  bool unix_sockets = false;
  for (int i = 0; i < count; ++i) unix_sockets |= addresses[i].sa.any.sa_family == AF_UNIX;
  if ((socket_mode >= 0 || group) && !unix_sockets)
    return usage_error(socket_mode >= 0 ? "--socket-mode" : "--socket-group",
                       "for the Unix sockets en-listen binds, and it binds none");
  if (group) {
    const struct group* gr = getgrnam(group);
    long number = decimal(group);
    if (!gr && number < 0) return fail(group, "no such group");
    socket_group = gr ? gr->gr_gid : static_cast<gid_t>(number);
  }

  // Nothing is bound before every check that can fail without binding.
  bool root = geteuid() == 0;
  struct passwd pw {};
  if (root || user) {
    const struct passwd* found = getpwnam(user ? user : "nobody");
    if (!found) return fail(user ? user : "nobody", "no such user");
    pw = *found;
    if (root && (pw.pw_uid == 0 || pw.pw_gid == 0))
      return fail(pw.pw_name, "en never runs as root: name an unprivileged user");
    if (!root && pw.pw_uid != geteuid())
      return fail(pw.pw_name, "only root can switch to another user");
  }
  char path[PATH_MAX];
  if (en) {
    if (strlen(en) >= sizeof path) return fail(en, strerror(ENAMETOOLONG));
    strcpy(path, en);
  } else if (!find_en(path, sizeof path)) {
    return fail("en", "not found beside en-listen, nor at " EN_INSTALLED
                      " from it: name it with --en PATH");
  }
  struct stat st;
  if (stat(path, &st) != 0) return fail(path, strerror(errno));

  for (int i = 0; i < count; ++i)
    if (open_socket(&addresses[i]) != 0) return 2;

  // Each socket first goes above all the numbers they are headed for, so
  // that putting one in place never closes one not yet moved.
  for (int i = 0; i < count; ++i) {
    int high = fcntl(addresses[i].fd, F_DUPFD_CLOEXEC, 3 + n);
    if (high < 0) return fail(addresses[i].text, strerror(errno));
    close(addresses[i].fd);
    addresses[i].fd = high;
  }
  for (int i = 0; i < count; ++i) {
    if (dup2(addresses[i].fd, 3 + i) < 0) return fail(addresses[i].text, strerror(errno));
    close(addresses[i].fd);
  }
  // A socket on fd 0 moves to fd 3, where the others would be: en serves
  // fd 0 without looking for the memory it shares with the other copies.
  if (given > 0 && from == 0) {
    int null = dup2(0, 3) < 0 ? -1 : open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0) return fail("fd 0", strerror(errno));
    close(null);
  }
  if (workers > 1 && !share(3 + n, workers)) return fail("en-share", strerror(errno));
  int fds = n + (workers > 1);

  close_from(3 + fds);

  extern char** environ;
  size_t vars = 0;
  while (environ[vars]) ++vars;
  char** envp = static_cast<char**>(calloc(vars + 5, sizeof *envp));
  char* fdnames = static_cast<char*>(malloc(static_cast<size_t>(n) * 10 + 9));
  if (!envp || !fdnames) return fail("memory", strerror(errno));
  size_t e = 0;
  for (size_t i = 0; i < vars; ++i)
    if (passed(environ[i])) envp[e++] = environ[i];
  // Not an argument, which would be a mode for en to choose by, nor
  // anything a request could say: read once, when en starts.
  char cors_on[] = "EN_CORS=1";
  if (cors) envp[e++] = cors_on;
  char number[24];
  snprintf(number, sizeof number, "%ld", static_cast<long>(getpid()));
  envp[e++] = variable("LISTEN_PID", number);
  snprintf(number, sizeof number, "%d", fds);
  envp[e++] = variable("LISTEN_FDS", number);
  for (int i = 0; i < n; ++i) memcpy(fdnames + 10 * i, "en-listen:", 10);
  if (fds > n)
    memcpy(fdnames + 10 * n, "en-share", 9);
  else
    fdnames[10 * n - 1] = 0;
  envp[e++] = variable("LISTEN_FDNAMES", fdnames);
  for (size_t i = e - 3; i < e; ++i)
    if (!envp[i]) return fail("memory", strerror(errno));
  // en chooses its mode from its descriptors alone, so it gets no
  // argument but its name. en-listen stays beside a single en too where
  // that en cannot do its part: to remove the socket files made here,
  // which en's user may not, and as a container's first process, which
  // must reap the orphans it is handed.
  bool made = false;
  for (int i = 0; i < count; ++i) made |= addresses[i].created;
  if (workers > 1 || made || getpid() == 1) {
    int status = run_copies(workers, path, envp, e - 3, fds, &pw, root);
    remove_sockets();
    for (size_t i = e - 3; i < e; ++i) free(envp[i]);
    free(envp);
    free(fdnames);
    free(passes);
    free(addresses);
    return status;
  }
  if (become(&pw, root) != 0) return 2;
  sigset_t starting;
  sigemptyset(&starting);
  for (int sig : stops) sigaddset(&starting, sig);
  sigprocmask(SIG_BLOCK, &starting, nullptr);
  char* args[] = {path, nullptr};
  execve(path, args, envp);
  return fail(path, strerror(errno));
}
