// Runs en as a web server would, with an environment array built byte by
// byte, and checks every byte it writes and how it ends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Env = std::vector<std::string>;

enum class Out { Pipe, File, Terminal, DevFull, Closed, GoneReader };
enum class In { Pipe, Terminal };

struct Request {
  explicit Request(Env e) : env(std::move(e)) {}
  Env env;
  Out out = Out::Pipe;
  In in = In::Pipe;
  std::string input;  // written whole, then closed, before any output is read
  std::vector<std::string> args = {"en"};
  bool ignore_sigpipe = false;
};

struct Result {
  std::string out;
  std::string err;
  std::string left;  // what en left unread on its standard input
  std::string how;   // "exit N" or "signal N"
};

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (const std::string& s : strings) p.push_back(const_cast<char*>(s.c_str()));
  p.push_back(nullptr);
  return p;
}

// A pty whose line discipline passes bytes through unchanged, so that the
// terminal shows exactly what en wrote, LF and all.
void open_raw_pty(int& master, int& slave) {
  master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, fcntl(master, F_SETFD, FD_CLOEXEC));
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios t{};
  ASSERT_EQ(0, tcgetattr(slave, &t));
  cfmakeraw(&t);
  ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &t));
}

std::string read_all(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Reads both streams as they come, since a child that fills one pipe while
// the reader waits on the other would never finish. A pty's master reports
// EIO once the child's side is closed.
void drain(int out, std::string& out_bytes, int err, std::string& err_bytes) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* bytes[2] = {&out_bytes, &err_bytes};
  int open = (out >= 0) + (err >= 0);
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      ASSERT_EQ(EINTR, errno);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bytes[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Writes the whole body, like a server that sends it before it reads a
// byte of the response. An en that answers first would block on its full
// output pipe while this write blocks on the full input pipe, so a body
// that makes no progress for long is taken as en having stopped reading.
void send_body(int fd, const std::string& body, pid_t pid) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (size_t done = 0; done < body.size();) {
    pollfd p = {fd, POLLOUT, 0};
    int ready = poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "en stopped reading its body after " << done << " of " << body.size()
                    << " bytes";
      return;
    }
    ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Starts en the way a CGI server does: an exact environment array, the
// body on a pipe, the response read from standard output. Everything
// opened here is closed on exec, so en gets only its three streams.
Result run(const Request& r) {
  Result res;
  int in[2], err[2], out[2] = {-1, -1};
  int stdin_pty = -1, stdin_tty = -1;
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) ADD_FAILURE() << strerror(errno);
  if (r.in == In::Terminal) open_raw_pty(stdin_pty, stdin_tty);

  int child_out = -1;
  char file_name[] = "/tmp/en-test-XXXXXX";
  switch (r.out) {
    case Out::Pipe:
      if (pipe2(out, O_CLOEXEC) != 0) ADD_FAILURE() << strerror(errno);
      child_out = out[1];
      break;
    case Out::GoneReader:
      if (pipe2(out, O_CLOEXEC) != 0) ADD_FAILURE() << strerror(errno);
      close(out[0]);
      out[0] = -1;
      child_out = out[1];
      break;
    case Out::File:
      child_out = mkostemp(file_name, O_CLOEXEC);
      unlink(file_name);
      break;
    case Out::Terminal:
      open_raw_pty(out[0], child_out);
      break;
    case Out::DevFull:
      child_out = open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case Out::Closed:
      break;
  }
  if (r.out != Out::Closed && child_out < 0) ADD_FAILURE() << strerror(errno);

  std::vector<char*> argv = pointers(r.args);
  std::vector<char*> envp = pointers(r.env);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(r.in == In::Terminal ? stdin_tty : in[0], 0);
    if (r.out == Out::Closed)
      close(1);
    else
      dup2(child_out, 1);
    dup2(err[1], 2);
    // dup2 onto the same number keeps close-on-exec.
    for (int fd = 0; fd < 3; ++fd) fcntl(fd, F_SETFD, 0);
    signal(SIGPIPE, r.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    // A pending alarm survives execve: an en that waits for input that
    // never comes is killed instead of hanging the test.
    alarm(30);
    execve(EN_PATH, argv.data(), envp.data());
    _exit(127);
  }

  // The read end stays open here too, to see afterwards what en left.
  close(err[1]);
  if (child_out >= 0 && r.out != Out::File) close(child_out);
  if (stdin_tty >= 0) close(stdin_tty);

  send_body(in[1], r.input, pid);
  close(in[1]);

  drain(out[0], res.out, err[0], res.err);
  int status = 0;
  waitpid(pid, &status, 0);
  res.how = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status));

  // in[1] is closed, so reading the rest of the pipe ends at end of file.
  res.left = read_all(in[0]);
  close(in[0]);
  if (r.out == Out::File) {
    lseek(child_out, 0, SEEK_SET);
    res.out = read_all(child_out);
    close(child_out);
  }
  if (stdin_pty >= 0) close(stdin_pty);
  return res;
}

