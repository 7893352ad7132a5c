// What the two floors share: the listening socket they are handed, on
// fd 0 or as en-listen hands its copies one, and an epoll set in which
// copies that share it take its connections in turn, as en's copies do.

#ifndef EN_BENCH_FLOOR_LOOP_H
#define EN_BENCH_FLOOR_LOOP_H

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// en-listen's copies get their socket as fd 3 and the memory they share
// after it, which a floor does without.
inline int handed_listener() {
  const char* fds = getenv("LISTEN_FDS");
  return fds && (strcmp(fds, "1") == 0 || strcmp(fds, "2") == 0) ? 3 : 0;
}

// The kernel wakes one waiting copy for each connection, the first in the
// socket's queue, and the copy that took one joins the queue again at
// its end.
inline bool watch_listener(int epoll, int listener) {
  epoll_event e{};
  e.events = EPOLLIN | EPOLLEXCLUSIVE;
  e.data.fd = listener;
  epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
  return epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &e) == 0;
}

// An epoll set watching the listener, or -1. en-listen starts its copies
// with the stop signals blocked, for en to take once it is ready; a floor
// simply stops.
inline int floor_epoll(int listener) {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_UNBLOCK, &all, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll >= 0 && !watch_listener(epoll, listener)) {
    close(epoll);
    return -1;
  }
  return epoll;
}

// A connection taken, or -1, and the listener queued again.
inline int take_connection(int epoll, int listener) {
  int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  watch_listener(epoll, listener);
  return client;
}

#endif
