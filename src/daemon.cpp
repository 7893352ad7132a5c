// The daemon: one event loop over the listening sockets and every
// connection, each connection's bytes handed to its protocol's parser.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "gateway.h"

unsigned gateway_max_conns = 4096;

Verdict session_feed(Session* s, const uint8_t* p, size_t n, Buf* out) {
  if (n == 0) return GO_ON;
  if (s->proto == PROTO_NONE) {
    // FastCGI's version, an SCGI netstring's first digit, uwsgi's
    // modifier1.
    if (p[0] == 1) {
      s->proto = PROTO_FCGI;
      s->state = fcgi_new();
    } else if (p[0] >= '1' && p[0] <= '9') {
      s->proto = PROTO_SCGI;
      s->state = scgi_new();
    } else if (p[0] == 0) {
      s->proto = PROTO_UWSGI;
      s->state = uwsgi_new();
    } else {
      return BAD;
    }
    if (!s->state) return BAD;
  }
  switch (s->proto) {
    case PROTO_FCGI:
      return fcgi_feed(static_cast<Fcgi*>(s->state), p, n, out);
    case PROTO_SCGI:
      return scgi_feed(static_cast<Scgi*>(s->state), p, n, out);
    case PROTO_UWSGI:
      return uwsgi_feed(static_cast<Uwsgi*>(s->state), p, n, out);
    case PROTO_NONE:
      break;
  }
  return BAD;
}

bool session_busy(const Session* s) {
  if (s->proto == PROTO_FCGI) return fcgi_busy(static_cast<const Fcgi*>(s->state));
  return s->proto != PROTO_NONE;
}

void session_free(Session* s) {
  switch (s->proto) {
    case PROTO_FCGI:
      fcgi_free(static_cast<Fcgi*>(s->state));
      break;
    case PROTO_SCGI:
      scgi_free(static_cast<Scgi*>(s->state));
      break;
    case PROTO_UWSGI:
      uwsgi_free(static_cast<Uwsgi*>(s->state));
      break;
    case PROTO_NONE:
      break;
  }
  *s = Session{};
}

namespace {

constexpr int64_t deadline_ms = 30000;
constexpr int64_t stop_ms = 5000;
constexpr int64_t backoff_ms = 100;
constexpr size_t max_unsent = 256 * 1024;
constexpr unsigned most_conns = 4096;

enum Phase : uint8_t {
  READING,   // requests come and go
  FLUSHING,  // answered: the rest of the output, then the end
  DRAINING   // write side shut: what the peer still sends, until it closes
};

struct Conn {
  Session session;
  Buf out;
  size_t sent;
  int64_t last;  // when it last made progress
  Phase phase;
  bool eof;  // the peer sent its last byte
};

// Who may connect over TCP, from FCGI_WEB_SERVER_ADDRS.
struct Peers {
  struct in6_addr* addrs;  // IPv4 ones mapped into IPv6
  size_t n;
  bool all;
};

volatile sig_atomic_t stop_signal;

void on_stop(int) { stop_signal = 1; }

int64_t now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int fail(const char* what) {
  fprintf(stderr, "en: %s: %s\n", what, strerror(errno));
  return 1;
}

bool parse_addr(const char* s, size_t n, struct in6_addr* a) {
  char text[INET6_ADDRSTRLEN];
  if (n == 0 || n >= sizeof text) return false;
  memcpy(text, s, n);
  text[n] = 0;
  struct in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    memset(a, 0, sizeof *a);
    a->s6_addr[10] = a->s6_addr[11] = 0xff;
    memcpy(&a->s6_addr[12], &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text, a) == 1;
}

// A list that cannot be read would let in either everyone or no one, so
// it ends en at start instead, naming the entry.
bool read_peers(Peers* peers) {
  *peers = Peers{nullptr, 0, true};
  const char* list = getenv("FCGI_WEB_SERVER_ADDRS");
  if (!list || !*list) return true;
  size_t most = 1;
  for (const char* c = list; *c; ++c) most += *c == ',';
  peers->addrs = static_cast<struct in6_addr*>(calloc(most, sizeof *peers->addrs));
  if (!peers->addrs) return false;
  peers->all = false;
  for (const char* p = list;;) {
    const char* comma = strchr(p, ',');
    size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
    while (n > 0 && (*p == ' ' || *p == '\t')) ++p, --n;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
    if (n > 0 && !parse_addr(p, n, &peers->addrs[peers->n++])) {
      fprintf(stderr, "en: FCGI_WEB_SERVER_ADDRS: not an address: %.*s\n", static_cast<int>(n), p);
      errno = EINVAL;
      return false;
    }
    if (!comma) break;
    p = comma + 1;
  }
  return true;
}

bool peer_allowed(const Peers* peers, const struct sockaddr_storage* sa) {
  if (peers->all) return true;
  struct in6_addr a;
  if (sa->ss_family == AF_INET) {
    memset(&a, 0, sizeof a);
    a.s6_addr[10] = a.s6_addr[11] = 0xff;
    memcpy(&a.s6_addr[12], &reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->ss_family == AF_INET6) {
    a = reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr;
  } else {
    return true;  // a Unix socket's peer is on this machine
  }
  for (size_t i = 0; i < peers->n; ++i)
    if (memcmp(&peers->addrs[i], &a, sizeof a) == 0) return true;
  return false;
}

// The connection limit: what the descriptors allow, less 16 for the
// standard streams, the listeners and whatever en was started with.
unsigned conn_limit() {
  struct rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 64;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) getrlimit(RLIMIT_NOFILE, &r);
  }
  rlim_t spare = 16;
  if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= most_conns + spare) return most_conns;
  return r.rlim_cur > spare ? static_cast<unsigned>(r.rlim_cur - spare) : 1;
}

