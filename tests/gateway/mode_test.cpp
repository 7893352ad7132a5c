// Whether en serves as a daemon or answers once as CGI comes from its
// descriptors alone: never from its arguments or its environment.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "client.h"
#include "fixture.h"

namespace gw {
namespace {

// Starts en with different descriptors, arguments and variables and checks from outside which of
// three outcomes follows: it answers FastCGI on its listeners until SIGTERM, it prints a header
// and its environment once and exits 0, or it exits 1 with a line of error. Each case is an
// Options value; the two small builders fill in the descriptors and variables, and the tests
// adjust the rest before launch. The loops construct a new En for each case, so no process carries
// over from one to the next.
Options over(Transport t) {
  Options o;
  o.transport = t;
  return o;
}

TEST(Mode, ListeningSocketsMakeItAResponder) {
  struct {
    const char* name;
    Options options;
  } cases[] = {
      {"a Unix socket on fd 0", {}},
      {"a TCP socket on fd 0", over(Transport::Tcp)},
      {"one Unix socket by LISTEN_FDS", listen_fds(1)},
      {"one TCP socket by LISTEN_FDS", listen_fds(1, Transport::Tcp)},
      {"three sockets by LISTEN_FDS", listen_fds(3)},
      {"fd 0, with arguments and variables that look like CGI", {}},
  };
  // Set by position: 5 is the last entry, so a case inserted before it would take these arguments
  // and leave the look-alike case without them.
  cases[5].options.args = {"en", "--cgi", "-"};
  cases[5].options.env = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "CONTENT_LENGTH=0"};
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // en's own environment is never part of an answer.
    k.options.env.push_back("SECRET=en's own");
    En en(k.options);
    // An empty from3 means the single listener is on fd 0; otherwise its entries are counted, and
    // each has to answer, not just the first.
    size_t listeners = k.options.from3.empty() ? 1 : k.options.from3.size();
    for (size_t i = 0; i < listeners; ++i) {
      SCOPED_TRACE("listener " + std::to_string(i));
      Conn c = en.connect(i);
      ASSERT_TRUE(c.ok());
      // The index travels in the request so that the answers differ: listener 2 must list
      // LISTENER=2.
      Pairs p = {{"LISTENER", std::to_string(i)}};
      ASSERT_TRUE(c.send(request(1, p)));
      expect_listing(read_fastcgi(c, 1), 1, listing(p));
    }
    // Unlike a CGI run, the process is still alive after its last answer, so it takes a signal to
    // end it, and that must still give status 0.
    EXPECT_EQ("exit 0", en.stop(SIGTERM, 10000));
    EXPECT_EQ("", en.err());
  }
}

Options with(Fd fd0, std::vector<Fd> from3, std::vector<std::string> env) {
  Options o;
  o.fd0 = fd0;
  o.from3 = std::move(from3);
  o.env = std::move(env);
  return o;
}

TEST(Mode, AnythingElseIsCgi) {
  // A well-formed pid of a live process that is not en, so the case using it turns on the value of
  // LISTEN_PID and not on its syntax.
  std::string test_pid = std::to_string(getpid());
  struct {
    const char* name;
    Options options;
  } cases[] = {
      {"nothing on fd 0", with(Fd::Null, {}, {})},
      {"a connected socket on fd 0, as Python's CGI server gives",
       with(Fd::Connected, {}, {"A=1"})},
      {"a socket that never listened on fd 0", with(Fd::Unbound, {}, {"A=1"})},
      {"variables and arguments that look like FastCGI",
       with(Fd::Null, {}, {"FCGI_ROLE=RESPONDER", "FCGI_WEB_SERVER_ADDRS=127.0.0.1", "SCGI=1"})},
      {"LISTEN_PID another process's",
       with(Fd::Null, {Fd::Listener}, {"LISTEN_PID=" + test_pid, "LISTEN_FDS=1"})},
      {"LISTEN_PID with a space",
       with(Fd::Null, {Fd::Listener}, {"LISTEN_PID= $PID", "LISTEN_FDS=1"})},
      {"LISTEN_PID with a sign",
       with(Fd::Null, {Fd::Listener}, {"LISTEN_PID=+$PID", "LISTEN_FDS=1"})},
      {"LISTEN_PID with more after it",
       with(Fd::Null, {Fd::Listener}, {"LISTEN_PID=$PID0", "LISTEN_FDS=1"})},
      {"no LISTEN_PID", with(Fd::Null, {Fd::Listener}, {"LISTEN_FDS=1"})},
  };
  // Also by position: 3 is the case whose variables look like FastCGI.
  cases[3].options.args = {"en", "--fastcgi", "-b", "/tmp/socket"};
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.options.daemon = false;
    En en(k.options);
    EXPECT_EQ("exit 0", en.wait(10000));
    std::vector<std::string> env = k.options.env;
    std::string expected = "Content-Type: text/plain\n\n";
    for (std::string& e : env) {
      // en's pid is known only once it runs, so the expected lines are filled in here. With pid
      // 1234, "LISTEN_PID=$PID0" becomes "LISTEN_PID=12340", another number altogether. The search
      // restarts from the front each time and ends because digits never form a new "$PID".
      for (size_t at; (at = e.find("$PID")) != std::string::npos;)
        e.replace(at, 4, std::to_string(en.pid()));
      expected += e + "\n";
    }
    // Compared whole, so a variable added, dropped or moved fails the case, as does a changed
    // header.
    EXPECT_EQ(expected, en.out());
    EXPECT_EQ("", en.err());
  }
}

