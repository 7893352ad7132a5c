// The daemon: one event loop over the listening sockets and every
// connection, each connection's bytes handed to its protocol's parser.
// It wakes only for a ready descriptor or a deadline that is due: each
// connection is on lists kept in the order their deadlines fall, so that
// nothing is ever swept.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "gateway.h"

unsigned gateway_max_conns = 4096;

namespace {

// A connection that moves neither way for this long is closed, and so is
// a kept one that brings no request.
constexpr int64_t progress_ms = 30000;
// A request's parameters, from its first byte to its last, however
// steadily they trickle in: nginx's client_header_timeout.
constexpr int64_t head_ms = 60000;
constexpr int64_t stop_ms = 5000;
constexpr int64_t backoff_ms = 100;
// A copy of en holding more than its share of the copies' connections,
// and this many more, leaves a connection that waits to the others for
// as long as it takes the kernel to run one of them (see take_turn).
constexpr unsigned share_slack = 4;
constexpr int64_t yield_ms = 10;
// Past this much unsent, en reads no more from a connection.
constexpr size_t max_unsent = 256 * 1024;
constexpr unsigned most_conns = 4096;
constexpr unsigned none = ~0u;

enum Phase : uint8_t {
  READING,   // requests come and go
  FLUSHING,  // over: what is complete goes out, then the end
  DRAINING   // write side shut: what the peer still sends, until it closes
};

// The lists a connection is on by its stage: kept between requests, new
// and silent so far, its parameters under way, or anything else (a body,
// an answer going out, its end).
enum Queue : uint8_t { KEPT, FRESH, HEAD, BUSY, QUEUES };

struct Link {
  unsigned prev, next;
};
struct List {
  unsigned first, last;
};

struct Conn {
  int fd;  // -1 for a free slot
  Session session;
  Out out;
  int64_t last;    // when it last moved either way
  int64_t since;   // when it entered its queue
  uint64_t order;  // and in what order, since many enter in one millisecond
  Link by_last;    // on the list of all, oldest progress first
  Link in_queue;   // on its queue's list, oldest first
  Queue queue;
  Phase phase;
  bool eof;         // the peer sent its last byte
  uint32_t events;  // what the loop waits for on it
};

// Who may connect over TCP, from FCGI_WEB_SERVER_ADDRS.
struct Peers {
  struct in6_addr* addrs;  // IPv4 ones mapped into IPv6
  size_t n;
  bool all;
};

struct Loop {
  int ep;
  int first, nl;  // the listeners, fds first to first + nl - 1
  Conn* conns;    // slots, free ones chained through by_last.next
  unsigned n, max, free_slot;
  List by_last, queues[QUEUES];
  uint64_t entered;  // connections that have entered a queue
  Peers peers;
  Share* share;  // en-listen's copies only
  bool accepting;
  bool yielded;          // a connection was left to the other copies
  int64_t paused_until;  // no accept until then: out of descriptors, or yielding
  sigset_t waiting;      // the mask while waiting, with the stop signals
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

Link* link_of(Loop* L, unsigned i, bool by_last) {
  return by_last ? &L->conns[i].by_last : &L->conns[i].in_queue;
}

void push(Loop* L, List* l, unsigned i, bool by_last) {
  Link* k = link_of(L, i, by_last);
  *k = Link{l->last, none};
  if (l->last != none)
    link_of(L, l->last, by_last)->next = i;
  else
    l->first = i;
  l->last = i;
}

void unlink(Loop* L, List* l, unsigned i, bool by_last) {
  Link* k = link_of(L, i, by_last);
  if (k->prev != none)
    link_of(L, k->prev, by_last)->next = k->next;
  else
    l->first = k->next;
  if (k->next != none)
    link_of(L, k->next, by_last)->prev = k->prev;
  else
    l->last = k->prev;
}

void progress(Loop* L, unsigned i, int64_t now) {
  L->conns[i].last = now;
  unlink(L, &L->by_last, i, true);
  push(L, &L->by_last, i, true);
}

void requeue(Loop* L, unsigned i, Queue q, int64_t now) {
  Conn* c = &L->conns[i];
  if (c->queue == q) return;
  unlink(L, &L->queues[c->queue], i, false);
  c->queue = q;
  c->since = now;
  c->order = ++L->entered;
  push(L, &L->queues[q], i, false);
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
// it ends en at start instead, naming the entry; so does one that is set
// but names no address.
bool read_peers(Peers* peers) {
  *peers = Peers{nullptr, 0, true};
  const char* list = getenv("FCGI_WEB_SERVER_ADDRS");
  if (!list) return true;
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
    if (!parse_addr(p, n, &peers->addrs[peers->n++])) {
      if (n == 0)
        fprintf(stderr, "en: FCGI_WEB_SERVER_ADDRS: an empty entry in \"%s\"\n", list);
      else
        fprintf(stderr, "en: FCGI_WEB_SERVER_ADDRS: not an address: %.*s\n", static_cast<int>(n),
                p);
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

// The connection limit: what the descriptors allow, less the standard
// streams, the listeners, the loop's own and a few to spare. Descriptors
// en was started with beyond those show as a failed accept, which waits.
unsigned conn_limit(int nl) {
  struct rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 64;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) getrlimit(RLIMIT_NOFILE, &r);
  }
  rlim_t spare = 8 + static_cast<rlim_t>(nl);
  if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= most_conns + spare) return most_conns;
  return r.rlim_cur > spare ? static_cast<unsigned>(r.rlim_cur - spare) : 1;
}

void close_conn(Loop* L, unsigned i) {
  Conn* c = &L->conns[i];
  close(c->fd);  // which takes it out of the epoll set too
  session_free(&c->session);
  out_free(&c->out);
  unlink(L, &L->by_last, i, true);
  unlink(L, &L->queues[c->queue], i, false);
  c->fd = -1;
  c->by_last.next = L->free_slot;
  L->free_slot = i;
  --L->n;
  if (L->share) __atomic_sub_fetch(&L->share->held, 1, __ATOMIC_RELAXED);
}

// Writes what it can; false when the connection is over.
bool flush(Loop* L, unsigned i, int64_t now) {
  Conn* c = &L->conns[i];
  while (c->out.unsent > 0) {
    struct iovec iov[out_pieces];
    struct msghdr m {};
    m.msg_iov = iov;
    m.msg_iovlen = out_iov(&c->out, iov, out_pieces);
    ssize_t w = sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (w <= 0) return false;
    out_sent(&c->out, static_cast<size_t>(w));
    progress(L, i, now);
  }
  if (c->phase != FLUSHING) return true;
  // Shut down and drained, never reset, so that the server reads the
  // whole answer before it sees the end.
  if (c->eof || shutdown(c->fd, SHUT_WR) != 0) return false;
  c->phase = DRAINING;
  progress(L, i, now);
  return true;
}

// A body comes in records of up to 64 KiB, and a Unix socket hands over
// as many as are queued: four at once are a quarter of the calls, and of
// the wakes, of reading them one by one.
uint8_t buffer[256 * 1024];

// One read for a connection that is ready; false when it is over.
bool receive(Loop* L, unsigned i, int64_t now) {
  Conn* c = &L->conns[i];
  ssize_t r = recv(c->fd, buffer, sizeof buffer, 0);
  if (r < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  if (r == 0) {
    // What is complete still goes out: a peer that has sent its last
    // request may read its answers yet.
    c->eof = true;
    if (c->phase == DRAINING) return false;
    c->phase = FLUSHING;
    return flush(L, i, now);
  }
  // Once the connection is over, what the peer still sends is read and
  // dropped, never parsed, and is no progress.
  if (c->phase != READING) return true;
  progress(L, i, now);
  if (session_feed(&c->session, buffer, static_cast<size_t>(r), &c->out) != GO_ON)
    c->phase = FLUSHING;
  return flush(L, i, now);
}

// Puts a connection on the queue its state says, watches what it waits
// for; false when it is over.
bool settle(Loop* L, unsigned i, int64_t now, bool stopping) {
  Conn* c = &L->conns[i];
  Queue q = BUSY;
  if (c->phase == READING) {
    Stage s = session_stage(&c->session);
    if (s == STAGE_HEAD) q = HEAD;
    if (s == STAGE_IDLE && c->out.unsent == 0) q = session_started(&c->session) ? KEPT : FRESH;
  }
  // A stop lets requests under way finish, and no new one start.
  if (stopping && (q == KEPT || q == FRESH)) return false;
  requeue(L, i, q, now);
  uint32_t ev = 0;
  if (!c->eof && (c->phase == DRAINING || (c->phase == READING && c->out.unsent <= max_unsent)))
    ev |= EPOLLIN;
  if (c->out.unsent > 0) ev |= EPOLLOUT;
  if (ev != c->events) {
    struct epoll_event e {};
    e.events = ev;
    e.data.u64 = i;
    if (epoll_ctl(L->ep, EPOLL_CTL_MOD, c->fd, &e) != 0) return false;
    c->events = ev;
  }
  return true;
}

// At the limit, room for one more: the kept connection idle longest, or
// else the one that has waited longest in its stage, so that a flood of
// new or slow connections pushes out the oldest of its own, never the one
// that has just come.
void evict(Loop* L) {
  const Queue others[] = {FRESH, HEAD, BUSY};
  unsigned i = L->queues[KEPT].first;
  for (Queue q : others) {
    unsigned j = L->queues[q].first;
    if (L->queues[KEPT].first == none && j != none &&
        (i == none || L->conns[j].order < L->conns[i].order))
      i = j;
  }
  if (i != none) close_conn(L, i);
}

void watch(Loop* L, int k, int op) {
  struct epoll_event e {};
  e.events = EPOLLIN | EPOLLEXCLUSIVE;
  e.data.u64 = uint64_t{1} << 32 | static_cast<unsigned>(k);
  epoll_ctl(L->ep, op, L->first + k, &e);
}

void watch_listeners(Loop* L, bool on) {
  if (L->accepting == on) return;
  for (int k = 0; k < L->nl; ++k) watch(L, k, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL);
  L->accepting = on;
}

// Accepts one connection, if one waits; false when the listener itself is
// broken. One a wake, so that copies of en that share a socket share its
// connections: the kernel wakes one waiting copy for each (EPOLLEXCLUSIVE),
// the first in the socket's queue, and the copy that took one joins the
// queue again at its end, so that the next goes to the next copy and not
// always to the same idle one.
bool accept_one(Loop* L, int k, int64_t now) {
  struct sockaddr_storage sa;
  socklen_t len = sizeof sa;
  int fd = accept4(L->first + k, reinterpret_cast<struct sockaddr*>(&sa), &len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return false;
    // Out of descriptors or memory: wait a little instead of spinning.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      L->paused_until = now + backoff_ms;
      watch_listeners(L, false);
    }
    // Anything else (none waiting, one that failed before it was
    // accepted, an interrupted accept) is the next wake's business.
    return true;
  }
  if (!peer_allowed(&L->peers, &sa)) {
    close(fd);
    return true;
  }
  if (L->n == L->max) evict(L);
  unsigned i = L->free_slot;
  Conn* c = &L->conns[i];
  struct epoll_event e {};
  e.events = EPOLLIN;
  e.data.u64 = i;
  if (epoll_ctl(L->ep, EPOLL_CTL_ADD, fd, &e) != 0) {
    close(fd);
    return true;
  }
  L->free_slot = c->by_last.next;
  *c = Conn{};
  c->fd = fd;
  c->events = EPOLLIN;
  c->last = c->since = now;
  c->order = ++L->entered;
  c->queue = FRESH;
  push(L, &L->by_last, i, true);
  push(L, &L->queues[FRESH], i, false);
  ++L->n;
  if (L->share) __atomic_add_fetch(&L->share->held, 1, __ATOMIC_RELAXED);
  watch(L, k, EPOLL_CTL_DEL);
  watch(L, k, EPOLL_CTL_ADD);
  return true;
}

// Whether to accept now, or to leave the connection to the other copies
// for a moment. The kernel's turns spread connections that come one after
// another, but a burst is taken by the copies that happen to be running:
// one the scheduler has not run for a few milliseconds gets none of it.
// So a copy past its share stops listening for a while, once, and then
// takes its turn whoever is behind, so that a copy that never runs delays
// a connection and never loses it.
bool take_turn(Loop* L, int64_t now) {
  if (!L->share || L->yielded) {
    L->yielded = false;
    return true;
  }
  uint64_t held = __atomic_load_n(&L->share->held, __ATOMIC_RELAXED);
  uint64_t copies = L->share->copies;
  if (uint64_t{L->n} * copies <= held + share_slack * copies) return true;
  L->yielded = true;
  L->paused_until = now + yield_ms;
  watch_listeners(L, false);
  return false;
}

// Closes the connections past their deadlines; the next one due, or -1.
int64_t expire(Loop* L, int64_t now) {
  for (;;) {
    unsigned a = L->by_last.first, h = L->queues[HEAD].first;
    if (a != none && now - L->conns[a].last >= progress_ms) {
      close_conn(L, a);
    } else if (h != none && now - L->conns[h].since >= head_ms) {
      close_conn(L, h);
    } else {
      int64_t due = -1;
      if (a != none) due = L->conns[a].last + progress_ms;
      if (h != none && (due < 0 || L->conns[h].since + head_ms < due))
        due = L->conns[h].since + head_ms;
      return due;
    }
  }
}

// The event loop, until a stop has let the last request finish.
int run(Loop* L) {
  if (!read_peers(&L->peers)) return errno == EINVAL ? 1 : fail("FCGI_WEB_SERVER_ADDRS");
  L->conns = static_cast<Conn*>(calloc(L->max, sizeof *L->conns));
  L->ep = epoll_create1(EPOLL_CLOEXEC);
  if (!L->conns) return fail("memory");
  if (L->ep < 0) return fail("epoll");
  for (unsigned i = 0; i < L->max; ++i) {
    L->conns[i].fd = -1;
    L->conns[i].by_last.next = i + 1 < L->max ? i + 1 : none;
  }
  L->free_slot = 0;
  L->by_last = List{none, none};
  for (List& q : L->queues) q = List{none, none};
  for (int k = 0; k < L->nl; ++k) {
    int fd = L->first + k;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail("listening socket");
  }
  watch_listeners(L, true);

  int64_t stop_at = 0;
  bool stopping = false;
  for (;;) {
    int64_t now = now_ms();
    if (stop_signal && !stopping) {
      stopping = true;
      stop_at = now + stop_ms;
      watch_listeners(L, false);
      for (int k = 0; k < L->nl; ++k) close(L->first + k);
      while (L->queues[KEPT].first != none) close_conn(L, L->queues[KEPT].first);
      while (L->queues[FRESH].first != none) close_conn(L, L->queues[FRESH].first);
    }
    if (stopping && (L->n == 0 || now >= stop_at)) break;
    if (!stopping && !L->accepting && now >= L->paused_until) watch_listeners(L, true);

    int64_t due = expire(L, now);
    if (stopping && (due < 0 || stop_at < due)) due = stop_at;
    if (!stopping && !L->accepting && (due < 0 || L->paused_until < due)) due = L->paused_until;
    int timeout = due < 0 ? -1 : due <= now ? 0 : static_cast<int>(due - now);

    struct epoll_event ev[64];
    int got = epoll_pwait(L->ep, ev, 64, timeout, &L->waiting);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("epoll");
    }
    now = now_ms();
    for (int k = 0; k < got; ++k) {
      uint64_t d = ev[k].data.u64;
      uint32_t what = ev[k].events;
      if (d >> 32) {
        // A listener, unless a stop or a pause has taken them out since.
        if (L->accepting && take_turn(L, now) && !accept_one(L, static_cast<int>(d & 0xffff), now))
          return fail("accept");
        continue;
      }
      unsigned i = static_cast<unsigned>(d);
      Conn* c = &L->conns[i];
      // A slot closed on this wake. One taken again since may get its old
      // connection's events, which only make it try a read or a write.
      if (c->fd < 0) continue;
      bool alive = true;
      // A peer that is gone shows on the next write.
      if (c->out.unsent > 0 && (what & (EPOLLOUT | EPOLLHUP | EPOLLERR))) alive = flush(L, i, now);
      if (alive && (c->events & EPOLLIN) && (what & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        alive = receive(L, i, now);
      if (!alive || !settle(L, i, now, stopping)) close_conn(L, i);
    }
  }
  return 0;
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

}  // namespace

int serve(int first, int nl, Share* share) {
  keep_open(1);
  keep_open(2);
  // A server that hangs up mid-answer must not end en.
  signal(SIGPIPE, SIG_IGN);
  // The stop signals arrive only while the loop waits, so that none is
  // missed between a check and the wait. A hang-up stops en as TERM
  // does: it has no configuration to read again.
  const int stops[] = {SIGTERM, SIGINT, SIGHUP};
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  Loop L{};
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int s : stops) {
    sigaction(s, &sa, nullptr);
    sigaddset(&blocked, s);
  }
  sigprocmask(SIG_BLOCK, &blocked, &L.waiting);
  for (int s : stops) sigdelset(&L.waiting, s);
  L.ep = -1;
  L.first = first;
  L.nl = nl;
  L.share = share;
  L.max = conn_limit(nl);
  gateway_max_conns = L.max;
  int rc = run(&L);
  for (unsigned i = 0; L.conns && i < L.max; ++i)
    if (L.conns[i].fd >= 0) close_conn(&L, i);
  if (L.ep >= 0) close(L.ep);
  free(L.conns);
  free(L.peers.addrs);
  return rc;
}
