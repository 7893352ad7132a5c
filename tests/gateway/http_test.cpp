// en as an HTTP/1.x server on the same socket: each answer's body is the
// request's head exactly as it came (and a PROXY header first on its
// connection, and a chunked body's trailers); whatever it cannot frame
// for certain is refused, says why and closes.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client.h"
#include "fixture.h"

namespace gw {
namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string r;
  while (n--) r += s;
  return r;
}

// Sends `bytes`, reads one answer, and checks it is 200 with `body`.
void expect_echo(Conn& c, const std::string& bytes, const std::string& body,
                 const std::string& how = "none") {
  // A failed ASSERT leaves this helper alone; the calling test goes on to its next case.
  ASSERT_TRUE(c.send(bytes));
  // Gathers bytes that came after the answer. It must end up empty, which also leaves the
  // connection ready for a second call on it.
  std::string rest;
  HttpAnswer a = read_http(c, rest);
  ASSERT_TRUE(a.complete) << a.head;
  EXPECT_EQ(200, a.status) << a.body;
  EXPECT_EQ(body.size(), a.body.size());
  EXPECT_TRUE(body == a.body) << "the echo differs:\n" << a.body;
  EXPECT_EQ("text/plain", field(a, "Content-Type"));
  EXPECT_EQ("nosniff", field(a, "X-Content-Type-Options"));
  EXPECT_EQ("no-store", field(a, "Cache-Control"));
  // `how` is en's own account of the body it read, such as "none", "length 7" or "chunked 7", so a
  // body counted wrongly fails even when the head is echoed well.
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
      {"7 bytes chunked", head_te + "7\r\nabcdefg\r\n0\r\n\r\n", head_te,
       "chunked 7; no trailers; 2 size lines: 7, 0"},
      {"1 MiB chunked, with extensions", head_te + chunked + "0\r\n\r\n", head_te,
       "chunked 1048576; no trailers; 106 size lines, the first 64: 2710;name=value;x" +
           repeat(", 2710", 63)},
      {"chunked with trailers, shown after the head",
       head_te + "3\r\nabc\r\n0; last\r\nX-Sum: 1\r\nx-more:  2\r\n\r\n",
       head_te + "X-Sum: 1\r\nx-more:  2\r\n", "chunked 3; trailers; 2 size lines: 3, 0; last"},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "chunked 2; no trailers; 2 size lines: 2, 0"},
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
  // Only the head goes out; the body waits for the interim answer, as a client that sent Expect
  // would do.
  ASSERT_TRUE(c.send(head));
  std::string got;
  std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  // Waits for as many bytes as the interim answer has, 25. The comparison that follows covers all
  // that was read, so a final answer arriving along with it would fail.
  ASSERT_TRUE(c.read_until(got, [&](const std::string& s) { return s.size() >= cont.size(); }));
  EXPECT_EQ(cont, got);
  // The body is sent now. The final answer still echoes the whole head, the Expect field included.
  expect_echo(c, "hello", head, "length 5");
  // Not for a request without a body, nor one that has not asked.
  for (std::string other :
       {std::string("GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n"),
        std::string("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n")}) {
    SCOPED_TRACE(other);
    ASSERT_TRUE(c.send(other));
    // The first letter tells the PUT from the GET. The PUT's two body bytes are held back, so an
    // interim answer nobody asked for would break the silence.
    if (other[0] == 'P') {
      EXPECT_TRUE(c.quiet_for(100)) << "answered before the body";
      expect_echo(c, "ab", other, "length 2");
    } else {
      // A GET has no body to wait for, so its 200 is due at once in spite of the Expect field.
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
    // Empty for a kept HTTP/1.1 connection, where staying open is the default and needs no field.
    // HTTP/1.0 closes by default, so keeping it open has to be said.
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
    // Five rounds show that a kept connection lasts beyond a second request; one that closes has
    // room for just one.
    for (int i = 0; i < (k.kept ? 5 : 1); ++i) {
      ASSERT_TRUE(c.send(k.head));
      HttpAnswer a = read_http(c, rest);
      ASSERT_TRUE(a.complete);
      EXPECT_EQ(k.head, a.body);
      EXPECT_EQ(k.connection, field(a, "Connection"));
    }
    if (k.kept) {
      // After the last answer the connection must stay both open and silent.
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
    // The POST goes in right after GET /10, which makes it the twelfth request, at index 11. Its
    // body "xyz" has to be skipped, or it would run into the head of GET /11.
    if (i == 10) all += "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz";
  }
  // All 21 requests are sent before any answer is read, so they can queue up at the server.
  ASSERT_TRUE(c.send(all));
  // Lives across the loop because one read may bring several answers; what is left over from one
  // is the start of the next.
  std::string rest;
  for (size_t i = 0; i < 21; ++i) {
    SCOPED_TRACE("answer " + std::to_string(i));
    HttpAnswer a = read_http(c, rest);
    ASSERT_TRUE(a.complete);
    // Answers 0 to 10 match heads[i]. From 12 on the POST has shifted them by one, so answer 12 is
    // heads[11], the GET for /11.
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
  // The last argument, false, keeps read_http from waiting for the body that Content-Length
  // announces.
  HttpAnswer a = read_http(c, rest, false);
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(200, a.status);
  // The request head is 29 bytes long and would be the echoed body, so the field must say 29
  // though no body follows.
  EXPECT_EQ(std::to_string(head.size()), field(a, "Content-Length"));
  // No body came: the next answer follows the head at once.
  std::string next = "GET /n HTTP/1.1\r\nHost: x\r\n\r\n";
  expect_echo(c, next, next);
}

// A PROXY header comes once, before the first request: it leads the first
// answer alone.
TEST(Http, ShowsAProxyHeaderInTheFirstAnswer) {
  // Both parts are given with their lengths because they hold NUL bytes. The 16-byte header ends
  // in the length 0x000c, which matches the 12 address bytes after it; the LOCAL header below has
  // length 0 and stands alone.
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
    // The same request goes twice on one connection: first behind the PROXY header, which must
    // lead the echo, then bare, where a header remembered from before would make the echo differ.
    expect_echo(c, k.proxy + head, k.proxy + head);
    expect_echo(c, head, head);
  }
}

// What comes in pieces, however small, is the same request.
TEST(Http, ASlowHeadHoldsNothingUpAndIsAnswered) {
  // One process serves the slow client and the others, so a blocking read on the slow connection
  // would stall the others and fail their checks.
  En en;
  Conn slow = en.connect();
  std::string head = "PROXY UNKNOWN\r\nGET /slow HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n";
  for (size_t i = 0; i < head.size(); ++i) {
    ASSERT_TRUE(slow.send(head.substr(i, 1)));
    // The head is 54 bytes long, so this runs at i = 0, 8, ... 48: seven other clients. i / 8 % 4
    // goes through the four protocols in turn, and starts again with FastCGI at i = 32.
    if (i % 8 == 0) {
      // Meanwhile others, in every protocol, are served.
      Protocol p = kProtocols[i / 8 % 4];
      SCOPED_TRACE(name(p));
      Conn other = en.connect();
      ASSERT_TRUE(other.send(request_in(p, {{"A", "1"}})));
      expect_answer(p, other, {{"A", "1"}});
    }
    // The pause keeps the bytes from being gathered into one read, and stretches the head over
    // more than a second.
    sleep_ms(20);
  }
  std::string rest;
  HttpAnswer a = read_http(slow, rest);
  ASSERT_TRUE(a.complete);
  // The PROXY line came byte by byte as well and belongs to the expected body, so its reading must
  // survive being split anywhere.
  EXPECT_EQ(head, a.body);
}

// The connection's own fields: who en sees on the other end, and which
// connection and request of this en it is, on every answer and on a
// refusal too, in none of the bodies.
std::string local_port(const Conn& c) {
  struct sockaddr_storage sa;
  socklen_t n = sizeof sa;
  getsockname(c.fd(), reinterpret_cast<struct sockaddr*>(&sa), &n);
  uint16_t port = sa.ss_family == AF_INET
                      ? reinterpret_cast<struct sockaddr_in*>(&sa)->sin_port
                      : reinterpret_cast<struct sockaddr_in6*>(&sa)->sin6_port;
  return std::to_string(ntohs(port));
}

TEST(Http, NamesThePeerAndTheConnectionOfEachAnswer) {
  std::string unix_peer = "pid=" + std::to_string(getpid()) + " uid=" + std::to_string(getuid()) +
                          " gid=" + std::to_string(getgid());
  struct {
    Transport transport;
    std::string peer;  // then the port, for TCP
  } cases[] = {
      {Transport::Unix, unix_peer},
      {Transport::Tcp, "127.0.0.1:"},
      {Transport::Tcp6, "[::1]:"},
      {Transport::Mapped, "[::ffff:127.0.0.1]:"},
  };
  ASSERT_TRUE(have_ipv6()) << "the loopback has no ::1";
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& k : cases) {
    SCOPED_TRACE(name(k.transport));
    Options o;
    o.transport = k.transport;
    En en(o);
    std::string pid = std::to_string(en.pid());
    std::vector<std::string> ids;
    for (int conn = 0; conn < 2; ++conn) {
      Conn c = en.connect();
      std::string peer = k.transport == Transport::Unix ? k.peer : k.peer + local_port(c);
      std::string id;
      for (int request = 1; request <= 3; ++request) {
        SCOPED_TRACE("request " + std::to_string(request));
        ASSERT_TRUE(c.send(head));
        std::string rest;
        HttpAnswer a = read_http(c, rest);
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(head, a.body);
        EXPECT_EQ(peer, field(a, "En-Peer"));
        std::string conn_field = field(a, "En-Connection");
        size_t semi = conn_field.find("; ");
        ASSERT_NE(std::string::npos, semi) << conn_field;
        if (request == 1) id = conn_field.substr(0, semi);
        EXPECT_EQ(id + "; request " + std::to_string(request), conn_field);
        EXPECT_EQ("", field(a, "En-Proxy"));
      }
      EXPECT_EQ(0u, id.find(pid + "-")) << id;
      ids.push_back(id);
    }
    EXPECT_NE(ids[0], ids[1]);
    // A refusal names them too, as the request it refused.
    Conn c = en.connect();
    ASSERT_TRUE(c.send(head + "GET / HTTP/1.1\r\n\r\n"));
    std::string rest;
    HttpAnswer a = read_http(c, rest);
    a = read_http(c, rest);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(400, a.status);
    std::string want = k.transport == Transport::Unix ? k.peer : k.peer + local_port(c);
    EXPECT_EQ(want, field(a, "En-Peer"));
    EXPECT_NE(std::string::npos, field(a, "En-Connection").find("; request 2"))
        << field(a, "En-Connection");
  }
}

