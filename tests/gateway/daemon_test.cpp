// en as a daemon that stays up: many peers at once, slow, silent, gone or
// hostile ones among them, its limits, its signals and how it ends.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "fixture.h"
#include "h2_client.h"

namespace gw {
namespace {

TEST(Daemon, ElevenHundredConnectionsAtOnce) {
  const size_t count = 1100;
  if (raise_nofile() < count + 200) GTEST_SKIP() << "the descriptor limit is below " << count + 200;
  // The soft limit most sessions start with: en raises its own.
  Options o;
  o.soft_nofile = 1024;
  En en(o);
  std::vector<Conn> conns;
  std::vector<std::string> rest;
  for (size_t i = 0; i < count; ++i) {
    Protocol p = kProtocols[i % 4];
    Conn c = en.connect();
    ASSERT_TRUE(c.ok()) << "connection " << i << ": " << strerror(errno);
    // Half of each request now and half once all are open, so that en
    // holds every one of them at the same time.
    std::string req = request_in(p, {{"N", std::to_string(i)}});
    ASSERT_TRUE(c.send(req.substr(0, req.size() / 2)));
    rest.push_back(req.substr(req.size() / 2));
    conns.push_back(std::move(c));
  }
  for (size_t i = 0; i < count; ++i) ASSERT_TRUE(conns[i].send(rest[i])) << "connection " << i;
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    expect_answer(kProtocols[i % 4], conns[i], {{"N", std::to_string(i)}});
    if (HasFailure()) break;
  }
}

TEST(Daemon, AnswersOnlyOnceTheBodyIsRead) {
  En en;
  for (Protocol p : kProtocols) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{65537}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(name(p)) + ", " + std::to_string(size) + " bytes");
      Pairs pairs = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(size)}};
      Conn c = en.connect();
      std::string req = request_in(p, pairs, std::string(size, 'b'));
      // Nothing comes while the last byte is missing: of the body, or
      // of FastCGI's empty STDIN record.
      ASSERT_TRUE(c.send(req.substr(0, req.size() - 1)));
      EXPECT_TRUE(c.quiet_for(200)) << "en answered before the body was complete";
      ASSERT_TRUE(c.send(req.substr(req.size() - 1)));
      expect_answer(p, c, pairs);
    }
  }
}

// A close with unread bytes sends a reset, and a reset can throw away the
// answer still in the peer's buffer before the web server reads it.
TEST(Daemon, EndsEveryConnectionWithoutAReset) {
  for (Transport t : {Transport::Unix, Transport::Tcp}) {
    Options o;
    o.transport = t;
    En en(o);
    for (Protocol p : kProtocols) {
      for (size_t trailing : {size_t{0}, size_t{300000}}) {
        SCOPED_TRACE(std::string(name(p)) + " over " + name(t) + ", " + std::to_string(trailing) +
                     " bytes after the request");
        // More bytes than the request says: FastCGI records for another
        // id, or a body longer than CONTENT_LENGTH.
        std::string after;
        while (after.size() < trailing)
          after += p == Protocol::FastCgi ? record(kStdin, 9, std::string(60000, 'j'))
                                          : std::string(60000, 'j');
        Pairs pairs = {{"CONTENT_LENGTH", "0"}, {"BIG", std::string(60000, 'b')}};
        Conn c = en.connect();
        ASSERT_TRUE(c.send(request_in(p, pairs) + after));
        expect_answer(p, c, pairs);
      }
    }
  }
}

std::vector<std::pair<const char*, std::string>> stalls() {
  Pairs p = {{"CONTENT_LENGTH", "10"}};
  return {
      {"nothing sent", ""},
      {"half a FastCGI header", begin_request(1).substr(0, 4)},
      {"FastCGI parameters under way", begin_request(1) + record(kParams, 1, pairs(p))},
      {"a FastCGI body under way",
       begin_request(1) + stream(kParams, 1, pairs(p)) + record(kStdin, 1, "12345")},
      {"half an SCGI length", "2"},
      {"an SCGI netstring under way", scgi_request(p).substr(0, 12)},
      {"an SCGI body under way", scgi_request(p, "12345")},
      {"half a uwsgi header", std::string("\0\x10", 2)},
      {"a uwsgi packet under way", uwsgi_request(p).substr(0, 9)},
      {"a uwsgi body under way", uwsgi_request(p, "12345")},
      {"half an HTTP request line", "GET /en HT"},
      {"an HTTP head under way", "GET /en HTTP/1.1\r\nHost: en\r\n"},
      {"an HTTP body under way", http_request_head(p) + "12345"},
      {"a PROXY header alone", "PROXY TCP4 192.0.2.1 192.0.2.2 5000 80\r\n"},
  };
}