const std::string kHeader = "Content-Type: text/plain\n\n";

std::string listing(const Env& env) {
  std::string s = kHeader;
  for (const std::string& e : env) s += e + "\n";
  return s;
}

// The kernel takes no single string longer than this, NUL included.
constexpr size_t kMaxArgStrlen = 131072;

std::string all_bytes() {
  std::string s = "B=";
  for (int c = 1; c <= 255; ++c) s += static_cast<char>(c);
  return s;
}

Env many(size_t count, size_t length) {
  Env env;
  for (size_t i = 0; i < count; ++i) {
    std::string name = "V" + std::to_string(i) + "=";
    env.push_back(name + std::string(length - name.size(), 'x'));
  }
  return env;
}

struct Listing {
  const char* name;
  Env env;
  std::string expected;
};

std::vector<Listing> listing_cases() {
  std::string longest = "L=" + std::string(kMaxArgStrlen - 3, 'y');
  std::vector<Listing> cases = {
      {"empty environment", {}, "Content-Type: text/plain\n\n"},
      {"one short element", {"A=1"}, "Content-Type: text/plain\n\nA=1\n"},
      {"empty element", {""}, "Content-Type: text/plain\n\n\n"},
      {"newline in a value", {"A=x\ny", "B=2"}, "Content-Type: text/plain\n\nA=x\ny\nB=2\n"},
      {"no equals sign, odd names",
       {"NOEQUALS", "=v", "A==b="},
       "Content-Type: text/plain\n\nNOEQUALS\n=v\nA==b=\n"},
      {"duplicates in array order",
       {"A=2", "B=1", "A=1", "A=2"},
       "Content-Type: text/plain\n\nA=2\nB=1\nA=1\nA=2\n"},
      {"encoded query string and CR LF",
       {"QUERY_STRING=q=caf%C3%A9&y=a%3Db", "H=a\r\nb"},
       "Content-Type: text/plain\n\nQUERY_STRING=q=caf%C3%A9&y=a%3Db\nH=a\r\nb\n"},
      {"every byte from 0x01 to 0xFF", {all_bytes()}, kHeader + all_bytes() + "\n"},
      {"element at the kernel's limit", {longest}, kHeader + longest + "\n"},
  };
  Env thousands = many(5000, 20);
  cases.push_back({"thousands of elements", thousands, listing(thousands)});
  Env huge = many(12, kMaxArgStrlen - 1);
  cases.push_back({"well over a megabyte", huge, listing(huge)});
  return cases;
}

void expect_clean(const Result& r) {
  EXPECT_EQ("exit 0", r.how);
  EXPECT_EQ("", r.err);
}

TEST(Listing, ThroughAPipe) {
  for (const Listing& c : listing_cases()) {
    SCOPED_TRACE(c.name);
    Result r = run(Request(c.env));
    EXPECT_EQ(c.expected, r.out);
    expect_clean(r);
  }
}