// No CGI server sets LISTEN_PID to en's own pid, so descriptors it names
// that en cannot serve are a fault in the service, never a CGI request:
// printing the environment would put the service's own in its log.
TEST(Mode, ListenersItCannotServeEndItAtStart) {
  // Both variables are valid for one descriptor, so in the cases that use them only the kind of
  // descriptor is at fault.
  const std::vector<std::string> named = {"LISTEN_PID=$PID", "LISTEN_FDS=1"};
  struct {
    const char* name;
    Options options;
  } cases[] = {
      {"a sequenced-packet listener on fd 0", with(Fd::Packets, {}, {})},
      {"a sequenced-packet listener by LISTEN_FDS", with(Fd::Null, {Fd::Packets}, named)},
      {"no LISTEN_FDS", with(Fd::Null, {Fd::Listener}, {"LISTEN_PID=$PID"})},
      {"LISTEN_FDS=0", with(Fd::Null, {Fd::Listener}, {"LISTEN_PID=$PID", "LISTEN_FDS=0"})},
      {"LISTEN_FDS empty", with(Fd::Null, {Fd::Listener}, {"LISTEN_PID=$PID", "LISTEN_FDS="})},
      {"LISTEN_FDS not a number",
       with(Fd::Null, {Fd::Listener}, {"LISTEN_PID=$PID", "LISTEN_FDS=1x"})},
      {"LISTEN_FDS negative", with(Fd::Null, {Fd::Listener}, {"LISTEN_PID=$PID", "LISTEN_FDS=-1"})},
      {"LISTEN_FDS past any integer",
       with(Fd::Null, {Fd::Listener}, {"LISTEN_PID=$PID", "LISTEN_FDS=99999999999999999999999"})},
      {"fd 3 not a socket", with(Fd::Null, {Fd::Null}, named)},
      {"fd 3 a connected socket", with(Fd::Null, {Fd::Connected}, named)},
      {"fd 3 a socket that never listened", with(Fd::Null, {Fd::Unbound}, named)},
      {"fd 4 not a listening socket",
       with(Fd::Null, {Fd::Listener, Fd::Null}, {"LISTEN_PID=$PID", "LISTEN_FDS=2"})},
      {"an en-share that is not en-listen's shared memory",
       with(Fd::Null, {Fd::Listener, Fd::Null},
            {"LISTEN_PID=$PID", "LISTEN_FDS=2", "LISTEN_FDNAMES=en-listen:en-share"})},
      {"more LISTEN_FDS than descriptors",
       with(Fd::Null, {Fd::Listener}, {"LISTEN_PID=$PID", "LISTEN_FDS=2"})},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.options.daemon = false;
    k.options.fault_expected = true;
    k.options.env.push_back("SECRET=the service's own");
    En en(k.options);
    EXPECT_EQ("exit 1", en.wait(10000));
    EXPECT_EQ("", en.out());
    // regex_match must cover the whole text, and the class excludes LF: exactly one line, with
    // something after "en: ".
    EXPECT_TRUE(std::regex_match(en.err(), std::regex("en: [^\n]+\n"))) << en.err();
  }
}

}  // namespace
}  // namespace gw