TEST(Daemon, AStalledConnectionDelaysNoOther) {
  En en;
  std::vector<Conn> stalled;
  for (const auto& [what, bytes] : stalls()) {
    stalled.push_back(en.connect());
    ASSERT_TRUE(stalled.back().send(bytes)) << what;
  }
  for (Protocol p : kProtocols) {
    SCOPED_TRACE(name(p));
    Conn c = en.connect();
    Pairs pairs = {{"SERVED", name(p)}};
    ASSERT_TRUE(c.send(request_in(p, pairs)));
    expect_answer(p, c, pairs);
  }
  for (size_t i = 0; i < stalled.size(); ++i)
    EXPECT_TRUE(stalled[i].quiet_for(0)) << stalls()[i].first << ": closed or answered";
}

// The one test that waits out en's deadlines, for every way of waiting.
TEST(Daemon, ClosesAConnectionPastItsDeadlines) {
  En en;
  std::vector<std::pair<std::string, Conn>> conns;
  for (const auto& [what, bytes] : stalls()) {
    conns.emplace_back(what, en.connect());
    ASSERT_TRUE(conns.back().second.send(bytes)) << what;
  }
  Conn idle = en.connect();
  ASSERT_TRUE(idle.send(request(1, {{"A", "1"}}, "", kKeepConn)));
  expect_listing(read_fastcgi(idle, 1), 1, listing({{"A", "1"}}));
  conns.emplace_back("idle between two requests", std::move(idle));
  // A peer that never reads: the answer to many requests fills every
  // buffer between it and en.
  Conn deaf = en.connect();
  int small = 4096;
  setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string many;
  for (int i = 0; i < 8; ++i)
    many += request(1, {{"BIG", std::string(500000, 'b')}}, "", kKeepConn);
  deaf.send(many, 2000);

  // A peer that sends a byte every two seconds makes progress, and is
  // answered so long as its request takes less than a minute; one whose
  // request never ends, head or body, is ended a minute after it began,
  // HTTP's with a 408 that shows what came.
  Conn slow = en.connect();
  Pairs slow_pairs = {{"SLOW", "1"}};
  std::string slow_request = request(1, slow_pairs);
  size_t sent = slow_request.size() - 20;
  ASSERT_TRUE(slow.send(slow_request.substr(0, sent)));
  Pairs body = {{"CONTENT_LENGTH", "1000"}};
  struct Trickle {
    const char* name;
    std::string first, each;
    const char* stopped;  // how HTTP's 408 says where, or null for no answer
    const char* goaway;   // HTTP/2's word for it
    Conn c;
    int ended = 0;
    std::string got;
  } trickles[] = {
      {"FastCGI parameters",
       begin_request(1) + record(kParams, 1, pair("T", std::string(100, 't'))),
       record(kParams, 1, "t"),
       nullptr,
       nullptr,
       {},
       0,
       {}},
      {"a FastCGI body",
       begin_request(1) + stream(kParams, 1, pairs(body)),
       record(kStdin, 1, "b"),
       nullptr,
       nullptr,
       {},
       0,
       {}},
      {"an HTTP head", "GET /en HTTP/1.1\r\nHost: en\r\nX-T: ", "t", "in its head", nullptr, {}, 0,
       {}},
      {"an HTTP body", http_request_head(body), "b", "in its body, after ", nullptr, {}, 0, {}},
      {"an HTTP/2 header block",
       kPreface + h2_settings() + h2_frame(kH2Headers, 0, 1, hp_block(h2_request())),
       h2_frame(kH2Continuation, 0, 1, "\x82"), nullptr, "longer than 60 s", {}, 0, {}},
      {"an HTTP/2 body",
       kPreface + h2_settings() + h2_headers(1, hp_block(h2_request({}, "POST")), false),
       h2_frame(kH2Data, 0, 1, "b"), nullptr, "longer than 60 s", {}, 0, {}},
      {"a kept HTTP/2 connection", kPreface + h2_settings(), "", nullptr, "nothing for 30 s", {}, 0,
       {}},
  };
  for (Trickle& t : trickles) {
    t.c = en.connect();
    ASSERT_TRUE(t.c.send(t.first)) << t.name;
  }

  std::vector<bool> ended(conns.size());
  std::vector<std::string> came(conns.size());
  size_t open = conns.size();
  bool trickling = true;
  for (int s = 2; s <= 72 && (open > 0 || sent < slow_request.size() || trickling); s += 2) {
    sleep_ms(2000);
    if (sent < slow_request.size()) {
      ASSERT_TRUE(slow.send(slow_request.substr(sent++, 1)));
    }
    trickling = false;
    for (Trickle& t : trickles) {
      if (t.ended) continue;
      long n = 1;
      while (n > 0) n = t.c.read_some(t.got, 0);
      if ((n < 0 && errno != ETIMEDOUT) || n == 0 || (!t.each.empty() && !t.c.send(t.each, 0)))
        t.ended = s;
      else
        trickling = true;
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      if (ended[i]) continue;
      long n;
      while ((n = conns[i].second.read_some(came[i], 0)) > 0) {
      }
      if (n < 0 && errno == ETIMEDOUT) continue;
      ended[i] = true;
      --open;
      // A pause of a few seconds is not the end.
      if (s <= 4) ADD_FAILURE() << conns[i].first << ": closed after " << s << " s";
    }
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    EXPECT_TRUE(ended[i]) << conns[i].first << ": still open after a minute";
    // An HTTP request that stalled is told so, with what came of it.
    const std::string& sent_first = stalls().size() > i ? stalls()[i].second : "";
    bool http = !sent_first.empty() && sent_first[0] >= 'A' && sent_first[0] <= 'Z';
    if (http) {
      size_t end = sent_first.find("\r\n\r\n");
      std::string head = end == std::string::npos ? sent_first : sent_first.substr(0, end + 4);
      EXPECT_EQ(0u, came[i].rfind("HTTP/1.1 408 ", 0)) << conns[i].first << ":\n" << came[i];
      EXPECT_NE(std::string::npos, came[i].find(head)) << conns[i].first;
    }
  }
  for (Trickle& t : trickles) {
    SCOPED_TRACE(t.name);
    EXPECT_NE(0, t.ended) << "a request that never ends: still open after 72 s";
    EXPECT_LE(t.each.empty() ? 28 : 56, t.ended) << "ended after " << t.ended << " s";
    if (t.goaway) {
      EXPECT_NE(std::string::npos, t.got.find(t.goaway)) << "no GOAWAY that says so";
      continue;
    }
    if (!t.stopped) {
      EXPECT_EQ("", t.got);
      continue;
    }
    std::string rest = t.got;
    HttpAnswer a = read_http(t.c, rest);
    ASSERT_TRUE(a.complete) << t.got;
    EXPECT_EQ(408, a.status);
    EXPECT_EQ("close", field(a, "Connection"));
    size_t line = a.body.find('\n') + 1;
    EXPECT_NE(std::string::npos, a.body.substr(0, line).find(t.stopped)) << a.body;
    EXPECT_EQ(0u, a.body.compare(line, t.first.size(), t.first)) << "not what came:\n" << a.body;
  }
  expect_listing(read_fastcgi(slow, 1), 1, listing(slow_pairs));
  // Reading from it would be progress: only now is it surely past its
  // deadline too.
  std::string got;
  EXPECT_NE(Conn::End::Timeout, deaf.read_to_end(got, 10000)) << "a peer that reads nothing";
  Conn c = en.connect();
  ASSERT_TRUE(c.send(request(1, {{"A", "1"}})));
  expect_listing(read_fastcgi(c, 1), 1, listing({{"A", "1"}}));
}

