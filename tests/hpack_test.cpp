// en's HPACK decoder: RFC 7541's own examples, a malformed block of each
// kind, the representation it reports, and its dynamic table against a
// plain model over many blocks, so that the ring's wrapping shows.

#include "../src/hpack.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Each pair of hex digits becomes one byte, so "0081" gives 0x00 then 0x81. An empty string gives
// an empty block. std::stoi throws on a pair that starts with no hex digit, which fails the test.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// fields and reps do not run in step: a size update is kept in reps but has no entry in fields, so
// a test that walks both needs an index for each.
struct Decoded {
  HpackStep end;
  Fields fields;
  std::vector<HpackField> reps;
  std::string why;
  std::string listing;  // the buffer as the caller is left with it
};

// Runs one block to its end through d, which the caller owns and may pass again. The dynamic table
// therefore carries over from call to call, while the output buffer and the block's position last
// for one call only.
Decoded decode(Hpack* d, const std::string& block, uint64_t bound = UINT64_MAX,
               const char* between = nullptr, const char* after = nullptr) {
  Decoded r{};
  Buf out{};
  HpackBlock b;
  hpack_block(&b, reinterpret_cast<const uint8_t*>(block.data()), block.size(), bound, between,
              after);
  HpackField f;
  // Any step other than HPACK_FIELD ends the loop, and r.end keeps it, so callers can tell a clean
  // end from an error or a list past the bound.
  while ((r.end = hpack_next(d, &b, &out, &f)) == HPACK_FIELD) {
    r.reps.push_back(f);
    // A size update has no name or value to copy out, so its offsets are not read.
    if (f.kind == HPACK_SIZE_UPDATE) continue;
    // Names and values are offsets into out, looked up from out.data afresh for each field and
    // copied at once, as the buffer is freed before the return.
    r.fields.emplace_back(std::string(out.data + f.name_at, f.name_len),
                          std::string(out.data + f.value_at, f.value_len));
  }
  if (r.end == HPACK_ERROR) r.why = d->why;
  // The buffer starts zeroed, so a block that wrote nothing may leave no data pointer to copy
  // from.
  if (out.len) r.listing.assign(out.data, out.len);
  buf_free(&out);
  return r;
}

// Copies the dynamic table out, newest entry first, through hpack_entry's indices, which start at
// 1 here and not at 62 as on the wire.
Fields table(const Hpack* d) {
  Fields t;
  for (uint32_t i = 1; i <= d->n; ++i) {
    Buf out{};
    size_t name_len;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns one.
    EXPECT_TRUE(hpack_entry(d, i, &out, &name_len));
    // hpack_entry gives name and value back to back, and name_len is the only mark of where one
    // stops.
    t.emplace_back(std::string(out.data, name_len),
                   std::string(out.data + name_len, out.len - name_len));
    buf_free(&out);
  }
  return t;
}

// One block and the state it must leave behind. size counts each entry as name plus value plus 32:
// custom-key with custom-header is 10 + 13 + 32 = 55.
struct Step {
  const char* hex;
  Fields fields;
  Fields table;  // newest first
  uint32_t size;
};

// The steps share one decoder and run in order, since later blocks refer by index to entries that
// earlier ones added.
struct Example {
  const char* name;
  uint32_t table_size;
  std::vector<Step> steps;
};

const Fields request1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields request2 = {{":method", "GET"},
                         {":scheme", "http"},
                         {":path", "/"},
                         {":authority", "www.example.com"},
                         {"cache-control", "no-cache"}};
const Fields request3 = {{":method", "GET"},
                         {":scheme", "https"},
                         {":path", "/index.html"},
                         {":authority", "www.example.com"},
                         {"custom-key", "custom-value"}};
// Only :authority is here because the first request's other fields are indexed from the static
// table and add nothing. Its size is 10 + 15 + 32 = 57.
const Fields requests_table1 = {{":authority", "www.example.com"}};
// The new entry takes 13 + 8 + 32 = 53 bytes, for 110 in all, and moves :authority from index 62
// to 63, which is why the third request names it with bf where the second used be.
const Fields requests_table2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Fields requests_table3 = {{"custom-key", "custom-value"},
                                {"cache-control", "no-cache"},
                                {":authority", "www.example.com"}};

const char* date1 = "Mon, 21 Oct 2013 20:13:21 GMT";
const char* date2 = "Mon, 21 Oct 2013 20:13:22 GMT";
const char* location = "https://www.example.com";
const char* cookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
const Fields response1 = {
    {":status", "302"}, {"cache-control", "private"}, {"date", date1}, {"location", location}};