// Version 2, built byte by byte: the signature, the command and family,
// the length, then what follows.
std::string v2_header(uint8_t command, uint8_t family, const std::string& rest) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(0x20 | command);
  h += static_cast<char>(family);
  h += static_cast<char>(rest.size() >> 8);
  h += static_cast<char>(rest.size() & 0xff);
  return h + rest;
}
std::string tlv(uint8_t type, const std::string& value) {
  return std::string{static_cast<char>(type), static_cast<char>(value.size() >> 8),
                     static_cast<char>(value.size() & 0xff)} +
         value;
}
const std::string kV4("\xc0\x00\x02\x01\xc6\x33\x64\x02\xdc\x04\x01\xbb", 12);

TEST(Http, ShowsThePROXYHeaderDecodedOnEveryAnswerOfItsConnection) {
  std::string v6(36, '\0');
  v6[0] = '\x20', v6[1] = '\x01', v6[2] = '\x0d', v6[3] = '\xb8', v6[15] = 1;
  v6[16] = '\x20', v6[17] = '\x01', v6[18] = '\x0d', v6[19] = '\xb8', v6[31] = 2;
  v6[32] = 0, v6[33] = 80, v6[34] = 0x1f, v6[35] = '\x90';
  std::string ssl = std::string("\x07\0\0\0\0", 5) + tlv(0x21, "TLSv1.3") + tlv(0x22, "a b") +
                    tlv(0x23, "TLS_AES_128_GCM_SHA256") + tlv(0x24, "SHA256") +
                    tlv(0x25, "RSA2048");
  std::string unix_addrs(216, '\0');
  memcpy(&unix_addrs[0], "/run/a.sock", 11);
  memcpy(&unix_addrs[108], "/run/b.sock", 11);
  struct {
    const char* name;
    std::string proxy, shown;
  } cases[] = {
      {"version 1, as sent", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n",
       "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443"},
      {"version 1, UNKNOWN with what follows", "PROXY UNKNOWN x y\r\n", "PROXY UNKNOWN x y"},
      {"version 2, TCP over IPv4", v2_header(1, 0x11, kV4),
       "v2 PROXY INET STREAM 192.0.2.1:56324 -> 198.51.100.2:443"},
      {"version 2, LOCAL", v2_header(0, 0, ""), "v2 LOCAL UNSPEC UNSPEC"},
      {"version 2, UDP over IPv6", v2_header(1, 0x22, v6),
       "v2 PROXY INET6 DGRAM [2001:db8::1]:80 -> [2001:db8::2]:8080"},
      {"version 2, Unix sockets", v2_header(1, 0x31, unix_addrs),
       "v2 PROXY UNIX STREAM /run/a.sock -> /run/b.sock"},
      {"hitch's TLVs, by name",
       v2_header(1, 0x11, kV4 + tlv(0x01, "h2") + tlv(0x02, "example.com") + tlv(0x20, ssl)),
       "v2 PROXY INET STREAM 192.0.2.1:56324 -> 198.51.100.2:443; ALPN=h2 AUTHORITY=example.com "
       "SSL=client=0x07,SSL,CERT_CONN,CERT_SESS verify=0 { VERSION=TLSv1.3 CN=a\\x20b "
       "CIPHER=TLS_AES_128_GCM_SHA256 SIG_ALG=SHA256 KEY_ALG=RSA2048 }"},
      {"the other TLVs the spec names, and the clouds'",
       v2_header(1, 0x11,
                 kV4 + tlv(0x03, "\x12\x34\x56\x78") + tlv(0x04, std::string(5, '\0')) +
                     tlv(0x05, "\x01\xff") + tlv(0x30, "blue") + tlv(0xea, "\x01vpce-0a1b") +
                     tlv(0xee, std::string("\x01\x01\x02\0\0", 5)) +
                     tlv(0xe0, std::string("\0\0\0\0\0\0\x01\x02", 8)) + tlv(0xf0, std::string("\x00\x7f", 2))),
       "v2 PROXY INET STREAM 192.0.2.1:56324 -> 198.51.100.2:443; CRC32C=0x12345678 "
       "NOOP=(5 bytes) UNIQUE_ID=01ff NETNS=blue AWS=VPCE_ID:vpce-0a1b AZURE=LINKID:513 "
       "GCP=PSC_ID:258 0xf0=007f"},
      {"control bytes, CR and LF escaped",
       v2_header(1, 0x11, kV4 + tlv(0x02, std::string("a\r\nX-Evil: 1\0\\\x7f\xff", 16))),
       "v2 PROXY INET STREAM 192.0.2.1:56324 -> 198.51.100.2:443; "
       "AUTHORITY=a\\x0d\\x0aX-Evil:\\x201\\x00\\x5c\\x7f\\xff"},
      {"a TLV whose length runs past the header",
       v2_header(1, 0x11, kV4 + tlv(0x01, "h2") + std::string("\x02\x01\x00zz", 5)),
       "v2 PROXY INET STREAM 192.0.2.1:56324 -> 198.51.100.2:443; ALPN=h2 AUTHORITY: length 256 "
       "past what is left (2)"},
      {"a TLV's first two bytes alone", v2_header(1, 0x11, kV4 + std::string("\x01\x00", 2)),
       "v2 PROXY INET STREAM 192.0.2.1:56324 -> 198.51.100.2:443; ALPN: 2 bytes, too few for a "
       "TLV"},
      {"an SSL TLV whose own TLV runs past it",
       v2_header(1, 0x11,
                 kV4 + tlv(0x20, std::string("\x01\0\0\0\x02", 5) + std::string("\x21\x00\x09TLS", 6))),
       "v2 PROXY INET STREAM 192.0.2.1:56324 -> 198.51.100.2:443; SSL=client=0x01,SSL verify=2 { "
       "VERSION: length 9 past what is left (3) }"},
      {"addresses cut short", v2_header(1, 0x11, std::string("\x7f\0\0\x01", 4)),
       "v2 PROXY INET STREAM; addresses need 12 bytes, 4 came"},
      {"a family and transport the spec does not name", v2_header(1, 0x45, "ab"),
       "v2 PROXY family 0x4 transport 0x5; 0x61: 2 bytes, too few for a TLV"},
  };
  En en;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = en.connect();
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int request = 0; request < 2; ++request) {
      ASSERT_TRUE(c.send((request ? "" : k.proxy) + head));
      std::string rest;
      HttpAnswer a = read_http(c, rest);
      ASSERT_TRUE(a.complete);
      EXPECT_EQ((request ? "" : k.proxy) + head, a.body);
      EXPECT_EQ(k.shown, field(a, "En-Proxy"));
    }
  }
  // A refusal shows it too.
  Conn bad = en.connect();
  ASSERT_TRUE(bad.send(cases[2].proxy + "GET / HTTP/1.1\r\n\r\n"));
  std::string left;
  HttpAnswer refused = read_http(bad, left);
  ASSERT_TRUE(refused.complete);
  EXPECT_EQ(400, refused.status);
  EXPECT_EQ(cases[2].shown, field(refused, "En-Proxy"));
  // The longest version 2 there is, shown as far as a field should go.
  Conn c = en.connect();
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.send(v2_header(1, 0x11, kV4 + tlv(0xf1, std::string(65535 - 12 - 3, '\x01'))) + head));
  std::string rest;
  HttpAnswer a = read_http(c, rest);
  ASSERT_TRUE(a.complete);
  std::string shown = field(a, "En-Proxy");
  EXPECT_GE(4200u, shown.size());
  EXPECT_NE(std::string::npos, shown.find(" ... cut at 40")) << shown.substr(shown.size() - 60);
  EXPECT_EQ(std::string::npos, shown.find_first_of(std::string("\r\n\0", 3)));
}