// A web server that sends request after request and reads nothing must
// not make en hold every answer: it stops reading from it instead.
TEST(Daemon, StopsReadingFromAPeerThatReadsNothing) {
  En en;
  Conn deaf = en.connect();
  std::string one = request(1, {{"BIG", std::string(100000, 'b')}}, "", kKeepConn);
  size_t taken = 0;
  while (taken < (64u << 20) && deaf.send(one, 1000)) taken += one.size();
  EXPECT_LT(taken, 16u << 20) << "en took requests for " << taken << " bytes of answers unread";
  // And the others go on meanwhile.
  Conn c = en.connect();
  ASSERT_TRUE(c.send(request(1, {{"A", "1"}})));
  expect_listing(read_fastcgi(c, 1), 1, listing({{"A", "1"}}));
}

TEST(Daemon, HoldsNoMoreThanItsBoundOverAllConnections) {
  // Requests of nearly 1 MiB of parameters each, none of them ended, on
  // more connections than en's 64 MiB for all of them allows: some are
  // refused to make room, the rest and new ones go on.
  En en;
  const size_t count = 80;
  Pairs big = {{"P", std::string((1u << 20) - 16, 'p')}};
  std::string bytes = begin_request(1) + pieces(kParams, 1, pairs(big));
  std::vector<Conn> conns;
  for (size_t i = 0; i < count; ++i) {
    conns.push_back(en.connect());
    conns.back().send(bytes);  // false where en has closed it already
  }
  size_t closed = 0;
  std::vector<size_t> open;
  for (size_t i = 0; i < count; ++i) {
    if (conns[i].quiet_for(100)) {
      open.push_back(i);
    } else {
      ++closed;
    }
  }
  EXPECT_LT(0u, closed) << "en held all " << count << " requests";
  ASSERT_LT(0u, open.size()) << "en refused every request";
  // The sanitizers' shadow memory would count as en's.
  long peak = peak_kib(en.pid());
  if (!kSanitized && peak >= 0) {
    EXPECT_GT(72L << 10, peak) << "KiB at the most";
  }
  // With the others gone, what they held is free again: a new request
  // is answered, and so is a held one, whole, once it ends.
  for (size_t i = 1; i < open.size(); ++i) conns[open[i]].close();
  Conn next = en.connect();
  ASSERT_TRUE(next.send(request(1, {{"A", "1"}})));
  expect_listing(read_fastcgi(next, 1), 1, listing({{"A", "1"}}));
  Conn& held = conns[open[0]];
  ASSERT_TRUE(held.send(record(kParams, 1, "") + stream(kStdin, 1, "")));
  expect_listing(read_fastcgi(held, 1), 1, listing(big));
}

