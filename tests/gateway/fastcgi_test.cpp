// en as a FastCGI responder: what a web server sends, however it frames
// it, and what must come back on every record.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "client.h"
#include "fixture.h"

namespace gw {
namespace {

// Pairs keeps its entries in the order given, duplicates included, and the tests compare listings
// on that basis. The name goes into the failure trace alone.
struct PairCase {
  const char* name;
  Pairs pairs;
};

// Strings with a NUL inside are built with an explicit length, because the plain constructor would
// stop at the first NUL and "N\0M" would become "N". FastCGI writes a length up to 127 in one byte
// and a longer one in four, so 127 and 128 sit on either side of that change. The 200000-byte
// value is longer than the 65535 bytes a record can hold, so it must span several.
std::vector<PairCase> pair_cases() {
  return {
      {"no pairs", {}},
      {"one pair", {{"A", "1"}}},
      {"a web server's usual set",
       {{"GATEWAY_INTERFACE", "CGI/1.1"},
        {"REQUEST_METHOD", "GET"},
        {"SCRIPT_NAME", "/en"},
        {"QUERY_STRING", "q=caf%C3%A9&y=a%3Db"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"HTTP_HOST", "localhost"}}},
      {"duplicates in the order sent", {{"A", "2"}, {"B", "1"}, {"A", "1"}, {"A", "2"}}},
      {"empty names and values", {{"", ""}, {"", "v"}, {"N", ""}}},
      {"equals signs in names", {{"A=B", "c"}, {"=", "="}, {"A==b=", ""}}},
      {"LF, CR LF and NUL",
       {{"L", "x\ny"}, {"C", "a\r\nb"}, {std::string("N\0M", 3), std::string("\0", 1)}}},
      {"every byte in a name and a value", {{every_byte(), every_byte()}}},
      {"lengths at the one-byte limit", {{std::string(127, 'n'), std::string(127, 'v')}}},
      {"lengths past the one-byte limit", {{std::string(128, 'n'), std::string(128, 'v')}}},
      {"a value longer than a record", {{"BIG", std::string(200000, 'b')}}},
      {"thousands of pairs", thousands_of_pairs()},
  };
}

// One way to cut the same request into records. The three values of a framing are the content
// bytes per record, the padding bytes per record, and whether short lengths are written in the
// four-byte form too.
struct FramingCase {
  const char* name;
  Framing framing;
};

// 65535 and 255 are the largest content and padding lengths that a record header can state. The
// small chunks make names, values and their lengths straddle records, so en has to carry a
// half-read pair from one record to the next.
const FramingCase kFramings[] = {
    {"whole records", {65535, 0, false}},
    {"a byte a record, every length prefix split", {1, 0, false}},
    {"three bytes a record, four-byte lengths, most padding", {3, 255, true}},
    {"odd records with padding", {1000, 7, false}},
    {"whole records, four-byte lengths, most padding", {65535, 255, true}},
};

// Crosses every set of pairs with every framing, apart from the skipped ones. The expected listing
// comes from the pairs alone, so the framing must leave no trace in the answer.
TEST(FastCgi, ListsEveryPairAsSent) {
  En en;
  for (const PairCase& p : pair_cases()) {
    for (const FramingCase& f : kFramings) {
      // Small chunks are skipped for large inputs, as each record adds an 8-byte header: 200000
      // bytes sent one a record would be 200000 records and about 1.8 MB on the wire. The
      // 1000-byte framing is not below 1000, so it still runs with every set.
      if (f.framing.chunk < 1000 && pairs(p.pairs).size() > 20000) continue;
      SCOPED_TRACE(std::string(p.name) + ", " + f.name);
      // Each combination needs its own connection, since the flags of 0 sent below make en close
      // it after the answer.
      Conn c = en.connect();
      ASSERT_TRUE(c.send(request(1, p.pairs, "", 0, f.framing)));
      Exchange e = read_fastcgi(c, 1);
      expect_listing(e, 1, listing(p.pairs));
      // Without FCGI_KEEP_CONN the answer ends the connection.
      expect_closed(c, e.rest);
    }
  }
}

// Random pairs, framings, ids and connection reuse in one long run. The fixed seed makes a failing
// request come back at the same index in a rerun of the same build, and the trace prints both
// numbers.
TEST(FastCgi, RandomRequestsRandomlyFramed) {
  const unsigned seed = 20261221;
  std::mt19937 rng(seed);
  // Gives a number from 0 to n - 1. n must be at least 1, since n - 1 would wrap to the largest
  // size_t for 0.
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(below(256));
    return s;
  };
  En en;
  Conn c;
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", request " + std::to_string(i));
    Pairs p;
    for (size_t n = below(40); n > 0; --n) {
      // About one pair in eight repeats an earlier one, so duplicates turn up at any distance. The
      // empty test has to come first: below(0) would yield an index far outside p.
      if (!p.empty() && below(8) == 0) {
        p.push_back(p[below(p.size())]);
        continue;
      }
      // Each length is drawn in two steps: one time in four from 0 to 2999, otherwise from 0 to 19
      // for a name and 0 to 39 for a value. Both the one-byte and the four-byte length forms
      // therefore occur often, and so do empty strings.
      p.emplace_back(bytes(below(below(4) == 0 ? 3000 : 20)),
                     bytes(below(below(4) == 0 ? 3000 : 40)));
    }
    Framing f;
    // A third of the requests use records of 1 to 16 bytes, which an even draw up to 65535 would
    // hardly ever produce. Adding 1 keeps the chunk from being 0.
    f.chunk = below(3) == 0 ? 1 + below(16) : 1 + below(65535);
    f.padding = static_cast<uint8_t>(below(3) == 0 ? 0 : below(256));
    f.wide = below(2) == 0;
    // Ids run from 1 to 65535. Id 0 is left out because FastCGI keeps it for management records.
    uint16_t id = static_cast<uint16_t>(1 + below(65535));
    // A connection kept for some requests, then a new one.
    bool keep = below(10) != 0;
    // Connects on the first pass, and again after a request that was not kept has closed c at the
    // end of its pass.
    if (!c.ok()) c = en.connect();
    ASSERT_TRUE(c.send(request(id, p, bytes(below(2000)), keep ? kKeepConn : 0, f)));
    Exchange e = read_fastcgi(c, id);
    expect_listing(e, id, listing(p));
    // The listing checks record a failure without leaving the loop. After one, the place in a kept
    // connection's stream is in doubt, so going on would bury the first failure under others that
    // follow from it.
    if (HasFailure()) break;
    if (!keep) {
      expect_closed(c, e.rest);
      c.close();
    }
  }
}

