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
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "gateway.h"

unsigned gateway_max_conns = 4096;

namespace {

// A connection that moves neither way for this long is closed, and so is
// a kept one that brings no request.
constexpr int64_t progress_ms = 30000;
// But for a WebSocket, which proxies keep open while nothing is said, and
// whose users test the proxies' idle timeouts: en's must be the longer.
constexpr int64_t quiet_ms = 300000;
// A request held, from its first byte until its answer is queued, however
// steadily its head, parameters or body trickle in: what it holds must
// move on, or a few slow peers would hold the memory everyone shares.
constexpr int64_t request_ms = 60000;
constexpr int64_t stop_ms = 5000;
// With no connection for this long, the blocks kept for the next requests
// go back to the system: an idle copy holds nothing for the busy ones.
constexpr int64_t trim_ms = 1000;
constexpr int64_t backoff_ms = 100;
// A copy of en holding more than its share of the copies' connections,
// and this many more, leaves a connection that waits to the others for
// as long as it takes the kernel to run one of them (see take_turn).
constexpr unsigned share_slack = 4;
constexpr int64_t yield_ms = 10;
constexpr unsigned most_conns = 4096;
constexpr unsigned none = ~0u;

enum Phase : uint8_t {
  READING,   // requests come and go
  FLUSHING,  // over: what is complete goes out, then the end
  DRAINING   // write side shut: what the peer still sends, until it closes
};

// A connection's stage, by which one is chosen to make room: kept between
// requests (or over, its answers out), new and silent so far, a head or
// parameters under way, or anything else (a body, an answer going out).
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
  Peer peer;  // who connected, which the session's answers name
  Out out;
  Buf in;              // read but not yet parsed, while the peer reads too little
  size_t in_at;        // what of it is parsed
  size_t held;         // what its buffers and parsers hold
  int64_t last;        // when it last moved either way
  int64_t held_since;  // when its oldest held request began, as last looked
  Link by_last;        // on by_last or by_quiet, oldest progress first
  Link by_arrival;     // on the list of all, oldest first
  Link by_held;        // on the list of held requests, oldest first
  Queue queue;
  Phase phase;
  bool on_held;
  bool quiet;       // on by_quiet: a WebSocket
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
  List by_last, by_quiet, by_arrival, by_held;
  unsigned in_queue[QUEUES];
  unsigned current;  // the connection being served, whose memory is asked for
  int64_t now;
  int64_t idle_since;  // when the last connection ended, or -1
  bool stopping;
  Peers peers;
  Share* share;  // en-listen's copies only
  uint64_t accepted;  // connections since the start, En-Connection's count
  long pid;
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

typedef Link Conn::*Chain;

// Puts i on l after `after`, or first where that is none.
void link_after(Loop* L, List* l, Chain k, unsigned i, unsigned after) {
  unsigned next = after != none ? (L->conns[after].*k).next : l->first;
  L->conns[i].*k = Link{after, next};
  if (after != none)
    (L->conns[after].*k).next = i;
  else
    l->first = i;
  if (next != none)
    (L->conns[next].*k).prev = i;
  else
    l->last = i;
}

void push(Loop* L, List* l, Chain k, unsigned i) { link_after(L, l, k, i, l->last); }

void unlink(Loop* L, List* l, Chain k, unsigned i) {
  Link* e = &(L->conns[i].*k);
  if (e->prev != none)
    (L->conns[e->prev].*k).next = e->next;
  else
    l->first = e->next;
  if (e->next != none)
    (L->conns[e->next].*k).prev = e->prev;
  else
    l->last = e->prev;
}

void progress(Loop* L, unsigned i, int64_t now) {
  Conn* c = &L->conns[i];
  c->last = now;
  unlink(L, c->quiet ? &L->by_quiet : &L->by_last, &Conn::by_last, i);
  c->quiet = session_quiet(&c->session);
  push(L, c->quiet ? &L->by_quiet : &L->by_last, &Conn::by_last, i);
}

void requeue(Loop* L, unsigned i, Queue q) {
  Conn* c = &L->conns[i];
  --L->in_queue[c->queue];
  ++L->in_queue[q];
  c->queue = q;
}

// Puts a connection's oldest request on the list of held ones, in the
// order they began. A request that begins now goes last; one found, once
// due, to be younger than it was taken for moves back from the end.
void hold(Loop* L, unsigned i, int64_t since) {
  Conn* c = &L->conns[i];
  if (c->on_held) unlink(L, &L->by_held, &Conn::by_held, i);
  c->held_since = since;
  c->on_held = true;
  unsigned after = L->by_held.last;
  while (after != none && L->conns[after].held_since > since) after = L->conns[after].by_held.prev;
  link_after(L, &L->by_held, &Conn::by_held, i, after);
}

void unhold(Loop* L, unsigned i) {
  Conn* c = &L->conns[i];
  if (!c->on_held) return;
  unlink(L, &L->by_held, &Conn::by_held, i);
  c->on_held = false;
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
  size_t* was = held_charge(&c->held);
  session_free(&c->session);
  buf_free(&c->peer.proxy);
  out_free(&c->out);
  buf_free(&c->in);
  held_charge(was);
#ifdef EN_FREE_EVERY_BLOCK
  // What it held is all given back, or the counts have drifted.
  if (c->held != 0) abort();
#endif
  unlink(L, c->quiet ? &L->by_quiet : &L->by_last, &Conn::by_last, i);
  unlink(L, &L->by_arrival, &Conn::by_arrival, i);
  unhold(L, i);
  --L->in_queue[c->queue];
  c->fd = -1;
  c->by_last.next = L->free_slot;
  L->free_slot = i;
  if (--L->n == 0) L->idle_since = L->now;
  if (L->share) __atomic_sub_fetch(&L->share->conns, 1, __ATOMIC_RELAXED);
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
// the wakes, of reading them one by one. Taken when the loop starts, not
// in the binary's zeroed data, which would cost every CGI run a mapping.
constexpr size_t buffer_size = 256 * 1024;
uint8_t* buffer;

// Hands the parser bytes that came, keeping what it leaves until the peer
// has read; false when the connection is over.
bool digest(Loop* L, unsigned i, const uint8_t* p, size_t n, int64_t now) {
  Conn* c = &L->conns[i];
  bool pending = c->in.len > 0;
  size_t took;
  Verdict v = session_feed(&c->session, p, n, &c->out, now, &took);
  if (v != GO_ON) {
    c->phase = FLUSHING;
    buf_free(&c->in);
    c->in_at = 0;
  } else if (pending && took == n) {
    buf_free(&c->in);
    c->in_at = 0;
  } else if (pending) {
    c->in_at += took;
  } else if (took < n && !buf_add(&c->in, p + took, n - took)) {
    c->phase = FLUSHING;
  }
  return flush(L, i, now);
}

// What was kept, parsed as the peer makes room for its answers, and
// answers that waited for that room sent.
bool digest_kept(Loop* L, unsigned i, int64_t now) {
  Conn* c = &L->conns[i];
  bool alive = true;
  while (alive && c->phase == READING && c->in.len > 0 && c->out.unsent <= max_unsent)
    alive = digest(L, i, reinterpret_cast<const uint8_t*>(c->in.data) + c->in_at,
                   c->in.len - c->in_at, now);
  if (alive && c->phase == READING && c->out.unsent <= max_unsent &&
      session_pending(&c->session)) {
    if (session_pump(&c->session, &c->out) != GO_ON) c->phase = FLUSHING;
    alive = flush(L, i, now);
  }
  return alive;
}

// One read for a connection that is ready; false when it is over.
bool receive(Loop* L, unsigned i, int64_t now) {
  Conn* c = &L->conns[i];
  ssize_t r = recv(c->fd, buffer, buffer_size, 0);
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
  return digest(L, i, buffer, static_cast<size_t>(r), now);
}

// Puts a connection on the queue its state says, watches what it waits
// for; false when it is over.
bool settle(Loop* L, unsigned i) {
  Conn* c = &L->conns[i];
  Queue q = BUSY;
  int64_t since = -1;
  if (c->phase == READING) {
    Stage s = session_stage(&c->session);
    if (s == STAGE_HEAD) q = HEAD;
    if (s == STAGE_IDLE && c->out.unsent == 0 && c->in.len == 0)
      q = session_started(&c->session) ? KEPT : FRESH;
    since = session_since(&c->session);
  }
  // Its answers all out, it waits only for the peer to go.
  if (c->phase == DRAINING) q = KEPT;
  // A stop lets requests under way finish, and no new one start; one whose
  // answers are all out is drained still, since a close with what the peer
  // sent unread would reset it, and it might lose the last of them.
  if (L->stopping && c->phase != DRAINING && (q == KEPT || q == FRESH)) return false;
  requeue(L, i, q);
  if (since < 0)
    unhold(L, i);
  else if (!c->on_held)
    hold(L, i, since);
  uint32_t ev = 0;
  if (!c->eof && (c->phase == DRAINING ||
                  (c->phase == READING && c->out.unsent <= max_unsent && c->in.len == 0)))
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

// At the limit, room for one more: the oldest silent connection (kept
// between requests, or new with nothing sent yet), else the oldest whose
// head or parameters are under way, and only then the oldest whose body
// or answer is moving. A connection's age is when it came, so that a
// flood pushes out the oldest of its own, never the one that has just
// come, nor a request that moves.
void evict(Loop* L) {
  bool silent = L->in_queue[KEPT] + L->in_queue[FRESH] > 0;
  unsigned head = none, busy = none, out = none;
  for (unsigned i = L->by_arrival.first; i != none && out == none; i = L->conns[i].by_arrival.next) {
    Queue q = L->conns[i].queue;
    if (q == KEPT || q == FRESH) out = i;
    if (q == HEAD && head == none) {
      head = i;
      if (!silent) break;
    }
    if (q == BUSY && busy == none) busy = i;
  }
  if (out == none) out = head != none ? head : busy;
  if (out == none) return;
  // An HTTP/2 peer is told, as far as its socket takes it now.
  Conn* c = &L->conns[out];
  if (c->phase == READING) {
    size_t* was = held_charge(&c->held);
    if (session_evict(&c->session, &c->out) != OVER) flush(L, out, L->now);
    held_charge(was);
  }
  close_conn(L, out);
}

// Where the bound on what all connections hold would be passed: the one
// that holds the most, if that is not the one asking, is refused and what
// it holds freed. One that reads none of its answers is closed instead.
bool shed(Loop* L) {
  unsigned most = none;
  for (unsigned i = L->by_arrival.first; i != none; i = L->conns[i].by_arrival.next)
    if (i != L->current && (most == none || L->conns[i].held > L->conns[most].held)) most = i;
  if (most == none || (L->current != none && L->conns[most].held <= L->conns[L->current].held))
    return false;
  Conn* c = &L->conns[most];
  if (c->phase != READING || c->out.unsent > 0) {
    close_conn(L, most);
    return true;
  }
  size_t* was = held_charge(&c->held);
  Verdict v = session_shed(&c->session, &c->out);
  bool alive = v == DONE;
  c->phase = FLUSHING;
  alive = alive && flush(L, most, L->now) && settle(L, most);
  held_charge(was);
  if (!alive) close_conn(L, most);
  return true;
}

Loop* the_loop;
bool shed_for() { return shed(the_loop); }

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

// Who connected, as en sees it: the TCP peer (the proxy, mostly), or a
// Unix socket's peer process.
void name_peer(Loop* L, Peer* p, int fd, const struct sockaddr_storage* sa) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (sa->ss_family == AF_INET) {
    const struct sockaddr_in* a = reinterpret_cast<const struct sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    snprintf(p->addr, sizeof p->addr, "%s:%u", text, ntohs(a->sin_port));
  } else if (sa->ss_family == AF_INET6) {
    const struct sockaddr_in6* a = reinterpret_cast<const struct sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    snprintf(p->addr, sizeof p->addr, "[%s]:%u", text, ntohs(a->sin6_port));
  } else {
    struct ucred u;
    socklen_t n = sizeof u;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &u, &n) == 0)
      snprintf(p->addr, sizeof p->addr, "pid=%ld uid=%lu gid=%lu", static_cast<long>(u.pid),
               static_cast<unsigned long>(u.uid), static_cast<unsigned long>(u.gid));
    else
      snprintf(p->addr, sizeof p->addr, "unix");
  }
  snprintf(p->id, sizeof p->id, "%ld-%llu", L->pid, static_cast<unsigned long long>(++L->accepted));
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
  name_peer(L, &c->peer, fd, &sa);
  c->session.peer = &c->peer;
  c->events = EPOLLIN;
  c->last = now;
  c->queue = FRESH;
  push(L, &L->by_last, &Conn::by_last, i);
  push(L, &L->by_arrival, &Conn::by_arrival, i);
  ++L->in_queue[FRESH];
  ++L->n;
  L->idle_since = -1;
  if (L->share) __atomic_add_fetch(&L->share->conns, 1, __ATOMIC_RELAXED);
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
  uint64_t conns = __atomic_load_n(&L->share->conns, __ATOMIC_RELAXED);
  uint64_t copies = L->share->copies;
  if (uint64_t{L->n} * copies <= conns + share_slack * copies) return true;
  L->yielded = true;
  L->paused_until = now + yield_ms;
  watch_listeners(L, false);
  return false;
}

