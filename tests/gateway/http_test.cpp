// en as an HTTP/1.x server on the same socket: each answer's body is the
// request's head exactly as it came (and a PROXY header first on its
// connection, and a chunked body's trailers); whatever it cannot frame
// for certain is refused, says why and closes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client.h"
#include "fixture.h"

namespace gw {
namespace {

// Sends `bytes`, reads one answer, and checks it is 200 with `body`.
void expect_echo(Conn& c, const std::string& bytes, const std::string& body,
                 const std::string& how = "none") {
  ASSERT_TRUE(c.send(bytes));
  std::string rest;
  HttpAnswer a = read_http(c, rest);
  ASSERT_TRUE(a.complete) << a.head;
  EXPECT_EQ(200, a.status) << a.body;
  EXPECT_EQ(body.size(), a.body.size());
  EXPECT_TRUE(body == a.body) << "the echo differs:\n" << a.body;
  EXPECT_EQ("text/plain", field(a, "Content-Type"));
  EXPECT_EQ("nosniff", field(a, "X-Content-Type-Options"));
  EXPECT_EQ("no-store", field(a, "Cache-Control"));
  EXPECT_EQ(how, field(a, "En-Request-Body"));
  EXPECT_EQ("", rest) << "more than one answer";
}

TEST(Http, EchoesTheHeadAsItCame) {
  std::string obs;
  for (int c = 0x80; c <= 0xff; ++c) obs += static_cast<char>(c);
  std::string visible;
  for (int c = 0x21; c < 0x7f; ++c) visible += static_cast<char>(c);
  struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"case, order and duplicates as sent",
       "GET /a?b=c HTTP/1.1\r\nhOsT: x\r\nX-Dup: 2\r\nx-dup: 1\r\nACCEPT: */*\r\nX-Dup: 3\r\n\r\n"},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\nX-A: 1\n\n"},
      {"CRLF and bare LF mixed", "GET / HTTP/1.1\r\nHost: x\nX-A: 1\r\n\n"},
      {"spaces and tabs inside and around values",
       "GET / HTTP/1.1\r\nHost: x\r\nX-S:  a  b\t \r\nX-E:\r\nX-T:\tv\r\n\r\n"},
      {"every byte a value may hold",
       "GET / HTTP/1.1\r\nHost: x\r\nX-V: " + visible + " \t" + obs + "\r\n\r\n"},
      {"a long value",
       "GET / HTTP/1.1\r\nHost: x\r\nX-L: " + std::string(200000, 'l') + "\r\n\r\n"},
      {"an absolute URI", "GET http://example.com:80/p?q HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"obs-text in the target", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"an Upgrade en does not speak, answered without switching",
       "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: irc/6.9\r\n\r\n"},
      {"any method", "PROPFIND /d HTTP/1.1\r\nHost: x\r\nDepth: 1\r\n\r\n"},
      {"HTTP/1.0 without Host",
       "GET / HTTP/1.0\r\nKeep-Alive: 1\r\nConnection: keep-alive\r\n\r\n"},
      {"a later HTTP/1 minor version, as 1.1", "GET / HTTP/1.7\r\nHost: x\r\n\r\n"},
      {"a list of equal lengths, no body",
       "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0, 0\r\n\r\n"},
  };
  En en;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = en.connect();
    expect_echo(c, k.head, k.head,
                k.head.find("Content-Length") == std::string::npos ? "none" : "length 0");
  }
  // An empty line before a request is no part of it.
  Conn c = en.connect();
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  expect_echo(c, head, head);
  expect_echo(c, "\r\n" + head, head);
}