// Peers that send a request of up to 1 MiB and then its body a byte at a
// time, more of them than the 64 MiB all connections share: each new
// client makes room, the one that holds the most is refused and told why,
// and the new clients are answered, whatever protocol either speaks.
TEST(Daemon, TricklingRequestsThatFillTheBoundLockNoOneOut) {
  const std::string huge = "1000000000000";
  struct {
    Protocol p;
    size_t each;          // what one of them holds
    const char* refusal;  // how one refused is told
  } cases[] = {
      {Protocol::Http, (1u << 20) - 256, "HTTP/1.1 503 "},
      {Protocol::FastCgi, (1u << 20) - 256, nullptr},
      {Protocol::Scgi, (1u << 20) - 256, "Status: 503 "},
      {Protocol::Uwsgi, 65000, "HTTP/1.1 503 "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(name(k.p));
    size_t count = (64u << 20) / k.each + 8;
    ASSERT_LE(count + 200, raise_nofile());
    En en;
    Pairs p = {{"CONTENT_LENGTH", huge}, {"P", std::string(k.each, 'p')}};
    // FastCGI's body is a stream that never ends.
    std::string bytes = k.p == Protocol::FastCgi ? begin_request(1) + stream(kParams, 1, pairs(p)) +
                                                       record(kStdin, 1, "b")
                                                 : request_in(k.p, p, "b");
    std::vector<Conn> flood;
    for (size_t i = 0; i < count; ++i) {
      flood.push_back(en.connect());
      flood.back().send(bytes, 2000);  // false where en has refused it already
    }
    for (int round = 0; round < 3; ++round) {
      for (Protocol q : kProtocols) {
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", a new client of " +
                     name(q));
        Conn c = en.connect();
        Pairs mine = {{"ROUND", std::to_string(round)}};
        ASSERT_TRUE(c.send(request_in(q, mine)));
        expect_answer(q, c, mine);
      }
      for (Conn& c : flood) c.send(k.p == Protocol::FastCgi ? record(kStdin, 1, "b") : "b", 0);
    }
    // Those refused learned why.
    size_t told = 0;
    for (Conn& c : flood) {
      std::string got;
      if (c.read_some(got, 0) <= 0) continue;
      if (k.refusal) {
        // uwsgi's refusal, though HTTP, has no place for the connection's fields.
        told += got.compare(0, strlen(k.refusal), k.refusal) == 0 &&
                got.find("en holds all that it may") != std::string::npos &&
                (got.find("\r\nEn-Peer: ") != std::string::npos) == (k.p == Protocol::Http);
      } else {
        Records r = decode(got);
        for (const auto& [id, a] : answers(r.records)) told += a.protocol_status == kOverloaded;
      }
    }
    EXPECT_LE(8u, told) << "of those refused to make room";
  }
}

// As many connections as en takes, each with as many requests open as it
// takes: the process holds no more than its bound on what requests hold
// and a stated overhead, here 8 MiB.
TEST(Daemon, ItsLimitsTogetherStayWithinItsBound) {
  const size_t count = 4096;
  if (raise_nofile() < count + 200) GTEST_SKIP() << "the descriptor limit is below " << count + 200;
  En en;
  std::string bytes;
  for (uint16_t id = 1; id <= 16; ++id)
    bytes += begin_request(id, kResponder, kKeepConn) + record(kParams, id, pair("N", "1"));
  std::vector<Conn> conns;
  for (size_t i = 0; i < count; ++i) {
    conns.push_back(en.connect());
    ASSERT_TRUE(conns.back().send(bytes)) << "connection " << i;
  }
  // Its answer shows en has read what came before on the same connection.
  Conn& last = conns.back();
  ASSERT_TRUE(last.send(get_values({"FCGI_MPXS_CONNS"})));
  ASSERT_TRUE(read_fastcgi(last, 0, kGetValuesResult).complete);
  sleep_ms(500);
  long peak = peak_kib(en.pid());
  if (!kSanitized && peak >= 0) {
    EXPECT_GT(72L << 10, peak) << "KiB at the most";
  }
  ASSERT_TRUE(last.send(stream(kParams, 16, "") + stream(kStdin, 16, "")));
  expect_listing(read_fastcgi(last, 16), 16, listing({{"N", "1"}}));
}