// A deadline has passed: a request cut short is answered with what came
// of it where its protocol can say so, and the connection ends.
void time_out(Loop* L, unsigned i, int64_t now) {
  Conn* c = &L->conns[i];
  if (c->phase == READING && c->out.unsent == 0) {
    L->current = i;
    size_t* was = held_charge(&c->held);
    Verdict v = session_cut(&c->session, &c->out);
    c->phase = FLUSHING;
    progress(L, i, now);
    bool alive = v == DONE && flush(L, i, now) && settle(L, i);
    held_charge(was);
    L->current = none;
    if (alive) return;
  }
  close_conn(L, i);
}

// A stop: kept and new connections end now, but for HTTP/2's, which are
// told so first, and whose streams under way go on; false to close it.
bool stop_conn(Loop* L, unsigned i, int64_t now) {
  Conn* c = &L->conns[i];
  bool idle = c->queue == KEPT || c->queue == FRESH;
  if (c->phase != READING) return !idle;
  L->current = i;
  size_t* was = held_charge(&c->held);
  Verdict v = session_stop(&c->session, &c->out);
  if (v != GO_ON) c->phase = FLUSHING;
  bool stays = !idle || c->session.h2 || c->session.ws;
  bool alive = (v == GO_ON ? stays : v == DONE) && flush(L, i, now) && settle(L, i);
  held_charge(was);
  L->current = none;
  return alive;
}