// A version 1 header's addresses and ports are its family's, or it is
// refused as a proxy would refuse it: never echoed.
TEST(Http, RefusesAPROXYv1WhoseAddressesAreNotAddresses) {
  const char* v4 = "a PROXY header for TCP4 with an address that is not IPv4's";
  const char* v6 = "a PROXY header for TCP6 with an address that is not IPv6's";
  const char* port = "a PROXY header with a port that is not 0 to 65535";
  const char* fields = "a PROXY header without its four fields, one space apart";
  struct {
    const char* line;
    const char* why;  // null: taken
  } cases[] = {
      {"TCP4 192.0.2.1 198.51.100.2 0 65535", nullptr},
      {"TCP6 ::ffff:192.0.2.1 2001:db8::2 1 2", nullptr},
      {"TCP4 192.0.2 198.51.100.2 1 2", v4},
      {"TCP4 192.0.2.256 198.51.100.2 1 2", v4},
      {"TCP4 ::1 ::1 1 2", v4},
      {"TCP4 example.com 198.51.100.2 1 2", v4},
      {"TCP4 <script> 198.51.100.2 1 2", v4},
      {"TCP6 192.0.2.1 2001:db8::2 1 2", v6},
      {"TCP6 2001:db8::1 2001:db8::g 1 2", v6},
      {"TCP4 192.0.2.1 198.51.100.2 65536 1", port},
      {"TCP4 192.0.2.1 198.51.100.2 +1 2", port},
      {"TCP4 192.0.2.1 198.51.100.2 01 2", port},
      {"TCP4 192.0.2.1 198.51.100.2 1 x2", port},
      {"TCP4 192.0.2.1 198.51.100.2 1", fields},
      {"TCP4 192.0.2.1 198.51.100.2 1 2 3", fields},
      {"TCP4 192.0.2.1  198.51.100.2 1 2", fields},
      {"TCP4 192.0.2.1 198.51.100.2 1 2 ", fields},
  };
  En en;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    Conn c = en.connect();
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string proxy = std::string("PROXY ") + k.line + "\r\n";
    c.send(proxy + head);
    std::string rest;
    HttpAnswer a = read_http(c, rest);
    ASSERT_TRUE(a.complete) << a.head;
    if (!k.why) {
      EXPECT_EQ(200, a.status) << a.body;
      EXPECT_EQ(proxy + head, a.body);
      EXPECT_EQ(std::string("PROXY ") + k.line, field(a, "En-Proxy"));
      continue;
    }
    EXPECT_EQ(400, a.status);
    EXPECT_EQ(std::string("400 Bad Request: ") + k.why + "\n", a.body);
    EXPECT_EQ("", field(a, "En-Proxy"));
    expect_closed(c, rest);
  }
}

