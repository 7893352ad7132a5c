// Feeds one connection's bytes to the daemon's parsers whole and cut into
// pieces, since a server may split its records and pairs anywhere: both
// runs must answer the same bytes and end the same way, and every FastCGI
// answer must be well-formed records. Bad bytes after them must take
// nothing away: what the first bytes were answered stays, whole. The
// head's fast scan must stop where the plain byte loop stops.

#include "../src/gateway.h"

#include <stdlib.h>
#include <string.h>

#include "../src/scan.h"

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
  // A peer, so that the PROXY header's decoding is driven too.
  Peer peer{};
  s.peer = &peer;
  uint32_t state = seed | 1;
  for (size_t at = 0; at < size && r.verdict == GO_ON;) {
    size_t n = seed ? piece(&state) : size;
    if (n > size - at) n = size - at;
    size_t took;
    r.verdict = session_feed(&s, data + at, n, &out, 0, &took);
    // Nothing here reads the answers: a parser that waits for the peer
    // to read is as far as the bytes go.
    if (took < n) break;
    at += n;
  }
  size_t took;
  if (then_junk && r.verdict == GO_ON) session_feed(&s, junk, sizeof junk, &out, 0, &took);
  session_free(&s);
  buf_free(&peer.proxy);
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

// The length of the HTTP answer at p, as its head says, or 0 where there
// is none whole. In HTTP, a head that the next answer or the end follows
// at once may be a HEAD request's, since no request that en echoes begins
// as an answer does; uwsgi's answer always has its body.
size_t answer_at(const char* p, size_t left, bool http) {
  if (left < 9 || memcmp(p, "HTTP/1.1 ", 9) != 0) return 0;
  const char* end = static_cast<const char*>(memmem(p, left, "\r\n\r\n", 4));
  if (!end) return 0;
  size_t head = static_cast<size_t>(end - p) + 4;
  const char* cl = static_cast<const char*>(memmem(p, head, "\r\nContent-Length: ", 18));
  size_t len = cl ? strtoul(cl + 18, nullptr, 10) : 0;
  size_t after = left - head;
  if (http && (after == 0 || (after >= 9 && memcmp(p + head, "HTTP/1.1 ", 9) == 0))) return head;
  return after < len ? 0 : head + len;
}

// Where memory ran short, what came is the answers of a run that had
// enough, up to one of them, then at most one refusal, whole: never a part
// of an answer.
void check_short(const Buf& whole, const Buf& tight, bool http) {
  size_t best = 0;
  for (size_t at = 0, n; at < whole.len; at += n) {
    n = answer_at(whole.data + at, whole.len - at, http);
    if (n == 0) return;  // uwsgi's and SCGI's listings, HTTP/2's frames
    if (at + n <= tight.len && memcmp(whole.data, tight.data, at + n) == 0) best = at + n;
  }
  const char* rest = tight.data + best;
  size_t left = tight.len - best;
  if (left == 0) return;
  if (answer_at(rest, left, false) != left || (rest[9] != '4' && rest[9] != '5')) abort();
}

// The head's scans, sixteen or eight bytes at a time, stop where the plain
// loop stops, and the LF search where memchr does, from every alignment
// and with every length of tail.
void check_scan(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  for (size_t from = 0; from < size && from < 32; ++from) {
    for (size_t cut = 0; cut < size - from && cut < 32; ++cut) {
      const char* end = p + size - cut;
      const char* want = field_stop_bytes(p + from, end);
      if (field_stop(p + from, end) != want || field_stop_words(p + from, end) != want) abort();
      const char* lf = static_cast<const char*>(memchr(p + from, '\n', size - cut - from));
      if (!lf) lf = end;
      if (find_lf(p + from, end) != lf || lf_words(p + from, end) != lf) abort();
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
  // With little memory, whatever runs short, the answers that come are
  // whole: a refusal in place of an answer, never a part of one.
  held_limit = size_t{4096} << (seed % 8);
  Run tight = feed(data, size, seed % 3 ? seed | 1 : 0, false);
  held_limit = max_held;
  bool http = size > 0 && ((data[0] >= 'A' && data[0] <= 'Z') || data[0] == '\r');
  bool scgi = size > 0 && data[0] >= '0' && data[0] <= '9';
  if (size > 0 && data[0] == 1)
    check_records(tight.out);
  else if (!scgi)
    check_short(whole.out, tight.out, http);
  free(tight.out.data);
  free(whole.out.data);
  free(cut.out.data);
  free(spoilt.out.data);
  // Whatever the bytes did, every buffer is given back, and the count of
  // what they hold with it.
  if (held() != 0) abort();
  return 0;
}