// At its limit en makes room for a new connection at once, so that
// peers that hold connections open cannot lock others out: it closes the
// kept connection idle longest, or else the one whose request began
// first.
TEST(Daemon, AtTheLimitTheLongestWaitingMakesRoom) {
  Pairs p = {{"A", "1"}};
  std::string begun = begin_request(1) + record(kParams, 1, pairs(p));
  struct {
    const char* name;
    std::string bytes;  // what each connection sends
    bool answered;      // and whether it is answered before the limit
  } cases[] = {
      {"kept connections between requests", request(1, p, "", kKeepConn), true},
      {"connections that sent nothing", "", false},
      {"requests under way", begun, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Options o;
    o.nofile = 64;
    En en(o);
    std::vector<Conn> held;
    held.push_back(en.connect());
    size_t limit = max_conns(held[0]);
    ASSERT_LT(limit, 64u);
    ASSERT_TRUE(held[0].send(k.bytes));
    if (k.answered) expect_listing(read_fastcgi(held[0], 1), 1, listing(p));
    for (size_t i = 1; i < limit; ++i) {
      SCOPED_TRACE("connection " + std::to_string(i));
      held.push_back(en.connect());
      ASSERT_TRUE(held.back().send(k.bytes));
      if (k.answered) expect_listing(read_fastcgi(held.back(), 1), 1, listing(p));
    }
    // Each new one past the limit closes the oldest, and only it; one
    // answered and waiting only for its peer to go is silent too, and
    // goes before a request under way.
    std::vector<Conn> served;
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("new connection " + std::to_string(i));
      served.push_back(en.connect());
      ASSERT_TRUE(served.back().send(request(1, {{"NEW", "1"}})));
      expect_listing(read_fastcgi(served.back(), 1), 1, listing({{"NEW", "1"}}));
      bool silent_first = k.bytes == begun && i > 0;
      expect_closed(silent_first ? served[i - 1] : held[i]);
      EXPECT_TRUE(held[silent_first ? 1 : i + 1].quiet_for(0)) << "a newer connection was closed";
    }
  }
}

// A connection's age is when it came, and a request that moves is the
// last to make room: silent connections go first, even newer ones, then
// heads under way, oldest first, and an upload that moves outlives them.
TEST(Daemon, AtTheLimitAMovingRequestGoesLast) {
  Options o;
  o.nofile = 64;
  En en(o);
  Conn probe = en.connect();
  size_t limit = max_conns(probe);
  ASSERT_LT(limit, 64u);
  probe.close();
  Conn upload = en.connect();
  const size_t size = 100000;
  Pairs up = {{"CONTENT_LENGTH", std::to_string(size)}};
  ASSERT_TRUE(upload.send(http_request_head(up) + "b"));
  size_t sent = 1;
  const std::string head = "GET /en HTTP/1.1\r\nHost: en\r\n";
  std::vector<Conn> heads, silent, later;
  for (size_t i = 1; i < limit; ++i) {
    Conn c = en.connect();
    if (i <= limit / 2) {
      ASSERT_TRUE(c.send(head));
      heads.push_back(std::move(c));
    } else {
      silent.push_back(std::move(c));
    }
  }
  sleep_ms(100);
  // Each new one, a head under way too, closes one of those before it.
  std::vector<Conn*> order;
  for (Conn& c : silent) order.push_back(&c);
  for (Conn& c : heads) order.push_back(&c);
  for (size_t i = 0; i < order.size() + 3; ++i) {
    SCOPED_TRACE("new connection " + std::to_string(i));
    ASSERT_TRUE(upload.send(std::string(100, 'b')));
    sent += 100;
    later.push_back(en.connect());
    std::string got;
    Conn& gone = i < order.size() ? *order[i] : later[i - order.size()];
    EXPECT_NE(Conn::End::Timeout, gone.read_to_end(got, 5000));
    if (i + 1 < order.size()) {
      EXPECT_TRUE(order[i + 1]->quiet_for(0)) << "a newer one went first";
    }
    EXPECT_TRUE(upload.quiet_for(0)) << "the upload that moves was closed";
    ASSERT_TRUE(later.back().send(head));
    // Its head read before the next comes: it is no longer silent.
    if (i + 1 == silent.size()) sleep_ms(100);
    if (HasFailure()) return;
  }
  ASSERT_TRUE(upload.send(std::string(size - sent, 'b')));
  std::string rest;
  HttpAnswer a = read_http(upload, rest);
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(200, a.status);
  EXPECT_EQ("length " + std::to_string(size), field(a, "En-Request-Body"));
}

