// en as a uwsgi server on the same socket: one packet of pairs with
// 16-bit sizes, the body by CONTENT_LENGTH, an HTTP response of the
// listing's lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client.h"
#include "fixture.h"

namespace gw {
namespace {

TEST(Uwsgi, ListsEveryPairAsSent) {
  std::string all = every_byte();
  struct {
    const char* name;
    Pairs pairs;
  } cases[] = {
      {"no pairs", {}},
      {"a web server's usual set",
       {{"REQUEST_METHOD", "GET"},
        {"REQUEST_URI", "/en?a=1"},
        {"QUERY_STRING", "a=1"},
        {"HTTP_HOST", "x"}}},
      {"duplicates in the order sent", {{"A", "2"}, {"B", "1"}, {"A", "1"}, {"A", "2"}}},
      {"empty names and values", {{"", ""}, {"", "v"}, {"N", ""}}},
      {"equals signs, LF, NUL",
       {{"A=B", "c=d"}, {"L", "x\ny"}, {std::string("N\0", 2), std::string("\0v", 2)}}},
      {"every byte", {{all, all}}},
      // nginx's own uwsgi_params send it with every request.
      {"an empty CONTENT_LENGTH, no body", {{"CONTENT_LENGTH", ""}, {"REQUEST_METHOD", "GET"}}},
      // 2 + 1 + 2 + 65530: the largest packet there is.
      {"a packet of 65535 bytes", {{"P", std::string(65530, 'p')}}},
  };
  En en;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = en.connect();
    ASSERT_TRUE(c.send(uwsgi_request(k.pairs)));
    expect_answer(Protocol::Uwsgi, c, k.pairs);
  }
}

// modifier1 says what a packet is for, never how it is framed: each gets
// the listing, but those whose first byte starts another protocol.
TEST(Uwsgi, AnswersAPacketForAnyModifier) {
  En en;
  Pairs p = {{"A", "1"}};
  for (int modifier1 : {5, 7, 9, 30, 128, 200, 255}) {
    SCOPED_TRACE("modifier1 " + std::to_string(modifier1));
    Conn c = en.connect();
    ASSERT_TRUE(c.send(uwsgi_packet(uwsgi_pairs(p), static_cast<uint8_t>(modifier1), 3)));
    expect_answer(Protocol::Uwsgi, c, p);
  }
  for (char modifier1 : {'A', 'H', 'Z', 'a', 'z', '\r'}) {
    SCOPED_TRACE(std::string("modifier1 '") + modifier1 + "'");
    // Never a uwsgi answer: an HTTP head that never ends, or nothing.
    expect_refused(en, uwsgi_packet(uwsgi_pairs(p), static_cast<uint8_t>(modifier1)), true);
  }
}

TEST(Uwsgi, MalformedPacketsAreClosedUnanswered) {
  std::string key = std::string("\x01\x00", 2) + "A";
  struct {
    const char* name;
    std::string bytes;
    bool end_input;
  } cases[] = {
      {"a key that overruns the packet",
       uwsgi_packet(std::string("\x05\x00"
                                "AB",
                                4)),
       false},
      {"a value that overruns the packet",
       uwsgi_packet(key + std::string("\x09\x00"
                                      "v",
                                      3)),
       false},
      {"a key without a value size", uwsgi_packet(key), false},
      {"half a key size", uwsgi_packet(std::string("\x01", 1)), false},
      {"sizes of 65535 in a short packet",
       uwsgi_packet(std::string("\xff\xff"
                                "A\xff\xff"
                                "B",
                                6)),
       false},
      {"CONTENT_LENGTH not a number", uwsgi_request({{"CONTENT_LENGTH", "12x"}}), false},
      {"CONTENT_LENGTH past any integer",
       uwsgi_request({{"CONTENT_LENGTH", "99999999999999999999999"}}), false},
      {"a packet cut short", uwsgi_packet(uwsgi_pairs({{"A", "1"}}), 0, 0, 100), true},
      {"a header cut short", std::string("\0\x10", 2), true},
  };
  En en;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    expect_refused(en, k.bytes, k.end_input);
  }
  Conn c = en.connect();
  ASSERT_TRUE(c.send(uwsgi_request({{"A", "1"}})));
  expect_answer(Protocol::Uwsgi, c, {{"A", "1"}});
}

}  // namespace
}  // namespace gw
