// en as an SCGI server on the same socket: one netstring of pairs, the
// body by CONTENT_LENGTH, the listing, the end of the connection.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client.h"
#include "fixture.h"

namespace gw {
namespace {

// Sends SCGI requests to a running en and checks that well-formed ones come back as a listing of
// their pairs, while malformed or oversized ones get their connection closed without an answer.
// Each test starts one En and opens a new connection for each request, so a request that upset the
// daemon would also show in those after it. The sizes written into the requests are exact byte
// counts, NULs included, and must be recounted when a string changes.
TEST(Scgi, ListsEveryPairAsSent) {
  // Drops the first byte, NUL, which ends each SCGI string and so cannot occur inside a name or
  // value.
  std::string high = every_byte().substr(1);
  struct {
    const char* name;
    Pairs pairs;
  } cases[] = {
      {"the protocol's own example",
       {{"CONTENT_LENGTH", "27"},
        {"SCGI", "1"},
        {"REQUEST_METHOD", "POST"},
        {"REQUEST_URI", "/deepthought"}}},
      {"CONTENT_LENGTH not first", {{"A", "1"}, {"CONTENT_LENGTH", "0"}}},
      {"duplicates in the order sent", {{"A", "2"}, {"B", "1"}, {"A", "1"}, {"A", "2"}}},
      {"empty names and values", {{"", ""}, {"", "v"}, {"N", ""}}},
      {"equals signs, LF, CR LF", {{"A=B", "c=d"}, {"L", "x\ny"}, {"C", "a\r\nb"}}},
      {"every byte but NUL", {{high, high}}},
      {"a long value", {{"BIG", std::string(300000, 'b')}}},
      {"thousands of pairs", thousands_of_pairs()},
  };
  En en;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Only the first pair is looked at: a case that opens with CONTENT_LENGTH must give it as 27,
    // and every case needs at least one pair.
    std::string body = k.pairs[0].first != "CONTENT_LENGTH" ? "" : std::string(27, 'b');
    Conn c = en.connect();
    ASSERT_TRUE(c.send(scgi_request(k.pairs, body)));
    expect_answer(Protocol::Scgi, c, k.pairs);
  }
}

TEST(Scgi, MalformedRequestsAreClosedUnanswered) {
  // 14 letters, a NUL, "0" and a NUL make 17. The size is passed because the constructor would
  // otherwise stop at the first NUL, and the literal is split because "\00" would be read as a
  // single octal escape.
  std::string ok = std::string(
      "CONTENT_LENGTH\0"
      "0\0",
      17);
  // Each entry is already wrong in the bytes it sends. With "16:", the byte where the comma
  // belongs is the final NUL of ok. The length past one mebibyte, 1048577, comes with no content
  // at all, so it has to be refused on the number alone.
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a length with a leading zero", "017:" + ok + ","},
      {"an empty netstring", "0:,"},
      {"no colon", "17;" + ok + ","},
      {"no comma", "17:" + ok + ";"},
      {"a length too short for its content", "16:" + ok + ","},
      {"a length past any integer", "99999999999999999999999:" + ok + ","},
      {"a length past one mebibyte", std::to_string((1 << 20) + 1) + ":"},
      {"an odd number of strings", netstring(ok + std::string("A\0", 2))},
      {"a last string not ended by NUL", netstring(ok + std::string("A\0"
                                                                    "1",
                                                                    3))},
      {"CONTENT_LENGTH not a number", netstring(std::string("CONTENT_LENGTH\0"
                                                            "x\0",
                                                            17))},
      {"CONTENT_LENGTH negative", netstring(std::string("CONTENT_LENGTH\0"
                                                        "-1\0",
                                                        18))},
      {"CONTENT_LENGTH empty", netstring(std::string("CONTENT_LENGTH\0\0", 16))},
      {"CONTENT_LENGTH past any integer", netstring(std::string("CONTENT_LENGTH\0"
                                                                "99999999999999999999999\0",
                                                                39))},
  };
  En en;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    expect_refused(en, k.bytes, false);
  }
  // And the daemon goes on.
  Conn c = en.connect();
  ASSERT_TRUE(c.send(scgi_request({{"CONTENT_LENGTH", "0"}})));
  expect_answer(Protocol::Scgi, c, {{"CONTENT_LENGTH", "0"}});
}

TEST(Scgi, ParametersUpToOneMebibyte) {
  En en;
  const size_t mib = 1 << 20;
  // The other bytes of the netstring come to 20: 17 for CONTENT_LENGTH and its value, 2 for "P"
  // and its NUL, 1 for the NUL after the value. That leaves mib - 20 for the value to reach
  // exactly 1048576.
  Pairs at_limit = {{"CONTENT_LENGTH", "0"}, {"P", std::string(mib - 20, 'p')}};
  std::string req = scgi_request(at_limit);
  // Guards the arithmetic above: "1048576:" is 8 characters.
  ASSERT_EQ(std::to_string(mib) + ":", req.substr(0, 8));
  Conn c = en.connect();
  ASSERT_TRUE(c.send(req));
  expect_answer(Protocol::Scgi, c, at_limit);

  Conn over = en.connect();
  // One byte more, 1048577. The result of send is not checked, since en may close the connection
  // before all of it has gone out.
  over.send(scgi_request({{"CONTENT_LENGTH", "0"}, {"P", std::string(mib - 19, 'p')}}));
  expect_closed(over);
}

}  // namespace
}  // namespace gw