// En-Request-Body names each size line as it came, whatever a proxy did
// to it, bounded and with nothing in it a field may not hold.
TEST(Http, NamesEachChunkSizeLineAsSent) {
  std::string head_te = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string seventy;
  for (int i = 0; i < 69; ++i) seventy += "1\r\nx\r\n";
  struct {
    const char* name;
    std::string body, how;
  } cases[] = {
      {"zero-padded, as Varnish sends them", "003\r\nabc\r\n0000\r\n\r\n",
       "chunked 3; no trailers; 2 size lines: 003, 0000"},
      {"extensions, whitespace and upper case", "4;ext=1\r\nabcd\r\nA \t;a=\"b c\"\r\n0123456789\r\n0\r\n\r\n",
       "chunked 14; no trailers; 3 size lines: 4;ext=1, A \\x09;a=\"b c\", 0"},
      {"a comma and a backslash, escaped so the list stays a list",
       "1;a=\",\\\\\"\r\nz\r\n0\r\n\r\n",
       "chunked 1; no trailers; 2 size lines: 1;a=\"\\x2c\\x5c\\x5c\", 0"},
      {"obs-text in an extension", "1;\xe9\xff\r\nz\r\n0\r\n\r\n",
       "chunked 1; no trailers; 2 size lines: 1;\\xe9\\xff, 0"},
      {"trailers", "1\r\nz\r\n0\r\nX-T: 1\r\n\r\n", "chunked 1; trailers; 2 size lines: 1, 0"},
      {"past 64 lines, counted", seventy + "0\r\n\r\n",
       "chunked 69; no trailers; 70 size lines, the first 64: 1" + repeat(", 1", 63)},
      {"lines past 2 KiB: the rest counted",
       "1;" + std::string(2000, 'e') + "\r\nz\r\n1;" + std::string(2000, 'f') +
           "\r\nz\r\n1\r\nz\r\n0\r\n\r\n",
       "chunked 3; no trailers; 4 size lines, the first 1: 1;" + std::string(2000, 'e')},
      {"a first line past 2 KiB", "1;" + std::string(4000, 'e') + "\r\nz\r\n0\r\n\r\n",
       "chunked 1; no trailers; 2 size lines, too long to list"},
  };
  En en;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = en.connect();
    std::string trailers = k.body.find("X-T") != std::string::npos ? "X-T: 1\r\n" : "";
    expect_echo(c, head_te + k.body, head_te + trailers, k.how);
  }
}

