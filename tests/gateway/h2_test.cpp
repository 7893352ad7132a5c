// en as an HTTP/2 server on the same socket: each stream is answered with
// its fields as HPACK decoded them, its trailers, then the frames that
// carried it and how each field came; malformed requests get a 400 that
// says why, broken framing a GOAWAY that says why, and every bound holds
// under the floods HTTP/2 is known for.

#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "h2_client.h"

namespace gw {
namespace {

// Writes each field as "name: value\r\n" and closes the list with an empty line, so {{"x", "1"}}
// gives "x: 1\r\n\r\n". An empty list still gives "\r\n", which is how a request without trailers
// appears after its fields in en's listing.
std::string fields_text(const Pairs& p) {
  std::string s;
  for (const auto& [n, v] : p) s += n + ": " + v + "\r\n";
  return s + "\r\n";
}

// The answer's head as every 200 has it.
void expect_head(const H2Answer& a, size_t body, const std::string& how) {
  EXPECT_EQ("200", h2_field(a, ":status"));
  EXPECT_EQ("text/plain", h2_field(a, "content-type"));
  EXPECT_EQ(std::to_string(body), h2_field(a, "content-length"));
  EXPECT_EQ("nosniff", h2_field(a, "x-content-type-options"));
  EXPECT_EQ("no-store", h2_field(a, "cache-control"));
  // `how` is en's account of the request body, such as "none" where no DATA came or "data 7" for
  // seven bytes of it.
  EXPECT_EQ(how, h2_field(a, "en-request-body"));
}

// A request that asks to upgrade, its head but for the empty line.
const std::string kUpgrade =
    "GET /up HTTP/1.1\r\nHost: en.test\r\nConnection: Upgrade, HTTP2-Settings\r\n"
    "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n";

// An HPACK string with its prefix: 0x8c is the Huffman bit 0x80 with the length 12, and twelve
// coded bytes follow. The test's own encoder writes plain strings, so this one is spelled out by
// hand.
const std::string kHuffmanHost =
    "\x8c\xf1\xe3\xc2\xe5\xf2\x3a\x6b\xa0\xab\x90\xf4\xff";  // www.example.com

TEST(H2, AnswersEachFieldAsItCameAndHowItCame) {
  En en;
  H2Conn h(en.connect());
  // The block mixes the representations so that each shows up in the answer. "\x41" is a literal
  // with incremental indexing (0x40) whose name is static entry 1, and the Huffman host is its
  // value. Of all the pieces, just this one and the first x-dup enter the dynamic table, in that
  // order, which the second request below relies on.
  std::string block =
      hp_indexed(2) + hp_indexed(6) + "\x41" + kHuffmanHost +
      hp_literal(Rep::Without, 4, "", "/a?b") + hp_literal(Rep::Never, 23, "", "Bearer x") +
      hp_literal(Rep::Incremental, 0, "x-dup", "1") + hp_literal(Rep::Without, 0, "x-dup", "2") +
      hp_literal(Rep::Without, 32, "", "a=1") + hp_literal(Rep::Without, 32, "", "b=2");
  ASSERT_TRUE(h.send(h2_headers(1, block, true)));
  ASSERT_TRUE(h.wait(1));
  // The fields are expected in the order sent, with the two x-dup and the two cookie fields kept
  // apart rather than joined. The extra "\r\n" after the list is the empty trailer section.
  const std::string listing = fields_text({{":method", "GET"},
                                           {":scheme", "http"},
                                           {":authority", "www.example.com"},
                                           {":path", "/a?b"},
                                           {"authorization", "Bearer x"},
                                           {"x-dup", "1"},
                                           {"x-dup", "2"},
                                           {"cookie", "a=1"},
                                           {"cookie", "b=2"}}) +
                              "\r\n";
  // The frame listing starts with the connection's preface and its SETTINGS, which have length 0
  // because this client was given no settings to send. Flags 0x05 are END_STREAM 0x1 and
  // END_HEADERS 0x4 together.
  const std::string frames =
      "preface PRI * HTTP/2.0\n"
      "SETTINGS stream 0 length 0 flags 0x00\n"
      "HEADERS stream 1 length " +
      std::to_string(block.size()) +
      " flags 0x05 END_STREAM END_HEADERS\n"
      "  :method: indexed static 2\n"
      "  :scheme: indexed static 6\n"
      "  :authority: literal with incremental indexing, name static 1, value huffman\n"
      "  :path: literal without indexing, name static 4, value plain\n"
      "  authorization: literal never indexed, name static 23, value plain\n"
      "  x-dup: literal with incremental indexing, name literal plain, value plain\n"
      "  x-dup: literal without indexing, name literal plain, value plain\n"
      "  cookie: literal without indexing, name static 32, value plain\n"
      "  cookie: literal without indexing, name static 32, value plain\n";
  const H2Answer& a = h.answer(1);
  EXPECT_EQ(listing + frames, a.body);
  expect_head(a, a.body.size(), "none");

  // The dynamic table as the first block left it, after a size update;
  // the connection's frames are the first answer's only.
  std::string again = hp_size_update(256) + hp_indexed(2) + hp_indexed(6) + hp_indexed(63) +
                      hp_indexed(4) + hp_indexed(62);
  // Dynamic entries are numbered from 62, newest first, so x-dup is 62 and :authority 63. They
  // measure 5+1+32 = 38 and 10+15+32 = 57 bytes, 95 in all, so shrinking the table to 256 evicts
  // neither. The block is 8 bytes long: three for the size update, whose 256 overflows the 5-bit
  // prefix, and one for each of the five indexed fields.
  ASSERT_TRUE(h.send(h2_headers(3, again, true)));
  ASSERT_TRUE(h.wait(3));
  EXPECT_EQ(fields_text({{":method", "GET"},
                         {":scheme", "http"},
                         {":authority", "www.example.com"},
                         {":path", "/"},
                         {"x-dup", "1"}}) +
                "\r\n"
                "HEADERS stream 3 length 8 flags 0x05 END_STREAM END_HEADERS\n"
                "  table size update 256\n"
                "  :method: indexed static 2\n"
                "  :scheme: indexed static 6\n"
                "  :authority: indexed dynamic 63\n"
                "  :path: indexed static 4\n"
                "  x-dup: indexed dynamic 62\n",
            h.answer(3).body);
}

TEST(H2, ReadsBodiesAndTrailersAndCreditsThemBack) {
  En en;
  H2Conn h(en.connect());
  // Reads the frames en opens with before the first body is sent.
  h.drain(100);
  // `how` must equal the en-request-body field, while `shows` need only occur somewhere in the
  // answer. The second body is 1048577 bytes, sixteen times the initial window of 65535 and more,
  // so it gets through only if en keeps sending WINDOW_UPDATE while it reads.
  struct Case {
    const char* what;
    std::string body;
    Pairs trailers;
    std::string how;
    const char* shows;
  } cases[] = {
      {"seven bytes", "1234567", {}, "data 7", "DATA stream 1 length 7 flags 0x01 END_STREAM\n"},
      {"past every window, credited back",
       std::string((1 << 20) + 1, 'x'),
       {},
       "data 1048577",
       " more frames, "},
      {"trailers",
       "abc",
       {{"x-sum", "1"}, {"x-sum", "2"}},
       "data 3",
       "\r\nx-sum: 1\r\nx-sum: 2\r\n\r\n"},
  };
  // Client streams have odd numbers and none may be used twice, so each case moves on by 2 on the
  // same connection.
  uint32_t id = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Pairs f = h2_request({{"content-length", std::to_string(k.body.size())}}, "POST");
    ASSERT_TRUE(h.request(id, f, k.body, k.trailers));
    ASSERT_TRUE(h.wait(id));
    const H2Answer& a = h.answer(id);
    EXPECT_EQ(k.how, h2_field(a, "en-request-body"));
    EXPECT_NE(std::string::npos, a.body.find(k.shows)) << a.body;
    // The listing opens with the fields and then the trailers, each list closed by its own empty
    // line. Position 0 is required so that nothing may stand ahead of them.
    EXPECT_EQ(0u, a.body.find(fields_text(f) + fields_text(k.trailers)));
    id += 2;
  }
  // Padding is counted as flow control counts it, and not as data.
  ASSERT_TRUE(h.send(h2_headers(id, hp_block(h2_request({}, "POST")), false) +
                     h2_frame(kH2Data, kPadded | kEndStream, id, std::string("\3abc\0\0\0", 7))));
  // The payload sent is 7 bytes: the pad length 3, the data "abc", and three bytes of padding. The
  // length is passed to std::string because the zero bytes would otherwise end the literal early.
  // Flow control charges all 7, but the body counts as 3. Flags 0x09 are PADDED 0x8 and END_STREAM
  // 0x1.
  ASSERT_TRUE(h.wait(id));
  EXPECT_EQ("data 3", h2_field(h.answer(id), "en-request-body"));
  EXPECT_NE(std::string::npos,
            h.answer(id).body.find("flags 0x09 END_STREAM PADDED\n  padding 3\n"))
      << h.answer(id).body;
}

TEST(H2, RefusesAMalformedRequestWith400AndSaysWhy) {
  En en;
  H2Conn h(en.connect());
  const Pairs none;
  // h2_request puts its extra fields after the usual pseudo-header ones, so a second ":path" there
  // is a duplicate; the cases that need a missing or misplaced pseudo-header field spell out the
  // whole list instead. The content-length of 5 is found wrong when the body ends after 3 bytes,
  // that of 2 as soon as the data runs past it.
  struct Case {
    Pairs fields;
    std::string body;
    const char* why;
  } cases[] = {
      {h2_request({{"X-Up", "1"}}), "", "uppercase"},
      {h2_request({{"a b", "1"}}), "", "not a token"},
      {h2_request({{"connection", "close"}}), "", "connection-specific"},
      {h2_request({{"te", "gzip"}}), "", "te other than trailers"},
      {{{":method", "GET"}, {"x", "1"}, {":scheme", "http"}, {":path", "/"}},
       "",
       "after a regular"},
      {h2_request({{":foo", "1"}}), "", "unknown pseudo"},
      {h2_request({{":path", "/again"}}), "", "twice"},
      {{{":method", "GET"}, {":path", "/"}}, "", "without :method, :scheme or :path"},
      {h2_request({}, "CONNECT"), "", "CONNECT"},
      {{{":method", "CONNECT"}, {":authority", "en.test:443"}}, "", "CONNECT"},
      {h2_request({}, "GE T"), "", "not a token"},
      {h2_request({}, "GET", "a"), "", "neither absolute nor *"},
      {h2_request({}, "GET", "*"), "", "neither absolute nor *"},
      {h2_request({}, "GET", ""), "", "empty :path"},
      {h2_request({{"x", " padded"}}), "", "whitespace"},
      {h2_request({{"x", std::string("a\0b", 3)}}), "", "NUL, CR or LF"},
      {h2_request({{"content-length", "5"}}, "POST"), "abc", "does not match"},
      {h2_request({{"content-length", "2"}}, "POST"), "abc", "past the content-length"},
      {h2_request({{"content-length", "1, 2"}}, "POST"), "a", "not one number"},
  };
  // All the cases share one connection. A refusal that harmed more than its own stream, or left
  // the HPACK state out of step, would therefore fail the cases after it.
  uint32_t id = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    ASSERT_TRUE(h.request(id, k.fields, k.body));
    ASSERT_TRUE(h.wait(id));
    const H2Answer& a = h.answer(id);
    EXPECT_EQ("400", h2_field(a, ":status"));
    EXPECT_NE(std::string::npos, a.body.find(k.why)) << a.body;
    // A malformed request is an error of its stream alone, so no GOAWAY may come with the 400.
    EXPECT_FALSE(h.goaway) << h.goaway_debug;
    id += 2;
  }
  // Found before the client ended its request: answered, then reset.
  ASSERT_TRUE(h.send(h2_headers(id, hp_block(h2_request({{"X-Up", "1"}})), false)));
  ASSERT_TRUE(h.wait(id));
  // wait() returns once the answer has ended, and the RST_STREAM comes after that. The ping makes
  // the client read on, so that the reset code is there to be checked.
  ASSERT_TRUE(h.ping());
  EXPECT_EQ(1u, h.answer(id).reset) << "PROTOCOL_ERROR";
  // Trailers may hold no pseudo-header field.
  id += 2;
  ASSERT_TRUE(h.request(id, h2_request({}, "POST"), "x", {{":path", "/"}}));
  ASSERT_TRUE(h.wait(id));
  EXPECT_NE(std::string::npos, h.answer(id).body.find("in trailers")) << h.answer(id).body;
  // Frames after the client's own reset of a stream are a stream error.
  id += 2;
  // The stream is opened, cancelled with code 8 and used again in a single send. en answers with a
  // reset of that stream, not with a GOAWAY. That differs from HEADERS on a stream the client
  // finished with END_STREAM, which the next test expects to end the connection.
  ASSERT_TRUE(h.send(h2_headers(id, hp_block(h2_request({}, "POST")), false) + h2_rst(id, 8) +
                     h2_headers(id, hp_block({{"x-t", "1"}}), true)));
  ASSERT_TRUE(h.wait(id));
  EXPECT_EQ(5u, h.answer(id).reset) << "STREAM_CLOSED";
  // And the connection still serves, OPTIONS * too.
  id += 2;
  ASSERT_TRUE(h.request(id, h2_request({}, "OPTIONS", "*")));
  ASSERT_TRUE(h.wait(id));
  EXPECT_EQ("200", h2_field(h.answer(id), ":status"));
  id += 2;
  // "trailers" is the one value te may have in HTTP/2, the counterpart to the refused "gzip"
  // above.
  ASSERT_TRUE(h.request(id, h2_request({{"te", "trailers"}})));
  ASSERT_TRUE(h.wait(id));
  EXPECT_EQ("200", h2_field(h.answer(id), ":status"));
}

