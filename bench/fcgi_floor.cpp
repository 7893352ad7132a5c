// The FastCGI floor: a responder on the listening socket it is given as
// standard input, as spawn-fcgi gives it, in one event loop as en has. It
// skips each request's records without looking into them until the empty
// STDIN that ends the request, and answers with a listing made once at
// start, from the file named as its argument, as en would answer those
// pairs. What en costs beyond this is what reading the pairs and making
// the answer cost.

#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "floor_loop.h"

namespace {

struct Connection {
  std::string in, out;
  bool keep = true;   // as the request being read asks
  bool last = false;  // an answer in out ends the connection
};

// The answer for request id 1; each answer takes its request's id.
std::string answer;

void put_record(std::string& out, unsigned char type, const std::string& content) {
  const char head[8] = {1,
                        static_cast<char>(type),
                        0,
                        1,
                        static_cast<char>(content.size() >> 8),
                        static_cast<char>(content.size()),
                        0,
                        0};
  out.append(head, sizeof head);
  out += content;
}

bool make_answer(const char* path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string text = "Content-Type: text/plain\n\n";
  for (std::string line; std::getline(in, line);) text += line + "\n";
  for (size_t at = 0; at < text.size(); at += 65535) put_record(answer, 6, text.substr(at, 65535));
  put_record(answer, 6, "");
  put_record(answer, 3, std::string(8, '\0'));
  return true;
}

// Walks the complete records; false when the connection is to close.
bool take(Connection& c) {
  size_t at = 0;
  while (c.in.size() - at >= 8) {
    const unsigned char* h = reinterpret_cast<const unsigned char*>(c.in.data() + at);
    size_t content = size_t{h[4]} << 8 | h[5], whole = 8 + content + h[6];
    if (h[0] != 1) return false;
    if (c.in.size() - at < whole) break;
    if (h[1] == 1 && content >= 3) c.keep = (h[8 + 2] & 1) != 0;
    if (h[1] == 5 && content == 0) {
      c.last = !c.keep;
      size_t start = c.out.size();
      c.out += answer;
      // The id of every record of the answer.
      for (size_t r = start; r < c.out.size();) {
        c.out[r + 2] = static_cast<char>(h[2]);
        c.out[r + 3] = static_cast<char>(h[3]);
        r += 8 + (size_t{static_cast<unsigned char>(c.out[r + 4])} << 8 |
                  static_cast<unsigned char>(c.out[r + 5]));
      }
    }
    at += whole;
  }
  c.in.erase(0, at);
  return true;
}

// Sends what it can; false on an error, or once all is sent when the
// request did not ask to keep the connection.
bool flush(int fd, Connection& c) {
  while (!c.out.empty()) {
    ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) return true;
    if (n < 0) return false;
    c.out.erase(0, static_cast<size_t>(n));
  }
  return !c.last;
}

}  // namespace

int main(int argc, char** argv) {
  // en-listen starts its copies with no arguments and the socket as fd 3,
  // as systemd hands it, so that the floor can be run one a core as en is;
  // the memory the copies share comes after it, and the floor does
  // without.
  const char* listing = argc == 2 ? argv[1] : std::getenv("FCGI_FLOOR_LISTING");
  int listener = handed_listener();
  if (argc > 2 || !listing) {
    std::fputs("usage: fcgi_floor LISTING  (the listening socket on standard input)\n"
               "       FCGI_FLOOR_LISTING=LISTING LISTEN_FDS=1|2 fcgi_floor  (the socket as fd 3)\n",
               stderr);
    return 2;
  }
  if (!make_answer(listing)) {
    std::perror(listing);
    return 1;
  }
  int epoll = floor_epoll(listener);
  if (epoll < 0) {
    std::perror("fcgi_floor: epoll");
    return 1;
  }
  std::vector<Connection> connections;
  epoll_event events[256];
  char buf[65536];
  for (;;) {
    int n = epoll_wait(epoll, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        int client = take_connection(epoll, listener);
        if (client < 0) continue;
        if (connections.size() <= static_cast<size_t>(client)) connections.resize(client + 1u);
        connections[static_cast<size_t>(client)] = Connection{};
        epoll_event e{};
        e.events = EPOLLIN | EPOLLOUT | EPOLLET;
        e.data.fd = client;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, client, &e) != 0) close(client);
        continue;
      }
      Connection& c = connections[static_cast<size_t>(fd)];
      bool open = true;
      for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EAGAIN) break;
        if (r <= 0) {
          open = false;
          break;
        }
        c.in.append(buf, static_cast<size_t>(r));
      }
      open = take(c) && flush(fd, c) && open;
      if (!open) close(fd);
    }
  }
}
