// Feeds one connection's bytes to the daemon's parsers whole and cut into
// pieces, since a server may split its records and pairs anywhere: both
// runs must answer the same bytes and end the same way, and every FastCGI
// answer must be well-formed records. Bad bytes after them must take
// nothing away: what the first bytes were answered stays, whole. The
// head's fast scan must stop where the plain byte loop stops.

#include "../src/gateway.h"
#include "../src/scan.h"

#include <stdlib.h>
#include <string.h>

namespace {

struct Run {
  Buf out;  // the output's pieces, one after another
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

// A FastCGI record of version 0, then bytes no protocol takes.
const uint8_t junk[16] = {0, 6, 0, 1, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

Run feed(const uint8_t* data, size_t size, uint32_t seed, bool then_junk) {
  Run r{};
  Session s{};
  Out out{};
  uint32_t state = seed | 1;
  for (size_t at = 0; at < size && r.verdict == GO_ON;) {
    size_t n = seed ? piece(&state) : size;
    if (n > size - at) n = size - at;
    r.verdict = session_feed(&s, data + at, n, &out);
    at += n;
  }
  if (then_junk && r.verdict == GO_ON) session_feed(&s, junk, sizeof junk, &out);
  session_free(&s);
  struct iovec iov[out_pieces];
  unsigned n = out_iov(&out, iov, out_pieces);
  size_t total = 0;
  for (unsigned i = 0; i < n; ++i) total += iov[i].iov_len;
  if (total != out.unsent) abort();
  r.out.data = static_cast<char*>(malloc(total + 1));
  for (unsigned i = 0; i < n; ++i) {
    memcpy(r.out.data + r.out.len, iov[i].iov_base, iov[i].iov_len);
    r.out.len += iov[i].iov_len;
  }
  out_free(&out);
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

// The head's scan, sixteen or eight bytes at a time, stops where the plain
// loop stops, from every alignment and with every length of tail.
void check_scan(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  for (size_t from = 0; from < size && from < 32; ++from) {
    for (size_t cut = 0; cut < size - from && cut < 32; ++cut) {
      const char* end = p + size - cut;
      const char* want = field_stop_bytes(p + from, end);
      if (field_stop(p + from, end) != want || field_stop_words(p + from, end) != want) abort();
    }
  }
}

bool same(const Run& a, const Run& b) {
  return a.verdict == b.verdict && a.out.len == b.out.len &&
         (a.out.len == 0 || memcmp(a.out.data, b.out.data, a.out.len) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t seed = static_cast<uint32_t>(size) * 2654435761u;
  for (size_t i = 0; i < size; ++i) seed = seed * 31 + data[i];
  check_scan(data, size);
  Run whole = feed(data, size, 0, false);
  Run cut = feed(data, size, seed ? seed : 1, false);
  Run spoilt = feed(data, size, 0, true);
  if (!same(whole, cut)) abort();
  if (size > 0 && data[0] == 1) {
    check_records(whole.out);
    check_records(spoilt.out);
  }
  if (spoilt.out.len < whole.out.len || memcmp(spoilt.out.data, whole.out.data, whole.out.len) != 0)
    abort();
  free(whole.out.data);
  free(cut.out.data);
  free(spoilt.out.data);
  // Whatever the bytes did, every buffer is given back, and the count of
  // what they hold with it.
  if (held() != 0) abort();
  return 0;
}