TEST(Listing, SameBytesThroughAFileAndATerminal) {
  const std::vector<std::string> names = {"empty element", "newline in a value",
                                          "every byte from 0x01 to 0xFF",
                                          "element at the kernel's limit"};
  for (const Listing& c : listing_cases()) {
    if (std::find(names.begin(), names.end(), c.name) == names.end()) continue;
    for (Out out : {Out::File, Out::Terminal}) {
      SCOPED_TRACE(std::string(c.name) + (out == Out::File ? " to a file" : " to a terminal"));
      Request req(c.env);
      req.out = out;
      Result r = run(req);
      EXPECT_EQ(c.expected, r.out);
      expect_clean(r);
    }
  }
}

TEST(Listing, RandomEnvironments) {
  const unsigned seed = 20261221;
  std::mt19937 rng(seed);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", environment " + std::to_string(i));
    Env env;
    size_t count = below(60);
    for (size_t k = 0; k < count; ++k) {
      if (!env.empty() && below(8) == 0) {
        env.push_back(env[below(env.size())]);
        continue;
      }
      std::string e(below(below(4) == 0 ? 5000 : 80), '\0');
      for (char& c : e) c = static_cast<char>(1 + below(255));
      if (below(2) == 0) e.insert(below(e.size() + 1), "=");
      env.push_back(e);
    }
    Result r = run(Request(env));
    ASSERT_EQ(listing(env), r.out);
    expect_clean(r);
  }
}

TEST(Input, ArgumentsChangeNothing) {
  Request r({"A=1", "B=2"});
  r.args = {"en", "--help", "-", "a b", ""};
  r.input = "waiting";
  Result res = run(r);
  EXPECT_EQ(listing(r.env), res.out);
  EXPECT_EQ("waiting", res.left);
  expect_clean(res);
}

TEST(Input, ReadsExactlyContentLength) {
  const std::string body = "0123456789";
  struct {
    const char* length;  // nullptr: no CONTENT_LENGTH at all
    std::string left;
  } cases[] = {
      {nullptr, body},
      {"4", "456789"},
      {"0004", "456789"},
      {"10", ""},
      {"25", ""},  // the body ends early
      {"18446744073709551615", ""},
      {"0", body},
      {"", body},
      {"12x", body},
      {"-3", body},
      {"+3", body},
      {" 3", body},
      {"18446744073709551616", body},
      {"99999999999999999999999", body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length ? std::string("CONTENT_LENGTH=") + c.length : "no CONTENT_LENGTH");
    Request r({"REQUEST_METHOD=POST"});
    if (c.length) r.env.push_back(std::string("CONTENT_LENGTH=") + c.length);
    r.input = body;
    Result res = run(r);
    EXPECT_EQ(c.left, res.left);
    EXPECT_EQ(listing(r.env), res.out);
    expect_clean(res);
  }
}

// A server that writes the whole body before it reads the response would
// wait forever on a program that answers first: both pipes fill up.
TEST(Input, LargeBodyAndLargeListingDoNotDeadlock) {
  Request r(many(12, kMaxArgStrlen - 1));
  r.input = std::string(8 << 20, 'b') + "rest";
  r.env.push_back("CONTENT_LENGTH=" + std::to_string(8 << 20));
  Result res = run(r);
  // An en killed for a stalled body would only add megabytes of output.
  ASSERT_EQ("exit 0", res.how);
  EXPECT_EQ(listing(r.env), res.out);
  EXPECT_EQ("rest", res.left);
  expect_clean(res);
}

TEST(Input, TerminalIsNeverWaitedFor) {
  Request r({"CONTENT_LENGTH=5", "A=1"});
  r.in = In::Terminal;
  Result res = run(r);
  EXPECT_EQ(listing(r.env), res.out);
  expect_clean(res);
}

