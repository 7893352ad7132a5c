// en started the way a process manager starts a FastCGI application:
// listening sockets made here and handed over on fd 0, or from fd 3 on
// with LISTEN_PID and LISTEN_FDS, a clean environment, its standard
// output and error in files to look at afterwards. It is always killed
// and reaped, however the test ends.

#ifndef EN_TESTS_GATEWAY_FIXTURE_H
#define EN_TESTS_GATEWAY_FIXTURE_H

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "client.h"

namespace gw {

// TCP over 127.0.0.1 or ::1; Mapped: 127.0.0.1 on an IPv6 socket, as a
// socket unit's dual-stack listener sees it: ::ffff:127.0.0.1.
enum class Transport { Unix, Tcp, Tcp6, Mapped };

const char* name(Transport t);

// Whether this machine's loopback has ::1.
bool have_ipv6();

// What en finds on one of its descriptors.
enum class Fd {
  Listener,   // a listening socket of the chosen transport
  Null,       // /dev/null
  Connected,  // one end of a connected socket pair
  Unbound,    // a stream socket that never listened
  Packets,    // a listening Unix socket of SOCK_SEQPACKET
};

struct Options {
  Transport transport = Transport::Unix;
  Fd fd0 = Fd::Listener;
  std::vector<Fd> from3;  // fds 3, 4, ... in order
  // en's whole environment; "$PID" in an element becomes en's pid.
  std::vector<std::string> env;
  std::vector<std::string> args = {"en"};
  rlim_t nofile = 0;       // en's soft and hard descriptor limit, when set
  rlim_t soft_nofile = 0;  // its soft limit alone, when set
  // As a daemon it writes nothing on fd 1, and nothing on fd 2 but for a
  // fault that ends it. false: it is expected to run as CGI and write.
  bool daemon = true;
  bool fault_expected = false;
};

// Listening sockets from fd 3 on, named by LISTEN_PID and LISTEN_FDS.
Options listen_fds(int count, Transport t = Transport::Unix);

class En {
 public:
  explicit En(Options o = {});
  ~En();
  En(const En&) = delete;
  En& operator=(const En&) = delete;

  // A new connection to the `i`th listener.
  Conn connect(size_t i = 0) const;
  // The test's own copy of the `i`th listener.
  int listener(size_t i = 0) const { return listeners_.at(i).fd; }

  pid_t pid() const { return pid_; }
  // "exit N", "signal N", or "running" when it has not ended in time.
  std::string wait(int timeout_ms);
  std::string stop(int sig, int timeout_ms);
  bool running();

  std::string out() const;  // what en wrote on fd 1 so far
  std::string err() const;  // and on fd 2

 private:
  struct Listener {
    int fd = -1;
    std::string path;   // Unix socket
    uint16_t port = 0;  // TCP
  };
  Options o_;
  std::string dir_;
  std::vector<Listener> listeners_;
  std::vector<int> peers_;
  int out_ = -1, err_ = -1;
  pid_t pid_ = -1;
  std::string how_;
};

void sleep_ms(long ms);

// What /proc says en has held at its most, in KiB; -1 where it cannot.
long peak_kib(pid_t pid);
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;  // whose shadow memory would count as en's
#else
constexpr bool kSanitized = false;
#endif

// Raises this process's soft descriptor limit to the hard one and returns
// the limit now in force.
rlim_t raise_nofile();

// The checks every test makes of a FastCGI answer: `id`'s records alone,
// the listing on STDOUT in records of at most 65535 bytes, its empty
// record, END_REQUEST with status 0 and REQUEST_COMPLETE, nothing after.
void expect_listing(const Exchange& e, uint16_t id, const std::string& body);

// Bytes 0 to 255 in order; 2000 pairs V0=x, V1=x, ...
std::string every_byte();
Pairs thousands_of_pairs();

// The same request in each protocol, and the whole answer read to the
// end and checked: FastCGI's as expect_listing() does, on id 1. HTTP's
// request carries the pairs as its fields, CONTENT_LENGTH as
// Content-Length, and closes; its answer is its head.
enum class Protocol { FastCgi, Scgi, Uwsgi, Http };
extern const Protocol kProtocols[4];
const char* name(Protocol p);
std::string request_in(Protocol p, const Pairs& pairs, const std::string& body = "");
void expect_answer(Protocol p, Conn& c, const Pairs& pairs);

// What en says it serves at once (FCGI_MAX_CONNS), asked on `c`; 0 where
// it did not say.
size_t max_conns(Conn& c);
// The same, asked on a connection of its own that is closed after.
size_t max_conns(const En& en);

// A connection that en closes: the end comes (as an end of file or a
// reset) before the read times out, and `allowed` is all that came first.
void expect_closed(Conn& c, const std::string& allowed = "");
// `bytes` on a new connection to `en`, its side then ended where
// `end_input` says, and the connection closed unanswered.
void expect_refused(const En& en, const std::string& bytes, bool end_input);

}  // namespace gw

#endif