// Connections that send nothing, or the start of a request and then a
// byte now and then, more of them than en's limit: each new one makes
// room, so a new client is answered as soon as its request has come.
TEST(Daemon, AFloodOfSlowAndSilentConnectionsLocksNoOneOut) {
  const size_t count = 5000;
  if (raise_nofile() < count + 500) GTEST_SKIP() << "the descriptor limit is below " << count + 500;
  for (Transport t : {Transport::Unix, Transport::Tcp}) {
    SCOPED_TRACE(name(t));
    Options o;
    o.transport = t;
    En en(o);
    std::string slow = request(1, {{"SLOW", std::string(100, 's')}});
    std::vector<Conn> flood;
    for (size_t i = 0; i < count; ++i) {
      flood.push_back(en.connect());
      ASSERT_TRUE(flood.back().ok()) << "connection " << i << ": " << strerror(errno);
      if (i % 2) flood.back().send(slow.substr(0, 1 + i % 20), 0);
    }
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Conn c = en.connect();
      Pairs p = {{"ROUND", std::to_string(round)}};
      ASSERT_TRUE(c.send(request(1, p)));
      expect_listing(read_fastcgi(c, 1), 1, listing(p));
      // The slow ones that are still open move on by a byte.
      for (size_t i = 1; i < count; i += 2)
        flood[i].send(slow.substr(1 + i % 20 + static_cast<size_t>(round), 1), 0);
    }
  }
}

// One read of many small pipelined requests, whose answers are many times
// their size, from a peer that reads none of them: en parses no further
// than its bound on what is unsent, keeps the rest of what it read, and
// every answer arrives once the peer reads.
TEST(Daemon, ParsesNoFurtherThanItsUnsentBound) {
  En en;
  Conn c = en.connect();
  int small = 4096;
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string one = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string rest;
  ASSERT_TRUE(c.send(one));
  ASSERT_TRUE(read_http(c, rest).complete);
  sleep_ms(100);
  long before = peak_kib(en.pid());
  const size_t count = (250u << 10) / one.size();
  std::string all;
  for (size_t i = 0; i < count; ++i) all += one;
  ASSERT_TRUE(c.send(all));
  sleep_ms(500);
  long grown = peak_kib(en.pid()) - before;
  // What is unsent, what is kept of the read, and the read buffer: were it
  // all parsed, the answers alone would be 2 MB. The sanitizers' shadow
  // memory would count as en's, and pages larger than 4 KiB (ppc64el's
  // 64 KiB) make the allocator's small blocks weigh many times more.
  if (!kSanitized && before >= 0 && sysconf(_SC_PAGESIZE) == 4096) {
    EXPECT_GT(1280, grown) << "KiB more after one read";
  }
  for (size_t i = 0; i < count; ++i) {
    HttpAnswer a = read_http(c, rest);
    ASSERT_TRUE(a.complete) << "answer " << i;
    ASSERT_EQ(one, a.body) << "answer " << i;
  }
  EXPECT_TRUE(c.quiet_for(100));
}