// With EN_CORS=1 (en-listen --cors), a page on another origin may read
// the answer, and its preflight is answered with what it asked for;
// without it, nothing of CORS is sent.
TEST(Http, AnswersCORSOnlyWhenAskedAtStart) {
  const std::string expose = "En-Request-Body, En-Peer, En-Connection, En-Proxy";
  struct {
    const char* name;
    std::string fields;
    std::string origin, methods, headers;  // what comes back, "" for none
  } cases[] = {
      {"a GET from a page", "Origin: https://app.example:8443\r\n", "https://app.example:8443", "", ""},
      {"an IPv6 origin", "Origin: http://[::1]:3000\r\n", "http://[::1]:3000", "", ""},
      {"a preflight",
       "Origin: http://a.test\r\nAccess-Control-Request-Method: PUT\r\n"
       "Access-Control-Request-Headers: x-token,X-Trace , content-type\r\n",
       "http://a.test", "PUT", "x-token, X-Trace, content-type"},
      {"a preflight asking no headers",
       "Origin: http://a.test\r\nAccess-Control-Request-Method: DELETE\r\n", "http://a.test",
       "DELETE", ""},
      {"a preflight asking for headers that are not tokens",
       "Origin: http://a.test\r\nAccess-Control-Request-Method: PUT\r\n"
       "Access-Control-Request-Headers: x-a, x b\r\n",
       "http://a.test", "PUT", ""},
      {"a method that is not a token",
       "Origin: http://a.test\r\nAccess-Control-Request-Method: P(T\r\n", "http://a.test", "", ""},
      {"no Origin", "X-A: 1\r\n", "", "", ""},
      {"Origin: null", "Origin: null\r\n", "", "", ""},
      {"an origin with a path", "Origin: http://a.test/x\r\n", "", "", ""},
      {"an origin with a user", "Origin: http://u@a.test\r\n", "", "", ""},
      {"an origin with junk in it", "Origin: http://a.test\"><script>\r\n", "", "", ""},
      {"two Origins", "Origin: http://a.test\r\nOrigin: http://b.test\r\n", "", "", ""},
  };
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "EN_CORS=1" : "off");
    Options o;
    if (on) o.env = {"EN_CORS=1"};
    En en(o);
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      bool preflight = k.fields.find("Request-Method") != std::string::npos;
      std::string head = std::string(preflight ? "OPTIONS" : "GET") + " /api HTTP/1.1\r\nHost: x\r\n" +
                         k.fields + "\r\n";
      Conn c = en.connect();
      ASSERT_TRUE(c.send(head));
      std::string rest;
      HttpAnswer a = read_http(c, rest);
      ASSERT_TRUE(a.complete);
      EXPECT_EQ(200, a.status);
      EXPECT_EQ(head, a.body);
      EXPECT_EQ(on ? k.origin : "", field(a, "Access-Control-Allow-Origin"));
      EXPECT_EQ(on && !k.origin.empty() ? "Origin" : "", field(a, "Vary"));
      EXPECT_EQ(on && !k.origin.empty() ? expose : "", field(a, "Access-Control-Expose-Headers"));
      EXPECT_EQ(on ? k.methods : "", field(a, "Access-Control-Allow-Methods"));
      EXPECT_EQ(on ? k.headers : "", field(a, "Access-Control-Allow-Headers"));
      EXPECT_EQ(std::string::npos, a.head.find("Credentials"));
    }
  }
  // Anything but 0 or 1 is a mistake said at start.
  Options o;
  o.env = {"EN_CORS=yes"};
  o.fault_expected = true;
  En en(o);
  EXPECT_EQ("exit 1", en.wait(5000));
  EXPECT_EQ("en: EN_CORS: not 0 or 1: \"yes\"\n", en.err());
}

}  // namespace
}  // namespace gw