// Ends the connections past their deadlines; the next one due, or -1.
int64_t expire(Loop* L, int64_t now) {
  for (;;) {
    unsigned a = L->by_last.first, h = L->by_held.first, q = L->by_quiet.first;
    if (a != none && now - L->conns[a].last >= progress_ms) {
      time_out(L, a, now);
    } else if (q != none && now - L->conns[q].last >= quiet_ms) {
      time_out(L, q, now);
    } else if (h != none && now - L->conns[h].held_since >= request_ms) {
      int64_t since = session_since(&L->conns[h].session);
      if (since < 0)
        unhold(L, h);
      else if (now - since < request_ms)
        hold(L, h, since);
      else
        time_out(L, h, now);
    } else {
      int64_t due = -1;
      if (a != none) due = L->conns[a].last + progress_ms;
      if (q != none && (due < 0 || L->conns[q].last + quiet_ms < due)) due = L->conns[q].last + quiet_ms;
      if (h != none && (due < 0 || L->conns[h].held_since + request_ms < due))
        due = L->conns[h].held_since + request_ms;
      return due;
    }
  }
}

// The event loop, until a stop has let the last request finish.
int run(Loop* L) {
  if (!read_peers(&L->peers)) return errno == EINVAL ? 1 : fail("FCGI_WEB_SERVER_ADDRS");
  L->conns = static_cast<Conn*>(calloc(L->max, sizeof *L->conns));
  buffer = static_cast<uint8_t*>(malloc(buffer_size));
  L->ep = epoll_create1(EPOLL_CLOEXEC);
  if (!L->conns || !buffer) return fail("memory");
  if (L->ep < 0) return fail("epoll");
  for (unsigned i = 0; i < L->max; ++i) {
    L->conns[i].fd = -1;
    L->conns[i].by_last.next = i + 1 < L->max ? i + 1 : none;
  }
  L->free_slot = 0;
  L->by_last = L->by_quiet = L->by_arrival = L->by_held = List{none, none};
  L->current = none;
  L->idle_since = -1;
  the_loop = L;
  held_shed = shed_for;
  for (int k = 0; k < L->nl; ++k) {
    int fd = L->first + k;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail("listening socket");
  }
  watch_listeners(L, true);

  int64_t stop_at = 0;
  for (;;) {
    int64_t now = L->now = now_ms();
    if (stop_signal && !L->stopping) {
      L->stopping = true;
      stop_at = now + stop_ms;
      watch_listeners(L, false);
      for (int k = 0; k < L->nl; ++k) close(L->first + k);
      for (unsigned i = L->by_arrival.first, next; i != none; i = next) {
        next = L->conns[i].by_arrival.next;
        if (!stop_conn(L, i, now)) close_conn(L, i);
      }
    }
    if (L->stopping && (L->n == 0 || now >= stop_at)) break;
    if (!L->stopping && !L->accepting && now >= L->paused_until) watch_listeners(L, true);
    if (L->n == 0 && L->idle_since >= 0 && now - L->idle_since >= trim_ms) {
      held_trim();
      L->idle_since = -1;
    }

    int64_t due = expire(L, now);
    if (L->stopping && (due < 0 || stop_at < due)) due = stop_at;
    if (!L->stopping && !L->accepting && (due < 0 || L->paused_until < due)) due = L->paused_until;
    if (L->n == 0 && L->idle_since >= 0 && (due < 0 || L->idle_since + trim_ms < due))
      due = L->idle_since + trim_ms;
    int timeout = due < 0 ? -1 : due <= now ? 0 : static_cast<int>(due - now);

    struct epoll_event ev[64];
    int got = epoll_pwait(L->ep, ev, 64, timeout, &L->waiting);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("epoll");
    }
    now = L->now = now_ms();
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
      L->current = i;
      size_t* was = held_charge(&c->held);
      // A peer that is gone shows on the next write.
      if (c->out.unsent > 0 && (what & (EPOLLOUT | EPOLLHUP | EPOLLERR))) alive = flush(L, i, now);
      if (alive && (c->events & EPOLLIN) && (what & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        alive = receive(L, i, now);
      // What waits of a read, once the answers before it have gone out,
      // here or just now as they were queued.
      if (alive) alive = digest_kept(L, i, now);
      alive = alive && settle(L, i);
      held_charge(was);
      L->current = none;
      if (!alive) close_conn(L, i);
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
  // en-listen --cors sets it; read once, and never from a request.
  const char* cors = getenv("EN_CORS");
  if (cors && strcmp(cors, "1") != 0 && strcmp(cors, "0") != 0 && *cors) {
    fprintf(stderr, "en: EN_CORS: not 0 or 1: \"%s\"\n", cors);
    return 1;
  }
  gateway_cors = cors && strcmp(cors, "1") == 0;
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
  L.pid = static_cast<long>(getpid());
  L.max = conn_limit(nl);
  // What FCGI_GET_VALUES reports: what the copies serve between them.
  gateway_max_conns = L.max * (share ? share->copies : 1);
  int rc = run(&L);
  for (unsigned i = 0; L.conns && i < L.max; ++i)
    if (L.conns[i].fd >= 0) close_conn(&L, i);
  held_shed = nullptr;
  if (L.ep >= 0) close(L.ep);
  free(L.conns);
  free(buffer);
  free(L.peers.addrs);
  return rc;
}