// A kept connection whose web server sends request after request faster
// than it reads the answers: en reads no more once a bound is unsent, its
// memory does not grow with the answers waiting, and every one arrives.
TEST(Daemon, AKeptConnectionFedFasterThanItReadsKeepsEveryAnswer) {
  En en;
  Conn c = en.connect();
  Pairs big = {{"BIG", std::string(100000, 'b')}};
  const size_t count = 400;
  std::string one = request(1, big, "", kKeepConn);
  std::string all;
  for (size_t i = 0; i < count; ++i) all += one;
  // Each answer: the listing in records of 65535 bytes at most, each
  // with its 8-byte header, the empty record and END_REQUEST.
  size_t body = listing(big).size();
  size_t wanted = count * (body + 8 * ((body + 65534) / 65535) + 8 + 16);
  std::string got;
  size_t sent = 0;
  char buf[16384];
  while (got.size() < wanted) {
    pollfd p = {c.fd(), static_cast<short>(POLLIN | (sent < all.size() ? POLLOUT : 0)), 0};
    ASSERT_EQ(1, poll(&p, 1, 10000)) << "en went quiet, " << sent << " bytes sent";
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(c.fd(), all.data() + sent, all.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    // A little at a time, so that the requests run ahead of the answers.
    if (p.revents & POLLIN) {
      ssize_t n = recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
      ASSERT_NE(0, n) << "en closed the connection";
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  Records r = decode(got);
  size_t ends = 0;
  std::string out;
  for (const Record& k : r.records) {
    ends += k.type == kEndRequest;
    if (k.type == kStdout) out += k.content;
  }
  EXPECT_EQ(count, ends);
  EXPECT_EQ("", r.rest);
  std::string expected;
  for (size_t i = 0; i < count; ++i) expected += listing(big);
  EXPECT_TRUE(expected == out) << "the answers differ";
  long peak = peak_kib(en.pid());
  if (!kSanitized && peak >= 0) {
    EXPECT_GT(8L << 10, peak) << "KiB at the most, for " << count * one.size()
                              << " bytes of answers";
  }
}

// Whatever follows a complete request on its connection, bad or not, its
// answer arrives whole: read late, after en has met what followed.
TEST(Daemon, AnAnswerArrivesWholeWhateverFollowsIt) {
  Pairs big = {{"BIG", std::string(250000, 'b')}};
  Header v0;
  v0.version = 0;
  v0.type = kParams;
  v0.id = 1;
  struct {
    const char* name;
    std::string after;
    bool end_input;
    int refused;  // the id refused as overloaded after it, or 0
  } cases[] = {
      {"a record of version 0", record(v0, "x"), false, 0},
      {"bytes of no protocol", std::string(64, '\xff'), false, 0},
      {"the end of its input", "", true, 0},
      {"a request past the bound", request(2, {{"P", std::string(1u << 20, 'p')}}, "", kKeepConn),
       false, 2},
  };
  for (Transport t : {Transport::Unix, Transport::Tcp}) {
    Options o;
    o.transport = t;
    En en(o);
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.name) + " over " + name(t));
      Conn c = en.connect();
      c.send(request(1, big, "", kKeepConn) + k.after);
      if (k.end_input) c.shutdown_write();
      sleep_ms(300);
      Exchange e = read_ends(c, k.refused ? 2 : 1);
      expect_listing(only(e, 1), 1, listing(big));
      if (k.refused) {
        EXPECT_EQ(kOverloaded, answers(e.records)[2].protocol_status);
        continue;
      }
      std::string rest;
      EXPECT_EQ(Conn::End::Eof, c.read_to_end(rest)) << "not an orderly end";
      EXPECT_EQ("", e.rest + rest);
    }
  }
}

// en's processor time in clock ticks, from /proc.
long cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = s.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream fields(s.substr(at + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

TEST(Daemon, BacksOffWhenOutOfDescriptors) {
  Options o;
  o.nofile = 64;
  // Descriptors en did not open leave it fewer than its connection limit.
  o.from3.assign(40, Fd::Null);
  En en(o);
  std::vector<Conn> conns;
  for (int i = 0; i < 30; ++i) {
    conns.push_back(en.connect());
    ASSERT_TRUE(conns.back().send(request(1, {{"N", std::to_string(i)}}, "", kKeepConn)));
  }
  std::vector<bool> served(conns.size());
  size_t first = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    Exchange e = read_fastcgi(conns[i], 1, kEndRequest, 500);
    ASSERT_TRUE(e.complete || e.records.empty()) << "half an answer";
    served[i] = e.complete;
    first += e.complete;
  }
  ASSERT_LT(first, conns.size()) << "en had descriptors for all of them";
  ASSERT_TRUE(en.running());
  long before = cpu_ticks(en.pid());
  sleep_ms(1000);
  long spent = cpu_ticks(en.pid()) - before;
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 2) << "en spun while it had no descriptor to accept with";
  // Room again: the connections that waited are served.
  for (size_t i = 0; i < conns.size(); ++i)
    if (served[i]) conns[i].close();
  for (size_t i = 0; i < conns.size(); ++i) {
    if (served[i]) continue;
    SCOPED_TRACE("connection " + std::to_string(i));
    expect_listing(read_fastcgi(conns[i], 1), 1, listing({{"N", std::to_string(i)}}));
  }
}

// Whether /proc says the process ignores SIGPIPE; true where there is no
// /proc to ask.
bool ignores_sigpipe(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.compare(0, 7, "SigIgn:") == 0)
      return std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1) & 1;
  return true;
}