const Fields response2 = {
    {":status", "307"}, {"cache-control", "private"}, {"date", date1}, {"location", location}};
const Fields response3 = {
    {":status", "200"},     {"cache-control", "private"}, {"date", date2},
    {"location", location}, {"content-encoding", "gzip"}, {"set-cookie", cookie}};
// The four entries take 63 + 65 + 52 + 42 = 222 of the 256 bytes, so the next insertion has to
// evict.
const Fields responses_table1 = {
    {"location", location}, {"date", date1}, {"cache-control", "private"}, {":status", "302"}};
// The new :status needs 42 bytes, and 222 + 42 = 264 passes 256. The oldest entry, :status 302,
// goes, and the size is 222 again.
const Fields responses_table2 = {
    {":status", "307"}, {"location", location}, {"date", date1}, {"cache-control", "private"}};
// Three insertions, each evicting: the new date (65) drops cache-control, content-encoding (52)
// drops the old date, and set-cookie (98) drops both location and :status 307, since 320 - 63 =
// 257 is still one too many. What stays is 98 + 52 + 65 = 215.
const Fields responses_table3 = {
    {"set-cookie", cookie}, {"content-encoding", "gzip"}, {"date", date2}};

TEST(Hpack, DecodesRfc7541Examples) {
  const Example examples[] = {
      {"C.2.1 literal with indexing",
       4096,
       {{"400a637573746f6d2d6b65790d637573746f6d2d686561646572",
         {{"custom-key", "custom-header"}},
         {{"custom-key", "custom-header"}},
         55}}},
      {"C.2.2 literal without indexing",
       4096,
       {{"040c2f73616d706c652f70617468", {{":path", "/sample/path"}}, {}, 0}}},
      {"C.2.3 literal never indexed",
       4096,
       {{"100870617373776f726406736563726574", {{"password", "secret"}}, {}, 0}}},
      {"C.2.4 indexed", 4096, {{"82", {{":method", "GET"}}, {}, 0}}},
      {"C.3 requests without Huffman",
       4096,
       {{"828684410f7777772e6578616d706c652e636f6d", request1, requests_table1, 57},
        {"828684be58086e6f2d6361636865", request2, requests_table2, 110},
        {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", request3, requests_table3,
         164}}},
      {"C.4 requests with Huffman",
       4096,
       {{"828684418cf1e3c2e5f23a6ba0ab90f4ff", request1, requests_table1, 57},
        {"828684be5886a8eb10649cbf", request2, requests_table2, 110},
        {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", request3, requests_table3, 164}}},
      {"C.5 responses without Huffman, evicting",
       256,
       {{"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d5"
         "46e17687474"
         "70733a2f2f7777772e6578616d706c652e636f6d",
         response1, responses_table1, 222},
        {"4803333037c1c0bf", response2, responses_table2, 222},
        {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6"
         "f3d41534"
         "44a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076657273"
         "696f6e3d31",
         response3, responses_table3, 215}}},
      {"C.6 responses with Huffman, evicting",
       256,
       {{"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78"
         "f0b97c8e9ae"
         "82ae43d3",
         response1, responses_table1, 222},
        {"4883640effc1c0bf", response2, responses_table2, 222},
        {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335d"
         "fdfcd5b3960d5"
         "af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
         response3, responses_table3, 215}}},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.name);
    Hpack d;
    // A new table for each example, at its own size: the 256 of the response examples is what
    // forces their evictions.
    hpack_init(&d, e.table_size);
    for (const Step& s : e.steps) {
      SCOPED_TRACE(s.hex);
      Decoded r = decode(&d, unhex(s.hex));
      EXPECT_EQ(r.end, HPACK_END) << r.why;
      EXPECT_EQ(r.fields, s.fields);
      // Checked after every step, so that a wrong insertion or eviction shows at the block that
      // made it, even where the fields came out right.
      EXPECT_EQ(table(&d), s.table);
      EXPECT_EQ(d.size, s.size);
    }
  }
}

// Each block gets a decoder of its own, so that no case depends on what another left in the table.
// The message is matched by a part of it, to tell that the block was refused for the reason meant.
TEST(Hpack, RefusesMalformedBlocks) {
  struct Case {
    const char* name;
    const char* hex;
    const char* why;
  };
  // Some values traced: 3fe21f is 31 + 98 + 31 * 128 = 4097, one past the limit; be is index 62,
  // the first dynamic one, with the table empty; ff808080808000 is worth just 127 and is refused
  // for its length; ffffffffff0f is 127 + 4294967295, which 32 bits cannot hold.
  const Case cases[] = {
      {"padding of zeros", "0081000000", "Huffman padding"},
      {"padding of 8 ones", "0081ff00", "Huffman padding"},
      {"'a' then 11 bits of padding", "00821fff00", "Huffman padding"},
      {"a code cut by the string's end", "0081fe00", "Huffman padding"},
      {"EOS", "0084ffffffff00", "EOS"},
      {"EOS after a symbol", "00850fffffffff00", "EOS"},
      {"index 0", "80", "an index of 0"},
      {"index past the static table, none dynamic", "be", "past the dynamic table"},
      {"a name's index past the tables", "7f0000", "past the dynamic table"},
      {"a name's index past, never indexed", "1f300000", "past the dynamic table"},
      {"an integer past 32 bits", "ffffffffff0f", "past 32 bits"},
      {"an integer of six continuation bytes", "ff808080808000", "past 32 bits"},
      {"an integer cut short", "ff80", "ends inside an integer"},
      {"a size update past 4096", "3fe21f", "past SETTINGS_HEADER_TABLE_SIZE"},
      {"a size update after a field", "8220", "after a field"},
      {"a size update between fields", "2082203f", "after a field"},
      {"a name longer than the block", "0005616263", "longer than the rest"},
      {"a value longer than the block", "00016105616263", "longer than the rest"},
      {"a Huffman value longer than the block", "0001618561", "longer than the rest"},
      {"a block ending before the value", "000161", "ends before a string"},
      {"a block ending before the name", "00", "ends before a string"},
      {"an indexed name, no value", "41", "ends before a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hpack d;
    hpack_init(&d, 4096);
    Decoded r = decode(&d, unhex(c.hex));
    EXPECT_EQ(r.end, HPACK_ERROR);
    EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
  }
}

// The edges just inside what the malformed cases pass.
TEST(Hpack, TakesWhatIsJustAllowed) {
  struct Case {
    const char* name;
    const char* hex;
    Fields fields;
  };
  // Near twins of the refused blocks: 3fe11f is 31 + 97 + 31 * 128 = 4096 exactly; 1f is the five
  // bits 00011 for 'a' and three ones of padding; 0f2e is 15 + 46 = 61, the last static index. The
  // value with a NUL is built with its length, or it would stop at the NUL.
  const Case cases[] = {
      {"a size update of 4096, twice", "3fe11f3fe11f82", {{":method", "GET"}}},
      {"a size update to 0 and back", "203fe11f", {}},
      {"'a' and 3 bits of padding", "00811f00", {{"a", ""}}},
      {"an empty Huffman string", "008000", {{"", ""}}},
      {"a 30-bit code", "0084fffffff300", {{"\n", ""}}},
      {"an integer of five continuation bytes", "0f80808080000161", {{"accept-charset", "a"}}},
      {"a name index of 61", "0f2e00", {{"www-authenticate", ""}}},
      {"every byte in a raw value", "0001610200ff", {{"a", std::string("\0\xff", 2)}}},
      {"an empty field added to the table, then indexed", "400000be", {{"", ""}, {"", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hpack d;
    hpack_init(&d, 4096);
    Decoded r = decode(&d, unhex(c.hex));
    EXPECT_EQ(r.end, HPACK_END) << r.why;
    EXPECT_EQ(r.fields, c.fields);
  }
}

// Checks how each field was coded, which fields alone cannot show: the same :authority pair comes
// once as a literal and once by index.
TEST(Hpack, ReportsEachRepresentation) {
  Hpack d;
  hpack_init(&d, 4096);
  // A size update; incremental with an indexed name, Huffman value; then
  // the entry it made, by index; incremental with a literal Huffman name;
  // without indexing, static name; never indexed, literal raw name;
  // never indexed, indexed name past 15; without indexing, dynamic name.
  std::string block = unhex(
      "3fe11f"
      "418cf1e3c2e5f23a6ba0ab90f4ff"
      "be"
      "408825a849e95ba97d7f0161"
      "040c2f73616d706c652f70617468"
      "100870617373776f726406736563726574"
      "1f08077365637265748f"
      "0f3000");
  Decoded r = decode(&d, block);
  ASSERT_EQ(r.end, HPACK_END) << r.why;
  struct Want {
    HpackKind kind;
    uint32_t index;
    bool name_huffman, value_huffman;
    const char *name, *value;
  };
  // For a size update, index holds the new size; for a literal name it is 0. The last row is 63
  // because custom-key was added after :authority and pushed it on from 62, while the literals
  // between them and the end add no entry.
  const Want want[] = {
      {HPACK_SIZE_UPDATE, 4096, false, false, nullptr, nullptr},
      {HPACK_INCREMENTAL, 1, false, true, ":authority", "www.example.com"},
      {HPACK_INDEXED, 62, false, false, ":authority", "www.example.com"},
      {HPACK_INCREMENTAL, 0, true, false, "custom-key", "a"},
      {HPACK_WITHOUT, 4, false, false, ":path", "/sample/path"},
      {HPACK_NEVER, 0, false, false, "password", "secret"},
      {HPACK_NEVER, 23, false, false, "authorization", "secret\x8f"},
      {HPACK_WITHOUT, 63, false, false, ":authority", ""},
  };
  // The loop below indexes want by the length of reps, so a different count has to stop the test
  // here.
  ASSERT_EQ(r.reps.size(), sizeof want / sizeof want[0]);
  // Moves on only for rows with a name, as the size update in reps has no counterpart in fields.
  size_t field = 0;
  for (size_t i = 0; i < r.reps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.reps[i].kind, want[i].kind);
    EXPECT_EQ(r.reps[i].index, want[i].index);
    EXPECT_EQ(r.reps[i].name_huffman, want[i].name_huffman);
    EXPECT_EQ(r.reps[i].value_huffman, want[i].value_huffman);
    if (!want[i].name) continue;
    EXPECT_EQ(r.fields[field].first, want[i].name);
    EXPECT_EQ(r.fields[field].second, want[i].value);
    ++field;
  }
}

TEST(Hpack, BuildsTheListingInPlace) {
  Hpack d;
  hpack_init(&d, 4096);
  // The two strings are written after each name and after each value, straight into the output
  // buffer, and the fields' offsets and lengths leave them out.
  Decoded r = decode(&d, unhex("828684418cf1e3c2e5f23a6ba0ab90f4ff"), UINT64_MAX, ": ", "\r\n");
  ASSERT_EQ(r.end, HPACK_END) << r.why;
  EXPECT_EQ(r.listing,
            ":method: GET\r\n:scheme: http\r\n:path: /\r\n:authority: www.example.com\r\n");
  // The entry holds the field alone, without the framing.
  EXPECT_EQ(table(&d), requests_table1);
}

// Past the caller's bound the fields go on into the table, unseen: the
// next block may name them.
TEST(Hpack, BoundsTheDecodedList) {
  const std::string first = unhex("828684410f7777772e6578616d706c652e636f6d");
  // :method GET, :scheme http, :path / are 42 + 43 + 38; :authority
  // www.example.com 57 more.
  struct Case {
    uint64_t bound;
    HpackStep end;
    size_t fields;
  };
  // The bound is inclusive: 180 is the whole list and passes, 179 loses the last field. 123 is
  // exactly the first three, and 122 leaves room for two.
  const Case cases[] = {{180, HPACK_END, 4},
                        {179, HPACK_TOO_LARGE, 3},
                        {123, HPACK_TOO_LARGE, 3},
                        {122, HPACK_TOO_LARGE, 2},
                        {0, HPACK_TOO_LARGE, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    Hpack d;
    hpack_init(&d, 4096);
    // The framing adds four bytes a field to the listing, yet a bound of 180 still takes all four
    // fields: it is not counted.
    Decoded r = decode(&d, first, c.bound, ": ", "\r\n");
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.fields.size(), c.fields);
    // Holds even at a bound of 0, where no field is handed out. Otherwise decoder and encoder
    // would disagree on every later dynamic index.
    EXPECT_EQ(table(&d), requests_table1);
    // Nothing of the fields not handed out is left in the listing.
    std::string listing;
    for (auto& f : r.fields) listing += f.first + ": " + f.second + "\r\n";
    EXPECT_EQ(r.listing, listing);
    // Same decoder, no bound: HPACK_TOO_LARGE ends one block's list and leaves the decoder fit for
    // the next block, unlike an error.
    Decoded next = decode(&d, unhex("be"));
    EXPECT_EQ(next.end, HPACK_END);
    EXPECT_EQ(next.fields, (Fields{{":authority", "www.example.com"}}));
  }
}

// Blocks of literals of every length up to past the table, size updates
// and references to entries, the table after each against a deque.
TEST(Hpack, KeepsTheDynamicTableAsAModelDoes) {
  // A fixed seed, so that a failing block number names the same block on every run.
  std::mt19937 mt(7541);
  auto rng = [&mt] { return static_cast<uint32_t>(mt()); };
  Hpack d;
  hpack_init(&d, 4096);
  // The front is the newest entry, so model[at] is the entry with dynamic index at + 1, in the
  // order table() returns.
  std::deque<std::pair<std::string, std::string>> model;
  uint32_t model_max = 4096;
  // Summed afresh each time and not kept as a running count, so the model has no bookkeeping of
  // its own to go wrong.
  auto model_size = [&] {
    uint32_t s = 0;
    for (auto& e : model) s += static_cast<uint32_t>(e.first.size() + e.second.size() + 32);
    return s;
  };
  // Drops the oldest entries until at most `most` bytes are left. An empty model sums to 0, so the
  // loop ends for any limit.
  auto evict = [&](uint32_t most) {
    while (model_size() > most) model.pop_back();
  };
  // Writes an HPACK integer, with first holding the pattern bits above the prefix. For 4096 with 5
  // bits and 0x20: the first byte is 0x3f, 4065 is left, and 0xe1 and 0x1f follow.
  auto integer = [](std::string* out, uint8_t first, unsigned prefix, uint32_t v) {
    uint32_t mask = (1u << prefix) - 1;
    // Strictly less: a value equal to the mask fills the prefix and needs a further byte of 0, so
    // 127 in 7 bits is 7f 00.
    if (v < mask) {
      *out += static_cast<char>(first | v);
      return;
    }
    *out += static_cast<char>(first | mask);
    v -= mask;
    while (v >= 128) {
      *out += static_cast<char>(0x80 | (v & 0x7f));
      v >>= 7;
    }
    *out += static_cast<char>(v);
  };
  for (int block = 0; block < 400; ++block) {
    SCOPED_TRACE(block);
    std::string b;
    Fields want;
    if (rng() % 8 == 0) {
      // Stays within 0 to 4096, since a larger size would be refused. It comes before any field,
      // the one place an update is allowed.
      model_max = rng() % 2 ? 4096 : rng() % 4097;
      integer(&b, 0x20, 5, model_max);
      // A smaller size evicts at once, not at the next insertion.
      evict(model_max);
    }
    for (uint32_t i = rng() % 6; i > 0; --i) {
      // The empty check comes first, as the next line takes a remainder by the model's size.
      if (!model.empty() && rng() % 3 == 0) {
        uint32_t at = rng() % static_cast<uint32_t>(model.size());
        // Dynamic indices follow the static ones, so the newest entry, at 0, is 62. An indexed
        // field leaves the table as it was.
        integer(&b, 0x80, 7, hpack_static_entries + 1 + at);
        want.push_back(model[at]);
        continue;
      }
      // Mostly short, so that many entries live together and wrap around, with one length in four
      // drawn from up to 4999, enough to pass the whole table alone.
      size_t name_len = rng() % 4 ? rng() % 40 : rng() % 5000;
      size_t value_len = rng() % 4 ? rng() % 300 : rng() % 5000;
      std::string name, value;
      for (size_t k = 0; k < name_len; ++k) name += static_cast<char>('a' + rng() % 26);
      for (size_t k = 0; k < value_len; ++k) value += static_cast<char>(rng());
      // Incremental indexing with a name index of 0: both strings follow as literals, and the 0
      // passed as their first byte leaves the Huffman bit clear.
      b += '\x40';
      integer(&b, 0, 7, static_cast<uint32_t>(name_len));
      b += name;
      integer(&b, 0, 7, static_cast<uint32_t>(value_len));
      b += value;
      want.emplace_back(name, value);
      // An entry larger than the table empties it and is not stored, though its field is still
      // reported. The check also keeps the subtraction below from wrapping under 0.
      if (name_len + value_len + 32 > model_max) {
        model.clear();
      } else {
        // Room is made before the entry goes in: with a maximum of 100 and an entry of 60, the old
        // ones are cut to 40.
        evict(model_max - static_cast<uint32_t>(name_len + value_len + 32));
        model.emplace_front(name, value);
      }
    }
    Decoded r = decode(&d, b);
    // ASSERT stops at the first block that differs, because the tables would disagree from there
    // on and each later failure would only echo it.
    ASSERT_EQ(r.end, HPACK_END) << r.why;
    ASSERT_EQ(r.fields, want);
    ASSERT_EQ(table(&d), Fields(model.begin(), model.end()));
    // The decoder's own count is held against the model's sum, as a drifting count would evict too
    // early or too late in later blocks.
    ASSERT_EQ(d.size, model_size());
  }
}

}  // namespace
