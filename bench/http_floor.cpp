// The HTTP floor: a server on the listening socket it is given, as en is
// given it (fd 0, or fd 3 as en-listen and systemd hand it), in one event
// loop as en has. It reads what came, finds each head's end with memmem,
// and answers with one writev of en's answer head and the request's head
// as it came, looking at nothing in between. What en costs beyond this is
// what judging the head costs.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "floor_loop.h"

namespace {

struct Connection {
  std::string in, out;
};

// Answers every whole head in p[0, n), searched from `looked` on; how
// many bytes the heads took, or -1 on an error.
long answer(int fd, Connection& c, const char* p, size_t n, size_t looked) {
  size_t at = 0;
  for (;;) {
    size_t from = looked > at + 3 ? looked - 3 : at;
    const char* e = static_cast<const char*>(memmem(p + from, n - from, "\r\n\r\n", 4));
    if (!e) return static_cast<long>(at);
    size_t len = static_cast<size_t>(e + 4 - p) - at;
    char head[256];
    int h = snprintf(head, sizeof head,
                     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                     "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n"
                     "En-Request-Body: none\r\n\r\n",
                     len);
    iovec iov[2] = {{head, static_cast<size_t>(h)}, {const_cast<char*>(p + at), len}};
    ssize_t sent = c.out.empty() ? writev(fd, iov, 2) : 0;
    if (sent < 0 && errno != EAGAIN) return -1;
    // What the socket did not take waits for it, in order.
    size_t s = sent < 0 ? 0 : static_cast<size_t>(sent);
    if (s < iov[0].iov_len) c.out.append(head + s, iov[0].iov_len - s);
    size_t skip = s > iov[0].iov_len ? s - iov[0].iov_len : 0;
    if (skip < len) c.out.append(p + at + skip, len - skip);
    at += len;
  }
}

bool flush(int fd, Connection& c) {
  while (!c.out.empty()) {
    ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) return true;
    if (n < 0) return false;
    c.out.erase(0, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char**) {
  int listener = handed_listener();
  if (argc > 1) {
    fputs("usage: http_floor  (the listening socket on standard input, or as fd 3 with LISTEN_FDS)\n",
          stderr);
    return 2;
  }
  int epoll = floor_epoll(listener);
  if (epoll < 0) {
    perror("http_floor: epoll");
    return 1;
  }
  std::vector<Connection> connections;
  epoll_event events[256];
  static char buf[262144];
  for (;;) {
    int n = epoll_wait(epoll, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        int client = take_connection(epoll, listener);
        if (client < 0) continue;
        if (connections.size() <= static_cast<size_t>(client)) connections.resize(client + 1u);
        connections[static_cast<size_t>(client)] = Connection{};
        epoll_event l{};
        l.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        l.data.fd = client;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, client, &l) != 0) close(client);
        continue;
      }
      Connection& c = connections[static_cast<size_t>(fd)];
      bool open = flush(fd, c);
      while (open) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EAGAIN) break;
        if (r <= 0) {
          open = false;
          break;
        }
        // The usual case, a whole head in one read, is answered from the
        // read's own buffer; only what is left of it is kept.
        size_t got = static_cast<size_t>(r);
        long took;
        if (c.in.empty()) {
          took = answer(fd, c, buf, got, 0);
          if (took >= 0) c.in.assign(buf + took, got - static_cast<size_t>(took));
        } else {
          size_t looked = c.in.size();
          c.in.append(buf, got);
          took = answer(fd, c, c.in.data(), c.in.size(), looked);
          if (took >= 0) c.in.erase(0, static_cast<size_t>(took));
        }
        open = took >= 0;
      }
      if (!open) {
        close(fd);
        connections[static_cast<size_t>(fd)] = Connection{};
      }
    }
  }
}