TEST(FastCgi, EchoesTheRequestId) {
  En en;
  // The ids are chosen for their two bytes. 255 and 256 lie on either side of the carry into the
  // high byte, and 4660 is 0x1234, which would come back as 0x3412 if the bytes were swapped.
  for (uint16_t id : std::vector<uint16_t>{1, 2, 255, 256, 4660, 65534, 65535}) {
    SCOPED_TRACE("request id " + std::to_string(id));
    Conn c = en.connect();
    ASSERT_TRUE(c.send(request(id, {{"ID", std::to_string(id)}})));
    expect_listing(read_fastcgi(c, id), id, listing({{"ID", std::to_string(id)}}));
  }
}

// Both cases end alike: the connection must stay open after the kept requests, then close after a
// last one sent without the flag.
TEST(FastCgi, KeepConnServesTheNextRequest) {
  En en;
  struct {
    const char* name;
    bool pipelined;  // all requests in one write, before any answer is read
    std::vector<uint16_t> ids;
  } cases[] = {
      // Rising ids as web servers use them, and an id used again once its
      // request has ended.
      {"one after another", false, {1, 2, 3, 300, 1}},
      {"pipelined", true, {1, 2, 3, 300, 65535}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = en.connect();
    // The value is the request's index, so an answer given to the wrong request shows up as a
    // wrong listing.
    auto pairs_of = [](size_t i) { return Pairs{{"N", std::to_string(i)}}; };
    // The pipelined ids must all differ, because the answers are read together and told apart by
    // id. The other case reads each answer before the next request goes out, which is what lets it
    // use id 1 twice.
    if (k.pipelined) {
      std::string all;
      for (size_t i = 0; i < k.ids.size(); ++i)
        all += request(k.ids[i], pairs_of(i), "body", kKeepConn);
      ASSERT_TRUE(c.send(all));
      Exchange e = read_ends(c, k.ids.size());
      for (size_t i = 0; i < k.ids.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        expect_listing(only(e, k.ids[i]), k.ids[i], listing(pairs_of(i)));
      }
    } else {
      for (size_t i = 0; i < k.ids.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        ASSERT_TRUE(c.send(request(k.ids[i], pairs_of(i), "body", kKeepConn)));
        expect_listing(read_fastcgi(c, k.ids[i]), k.ids[i], listing(pairs_of(i)));
      }
    }
    EXPECT_TRUE(c.quiet_for(200)) << "en closed a connection kept for the next request";
    // The last request without the flag ends it.
    ASSERT_TRUE(c.send(request(7, {{"LAST", "1"}})));
    Exchange e = read_fastcgi(c, 7);
    expect_listing(e, 7, listing({{"LAST", "1"}}));
    expect_closed(c, e.rest);
  }
}

// The sizes lie around record boundaries: 65536 bytes in records of 65535 leave a last record of
// one byte, and 300000 in records of 7 make 42858 records. The body does not appear in the
// listing, so what is tested is that en reads past it to the end.
TEST(FastCgi, ReadsStdinToItsEmptyRecord) {
  En en;
  struct {
    size_t size;
    size_t chunk;
  } cases[] = {{0, 65535},    {1, 65535},       {65536, 65535},
               {65537, 1000}, {1 << 20, 65535}, {300000, 7}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.size) + " bytes in records of " + std::to_string(k.chunk));
    Pairs p = {{"CONTENT_LENGTH", std::to_string(k.size)}, {"REQUEST_METHOD", "POST"}};
    Framing f;
    f.chunk = k.chunk;
    Conn c = en.connect();
    ASSERT_TRUE(c.send(request(1, p, std::string(k.size, 's'), kKeepConn, f)));
    expect_listing(read_fastcgi(c, 1), 1, listing(p));
  }
}