struct Loop {
  struct pollfd* fds;   // listeners first, then one for each connection
  struct pollfd* cfds;  // where the connections' start
  Conn* conns;          // conns[i] goes with cfds[i]
  unsigned n, max;
  Peers peers;
  sigset_t waiting;  // the mask inside ppoll, with the stop signals
};

void close_conn(Loop* L, unsigned i) {
  Conn* c = &L->conns[i];
  close(L->cfds[i].fd);
  session_free(&c->session);
  buf_free(&c->out);
  --L->n;
  L->conns[i] = L->conns[L->n];
  L->cfds[i] = L->cfds[L->n];
}

// Writes what it can; false when the connection is over.
bool flush(Conn* c, int fd, int64_t now) {
  while (c->sent < c->out.len) {
    ssize_t w = send(fd, c->out.data + c->sent, c->out.len - c->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (w <= 0) return false;
    c->sent += static_cast<size_t>(w);
    c->last = now;
  }
  buf_free(&c->out);
  c->sent = 0;
  if (c->phase != FLUSHING) return !c->eof;
  // Shut down and drained, never reset, so that the server reads the
  // whole answer before it sees the end.
  if (c->eof || shutdown(fd, SHUT_WR) != 0) return false;
  c->phase = DRAINING;
  c->last = now;
  return true;
}

uint8_t buffer[65536];

// One read for a connection that is ready; false when it is over.
bool receive(Conn* c, int fd, int64_t now) {
  ssize_t r = recv(fd, buffer, sizeof buffer, 0);
  if (r < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  if (r == 0) {
    c->eof = true;
    return c->phase == READING && c->sent < c->out.len;
  }
  // Once the answer is whole, what the peer still sends is read and
  // dropped, never parsed.
  if (c->phase != READING) return true;
  c->last = now;
  Verdict v = session_feed(&c->session, buffer, static_cast<size_t>(r), &c->out);
  if (v == BAD) return false;
  if (v == DONE) c->phase = FLUSHING;
  return flush(c, fd, now);
}

// Accepts what is waiting; false when the listener itself is broken.
bool accept_from(Loop* L, int lfd, int64_t now, int64_t* paused_until) {
  while (L->n < L->max) {
    struct sockaddr_storage sa;
    socklen_t len = sizeof sa;
    int fd =
        accept4(lfd, reinterpret_cast<struct sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return false;
      // Out of descriptors or memory: wait a little instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        *paused_until = now + backoff_ms;
      // A connection that failed before it was accepted is the next
      // one's business, as is an interrupted accept.
      if (errno == EAGAIN || errno == EWOULDBLOCK || *paused_until > now) return true;
      continue;
    }
    if (!peer_allowed(&L->peers, &sa)) {
      close(fd);
      continue;
    }
    L->cfds[L->n] = {fd, 0, 0};
    L->conns[L->n] = Conn{};
    L->conns[L->n].last = now;
    ++L->n;
  }
  return true;
}

// A descriptor that may be closed: a socket accepted onto it would get
// en's error messages.
void keep_open(int fd) {
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  int null = open("/dev/null", O_RDWR);
  if (null >= 0 && null != fd) {
    dup2(null, fd);
    close(null);
  }
}

// The event loop, until a stop has let the last request finish.
int run(Loop* loop, int first, int nl) {
  Loop& L = *loop;
  if (!read_peers(&L.peers)) return errno == EINVAL ? 1 : fail("FCGI_WEB_SERVER_ADDRS");
  L.fds = static_cast<struct pollfd*>(calloc(static_cast<size_t>(nl) + L.max, sizeof *L.fds));
  L.conns = static_cast<Conn*>(calloc(L.max, sizeof *L.conns));
  if (!L.fds || !L.conns) return fail("memory");
  L.cfds = L.fds + nl;
  for (int i = 0; i < nl; ++i) {
    int flags = fcntl(first + i, F_GETFL);
    if (flags < 0 || fcntl(first + i, F_SETFL, flags | O_NONBLOCK) < 0)
      return fail("listening socket");
    L.fds[i] = {first + i, 0, 0};
  }

  int64_t paused_until = 0, stop_at = 0;
  bool stopping = false;
  for (;;) {
    int64_t now = now_ms();
    if (stop_signal && !stopping) {
      stopping = true;
      stop_at = now + stop_ms;
      for (int i = 0; i < nl; ++i) close(L.fds[i].fd);
    }
    if (stopping && (L.n == 0 || now >= stop_at)) break;

    int timeout = 1000;
    bool accepting = !stopping && L.n < L.max && now >= paused_until;
    if (!stopping && now < paused_until) timeout = static_cast<int>(paused_until - now);
    for (int i = 0; i < nl; ++i) {
      L.fds[i].events = accepting ? POLLIN : 0;
      L.fds[i].revents = 0;
      if (stopping) L.fds[i].fd = -1;
    }
    for (unsigned i = 0; i < L.n;) {
      Conn* c = &L.conns[i];
      struct pollfd* p = &L.cfds[i];
      bool idle = c->phase == READING && c->out.len == 0 && !session_busy(&c->session);
      if (now - c->last > deadline_ms || (stopping && idle)) {
        close_conn(&L, i);
        continue;
      }
      short ev = 0;
      if (!c->eof &&
          (c->phase == DRAINING || (c->phase == READING && c->out.len - c->sent <= max_unsent)))
        ev |= POLLIN;
      if (c->sent < c->out.len) ev |= POLLOUT;
      p->events = ev;
      p->revents = 0;
      ++i;
    }

    struct timespec wait = {timeout / 1000, (timeout % 1000) * 1000000L};
    if (ppoll(L.fds, static_cast<nfds_t>(nl) + L.n, &wait, &L.waiting) < 0) {
      if (errno == EINTR) continue;
      return fail("poll");
    }
    now = now_ms();
    for (unsigned i = 0; i < L.n;) {
      Conn* c = &L.conns[i];
      struct pollfd* p = &L.cfds[i];
      bool alive = true;
      // A peer that is gone shows on the next write.
      if (p->revents & (POLLOUT | POLLHUP | POLLERR)) alive = flush(c, p->fd, now);
      if (alive && !c->eof && (p->revents & (POLLIN | POLLHUP | POLLERR)))
        alive = receive(c, p->fd, now);
      if (!alive) {
        close_conn(&L, i);
        continue;
      }
      ++i;
    }
    for (int i = 0; accepting && i < nl; ++i) {
      short ev = L.fds[i].revents;
      if (ev & POLLNVAL) errno = EBADF;
      if ((ev & POLLNVAL) || ((ev & (POLLIN | POLLERR | POLLHUP)) &&
                              !accept_from(&L, L.fds[i].fd, now, &paused_until)))
        return fail("accept");
    }
  }
  return 0;
}

}  // namespace

int serve(int first, int nl) {
  keep_open(1);
  keep_open(2);
  // A server that hangs up mid-answer must not end en.
  signal(SIGPIPE, SIG_IGN);
  // The stop signals arrive only inside ppoll, so that none is missed
  // between a check and the wait.
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  Loop L{};
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, &L.waiting);
  sigdelset(&L.waiting, SIGTERM);
  sigdelset(&L.waiting, SIGINT);
  L.max = conn_limit();
  gateway_max_conns = L.max;
  int rc = run(&L, first, nl);
  while (L.n > 0) close_conn(&L, 0);
  free(L.fds);
  free(L.conns);
  free(L.peers.addrs);
  return rc;
}
