// Feeds one connection's bytes to the daemon's parsers twice, whole and
// cut into pieces, since a server may split its records and pairs
// anywhere: both runs must answer the same bytes and end the same way,
// and every FastCGI answer must be well-formed records.

#include <stdlib.h>
#include <string.h>

#include "../src/gateway.h"

namespace {

struct Run {
  Buf out;
  Verdict verdict;
};

// Pieces of 1 to 16 bytes, and now and then of up to 4 KiB, in an order
// that the input itself chooses.
size_t piece(uint32_t* state) {
  *state ^= *state << 13;
  *state ^= *state >> 17;
  *state ^= *state << 5;
  return *state % 8 == 0 ? 1 + *state % 4096 : 1 + *state % 16;
}

Run feed(const uint8_t* data, size_t size, uint32_t seed) {
  Run r{};
  Session s{};
  uint32_t state = seed | 1;
  for (size_t at = 0; at < size && r.verdict == GO_ON;) {
    size_t n = seed ? piece(&state) : size;
    if (n > size - at) n = size - at;
    r.verdict = session_feed(&s, data + at, n, &r.out);
    at += n;
  }
  session_free(&s);
  return r;
}

void check_records(const Buf& out) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(out.data);
  size_t left = out.len;
  while (left > 0) {
    if (left < 8 || p[0] != 1) abort();
    size_t n = 8u + (static_cast<size_t>(p[4]) << 8 | p[5]) + p[6];
    if (n > left) abort();
    p += n;
    left -= n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t seed = static_cast<uint32_t>(size) * 2654435761u;
  for (size_t i = 0; i < size; ++i) seed = seed * 31 + data[i];
  Run whole = feed(data, size, 0);
  Run cut = feed(data, size, seed ? seed : 1);
  if (whole.verdict != cut.verdict || whole.out.len != cut.out.len ||
      (whole.out.len && memcmp(whole.out.data, cut.out.data, whole.out.len) != 0))
    abort();
  if (size > 0 && data[0] == 1) check_records(whole.out);
  buf_free(&whole.out);
  buf_free(&cut.out);
  return 0;
}