TEST(Http, ReadsEveryBodyToItsEnd) {
  std::string mib(1u << 20, 'b');
  std::string chunked;
  for (size_t at = 0; at < mib.size(); at += 10000) {
    size_t n = std::min<size_t>(10000, mib.size() - at);
    char size[16];
    snprintf(size, sizeof size, "%zx", n);
    chunked +=
        std::string(size) + (at == 0 ? ";name=value;x" : "") + "\r\n" + mib.substr(at, n) + "\r\n";
  }
  std::string head_cl = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: ";
  std::string head_te = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct {
    const char* name;
    std::string bytes, echoed, how;
  } cases[] = {
      {"7 bytes by Content-Length", head_cl + "7\r\n\r\nabcdefg", head_cl + "7\r\n\r\n",
       "length 7"},
      {"1 MiB by Content-Length", head_cl + "1048576\r\n\r\n" + mib, head_cl + "1048576\r\n\r\n",
       "length 1048576"},
      {"7 bytes chunked", head_te + "7\r\nabcdefg\r\n0\r\n\r\n", head_te, "chunked 7"},
      {"1 MiB chunked, with extensions", head_te + chunked + "0\r\n\r\n", head_te,
       "chunked 1048576"},
      {"chunked with trailers, shown after the head",
       head_te + "3\r\nabc\r\n0; last\r\nX-Sum: 1\r\nx-more:  2\r\n\r\n",
       head_te + "X-Sum: 1\r\nx-more:  2\r\n", "chunked 3"},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "chunked 2"},
  };
  En en;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = en.connect();
    // Nothing comes while the body's last byte is missing.
    ASSERT_TRUE(c.send(k.bytes.substr(0, k.bytes.size() - 1)));
    EXPECT_TRUE(c.quiet_for(100)) << "answered before the body had ended";
    expect_echo(c, k.bytes.substr(k.bytes.size() - 1), k.echoed, k.how);
    // The connection goes on.
    std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
    expect_echo(c, next, next);
  }
}