TEST(H2, EndsABrokenConnectionWithAGoawayThatSaysWhy) {
  // A complete request on stream 1. Sent twice in a row, its second copy lands on a stream the
  // client has already ended.
  const std::string ok = h2_headers(1, hp_block(h2_request()), true);
  struct Case {
    const char* what;
    std::string bytes;  // after the preface
    // The error code of RFC 9113 that the GOAWAY must carry: 1 PROTOCOL_ERROR, 3
    // FLOW_CONTROL_ERROR, 5 STREAM_CLOSED, 6 FRAME_SIZE_ERROR, 9 COMPRESSION_ERROR. The window
    // case earns its 3 because 0x7fffffff is added to the 65535 a connection starts with, which
    // goes past 2^31-1.
    uint32_t code;
    const char* why;
  } cases[] = {
      {"a first frame other than SETTINGS", h2_frame(kH2Ping, 0, 0, "12345678"), 1, "not SETTINGS"},
      {"a frame past 16384 bytes", h2_settings() + h2_frame(kH2Ping, 0, 0, std::string(16385, 'x')),
       6, "past 16384"},
      {"SETTINGS on a stream", h2_settings() + h2_frame(kH2Settings, 0, 1, ""), 1, "on a stream"},
      {"SETTINGS of 5 bytes", h2_settings() + h2_frame(kH2Settings, 0, 0, "12345"), 6,
       "multiple of 6"},
      {"a CONTINUATION alone", h2_settings() + h2_frame(kH2Continuation, kEndHeaders, 1, ""), 1,
       "continues no header block"},
      {"a frame inside a block",
       h2_settings() + h2_frame(kH2Headers, 0, 1, hp_block(h2_request())) +
           h2_frame(kH2Ping, 0, 0, "12345678"),
       1, "inside a header block"},
      {"DATA on an idle stream", h2_settings() + h2_frame(kH2Data, 0, 1, "x"), 1, "idle"},
      {"HEADERS on an even stream", h2_settings() + h2_headers(2, hp_block(h2_request()), true), 1,
       "even"},
      {"an index of 0", h2_settings() + h2_headers(1, "\x80", true), 9, ""},
      {"a table past what en allows", h2_settings() + h2_headers(1, hp_size_update(8192), true), 9,
       ""},
      {"a connection window past 2^31-1", h2_settings() + h2_window_update(0, 0x7fffffff), 3,
       "2^31-1"},
      {"a PING of 7 bytes", h2_settings() + h2_frame(kH2Ping, 0, 0, "1234567"), 6, "8 bytes"},
      {"PUSH_PROMISE", h2_settings() + h2_frame(kH2PushPromise, kEndHeaders, 1, "\0\0\0\2"), 1,
       "PUSH_PROMISE"},
      {"a PADDED DATA frame with no room for its padding",
       h2_settings() + h2_headers(1, hp_block(h2_request({}, "POST")), false) +
           h2_frame(kH2Data, kPadded, 1, ""),
       6, "no room for its padding"},
      {"an initial window past 2^31-1", h2_settings({{4, 0x80000000u}}), 3, "2^31-1"},
      {"a frame size under 16384", h2_settings({{5, 100}}), 1, "MAX_FRAME_SIZE"},
      {"HEADERS on a closed stream", h2_settings() + ok + ok, 5, "closed stream"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    En en;
    // The last argument keeps H2Conn from sending a preface and SETTINGS of its own. The case's
    // bytes follow the preface directly, as the first case needs in order to open with something
    // other than SETTINGS.
    H2Conn h(en.connect(), kPreface + k.bytes, false);
    ASSERT_TRUE(h.wait_goaway());
    EXPECT_EQ(k.code, h.goaway_code);
    EXPECT_NE(std::string::npos, h.goaway_debug.find(k.why)) << h.goaway_debug;
    std::string rest;
    // A GOAWAY alone is not enough: the socket must be closed as well. How it ends does not
    // matter, as long as the read does not run into its 5 second timeout.
    EXPECT_NE(Conn::End::Timeout, h.conn().read_to_end(rest, 5000)) << "closed after it";
  }
}

TEST(H2, AnswersPingsAndSettingsAndWaitsForThePeersWindow) {
  En en;
  // Setting 4 is SETTINGS_INITIAL_WINDOW_SIZE, so en may send 10 bytes of DATA on a stream until
  // it is given more. With `credit` off the client sends no WINDOW_UPDATE by itself, and the test
  // alone decides how far the answer gets.
  H2Conn h(en.connect(), {}, true, {{4, 10}});
  h.credit = false;
  ASSERT_TRUE(h.send(h2_frame(kH2Ping, 0, 0, "pingpong")));
  ASSERT_TRUE(h.request(1, h2_request()));
  ASSERT_TRUE(h.ping());
  // The answer's HEADERS are not subject to flow control, so they can arrive while the body stands
  // still at the window.
  EXPECT_FALSE(h.answer(1).ended);
  bool pong = false, ack = false;
  for (const Frame& f : h.frames) {
    pong = pong || (f.type == kH2Ping && f.flags == kAck && f.payload == "pingpong");
    ack = ack || (f.type == kH2Settings && f.flags == kAck);
  }
  EXPECT_TRUE(pong && ack);
  EXPECT_EQ(10u, h.answer(1).body.size()) << "as much as the stream's window";
  // Five more bytes of window must let out exactly five more, 10 + 5 = 15. The 1 << 20 after that
  // is more than the rest needs, and the finished body must then match the content-length
  // announced at the start.
  ASSERT_TRUE(h.send(h2_window_update(1, 5)));
  ASSERT_TRUE(h.ping());
  EXPECT_EQ(15u, h.answer(1).body.size());
  ASSERT_TRUE(h.send(h2_window_update(1, 1 << 20)));
  ASSERT_TRUE(h.wait(1));
  EXPECT_EQ(h2_field(h.answer(1), "content-length"), std::to_string(h.answer(1).body.size()));
}

TEST(H2, UpgradesAnHttp11RequestThatAsksAndNoOther) {
  En en;
  Conn c = en.connect();
  const std::string head = kUpgrade + "\r\n";
  ASSERT_TRUE(c.send(head));
  std::string got;
  const std::string switched =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  ASSERT_TRUE(c.read_until(got, [&](const std::string& s) { return s.size() >= switched.size(); }));
  ASSERT_EQ(switched, got.substr(0, switched.size()));
  // The connection now speaks HTTP/2, so H2Conn sends the preface and SETTINGS. The upgraded
  // request counts as stream 1, already ended on the client's side, which is why the test waits
  // for stream 1 without having sent anything on it.
  H2Conn h(std::move(c));
  ASSERT_TRUE(h.wait(1));
  const std::string& body = h.answer(1).body;
  // The listing shows the HTTP/1.1 head as it was sent, then the "\r\n" of an empty trailer
  // section, then the settings from the HTTP2-Settings field. Its 12 bytes are two settings of 6
  // each, a 2-byte identifier and a 4-byte value.
  EXPECT_EQ(0u, body.find(head + "\r\n"
                                 "HTTP2-Settings length 12\n"
                                 "  SETTINGS_MAX_CONCURRENT_STREAMS 100\n"
                                 "  SETTINGS_INITIAL_WINDOW_SIZE 65535\n"
                                 "preface PRI * HTTP/2.0\n"))
      << body;
  // The same request with a body, which HTTP/2 would have to carry, or
  // with settings SETTINGS may not carry, stays HTTP/1.1.
  std::string post = head;
  post.replace(0, 3, "POST");
  // size() - 2 is the place just before the empty line that ends the head, so the new field
  // becomes the last one.
  post.insert(post.size() - 2, "Content-Length: 1\r\n");
  std::string push = head;
  push.replace(push.find("AAMAAABkAAQAAP__"), 16, "AAIAAAAC");
  for (const std::string& other : {post, push}) {
    SCOPED_TRACE(other);
    Conn d = en.connect();
    // The POST announces one byte of body, so one byte must follow or en would wait for it. The
    // answer's body is compared with the head alone.
    ASSERT_TRUE(d.send(other + (other == post ? "x" : "")));
    std::string rest;
    HttpAnswer a = read_http(d, rest);
    EXPECT_EQ(200, a.status);
    EXPECT_EQ(other, a.body);
  }
}

TEST(H2, ShowsAProxyHeaderInTheFirstAnswerOnly) {
  En en;
  const std::string proxy = "PROXY TCP4 192.0.2.1 192.0.2.2 4711 80\r\n";
  // The PROXY line goes out ahead of the HTTP/2 preface, since it belongs to the connection and
  // not to a request.
  H2Conn h(en.connect(), proxy);
  // A refusal has no room for it, and leaves it to the next answer.
  ASSERT_TRUE(h.request(1, h2_request({{"X-Up", "1"}})));
  ASSERT_TRUE(h.wait(1));
  ASSERT_TRUE(h.request(3, h2_request()));
  ASSERT_TRUE(h.wait(3));
  ASSERT_TRUE(h.request(5, h2_request()));
  ASSERT_TRUE(h.wait(5));
  EXPECT_EQ(std::string::npos, h.answer(1).body.find("PROXY"));
  // The header stands before the fields in the listing of stream 3. Stream 5's listing starts with
  // its fields at position 0, which shows that the header was not repeated.
  EXPECT_EQ(0u, h.answer(3).body.find(proxy + fields_text(h2_request())));
  EXPECT_EQ(0u, h.answer(5).body.find(fields_text(h2_request())));
}

TEST(H2, AnswersGrpcInTrailersOnly) {
  En en;
  H2Conn h(en.connect());
  Pairs f = h2_request({{"content-type", "application/grpc+proto"}, {"x-note", "100%"}}, "POST");
  // Five zero bytes are an empty gRPC message: one byte for the compression flag and four for the
  // length 0. The length given to std::string keeps the zero bytes from ending the literal.
  ASSERT_TRUE(h.request(1, f, std::string("\0\0\0\0\0", 5)));
  ASSERT_TRUE(h.wait(1));
  const H2Answer& a = h.answer(1);
  // A Trailers-Only answer has no DATA, so the listing has to travel in grpc-message. That field
  // is percent-encoded: CR LF becomes %0D%0A, and the "%" of "100%" becomes %25.
  EXPECT_EQ("", a.body);
  EXPECT_EQ("application/grpc", h2_field(a, "content-type"));
  EXPECT_EQ("12", h2_field(a, "grpc-status"));
  EXPECT_EQ(0u, h2_field(a, "grpc-message").find(":method: POST%0D%0A:scheme: http%0D%0A"));
  EXPECT_NE(std::string::npos, h2_field(a, "grpc-message").find("x-note: 100%25%0D%0A"));
  // A listing past what a gRPC client takes is cut, and says so.
  Pairs big = f;
  big.emplace_back("x-big", std::string(10000, 'b'));
  ASSERT_TRUE(h.request(3, big, std::string("\0\0\0\0\0", 5)));
  ASSERT_TRUE(h.wait(3));
  std::string m = h2_field(h.answer(3), "grpc-message");
  // The x-big field alone is 10000 bytes, so a message under 6200 proves that the listing was cut.
  EXPECT_GT(6200u, m.size());
  EXPECT_NE(std::string::npos, m.find("without application/grpc shows it all")) << m;
}

TEST(H2, TakesLargeBlocksAndRefusesListsPastTheBound) {
  En en;
  H2Conn h(en.connect());
  Pairs f = h2_request({{"x-large", std::string(200000, 'v')}});
  // A block a little over 200000 bytes makes 13 frames: one HEADERS and twelve CONTINUATION. All
  // but the last carry 16384 bytes, and END_HEADERS is set on the last alone, so the full
  // CONTINUATION frames show flags 0x00.
  ASSERT_TRUE(h.send(h2_headers(1, hp_block(f), true, 16384)));
  ASSERT_TRUE(h.wait(1));
  EXPECT_EQ(0u, h.answer(1).body.find(fields_text(f)));
  EXPECT_NE(std::string::npos,
            h.answer(1).body.find("CONTINUATION stream 1 length 16384 flags 0x00"));
  // Past 1 MiB: 431, and the table stays in step for the next request.
  std::string over = hp_block(h2_request()) + hp_literal(Rep::Incremental, 0, "x-kept", "yes");
  for (int i = 0; i < 70; ++i)
    over += hp_literal(Rep::Without, 0, "x-fill", std::string(16000, 'f'));
  // The 70 fillers come to 1120000 bytes, past 1 MiB (1048576) but short of the 2 MiB at which a
  // block ends the connection. x-kept stands before them with incremental indexing, and the
  // fillers are not indexed, so it remains the newest entry.
  ASSERT_TRUE(h.send(h2_headers(3, over, true)));
  ASSERT_TRUE(h.wait(3));
  EXPECT_EQ("431", h2_field(h.answer(3), ":status"));
  // Index 62 is the newest dynamic entry. It resolves to x-kept only if en kept its table up to
  // date while it refused the request before.
  ASSERT_TRUE(h.send(h2_headers(5, hp_block(h2_request()) + hp_indexed(62), true)));
  ASSERT_TRUE(h.wait(5));
  EXPECT_NE(std::string::npos, h.answer(5).body.find("x-kept: yes\r\n")) << h.answer(5).body;
}

// An answer past what en queues unsent at once goes out as the peer reads,
// with nothing more from the client to wake it.
TEST(H2, AnAnswerPastTheUnsentBoundGoesOutWhole) {
  En en;
  H2Conn h(en.connect(), {}, true, {{4, 0x7fffffff}});
  h.credit = false;
  // Raises the connection window from its initial 65535 to exactly 2^31-1, the most it may be.
  // With the stream window at the same value, flow control cannot be what holds the answer back.
  ASSERT_TRUE(h.send(h2_window_update(0, 0x7fffffff - 65535)));
  Pairs f = h2_request({{"x-big", std::string(600000, 'b')}});
  ASSERT_TRUE(h.send(h2_headers(1, hp_block(f), true)));
  ASSERT_TRUE(h.wait(1));
  EXPECT_EQ(h2_field(h.answer(1), "content-length"), std::to_string(h.answer(1).body.size()));
  EXPECT_EQ(0u, h.answer(1).body.find(fields_text(f)));
}

TEST(H2, RefusesStreamsPastTheLimitAndFloodsPastTheirRate) {
  {
    En en;
    H2Conn h(en.connect());
    std::string open;
    // The odd numbers from 1 to 201 are 101 streams. None of them carries END_STREAM, so all stay
    // open at once and stream 201 is the one too many.
    for (uint32_t id = 1; id <= 201; id += 2) open += h2_headers(id, hp_block(h2_request()), false);
    ASSERT_TRUE(h.send(open));
    ASSERT_TRUE(h.wait(201));
    EXPECT_EQ(7u, h.answer(201).reset) << "REFUSED_STREAM";
    // An empty DATA frame with END_STREAM completes the first request, which shows that the
    // refusal of stream 201 left the earlier streams in place.
    ASSERT_TRUE(h.send(h2_frame(kH2Data, kEndStream, 1, "")));
    ASSERT_TRUE(h.wait(1));
    EXPECT_EQ("200", h2_field(h.answer(1), ":status"));
  }
  // Each flood: what opens it, then what comes again and again.
  const std::string open = h2_headers(1, hp_block(h2_request()), false);
  struct Case {
    const char* what;
    std::string first;
    // A plain function pointer suffices, as the lambdas capture nothing. `i` is there for the
    // rapid reset, which needs a new stream each time: i = 0 gives stream 1, i = 1 gives stream 3.
    std::string (*again)(uint32_t i);
    // How often `again` is sent. For the 2 MiB case, 130 frames of 16384 bytes make 2129920, past
    // the 2097152 of the bound, which 128 of them would just reach.
    int times;
    const char* why;
  } cases[] = {
      {"rapid reset", "",
       [](uint32_t i) {
         return h2_headers(1 + 2 * i, hp_block(h2_request()), false) + h2_rst(1 + 2 * i, 8);
       },
       1100, "reset too often"},
      {"PING", "", [](uint32_t) { return h2_frame(kH2Ping, 0, 0, "12345678"); }, 10100,
       "ask for nothing"},
      {"SETTINGS", "", [](uint32_t) { return h2_settings(); }, 10100, "ask for nothing"},
      {"WINDOW_UPDATE", "", [](uint32_t) { return h2_window_update(0, 1); }, 10100,
       "ask for nothing"},
      {"empty DATA", open, [](uint32_t) { return h2_frame(kH2Data, 0, 1, ""); }, 10100,
       "ask for nothing"},
      {"empty CONTINUATION", h2_frame(kH2Headers, 0, 1, hp_block(h2_request())),
       [](uint32_t) { return h2_frame(kH2Continuation, 0, 1, ""); }, 10100, "ask for nothing"},
      {"CONTINUATION past 2 MiB", h2_frame(kH2Headers, 0, 1, hp_block(h2_request())),
       [](uint32_t) { return h2_frame(kH2Continuation, 0, 1, std::string(16384, '\x40')); }, 130,
       "past 2 MiB"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    En en;
    H2Conn h(en.connect());
    std::string flood = k.first;
    for (int i = 0; i < k.times; ++i) flood += k.again(static_cast<uint32_t>(i));
    // The result is not checked, because en may close the connection before the whole flood has
    // been written. What counts is the GOAWAY.
    h.send(flood);
    ASSERT_TRUE(h.wait_goaway());
    EXPECT_EQ(11u, h.goaway_code) << "ENHANCE_YOUR_CALM";
    EXPECT_NE(std::string::npos, h.goaway_debug.find(k.why)) << h.goaway_debug;
  }
}

// Header blocks of nearly 1 MiB each, none of them ended, on more
// connections than en's 64 MiB for all of them allows: the connection
// holding the most is told so with a GOAWAY to make room, and the rest
// and new ones go on.
TEST(H2, HoldsNoMoreThanItsBoundOverAllConnections) {
  En en;
  std::string block = hp_block(h2_request());
  // 60 fillers of 16000 bytes are 960000, below the 1 MiB allowed for one list, so a block that
  // does get finished is still a valid request.
  for (int i = 0; i < 60; ++i) block += hp_literal(Rep::Without, 0, "x-f", std::string(16000, 'f'));
  std::string frames = h2_headers(1, block, true, 16384);
  // The length of the last frame: 9 bytes of frame header and what is left of the block after the
  // full frames, or a full 16384 where it divides evenly. A block of 40000 bytes would split into
  // 16384, 16384 and 7232, and `last` would be 7241.
  size_t last = 9 + (block.size() % 16384 ? block.size() % 16384 : 16384);
  // `held` ends before the frame that carries END_HEADERS, so en must keep the block and wait.
  // `end` is that last frame, sent later to complete the request.
  const std::string held = frames.substr(0, frames.size() - last), end = frames.substr(held.size());
  std::vector<H2Conn> conns;
  // 80 blocks of more than 940000 bytes are over 75 million, while 64 MiB are 67108864, so some
  // connection has to give way.
  const size_t count = 80;
  for (size_t i = 0; i < count; ++i) {
    conns.emplace_back(en.connect());
    conns.back().send(held);  // false where en has closed it already
  }
  size_t told = 0;
  for (H2Conn& h : conns) {
    h.drain(100);
    told += h.goaway && h.goaway_debug.find("held the most") != std::string::npos;
  }
  EXPECT_LT(0u, told) << "en held all " << count << " blocks";
  H2Conn next(en.connect());
  ASSERT_TRUE(next.request(1, h2_request()));
  ASSERT_TRUE(next.wait(1));
  EXPECT_EQ("200", h2_field(next.answer(1), ":status"));
  // Completes the block on the first connection that survived. This checks that making room did
  // not damage what en held for the others.
  for (H2Conn& h : conns) {
    if (h.goaway || h.closed) continue;
    ASSERT_TRUE(h.send(end));
    ASSERT_TRUE(h.wait(1));
    EXPECT_EQ("200", h2_field(h.answer(1), ":status"));
    // Only the first 100 characters are compared. The expected text has a single x-f field, and
    // the real listing goes on with more of them where this one would end.
    EXPECT_EQ(0u, h.answer(1).body.find(fields_text(h2_request({{"x-f", std::string(16000, 'f')}}))
                                            .substr(0, 100)));
    break;
  }
}

// At the connection limit the one idle longest makes room, and an HTTP/2
// peer is told why.
TEST(H2, AtTheLimitTheOneIdleLongestIsToldWhy) {
  Options o;
  o.nofile = 64;
  En en(o);
  size_t limit = max_conns(en);
  ASSERT_LT(0u, limit);
  std::vector<H2Conn> conns;
  // Opens one connection more than the limit. The ping makes each one active in its turn, so the
  // order of opening is also the order of idleness, and conns[0] has been idle longest when the
  // last one arrives.
  for (size_t i = 0; i <= limit; ++i) {
    conns.emplace_back(en.connect());
    ASSERT_TRUE(conns.back().ping()) << "connection " << i;
  }
  ASSERT_TRUE(conns[0].wait_goaway());
  // Code 0 is NO_ERROR: the peer did nothing wrong and was merely the one to make room.
  EXPECT_EQ(0u, conns[0].goaway_code);
  EXPECT_NE(std::string::npos, conns[0].goaway_debug.find("connection limit")) << conns[0].goaway_debug;
  EXPECT_FALSE(conns[1].goaway);
}

// A peer whose windows let everything go and which reads nothing: en
// answers until the unsent bound, parses no further, and every answer and
// PING's ACK arrives once the peer reads.
TEST(H2, APeerThatNeverReadsHoldsNoMoreThanTheUnsentBound) {
  En en;
  Conn c = en.connect();
  int small = 4096;
  // A small receive buffer keeps the kernel on the client's side from taking in much of the
  // answers, so that they soon back up to en.
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  H2Conn h(std::move(c), {}, true, {{4, 0x7fffffff}});
  h.credit = false;
  ASSERT_TRUE(h.send(h2_window_update(0, 0x7fffffff - 65535)));
  ASSERT_TRUE(h.request(1, h2_request()));
  // One request is answered in full before the measurement, so that memory en needs for its first
  // answer is not counted as growth.
  ASSERT_TRUE(h.wait(1));
  sleep_ms(100);
  long before = peak_kib(en.pid());
  const uint32_t count = 6000;
  std::string all;
  // Requests on streams 3 to 12001, with a PING after every tenth, which makes 600 PINGs.
  for (uint32_t i = 1; i <= count; ++i)
    all += h2_headers(1 + 2 * i, hp_block(h2_request()), true) +
           (i % 10 ? "" : h2_frame(kH2Ping, 0, 0, "12345678"));
  size_t sent = 0;
  // Sends as much of `all` as the socket takes without blocking and stops at the first send that
  // fails. `sent` remembers the position, so the next call goes on in the middle of a frame if
  // need be.
  auto push = [&] {
    for (ssize_t n = 1; n > 0 && sent<all.size(); sent += n> 0 ? static_cast<size_t>(n) : 0)
      n = ::send(h.conn().fd(), all.data() + sent, all.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
  };
  push();
  sleep_ms(500);
  // After half a second en has worked through what it was willing to take, and the second push
  // offers it whatever room that made. Nothing has been read since the first answer, so the peak
  // now shows what a silent peer can make en hold.
  push();
  long grown = peak_kib(en.pid()) - before;
  // The bound means something only in a plain build with 4096-byte pages. Sanitizers add memory of
  // their own, and a negative `before` is no usable reading.
  if (!kSanitized && before >= 0 && sysconf(_SC_PAGESIZE) == 4096) {
    EXPECT_GT(1280, grown) << "KiB more, with " << count << " answers of "
                           << h.answer(1).body.size() << " bytes asked for";
  }
  // Reading and sending must alternate here. en parses nothing more while its unsent answers are
  // at the bound, so a client that first wrote all of its requests and then read would be stuck.
  while (sent < all.size()) {
    h.drain(20);
    push();
  }
  ASSERT_TRUE(h.wait(1 + 2 * count)) << h.goaway_debug << " " << h.frames.size() << " frames";
  size_t pongs = 0;
  for (const Frame& f : h.frames) pongs += f.type == kH2Ping && f.flags == kAck;
  EXPECT_EQ(count / 10, pongs);
  for (uint32_t i = 1; i <= count; ++i) ASSERT_TRUE(h.answer(1 + 2 * i).ended) << i;
  EXPECT_FALSE(h.goaway) << h.goaway_debug;
}

// WebSocket over HTTP/2 (RFC 8441): en offers the extended CONNECT, and a
// stream that opens one is a WebSocket, its frames in DATA both ways.
TEST(H2, ServesAWebSocketOnAStream) {
  En en;
  H2Conn h(en.connect());
  // Makes the client read en's SETTINGS before the frames are searched for the offer. RFC 8441
  // lets a client send the extended CONNECT only after it has seen that setting.
  ASSERT_TRUE(h.ping());
  bool offered = false;
  for (const Frame& f : h.frames)
    if (f.type == kH2Settings && !(f.flags & kAck))
      offered = f.payload.find(std::string("\0\x08\0\0\0\x01", 6)) != std::string::npos;
  EXPECT_TRUE(offered) << "SETTINGS_ENABLE_CONNECT_PROTOCOL 1";
  // Unlike a plain CONNECT, the extended one has :scheme and :path. The order matters further
  // down, where other[1] is taken to be :protocol.
  Pairs f = {{":method", "CONNECT"},         {":protocol", "websocket"},
             {":scheme", "http"},            {":path", "/chat"},
             {":authority", "en.test"},      {"sec-websocket-version", "13"},
             {"sec-websocket-protocol", "chat, other"}};
  // The stream is not ended, because the DATA that follows on it carries the WebSocket frames.
  ASSERT_TRUE(h.send(h2_headers(1, hp_block(f), false)));
  ASSERT_TRUE(h.ping());
  const H2Answer& a = h.answer(1);
  EXPECT_EQ("200", h2_field(a, ":status"));
  EXPECT_EQ("chat", h2_field(a, "sec-websocket-protocol"));
  EXPECT_FALSE(a.ended);
  // The first message: the fields as they came, as a text frame of en's.
  ASSERT_LE(4u, a.body.size());
  // 0x81 is a final text frame: the FIN bit 0x80 with opcode 1.
  EXPECT_EQ('\x81', a.body[0]);
  EXPECT_NE(std::string::npos, a.body.find(fields_text(f))) << a.body;
  // `a` refers to the answer itself, whose body grows as more DATA comes. The size is taken now so
  // that later messages can be told from the first.
  size_t first = a.body.size();
  // A masked text frame: described, then echoed.
  std::string hi = "\x81\x82" "abcd";
  // 0x82 is the mask bit with the length 2, and "abcd" is the masking key, 61626364 in hex. The
  // literal is split before it because "\x82abcd" would be read as one long hex escape. Each
  // payload byte is XORed with the key byte at its place, so 'h' ^ 'a' is sent as 0x09.
  hi += static_cast<char>('h' ^ 'a');
  hi += static_cast<char>('i' ^ 'b');
  ASSERT_TRUE(h.send(h2_frame(kH2Data, 0, 1, hi)));
  ASSERT_TRUE(h.ping());
  std::string rest = h.answer(1).body.substr(first);
  const std::string line = "fin 1, rsv 000, opcode 0x1 (text), mask 61626364, length 2\n";
  // Frames from a server are unmasked. The description is 59 bytes long, below 126, so its length
  // fits into the single byte after 0x81.
  EXPECT_EQ("\x81" + std::string(1, static_cast<char>(line.size())) + line + "\x81\x02hi", rest);
  // A close comes back, and the stream ends.
  std::string close = "\x88\x82" "abcd";
  // The close code 1000, normal closure, is 0x03e8 in network byte order, masked with the first
  // two key bytes. en must send the same code back unmasked as 88 02 03 e8.
  close += static_cast<char>(0x03 ^ 'a');
  close += static_cast<char>(0xe8 ^ 'b');
  ASSERT_TRUE(h.send(h2_frame(kH2Data, 0, 1, close)));
  ASSERT_TRUE(h.wait(1));
  EXPECT_EQ(std::string("\x88\x02\x03\xe8", 4), h.answer(1).body.substr(h.answer(1).body.size() - 4));
  // A :protocol en does not speak, and a plain CONNECT, are refused.
  Pairs other = f;
  other[1].second = "chat";
  ASSERT_TRUE(h.send(h2_headers(3, hp_block(other), false)));
  ASSERT_TRUE(h.wait(3));
  EXPECT_EQ("400", h2_field(h.answer(3), ":status"));
}

TEST(H2, AStopLetsStreamsUnderWayFinish) {
  En en;
  H2Conn h(en.connect());
  ASSERT_TRUE(h.send(h2_headers(1, hp_block(h2_request({}, "POST")), false)));
  // Makes sure that en has taken stream 1 before the signal is sent, so that the stream counts as
  // under way and the GOAWAY names it as the last.
  ASSERT_TRUE(h.ping());
  kill(en.pid(), SIGTERM);
  ASSERT_TRUE(h.wait_goaway());
  EXPECT_EQ(0u, h.goaway_code);
  EXPECT_EQ(1u, h.goaway_last);
  // A stream opened after it is ignored, its DATA too.
  ASSERT_TRUE(h.send(h2_headers(3, hp_block(h2_request({}, "POST")), false) +
                     h2_frame(kH2Data, kEndStream, 3, "y") +
                     h2_frame(kH2Data, kEndStream, 1, "x")));
  ASSERT_TRUE(h.wait(1));
  EXPECT_EQ("data 1", h2_field(h.answer(1), "en-request-body"));
  // Reads on until en closes, which it may do now that its last stream has finished.
  h.drain(1000);
  EXPECT_TRUE(h.closed);
  // `reset` keeps its initial ~0u when no RST_STREAM came. With no fields either, stream 3 got no
  // reply of any kind.
  EXPECT_TRUE(h.answer(3).fields.empty() && h.answer(3).reset == ~0u) << "a stream past the GOAWAY";
  EXPECT_EQ(0u, h.goaway_code) << h.goaway_debug;
  EXPECT_EQ("exit 0", en.wait(5000));
}

// The connection's own fields, as the HTTP/1 answers have them, in
// lowercase: the request's number is the stream's among those en took,
// and a PROXY header shows on every stream, a refusal's too.
TEST(H2, NamesThePeerTheConnectionAndItsProxyOnEveryStream) {
  Options o;
  // Over TCP the peer has an address and a port, which the en-peer check below compares with those
  // of the client's own socket.
  o.transport = Transport::Tcp;
  o.env = {"EN_CORS=1"};
  En en(o);
  std::string pid = std::to_string(en.pid());
  // A binary PROXY header: the 12-byte signature, 0x21 for version 2 and PROXY, 0x11 for TCP over
  // IPv4, and the length 17. Those 17 bytes are 12 of addresses and ports, where 0x3039 is 12345
  // and 0x01bb is 443, and 5 for an ALPN entry holding "h2". The lengths are given because of the
  // zero bytes.
  const std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\0\x11", 16) +
                         std::string("\x7f\0\0\x01\x7f\0\0\x02\x30\x39\x01\xbb", 12) +
                         std::string("\x01\0\x02h2", 5);
  const std::string shown = "v2 PROXY INET STREAM 127.0.0.1:12345 -> 127.0.0.2:443; ALPN=h2";
  struct {
    const char* name;
    std::string before, proxy;
  } cases[] = {
      {"no PROXY header", "", ""},
      {"a PROXY header of version 2", v2, shown},
      {"one of version 1", "PROXY TCP4 192.0.2.1 192.0.2.2 4711 80\r\n",
       "PROXY TCP4 192.0.2.1 192.0.2.2 4711 80"},
  };
  std::vector<std::string> ids;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = en.connect();
    std::string port;
    {
      struct sockaddr_in sa;
      socklen_t n = sizeof sa;
      // Asks for the client's own port while `c` still holds the socket; it is moved into H2Conn
      // next.
      getsockname(c.fd(), reinterpret_cast<struct sockaddr*>(&sa), &n);
      port = std::to_string(ntohs(sa.sin_port));
    }
    H2Conn h(std::move(c), k.before);
    // Stream 3 is refused, and counted as the others are.
    const uint32_t streams[] = {1, 3, 5, 7};
    for (uint32_t id : streams) {
      Pairs fields = h2_request({{"origin", "http://page.test"}});
      // The uppercase name makes this request malformed, which gives the 400 expected at n == 1.
      if (id == 3) fields.push_back({"X-Up", "1"});
      ASSERT_TRUE(h.request(id, fields));
      ASSERT_TRUE(h.wait(id));
    }
    std::string id;
    for (uint32_t n = 0; n < 4; ++n) {
      SCOPED_TRACE("stream " + std::to_string(streams[n]));
      const H2Answer& a = h.answer(streams[n]);
      EXPECT_EQ(n == 1 ? "400" : "200", h2_field(a, ":status"));
      EXPECT_EQ("127.0.0.1:" + port, h2_field(a, "en-peer"));
      std::string conn = h2_field(a, "en-connection");
      // The first answer supplies the connection's identifier, the text before ';'. The later ones
      // must repeat it and count on, so stream 5 is "request 3" although the stream before it was
      // refused.
      if (n == 0) id = conn.substr(0, conn.find(';'));
      EXPECT_EQ(id + "; request " + std::to_string(n + 1), conn);
      EXPECT_EQ(k.proxy, h2_field(a, "en-proxy"));
      EXPECT_EQ(n == 1 ? "" : "http://page.test", h2_field(a, "access-control-allow-origin"));
      // These fields belong to the answer's head and must not turn up in the listing of the
      // request.
      EXPECT_EQ(std::string::npos, a.body.find("en-peer"));
    }
    EXPECT_EQ(0u, id.find(pid + "-")) << id;
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);

  // An upgrade's stream 1 is the request that asked for it.
  Conn c = en.connect();
  // kUpgrade leaves out the empty line so that a test can add fields of its own before closing the
  // head.
  const std::string head = kUpgrade + "Origin: http://page.test\r\n\r\n";
  ASSERT_TRUE(c.send(head));
  std::string got;
  ASSERT_TRUE(c.read_until(got, [](const std::string& s) { return s.find("\r\n\r\n") != s.npos; }));
  H2Conn h(std::move(c));
  ASSERT_TRUE(h.wait(1));
  // Stream 1 is taken by the upgraded request, so the client's first own stream is 3, and en
  // counts it as request 2.
  ASSERT_TRUE(h.request(3, h2_request()));
  ASSERT_TRUE(h.wait(3));
  EXPECT_NE(std::string::npos, h2_field(h.answer(1), "en-connection").find("; request 1"));
  EXPECT_EQ("http://page.test", h2_field(h.answer(1), "access-control-allow-origin"));
  EXPECT_NE(std::string::npos, h2_field(h.answer(3), "en-connection").find("; request 2"));
}

}  // namespace
}  // namespace gw