// Each case sends all but the end of a request, checks for silence, then sends the rest. In the
// first, CONTENT_LENGTH is 10 and all ten bytes have arrived, yet en must still wait for the empty
// STDIN record.
TEST(FastCgi, AnswersOnlyOnceStdinHasEnded) {
  En en;
  Pairs p = {{"CONTENT_LENGTH", "10"}};
  struct {
    const char* name;
    std::string first, rest;
  } cases[] = {
      {"all of the body but its end",
       begin_request(1) + stream(kParams, 1, pairs(p)) + record(kStdin, 1, "0123456789"),
       record(kStdin, 1, "")},
      {"the parameters not ended", begin_request(1) + record(kParams, 1, pairs(p)),
       record(kParams, 1, "") + stream(kStdin, 1, "0123456789")},
      {"FCGI_DATA beside the body",
       begin_request(1) + stream(kParams, 1, pairs(p)) + record(kData, 1, "data") +
           record(kStdin, 1, "0123456789"),
       stream(kData, 1, "more") + record(kStdin, 1, "")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = en.connect();
    ASSERT_TRUE(c.send(k.first));
    EXPECT_TRUE(c.quiet_for(300)) << "en answered before the request was complete";
    ASSERT_TRUE(c.send(k.rest));
    expect_listing(read_fastcgi(c, 1), 1, listing(p));
  }
}

// Asks for the named variables and returns what came back. Its checks are EXPECT and not ASSERT,
// because a googletest ASSERT can stand only in a function that returns void. Management records
// carry id 0.
Pairs get_values_result(Conn& c, const std::vector<std::string>& names) {
  Pairs got;
  EXPECT_TRUE(c.send(get_values(names)));
  Exchange e = read_fastcgi(c, 0, kGetValuesResult);
  EXPECT_TRUE(e.complete) << "no FCGI_GET_VALUES_RESULT";
  for (const Record& r : e.records) {
    EXPECT_EQ(0, r.id);
    EXPECT_EQ(kGetValuesResult, r.type);
    EXPECT_TRUE(decode_pairs(r.content, got)) << "the result's pairs do not parse";
  }
  return got;
}

TEST(FastCgi, GetValuesNamesOnlyWhatItKnows) {
  rlimit limit{};
  // The hard limit is what counts below when a case sets no limit of its own.
  getrlimit(RLIMIT_NOFILE, &limit);
  struct {
    const char* name;
    rlim_t nofile;  // 0: the test's own limit
  } limits[] = {{"the test's descriptor limit", 0}, {"a limit of 100 descriptors", 100}};
  for (const auto& l : limits) {
    SCOPED_TRACE(l.name);
    Options o;
    o.nofile = l.nofile;
    En en(o);
    // Less 8 of en's own and its one listener.
    rlim_t fds = (l.nofile ? l.nofile : limit.rlim_max) - 9;
    std::string conns = std::to_string(fds < 4096 ? fds : 4096);
    // Per connection, as HAProxy reads it.
    std::string reqs = "16";
    // Unknown names are left out of the result and not answered with an empty value, and names
    // match by case, so "fcgi_max_reqs" counts as unknown. Even when nothing is known or asked, a
    // result record must come, with no pairs in it.
    struct {
      std::vector<std::string> asked;
      Pairs expected;
    } cases[] = {
        {{"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"},
         {{"FCGI_MAX_CONNS", conns}, {"FCGI_MAX_REQS", reqs}, {"FCGI_MPXS_CONNS", "1"}}},
        {{"FCGI_MPXS_CONNS"}, {{"FCGI_MPXS_CONNS", "1"}}},
        {{"FCGI_UNKNOWN", "FCGI_MAX_CONNS", "fcgi_max_reqs"}, {{"FCGI_MAX_CONNS", conns}}},
        {{"FCGI_UNKNOWN"}, {}},
        {{}, {}},
    };
    Conn c = en.connect();
    for (const auto& k : cases) {
      std::string asked;
      for (const std::string& n : k.asked) asked += n + " ";
      SCOPED_TRACE("asked for " + asked);
      Pairs got = get_values_result(c, k.asked);
      // The order of the pairs in a result is not part of what is tested, so both sides are sorted
      // before they are compared.
      std::sort(got.begin(), got.end());
      Pairs expected = k.expected;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(expected, got);
    }
    // Between the records of a request too, which then goes on.
    ASSERT_TRUE(c.send(begin_request(1) + record(kParams, 1, pair("A", "1"))));
    // Request 1 has its parameters half sent here. The query must be answered at once and must not
    // disturb them.
    EXPECT_EQ(Pairs({{"FCGI_MPXS_CONNS", "1"}}), get_values_result(c, {"FCGI_MPXS_CONNS"}));
    ASSERT_TRUE(c.send(record(kParams, 1, "") + stream(kStdin, 1, "")));
    expect_listing(read_fastcgi(c, 1), 1, listing({{"A", "1"}}));
  }
}

TEST(FastCgi, ServesRequestsInterleavedOnOneConnection) {
  En en;
  Conn c = en.connect();
  // The 70000-byte value needs a four-byte length and makes the whole encoding 6 + 70006 = 70012
  // bytes. The pieces sent below are 1, 60000 and 10011 bytes long.
  Pairs one = {{"ONE", "1"}, {"X", std::string(70000, '1')}};
  Pairs two = {{"TWO", "2"}};
  std::string p1 = pairs(one), p2 = pairs(two);
  // The second request is begun, sent and answered while the first waits
  // for the rest of its parameters, split inside a length prefix.
  ASSERT_TRUE(c.send(begin_request(1, kResponder, kKeepConn) + record(kParams, 1, p1.substr(0, 1)) +
                     begin_request(2, kResponder, kKeepConn) + record(kParams, 2, p2.substr(0, 3)) +
                     record(kParams, 1, p1.substr(1, 60000)) + record(kParams, 2, p2.substr(3)) +
                     record(kParams, 2, "") + record(kStdin, 2, "body of two") +
                     record(kStdin, 2, "")));
  Exchange e2 = read_fastcgi(c, 2);
  expect_listing(only(e2, 2), 2, listing(two));
  // answers() gives a map, so asking it for id 1 yields an empty answer when no record of that id
  // has arrived.
  EXPECT_EQ(0u, answers(e2.records)[1].out.size()) << "request 1 answered before its end";
  ASSERT_TRUE(c.send(stream(kParams, 1, p1.substr(60001)) + stream(kStdin, 1, "")));
  expect_listing(read_fastcgi(c, 1), 1, listing(one));
}

// Sixteen requests are begun and left open, and the seventeenth must be refused at once with an
// END_REQUEST of its own while the sixteen stay untouched.
TEST(FastCgi, SixteenOpenRequestsAndNoMore) {
  En en;
  Conn c = en.connect();
  std::string begins;
  for (uint16_t id = 1; id <= 16; ++id) begins += begin_request(id, kResponder, kKeepConn);
  ASSERT_TRUE(c.send(begins + begin_request(17, kResponder, kKeepConn)));
  Exchange over = read_fastcgi(c, 17);
  ASSERT_TRUE(over.complete);
  std::map<uint16_t, Answer> a = answers(over.records);
  // A single id in the map means that nothing but the refusal came.
  EXPECT_EQ(1u, a.size()) << "records for the open requests before they ended";
  EXPECT_EQ(kOverloaded, a[17].protocol_status);
  EXPECT_EQ("", a[17].out);
  // The refused request's streams are ignored like any for an id not open.
  std::string rest = stream(kParams, 17, pair("REFUSED", "1")) + stream(kStdin, 17, "");
  // The requests are finished from 16 down to 1, the reverse of the order in which they were
  // begun, so en cannot rely on that order. The loop stops at 0, which the unsigned id reaches
  // without wrapping.
  for (uint16_t id = 16; id >= 1; --id)
    rest += stream(kParams, id, pair("ID", std::to_string(id))) + stream(kStdin, id, "");
  ASSERT_TRUE(c.send(rest));
  Exchange all = read_ends(c, 16);
  EXPECT_EQ(0u, answers(all.records).count(17)) << "the refused request was answered";
  for (uint16_t id = 1; id <= 16; ++id) {
    SCOPED_TRACE("request " + std::to_string(id));
    expect_listing(only(all, id), id, listing({{"ID", std::to_string(id)}}));
  }
  // Once they have ended there is room again.
  ASSERT_TRUE(c.send(request(17, {{"AGAIN", "1"}}, "", kKeepConn)));
  expect_listing(read_fastcgi(c, 17), 17, listing({{"AGAIN", "1"}}));
}

// An abort is answered with a lone END_REQUEST, complete and with status 0, whichever part of the
// request was under way. All the requests carry the keep flag, as the same connection must then
// serve another.
TEST(FastCgi, AbortEndsTheRequestAtOnce) {
  En en;
  Pairs p = {{"A", "1"}};
  struct {
    const char* name;
    std::string before;
  } cases[] = {
      {"just begun", begin_request(1, kResponder, kKeepConn)},
      {"parameters under way",
       begin_request(1, kResponder, kKeepConn) + record(kParams, 1, pairs(p))},
      {"body under way", begin_request(1, kResponder, kKeepConn) + stream(kParams, 1, pairs(p)) +
                             record(kStdin, 1, "b")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = en.connect();
    ASSERT_TRUE(c.send(k.before + abort_request(1)));
    Exchange e = read_fastcgi(c, 1);
    ASSERT_TRUE(e.complete);
    ASSERT_EQ(1u, e.records.size()) << "more than END_REQUEST";
    Answer a = answers(e.records)[1];
    EXPECT_EQ(kRequestComplete, a.protocol_status);
    EXPECT_EQ(0u, a.app_status);
    // The rest of the aborted request is ignored, and the connection
    // serves the next one.
    ASSERT_TRUE(c.send(stream(kStdin, 1, "late") + abort_request(5) +
                       request(2, {{"NEXT", "1"}}, "", kKeepConn)));
    Exchange next = read_fastcgi(c, 2);
    expect_listing(next, 2, listing({{"NEXT", "1"}}));
  }
}

TEST(FastCgi, UnknownManagementTypeIsNamed) {
  En en;
  Conn c = en.connect();
  // 12 is the first number after the record types FastCGI defines. 128 and 255 have the top bit
  // set, so they would show a type taken as a signed number.
  for (uint8_t type : {uint8_t{12}, uint8_t{42}, uint8_t{128}, uint8_t{255}}) {
    SCOPED_TRACE("type " + std::to_string(type));
    ASSERT_TRUE(c.send(record(type, 0, "some content", 3)));
    Exchange e = read_fastcgi(c, 0, kUnknownType);
    ASSERT_TRUE(e.complete);
    ASSERT_EQ(1u, e.records.size());
    // The body is 8 bytes: the type that was not understood, then seven zeros.
    EXPECT_EQ(std::string(1, static_cast<char>(type)) + std::string(7, '\0'), e.records[0].content);
  }
  // And the connection goes on.
  ASSERT_TRUE(c.send(request(1, {{"A", "1"}})));
  expect_listing(read_fastcgi(c, 1), 1, listing({{"A", "1"}}));
}

// The same id is used for each role, so a refusal must also leave the id free. The streams that
// follow each BEGIN_REQUEST belong to a request that is no longer open and must draw no answer.
TEST(FastCgi, RefusesEveryRoleButResponder) {
  En en;
  Conn c = en.connect();
  Pairs p = {{"A", "1"}};
  // 0x0101 has the responder's number, 1, in its low byte, so en would accept it if it read just
  // that byte of the role.
  for (uint16_t role : std::vector<uint16_t>{kAuthorizer, kFilter, 0, 4, 0x0101, 65535}) {
    SCOPED_TRACE("role " + std::to_string(role));
    ASSERT_TRUE(c.send(begin_request(3, role, kKeepConn) + stream(kParams, 3, pairs(p)) +
                       stream(kStdin, 3, "") + stream(kData, 3, "")));
    Exchange e = read_fastcgi(c, 3);
    ASSERT_TRUE(e.complete);
    Answer a = answers(e.records)[3];
    EXPECT_EQ(kUnknownRole, a.protocol_status);
    EXPECT_EQ("", a.out);
    EXPECT_EQ(1u, e.records.size()) << "more than END_REQUEST";
  }
  ASSERT_TRUE(c.send(request(4, p)));
  expect_listing(read_fastcgi(c, 4), 4, listing(p));
}

// Each case puts stray records in front of a normal request, whose listing must come back
// unchanged. The EARLY pair, for one, must not turn up in it.
TEST(FastCgi, IgnoresRecordsForRequestsNotBegun) {
  En en;
  Pairs p = {{"REAL", "1"}};
  struct {
    const char* name;
    std::string before;
  } cases[] = {
      {"PARAMS before BEGIN_REQUEST", stream(kParams, 1, pair("EARLY", "1"))},
      {"STDIN for an id never begun", stream(kStdin, 7, "body")},
      {"FCGI_DATA for an id never begun", stream(kData, 3, "data")},
      {"an unknown type for an id never begun", record(50, 2, "x")},
      {"an unknown type for the request's own id", begin_request(1) + record(77, 1, "x")},
      {"ABORT_REQUEST for an id never begun", abort_request(9)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = en.connect();
    std::string req = request(1, p);
    // A case that already opens with BEGIN_REQUEST for id 1 would otherwise begin it twice, which
    // makes en close the connection. The first 8 bytes, the header, are enough to tell, and the 16
    // dropped are that header and its 8-byte body.
    if (k.before.compare(0, 8, begin_request(1), 0, 8) == 0) req = req.substr(16);
    ASSERT_TRUE(c.send(k.before + req));
    expect_listing(read_fastcgi(c, 1), 1, listing(p));
  }
}

// The list applies to TCP peers and not to Unix sockets, which are served whatever it holds.
// Addresses are compared by value: the long spelling of ::1 matches, and an IPv4 entry matches a
// peer that arrives as an IPv4-mapped IPv6 address.
TEST(FastCgi, WebServerAddrsClosesOtherPeers) {
  struct {
    const char* addrs;
    Transport transport;
    bool served;
  } cases[] = {
      {"127.0.0.1", Transport::Tcp, true},
      {"10.1.2.3", Transport::Tcp, false},
      {"10.1.2.3,127.0.0.1", Transport::Tcp, true},
      {" 10.1.2.3 ,\t127.0.0.1 ", Transport::Tcp, true},
      {"127.0.0.2", Transport::Tcp, false},
      {"::1", Transport::Tcp, false},
      {"10.1.2.3", Transport::Unix, true},
      {"::1", Transport::Tcp6, true},
      {"0:0:0:0:0:0:0:1", Transport::Tcp6, true},
      {"10.1.2.3,::1", Transport::Tcp6, true},
      {"127.0.0.1", Transport::Tcp6, false},
      {"::2", Transport::Tcp6, false},
      {"127.0.0.1", Transport::Mapped, true},
      {"10.1.2.3", Transport::Mapped, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.addrs) + " over " + name(k.transport));
    // Relies on the order of the enum, in which the transports that need IPv6 start at Tcp6.
    if (k.transport >= Transport::Tcp6 && !have_ipv6()) continue;
    Options o;
    o.transport = k.transport;
    o.env = {std::string("FCGI_WEB_SERVER_ADDRS=") + k.addrs};
    En en(o);
    Conn c = en.connect();
    ASSERT_TRUE(c.ok());
    // The result of the send is not checked, because en may already have closed a peer that is not
    // on the list. Connecting does succeed even then, as the peer is turned away afterwards.
    c.send(request(1, {{"A", "1"}}));
    if (k.served)
      expect_listing(read_fastcgi(c, 1), 1, listing({{"A", "1"}}));
    else
      expect_closed(c);
  }
}

// A list that cannot be read would let in everyone or no one.
TEST(FastCgi, AnUnreadableWebServerAddrsEndsItAtStart) {
  for (const char* addrs : {"", " ", ",", "127.0.0.1,", "127.0.0.1,,::1", "localhost",
                            "127.0.0.1 ::1", "127.0.0.1;::1", "10.1.2.3/8"}) {
    SCOPED_TRACE(std::string("\"") + addrs + "\"");
    Options o;
    o.transport = Transport::Tcp;
    o.env = {std::string("FCGI_WEB_SERVER_ADDRS=") + addrs};
    o.fault_expected = true;
    En en(o);
    EXPECT_EQ("exit 1", en.wait(10000));
    // regex_match has to cover the whole text, so this asks for exactly one line on standard error
    // and nothing before or after it.
    EXPECT_TRUE(std::regex_match(en.err(), std::regex("en: FCGI_WEB_SERVER_ADDRS: [^\n]+\n")))
        << en.err();
  }
}

// The start of a pair with both lengths in the four-byte form, whose top bit marks the form and
// leaves 0x7fffffff as the largest length. Just eight bytes follow, far fewer than the tests
// announce.
std::string long_lengths(uint32_t name, uint32_t value) {
  return length(name, true) + length(value, true) + "abcdefgh";
}

// Each on a connection of its own, while another waits mid-request: en
// closes the one and serves the other.
TEST(FastCgi, MalformedInputClosesItsConnectionOnly) {
  En en;
  Pairs p = {{"A", "1"}};
  std::string begun = begin_request(1);
  Header v2;
  v2.version = 2;
  v2.type = kParams;
  v2.id = 1;
  Header v0 = v2;
  v0.version = 0;
  Header short_begin;
  short_begin.type = kBeginRequest;
  short_begin.id = 1;
  Header lying;
  lying.type = kParams;
  lying.id = 1;
  // The header announces 100 bytes of content, but the case that uses it sends 10 and then ends
  // the input.
  lying.content_length = 100;
  // Where end_input is set, the bytes are merely incomplete and en would rightly wait for more;
  // shutting down the write side makes them final. The others are wrong as they stand. Two lengths
  // of 0x40000000 add up to 0x80000000, one more than a signed 32-bit number can hold.
  struct {
    const char* name;
    std::string bytes;
    bool end_input;  // shut down the write side after it
  } cases[] = {
      {"version 2 first", std::string("\x02\x01\x00\x01\x00\x08\x00\x00", 8) + std::string(8, '\0'),
       false},
      {"version 255 first",
       std::string("\xff\x01\x00\x01\x00\x08\x00\x00", 8) + std::string(8, '\0'), false},
      {"version 2 after BEGIN_REQUEST", begun + record(v2, pairs(p)), false},
      {"version 0 after BEGIN_REQUEST", begun + record(v0, pairs(p)), false},
      {"BEGIN_REQUEST for an id already open", begun + begun, false},
      {"a BEGIN_REQUEST body too short", record(short_begin, std::string(3, '\0')), false},
      {"a name of 0x7fffffff bytes", begun + stream(kParams, 1, long_lengths(0x7fffffff, 1)),
       false},
      {"a value of 0x7fffffff bytes", begun + stream(kParams, 1, long_lengths(1, 0x7fffffff)),
       false},
      {"lengths whose sum overflows 32 bits",
       begun + stream(kParams, 1, long_lengths(0x7fffffff, 0x7fffffff)), false},
      {"lengths whose sum passes 2 GiB",
       begun + stream(kParams, 1, long_lengths(0x40000000, 0x40000000)), false},
      {"lengths that wrap with the bytes before",
       begun + stream(kParams, 1, pairs(p) + long_lengths(0x7ffffff8, 0x7ffffff8)), false},
      {"a pair cut short by the end of PARAMS", begun + stream(kParams, 1, pairs(p).substr(0, 3)),
       false},
      {"a four-byte length cut short by the end of PARAMS",
       begun + stream(kParams, 1, length(200, true).substr(0, 2)), false},
      {"a header cut short", begun.substr(0, 5), true},
      {"a record cut short", begun + record(lying, std::string(10, 'x')), true},
      {"a request cut short before its body", begun + stream(kParams, 1, pairs(p)), true},
  };
  // Opened before the cases and finished after them, so its half-sent parameters must survive
  // every refusal in between.
  Conn waiting = en.connect();
  ASSERT_TRUE(waiting.send(begin_request(1, kResponder, kKeepConn) + record(kParams, 1, pairs(p))));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    expect_refused(en, k.bytes, k.end_input);
    // Another connection meanwhile is served.
    Conn other = en.connect();
    ASSERT_TRUE(other.send(request(2, p)));
    expect_listing(read_fastcgi(other, 2), 2, listing(p));
  }
  ASSERT_TRUE(waiting.send(record(kParams, 1, "") + stream(kStdin, 1, "")));
  expect_listing(read_fastcgi(waiting, 1), 1, listing(p));
}

TEST(FastCgi, ParametersUpToOneMebibyte) {
  En en;
  const size_t mib = 1 << 20;
  // One pair whose encoding fills the stream exactly: 1 + 4 + 1 + value.
  Pairs at_limit = {{"P", std::string(mib - 6, 'p')}};
  // Guards the arithmetic above: if the encoding were not exactly 1 MiB, the test would no longer
  // sit on the limit.
  ASSERT_EQ(mib, pairs(at_limit).size());
  Conn c = en.connect();
  ASSERT_TRUE(c.send(request(1, at_limit)));
  expect_listing(read_fastcgi(c, 1), 1, listing(at_limit));

  // Past it, the request alone is refused, as overloaded: the others
  // on its connection go on, and so does the connection where it is kept.
  std::string past = pairs({{"P", std::string(mib - 5, 'p')}});
  std::string many;
  // Goes on until the pairs encode to more than 2 MiB, well past the limit, so no single pair is
  // large and the total alone is too much.
  for (int i = 0; many.size() <= 2 * mib; ++i)
    many += pair("N" + std::to_string(i), std::string(100, 'v'));
  struct {
    const char* name;
    std::string params;
    bool ended;
  } cases[] = {
      {"one byte past it", past, true},
      {"many small pairs past it, never ended", many, false},
  };
  for (const auto& k : cases) {
    for (uint8_t flags : {uint8_t{0}, uint8_t{kKeepConn}}) {
      SCOPED_TRACE(std::string(k.name) + (flags ? ", kept" : ", not kept"));
      Conn shared = en.connect();
      Pairs other = {{"OTHER", "1"}};
      // The second case leaves out the empty record that ends PARAMS, so en must refuse when the
      // limit is passed and cannot wait for the end.
      std::string params = k.ended ? stream(kParams, 1, k.params) : pieces(kParams, 1, k.params);
      // Request 2 is begun first and finished last, so it is open all the while request 1 is being
      // refused. It asks for the connection to be kept, but when request 1 did not, the connection
      // still closes once both have ended.
      ASSERT_TRUE(shared.send(begin_request(2, kResponder, kKeepConn) +
                              record(kParams, 2, pairs(other)) +
                              begin_request(1, kResponder, flags) + params + stream(kStdin, 1, "") +
                              record(kParams, 2, "") + record(kStdin, 2, "")));
      Exchange e = read_ends(shared, 2);
      ASSERT_TRUE(e.complete);
      Answer refused = answers(e.records)[1];
      EXPECT_EQ(kOverloaded, refused.protocol_status);
      EXPECT_EQ("", refused.out);
      expect_listing(only(e, 2), 2, listing(other));
      Pairs next = {{"NEXT", "1"}};
      // en may have closed it already.
      shared.send(request(3, next));
      if (flags)
        expect_listing(read_fastcgi(shared, 3), 3, listing(next));
      else
        expect_closed(shared);
    }
  }
}

// Without FCGI_KEEP_CONN, en closes the connection once it has answered,
// refused or not, unless another request is still open on it.
TEST(FastCgi, ClosesAConnectionNotKeptOnceItsRequestsEnd) {
  En en;
  Pairs p = {{"A", "1"}};
  std::string sixteen;
  // All sixteen ask for the connection to be kept. In the case that uses them the refused
  // seventeenth is the one without the flag, so the close at the end is due to it.
  for (uint16_t id = 1; id <= 16; ++id) sixteen += begin_request(id, kResponder, kKeepConn);
  std::string finish;
  for (uint16_t id = 1; id <= 16; ++id)
    finish += stream(kParams, id, pairs(p)) + stream(kStdin, id, "");
  struct {
    const char* name;
    std::string bytes;
    // How many END_REQUEST records to read before the connection must be closed. The seventeenth
    // request's case has 17: the refusal and the sixteen answers, which must still arrive.
    size_t ends;
  } cases[] = {
      {"answered", request(1, p), 1},
      {"an unknown role", begin_request(1, kAuthorizer), 1},
      {"aborted", begin_request(1) + record(kParams, 1, pairs(p)) + abort_request(1), 1},
      {"a seventeenth request", sixteen + begin_request(17) + finish, 17},
      {"answered while another is open",
       begin_request(2, kResponder, kKeepConn) + request(1, p) + stream(kParams, 2, pairs(p)) +
           stream(kStdin, 2, ""),
       2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = en.connect();
    ASSERT_TRUE(c.send(k.bytes));
    Exchange e = read_ends(c, k.ends);
    ASSERT_TRUE(e.complete);
    expect_closed(c);
  }
}

}  // namespace
}  // namespace gw