// Each is answered with its status, a line that says why, and the end of
// the connection: en never guesses at framing.
TEST(Http, RefusesWhatItCannotFrameAndCloses) {
  std::string host = "Host: x\r\n";
  struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"Content-Length and Transfer-Encoding",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"chunked not last",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"chunked twice",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, chunked\r\n\r\n", 400},
      {"an unknown transfer coding",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: foo, chunked\r\n\r\n", 501},
      {"Transfer-Encoding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"differing lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 3, 4\r\n\r\n", 400},
      {"differing length fields",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"a length that is no number", "POST / HTTP/1.1\r\n" + host + "Content-Length: 3x\r\n\r\n",
       400},
      {"a length past any integer",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n", 400},
      {"a negative length", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400},
      {"whitespace before a colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\nX-A: 1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n", 400},
      {"two Hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"obs-fold", "GET / HTTP/1.1\r\n" + host + "X-A: 1\r\n 2\r\n\r\n", 400},
      {"whitespace before the first field", "GET / HTTP/1.1\r\n X-A: 1\r\n" + host + "\r\n", 400},
      {"a bare CR in a value", "GET / HTTP/1.1\r\n" + host + "X-A: 1\r2\r\n\r\n", 400},
      {"a NUL in a value", "GET / HTTP/1.1\r\n" + host + std::string("X-A: 1\0 2\r\n\r\n", 14),
       400},
      {"a field without a colon", "GET / HTTP/1.1\r\n" + host + "X-A\r\n\r\n", 400},
      {"an empty field name", "GET / HTTP/1.1\r\n" + host + ": v\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a lowercase version", "GET / http/1.1\r\n" + host + "\r\n", 400},
      {"a target with a control byte", "GET /\x01 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"* but for OPTIONS", "GET * HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a target of no form", "GET example.com HTTP/1.1\r\n" + host + "\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"HTTP/0.9's version", "GET / HTTP/0.9\r\n" + host + "\r\n", 505},
      {"CONNECT", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 405},
      {"a head past 1 MiB", "GET / HTTP/1.1\r\n" + host + "X-L: " + std::string(1u << 20, 'l'),
       431},
      {"a chunk size past 2^63",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       400},
      {"a chunk longer than its size",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       400},
      {"a chunk's size line ended by a bare LF",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2;\nxx\r\n0\r\n\r\n", 400},
      {"a chunk's data ended by a bare LF",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\r\nxx\n0\r\n\r\n", 400},
      {"a chunk size, a space, then no extension",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3 x\r\nabc\r\n", 400},
      {"chunked with a parameter",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked;q=1\r\n\r\n", 400},
      {"an empty Transfer-Encoding",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: \r\nContent-Length: 5\r\n\r\nhello", 400},
      {"a Transfer-Encoding of commas",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: ,\r\n\r\n", 400},
      {"a Host that is not a host", "GET / HTTP/1.1\r\nHost: a b/c\r\n\r\n", 400},
      {"a chunk size that is no number",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"a trailer line ended by a bare LF",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\n\r\n", 400},
      {"a malformed trailer",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T : 1\r\n\r\n",
       400},
      {"a PROXY header of no protocol", "PROXY SCTP 1 2 3 4\r\nGET / HTTP/1.1\r\n" + host + "\r\n",
       400},
      {"a PROXY header past 107 bytes", "PROXY TCP4 " + std::string(120, '1') + "\r\n", 400},
      {"a PROXY header of an unknown version",
       std::string("\r\n\r\n\0\r\nQUIT\n\x31\x11\0\0", 16) + "GET / HTTP/1.1\r\n" + host + "\r\n",
       400},
  };
  En en;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = en.connect();
    c.send(k.bytes);  // en may close before it has read them all
    std::string rest;
    HttpAnswer a = read_http(c, rest);
    ASSERT_TRUE(a.complete) << a.head;
    EXPECT_EQ(k.status, a.status) << a.body;
    EXPECT_EQ("close", field(a, "Connection"));
    EXPECT_EQ("text/plain", field(a, "Content-Type"));
    EXPECT_EQ(0u, a.body.find(std::to_string(k.status) + " ")) << a.body;
    if (k.status == 405) {
      EXPECT_NE("", field(a, "Allow"));
    }
    expect_closed(c, rest);
  }
}

// A head that begins as HTTP/2's preface but is not it comes from a
// client that reads frames: it is told in them, as a server's SETTINGS
// and a GOAWAY.
TEST(Http, ABrokenHttp2PrefaceIsToldInFrames) {
  En en;
  Conn c = en.connect();
  c.send("PRI * HTTP/2.0\r\nHost: x\r\n\r\nSM\r\n\r\n");
  std::string got;
  ASSERT_NE(Conn::End::Timeout, c.read_to_end(got, 5000));
  const std::string settings("\0\0\0\4\0\0\0\0\0", 9);
  ASSERT_LE(9u + 17u, got.size());
  EXPECT_EQ(settings, got.substr(0, 9));
  size_t len = size_t{static_cast<uint8_t>(got[9])} << 16 |
               size_t{static_cast<uint8_t>(got[10])} << 8 | static_cast<uint8_t>(got[11]);
  EXPECT_EQ(7, got[12]) << "a GOAWAY";
  ASSERT_EQ(18 + len, got.size());
  EXPECT_EQ(std::string("\0\0\0\0\0\0\0\x01", 8), got.substr(18, 8))
      << "no stream taken, PROTOCOL_ERROR";
  EXPECT_NE(std::string::npos, got.find("preface", 26)) << got.substr(26);
}

TEST(Http, ContinuesBeforeTheBodyOnlyWhenAsked) {
  En en;
  std::string head =
      "PUT /u HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  Conn c = en.connect();
  ASSERT_TRUE(c.send(head));
  std::string got;
  std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_TRUE(c.read_until(got, [&](const std::string& s) { return s.size() >= cont.size(); }));
  EXPECT_EQ(cont, got);
  expect_echo(c, "hello", head, "length 5");
  // Not for a request without a body, nor one that has not asked.
  for (std::string other :
       {std::string("GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n"),
        std::string("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n")}) {
    SCOPED_TRACE(other);
    ASSERT_TRUE(c.send(other));
    if (other[0] == 'P') {
      EXPECT_TRUE(c.quiet_for(100)) << "answered before the body";
      expect_echo(c, "ab", other, "length 2");
    } else {
      std::string rest;
      HttpAnswer a = read_http(c, rest);
      EXPECT_EQ(200, a.status);
    }
  }
}

TEST(Http, KeepsOrClosesAsTheVersionAndConnectionSay) {
  struct {
    const char* name;
    std::string head;
    bool kept;
    const char* connection;  // the answer's Connection field
  } cases[] = {
      {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
      {"HTTP/1.1 with close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false,
       "close"},
      {"HTTP/1.1 with a list naming close",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: te, CLOSE\r\n\r\n", false, "close"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", false, "close"},
      {"HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true,
       "keep-alive"},
  };
  En en;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = en.connect();
    std::string rest;
    for (int i = 0; i < (k.kept ? 5 : 1); ++i) {
      ASSERT_TRUE(c.send(k.head));
      HttpAnswer a = read_http(c, rest);
      ASSERT_TRUE(a.complete);
      EXPECT_EQ(k.head, a.body);
      EXPECT_EQ(k.connection, field(a, "Connection"));
    }
    if (k.kept) {
      EXPECT_TRUE(c.quiet_for(100)) << "a kept connection closed";
    } else {
      expect_closed(c, rest);
    }
  }
}

TEST(Http, AnswersPipelinedRequestsInOrder) {
  En en;
  Conn c = en.connect();
  std::vector<std::string> heads;
  std::string all;
  for (int i = 0; i < 20; ++i) {
    heads.push_back("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    all += heads.back();
    if (i == 10) all += "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz";
  }
  ASSERT_TRUE(c.send(all));
  std::string rest;
  for (size_t i = 0; i < 21; ++i) {
    SCOPED_TRACE("answer " + std::to_string(i));
    HttpAnswer a = read_http(c, rest);
    ASSERT_TRUE(a.complete);
    std::string want = i == 11 ? "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n"
                               : heads[i < 11 ? i : i - 1];
    EXPECT_EQ(want, a.body);
  }
}

TEST(Http, HeadGetsTheLengthOfWhatGetWouldAndNoBody) {
  En en;
  Conn c = en.connect();
  std::string head = "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.send(head));
  std::string rest;
  HttpAnswer a = read_http(c, rest, false);
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(200, a.status);
  EXPECT_EQ(std::to_string(head.size()), field(a, "Content-Length"));
  // No body came: the next answer follows the head at once.
  std::string next = "GET /n HTTP/1.1\r\nHost: x\r\n\r\n";
  expect_echo(c, next, next);
}

// A PROXY header comes once, before the first request: it leads the first
// answer alone.
TEST(Http, ShowsAProxyHeaderInTheFirstAnswer) {
  std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\0\x0c", 16) +
                   std::string("\x7f\0\0\x01\x7f\0\0\x02\x30\x39\x01\xbb", 12);
  std::string v2_local = std::string("\r\n\r\n\0\r\nQUIT\n\x20\0\0\0", 16);
  struct {
    const char* name;
    std::string proxy;
  } cases[] = {
      {"version 1, TCP4", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n"},
      {"version 1, TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 56324 443\r\n"},
      {"version 1, UNKNOWN", "PROXY UNKNOWN\r\n"},
      {"version 2, TCP over IPv4", v2},
      {"version 2, LOCAL", v2_local},
  };
  En en;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = en.connect();
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    expect_echo(c, k.proxy + head, k.proxy + head);
    expect_echo(c, head, head);
  }
}

// What comes in pieces, however small, is the same request.
TEST(Http, ASlowHeadHoldsNothingUpAndIsAnswered) {
  En en;
  Conn slow = en.connect();
  std::string head = "PROXY UNKNOWN\r\nGET /slow HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n";
  for (size_t i = 0; i < head.size(); ++i) {
    ASSERT_TRUE(slow.send(head.substr(i, 1)));
    if (i % 8 == 0) {
      // Meanwhile others, in every protocol, are served.
      Protocol p = kProtocols[i / 8 % 4];
      SCOPED_TRACE(name(p));
      Conn other = en.connect();
      ASSERT_TRUE(other.send(request_in(p, {{"A", "1"}})));
      expect_answer(p, other, {{"A", "1"}});
    }
    sleep_ms(20);
  }
  std::string rest;
  HttpAnswer a = read_http(slow, rest);
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(head, a.body);
}

}  // namespace
}  // namespace gw
