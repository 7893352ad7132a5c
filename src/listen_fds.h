// Sockets handed over as systemd and spawn-fcgi hand them, read the same
// way by en and by en-listen, which may be handed them in en's place.

#ifndef EN_LISTEN_FDS_H
#define EN_LISTEN_FDS_H

#include <sys/prctl.h>
#include <sys/socket.h>

// A listening socket, and a stream one: a datagram or sequenced-packet
// listener would cut messages where a stream has no bounds, so it is an
// error, not a mode.
enum Kind { NOT_LISTENING, STREAM, OTHER };
inline Kind listening(int fd) {
  int on = 0, type = 0;
  socklen_t len = sizeof on;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0 || on != 1) return NOT_LISTENING;
  len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return OTHER;
  return STREAM;
}

// A plain decimal below 2^31, as systemd writes it, or -1.
inline long decimal(const char* s) {
  if (!s || !*s || (s[0] == '0' && s[1])) return -1;
  unsigned long v = 0;
  for (; *s; ++s) {
    unsigned digit = static_cast<unsigned char>(*s) - '0';
    if (digit > 9 || v > (0x7fffffffUL - digit) / 10) return -1;
    v = v * 10 + digit;
  }
  return static_cast<long>(v);
}

// A server's environment, memory and descriptors are no other process's
// to read or trace, not even one of the same user: /proc/PID/environ
// and ptrace need a process that is dumpable. Every execve makes a
// process dumpable again, so en-listen cannot do this for en: each
// program that serves does it itself.
inline void keep_private() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

#endif