TEST(Output, FailedWritesAreReported) {
  struct {
    const char* name;
    Out out;
    Env env;
    std::string err;
  } cases[] = {
      {"full disk, small output",
       Out::DevFull,
       {"A=1"},
       "en: write error: No space left on device\n"},
      {"full disk, large output", Out::DevFull, many(12, kMaxArgStrlen - 1),
       "en: write error: No space left on device\n"},
      {"closed standard output", Out::Closed, {"A=1"}, "en: write error: Bad file descriptor\n"},
      {"reader gone, SIGPIPE ignored", Out::GoneReader, {"A=1"}, "en: write error: Broken pipe\n"},
      {"reader gone, SIGPIPE ignored, large output", Out::GoneReader, many(12, kMaxArgStrlen - 1),
       "en: write error: Broken pipe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r(c.env);
    r.out = c.out;
    r.ignore_sigpipe = true;
    Result res = run(r);
    EXPECT_EQ("exit 1", res.how);
    EXPECT_EQ(c.err, res.err);
  }
}

TEST(Output, BrokenPipeEndsItLikeAnyFilter) {
  Request r({"A=1"});
  r.out = Out::GoneReader;
  Result res = run(r);
  EXPECT_EQ("signal " + std::to_string(SIGPIPE), res.how);
  EXPECT_EQ("", res.err);
}

// What en relocated at start (its RELRO segment) is read-only once it
// serves: the pages from the one the segment starts on to the last it
// fills, in the maps of an en that has answered a request.
TEST(Serving, RelocatedDataIsReadOnly) {
  int fd = open(EN_PATH, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ElfW(Ehdr) eh;
  ASSERT_EQ(static_cast<ssize_t>(sizeof eh), pread(fd, &eh, sizeof eh, 0));
  std::vector<ElfW(Phdr)> phs(eh.e_phnum);
  size_t size = phs.size() * sizeof(ElfW(Phdr));
  ASSERT_EQ(static_cast<ssize_t>(size), pread(fd, phs.data(), size, static_cast<off_t>(eh.e_phoff)));
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  close(fd);
  const ElfW(Phdr)* first = nullptr;
  const ElfW(Phdr)* relro = nullptr;
  for (const ElfW(Phdr)& ph : phs) {
    if (ph.p_type == PT_LOAD && !first) first = &ph;
    if (ph.p_type == PT_GNU_RELRO) relro = &ph;
  }
  ASSERT_TRUE(first && relro) << "en has no RELRO segment";

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(listener, 1));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(listener, 0);
    alarm(30);
    char* argv[] = {const_cast<char*>("en"), nullptr};
    char* envp[] = {nullptr};
    execve(EN_PATH, argv, envp);
    _exit(127);
  }
  close(listener);

  // An answer means en got as far as serving.
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(sizeof request - 1), write(c, request, sizeof request - 1));
  EXPECT_NE("", read_all(c));
  close(c);

  struct Mapping {
    uintptr_t start, end;
    std::string perms;
    unsigned long long offset, inode;
  };
  std::vector<Mapping> maps;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    Mapping m;
    char perms[8];
    if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %7s %llx %*s %llu", &m.start, &m.end, perms,
               &m.offset, &m.inode) == 5) {
      m.perms = perms;
      maps.push_back(m);
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);

  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t base = 0;
  bool found = false;
  for (const Mapping& m : maps)
    if (m.inode == st.st_ino && m.offset == 0 && !found) {
      base = m.start - (first->p_vaddr & ~(page - 1));
      found = true;
    }
  ASSERT_TRUE(found) << "no mapping of en in its maps";
  uintptr_t start = (base + relro->p_vaddr) & ~(page - 1);
  uintptr_t end = (base + relro->p_vaddr + relro->p_memsz) & ~(page - 1);
  ASSERT_LT(start, end) << "en's RELRO segment fills no page";
  for (uintptr_t at = start; at < end; at += page) {
    auto m = std::find_if(maps.begin(), maps.end(),
                          [&](const Mapping& x) { return x.start <= at && at < x.end; });
    ASSERT_NE(maps.end(), m) << "nothing mapped at " << std::hex << at;
    EXPECT_EQ(std::string::npos, m->perms.find('w'))
        << "RELRO page at " << std::hex << at - base << " is " << m->perms;
  }
}

}  // namespace
