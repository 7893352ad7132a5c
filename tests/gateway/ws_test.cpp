// en as a WebSocket server after an HTTP/1.1 handshake: the handshake is
// answered as RFC 6455 asks, its head comes back as the first message,
// each message comes back described frame by frame and then echoed, and
// whatever RFC 6455 forbids ends in a close with its code and a reason.
// The frames here are built byte by byte from RFC 6455 section 5.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "client.h"
#include "fixture.h"

namespace gw {
namespace {

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455's own example
// The accept value belongs to kKey: base64 of the SHA-1 over the key and the fixed GUID of RFC
// 6455. Change one and the other must follow.
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// `more` lands just before the blank line that ends the head, so each header in it needs its own
// CRLF. A second Sec-WebSocket-Key passed there gives a request with the key twice.
std::string handshake(const std::string& more = "", const std::string& key = kKey,
                      const std::string& method = "GET") {
  return method +
         " /chat HTTP/1.1\r\nHost: en.test\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: " +
         key + "\r\nSec-WebSocket-Version: 13\r\n" + more + "\r\n";
}

// A client's frame: masked with `mask` unless it is empty, the length in
// its shortest form unless `wide`.
std::string frame(uint8_t first, const std::string& payload, const std::string& mask = "abcd",
                  bool wide = false) {
  // `first` goes out as it is, with FIN, RSV bits and opcode together: 0x81 is a whole text
  // message, 0x01 the start of a fragmented one. Nothing is checked, so the tests can also build
  // forbidden frames.
  std::string f(1, static_cast<char>(first));
  // The top bit of the second byte says a mask follows. A mask must have four bytes when given,
  // since the payload is XORed with mask[i % 4].
  uint8_t m = mask.empty() ? 0 : 0x80;
  size_t n = payload.size();
  // A length of 300 is 0x012c and becomes fe 01 2c with the mask bit set. With `wide`, a length of
  // 1 becomes fe 00 01, which is the overlong form.
  if (n < 126 && !wide) {
    f += static_cast<char>(m | n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(m | 127);
    // Widened to 64 bits first, because the first shift is by 56 and would be undefined on a
    // 32-bit size_t.
    for (int i = 7; i >= 0; --i) f += static_cast<char>(static_cast<uint64_t>(n) >> (8 * i));
  }
  f += mask;
  for (size_t i = 0; i < n; ++i)
    f += mask.empty() ? payload[i] : static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

struct Message {
  uint8_t op = 0;
  std::string payload;
};

// Server frames, unmasked and whole, from the front of `in`.
bool next(Conn& c, std::string& in, Message* m) {
  // Parses before it reads: one read may bring several frames, and those after the first wait in
  // `in`. The caller must therefore pass the same string for the whole life of a connection.
  for (;;) {
    if (in.size() >= 2) {
      // 126 and 127 are markers for a longer length field. `at` stays 2 until that field has
      // arrived in full.
      size_t n = static_cast<uint8_t>(in[1]) & 127, at = 2;
      if (n == 126 && in.size() >= 4)
        n = size_t{static_cast<uint8_t>(in[2])} << 8 | static_cast<uint8_t>(in[3]), at = 4;
      if (n == 127 && in.size() >= 10) {
        n = 0;
        for (size_t i = 0; i < 8; ++i) n = n << 8 | static_cast<uint8_t>(in[2 + i]);
        at = 10;
      }
      // A marker with `at` still 2 means the length is not known yet, so more is read. For a
      // length of 300, `at` is 4 and the frame is taken once 304 bytes are there.
      if ((n < 126 || at > 2) && in.size() >= at + n) {
        m->op = static_cast<uint8_t>(in[0]) & 15;
        m->payload = in.substr(at, n);
        in.erase(0, at + n);
        return true;
      }
    }
    if (c.read_some(in, 10000) <= 0) return false;
  }
}

// Opens a WebSocket on `c`: the 101, then the first message.
std::string open(Conn& c, std::string& in, const std::string& bytes) {
  EXPECT_TRUE(c.send(bytes));
  EXPECT_TRUE(c.read_until(
      in, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }));
  // Only the head is cut off and returned. Bytes that came along with it stay in `in`, and the
  // caller fetches the first message with next().
  size_t end = in.find("\r\n\r\n") + 4;
  std::string head = in.substr(0, end);
  in.erase(0, end);
  return head;
}

// All cases share one connection, so each also shows that the one before left the stream in step.
// A reply not read here would be taken for the next case's.
TEST(Ws, AnswersTheHandshakeShowsItAndEchoesEachMessageAsItCame) {
  En en;
  Conn c = en.connect();
  std::string in;
  const std::string hs = handshake(
      "Sec-WebSocket-Protocol: chat, superchat\r\n"
      "Sec-WebSocket-Protocol: other\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate\r\n");
  std::string head = open(c, in, hs);
  const std::string switched =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      kAccept + "\r\nSec-WebSocket-Protocol: chat\r\n";
  // Compares only the start of the head, so these headers must come first and in this order, while
  // others may follow.
  EXPECT_EQ(switched, head.substr(0, switched.size())) << "the first subprotocol offered";
  EXPECT_NE(std::string::npos, head.find("\r\nEn-Connection: ")) << head;
  EXPECT_EQ(std::string::npos, head.find("Sec-WebSocket-Extensions")) << "no extension taken";
  Message m;
  ASSERT_TRUE(next(c, in, &m));
  EXPECT_EQ(1, m.op);
  EXPECT_EQ(hs, m.payload);

  struct Case {
    const char* what;
    std::string frames;
    // One line for each data frame of the message; a ping in between gets none.
    std::string lines;
    uint8_t op;
    std::string payload;
  } cases[] = {
      {"text", frame(0x81, "hé"), "fin 1, rsv 000, opcode 0x1 (text), mask 61626364, length 3\n", 1,
       "hé"},
      {"binary", frame(0x82, std::string("\0\xff", 2), "\x01\x02\x03\x04"),
       "fin 1, rsv 000, opcode 0x2 (binary), mask 01020304, length 2\n", 2,
       std::string("\0\xff", 2)},
      {"fragments, a ping among them, a character split across them",
       frame(0x01, "a\xc3") + frame(0x89, "p") +
           frame(0x00,
                 "\xa9"
                 "b") +
           frame(0x80, "c"),
       "fin 0, rsv 000, opcode 0x1 (text), mask 61626364, length 2\n"
       "fin 0, rsv 000, opcode 0x0 (continuation), mask 61626364, length 2\n"
       "fin 1, rsv 000, opcode 0x0 (continuation), mask 61626364, length 1\n",
       1,
       "a\xc3\xa9"
       "bc"},
      {"a length in 16 bits", frame(0x82, std::string(300, 'x')),
       "fin 1, rsv 000, opcode 0x2 (binary), mask 61626364, length 300\n", 2,
       std::string(300, 'x')},
      {"an empty message", frame(0x81, ""),
       "fin 1, rsv 000, opcode 0x1 (text), mask 61626364, length 0\n", 1, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c.send(k.frames));
    // A ping is recognised by the byte 0x89 anywhere in the case. A new case must not hold it by
    // chance: a masked payload of 9 bytes has 0x80 | 9 as its length byte. The pong is due before
    // the description, as the ping arrives before the message is complete.
    if (k.frames.find('\x89') != std::string::npos) {
      ASSERT_TRUE(next(c, in, &m));
      EXPECT_EQ(10, m.op) << "a pong";
      EXPECT_EQ("p", m.payload);
    }
    ASSERT_TRUE(next(c, in, &m));
    EXPECT_EQ(1, m.op);
    EXPECT_EQ(k.lines, m.payload);
    ASSERT_TRUE(next(c, in, &m));
    EXPECT_EQ(k.op, m.op);
    EXPECT_TRUE(k.payload == m.payload);
  }
  // A close comes back with its code and reason, and the connection ends.
  ASSERT_TRUE(c.send(frame(0x88,
                           "\x0f\xa0"
                           "bye")));
  ASSERT_TRUE(next(c, in, &m));
  EXPECT_EQ(8, m.op);
  EXPECT_EQ(
      "\x0f\xa0"
      "bye",
      m.payload);
  std::string rest;
  EXPECT_EQ(Conn::End::Eof, c.read_to_end(rest, 5000));
  EXPECT_EQ("", rest);
}

TEST(Ws, RefusesAHandshakeItCannotTake) {
  struct Case {
    std::string bytes;
    int status;
    // Both the trace label and a text the response body must contain, so rewording en's message
    // means changing it here.
    const char* why;
  } cases[] = {
      {handshake("", kKey, "POST"), 400, "not a GET"},
      {handshake("", "c2hvcnQ="), 400, "16 bytes"},
      {handshake("", "dGhlIHNhbXBsZSBub25jZR=="), 400, "16 bytes"},
      {handshake("Sec-WebSocket-Key: " + kKey + "\r\n"), 400, "16 bytes"},
      {"GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: " +
           kKey + "\r\nSec-WebSocket-Version: 8\r\n\r\n",
       426, "not 13"},
  };
  En en;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Conn c = en.connect();
    ASSERT_TRUE(c.send(k.bytes));
    std::string rest;
    HttpAnswer a = read_http(c, rest);
    EXPECT_EQ(k.status, a.status) << a.head;
    EXPECT_NE(std::string::npos, a.body.find(k.why)) << a.body;
    if (k.status == 426) {
      EXPECT_EQ("13", field(a, "Sec-WebSocket-Version"));
    }
  }
}

TEST(Ws, ClosesOnWhatRfc6455ForbidsWithItsCodeAndAReason) {
  struct Case {
    const char* what;
    // The last case adds up to 524288 + 524289 bytes, one more than 1 MiB, and neither fragment is
    // over the limit alone.
    std::string frames;
    unsigned code;
  } cases[] = {
      {"an unmasked frame", frame(0x81, "x", ""), 1002},
      {"an RSV bit", frame(0xc1, "x"), 1002},
      {"an unknown opcode", frame(0x83, "x"), 1002},
      {"a fragmented ping", frame(0x09, "x"), 1002},
      {"a ping past 125 bytes", frame(0x89, std::string(126, 'p')), 1002},
      {"a continuation with no start", frame(0x80, "x"), 1002},
      {"a message inside a fragmented one", frame(0x01, "a") + frame(0x81, "b"), 1002},
      {"a length not in its shortest form", frame(0x81, "x", "abcd", true), 1002},
      {"a close of one byte", frame(0x88, "x"), 1002},
      {"a close code that may not be sent", frame(0x88, "\x03\xed"), 1002},
      {"text that is not UTF-8", frame(0x81, "\xc0\xaf"), 1007},
      {"text cut inside a character", frame(0x01, "a\xe2\x82") + frame(0x80, "b"), 1007},
      {"a surrogate", frame(0x81, "\xed\xa0\x80"), 1007},
      {"a close reason that is not UTF-8", frame(0x88, "\x03\xe8\xff"), 1007},
      {"a message past 1 MiB",
       frame(0x02, std::string(1 << 19, 'a')) + frame(0x80, std::string((1 << 19) + 1, 'b')), 1009},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    En en;
    Conn c = en.connect();
    std::string in;
    open(c, in, handshake());
    Message m;
    ASSERT_TRUE(next(c, in, &m));
    // The result is not checked, so a send cut off by an early close does not fail the case.
    c.send(k.frames);
    // Skips whatever en sends ahead of the close; if no close comes, next() fails and ends the
    // test.
    do {
      ASSERT_TRUE(next(c, in, &m));
    } while (m.op != 8);
    ASSERT_LE(2u, m.payload.size());
    // The code is the first two bytes, high byte first: 03 ea is 3 * 256 + 234 = 1002. The size
    // check above keeps the indexing in range.
    EXPECT_EQ(k.code, unsigned{static_cast<uint8_t>(m.payload[0])} << 8 |
                          static_cast<uint8_t>(m.payload[1]));
    EXPECT_LT(2u, m.payload.size()) << "a close with no reason";
    std::string rest;
    // An end other than a plain EOF will do, since closing a TCP socket with unread input can
    // reset the connection.
    EXPECT_NE(Conn::End::Timeout, c.read_to_end(rest, 5000)) << "closed after it";
  }
}

// An open WebSocket between messages counts as kept: at the connection
// limit it makes room before any request under way, and is told why.
TEST(Ws, AnIdleOneMakesRoomAtTheLimitAndIsToldWhy) {
  Options o;
  o.nofile = 64;
  En en(o);
  size_t limit = max_conns(en);
  Conn ws = en.connect();
  std::string in;
  open(ws, in, handshake());
  Message m;
  ASSERT_TRUE(next(ws, in, &m));
  std::vector<Conn> heads;
  // The WebSocket already holds one place, so `limit` more connections are one too many. Each head
  // lacks its blank line and so stays under way, and the vector keeps them all open.
  for (size_t i = 1; i <= limit; ++i) {
    heads.push_back(en.connect());
    ASSERT_TRUE(heads.back().send("GET / HTTP/1.1\r\nHost: x\r\n")) << i;
  }
  ASSERT_TRUE(next(ws, in, &m));
  EXPECT_EQ(8, m.op);
  EXPECT_EQ(std::string("\x03\xe9", 2), m.payload.substr(0, 2)) << "1001";
  EXPECT_NE(std::string::npos, m.payload.find("connection limit")) << m.payload;
  // The first head is the oldest request under way, and it must see neither data nor a close.
  EXPECT_TRUE(heads[0].quiet_for(100)) << "a head under way was closed";
}

TEST(Ws, ShowsAProxyHeaderFirstAndClosesWith1001AtAStop) {
  En en;
  Conn c = en.connect();
  std::string in;
  const std::string proxy = "PROXY TCP4 192.0.2.1 192.0.2.2 4711 80\r\n";
  open(c, in, proxy + handshake());
  Message m;
  ASSERT_TRUE(next(c, in, &m));
  EXPECT_EQ(proxy + handshake(), m.payload);
  Conn d = en.connect();
  std::string din;
  open(d, din, handshake());
  // Reads the first message off, so that the next frame on this connection is the close.
  ASSERT_TRUE(next(d, din, &m));
  kill(en.pid(), SIGTERM);
  for (Conn* k : {&c, &d}) {
    std::string& from = k == &c ? in : din;
    ASSERT_TRUE(next(*k, from, &m));
    EXPECT_EQ(8, m.op);
    EXPECT_EQ(std::string("\x03\xe9", 2), m.payload.substr(0, 2)) << "1001";
  }
  // Its close answered, or a frame that breaks the rules while en waits
  // for it: either ends the connection.
  ASSERT_TRUE(c.send(frame(0x88, "\x03\xe9")));
  // `c` answers the close properly, while `d` sends a ping of 200 bytes, past the 125 a control
  // frame may carry.
  ASSERT_TRUE(d.send(frame(0x89, std::string(200, 'p'))));
  for (Conn* k : {&c, &d}) {
    std::string rest;
    EXPECT_EQ(Conn::End::Eof, k->read_to_end(rest, 5000));
  }
  EXPECT_EQ("exit 0", en.wait(5000));
}

}  // namespace
}  // namespace gw