TEST(Daemon, APeerThatHangsUpEndsOnlyItsConnection) {
  for (Transport t : {Transport::Unix, Transport::Tcp}) {
    Options o;
    o.transport = t;
    En en(o);
    // Not only where it sends: any write to a peer gone must not end it.
    Conn first = en.connect();
    ASSERT_TRUE(first.send(request(1, {{"A", "1"}})));
    expect_listing(read_fastcgi(first, 1), 1, listing({{"A", "1"}}));
    EXPECT_TRUE(ignores_sigpipe(en.pid())) << "SIGPIPE is not ignored";
    std::string big(60000, 'b');
    struct {
      const char* name;
      std::string bytes;
    } cases[] = {
        {"FastCGI",
         [&] {
           std::string s;
           for (uint16_t id = 1; id <= 16; ++id)
             s += request(id, {{"BIG", std::string(500000, 'b')}}, "", kKeepConn);
           return s;
         }()},
        {"SCGI", scgi_request({{"BIG", std::string(1000000, 'b')}})},
        {"uwsgi", uwsgi_request({{"BIG", big}})},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.name) + " over " + name(t));
      for (int i = 0; i < 5; ++i) {
        Conn c = en.connect();
        // en stops reading while its answer waits to be read.
        c.send(k.bytes, 500);
        std::string some;
        c.read_some(some, 2000);
      }
      sleep_ms(100);
      ASSERT_TRUE(en.running()) << en.wait(0);
      Conn next = en.connect();
      ASSERT_TRUE(next.send(request(1, {{"A", "1"}})));
      expect_listing(read_fastcgi(next, 1), 1, listing({{"A", "1"}}));
    }
  }
}

TEST(Daemon, StopsOnTermIntAndHupLettingRequestsFinish) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    En en;
    Pairs p = {{"A", "1"}};
    Conn idle = en.connect();
    ASSERT_TRUE(idle.send(request(1, p, "", kKeepConn)));
    expect_listing(read_fastcgi(idle, 1), 1, listing(p));
    // A request under way, and an answer to a later record that shows en
    // has read it.
    Conn busy = en.connect();
    ASSERT_TRUE(busy.send(begin_request(1) + record(kParams, 1, pairs(p)) +
                          get_values({"FCGI_MPXS_CONNS"})));
    ASSERT_TRUE(read_fastcgi(busy, 0, kGetValuesResult).complete);

    kill(en.pid(), sig);
    expect_closed(idle);
    // Its idle connection closed, en has seen the signal: a connection
    // made now is never served.
    Conn late = en.connect();
    late.send(request(1, p));
    ASSERT_TRUE(busy.send(record(kParams, 1, "") + stream(kStdin, 1, "")));
    expect_listing(only(read_fastcgi(busy, 1), 1), 1, listing(p));
    // Its end frees en from draining it.
    busy.close();
    EXPECT_EQ("exit 0", en.wait(10000));
    EXPECT_EQ("", en.err());
    std::string got;
    late.read_some(got, 0);
    EXPECT_EQ("", got) << "a connection made after the signal was served";
  }
}

TEST(Daemon, StopsOnTermWithinItsBoundWhenARequestNeverEnds) {
  En en;
  Conn busy = en.connect();
  ASSERT_TRUE(busy.send(begin_request(1) + record(kParams, 1, pair("A", "1")) +
                        get_values({"FCGI_MPXS_CONNS"})));
  ASSERT_TRUE(read_fastcgi(busy, 0, kGetValuesResult).complete);
  kill(en.pid(), SIGTERM);
  // The bound is 5 s; the test allows more, as a loaded machine is slow.
  EXPECT_EQ("exit 0", en.wait(20000));
  EXPECT_EQ("", en.err());
}

TEST(Daemon, AFaultThatEndsItIsOneLineOnStandardError) {
  Options o;
  o.transport = Transport::Tcp;
  o.fault_expected = true;
  En en(o);
  Conn c = en.connect();
  ASSERT_TRUE(c.send(request(1, {{"A", "1"}})));
  expect_listing(read_fastcgi(c, 1), 1, listing({{"A", "1"}}));
  // The listening socket, shut down from the test's copy, fails every
  // accept from then on.
  ASSERT_EQ(0, shutdown(en.listener(), SHUT_RDWR));
  std::string how = en.wait(10000);
  if (how == "running") {
    long before = cpu_ticks(en.pid());
    sleep_ms(1000);
    ADD_FAILURE() << "en still runs, and used " << cpu_ticks(en.pid()) - before << " of "
                  << sysconf(_SC_CLK_TCK) << " clock ticks in the last second";
  }
  EXPECT_NE("exit 0", how);
  EXPECT_TRUE(std::regex_match(en.err(), std::regex("en: [^\n]+\n"))) << en.err();
}

}  // namespace
}  // namespace gw
