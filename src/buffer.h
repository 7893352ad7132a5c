// What en holds for its connections: growing buffers, the output queue
// each connection writes from, and the one count of both that every
// connection's requests are bounded by together.

#ifndef EN_BUFFER_H
#define EN_BUFFER_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/uio.h>

// Every buffer and every parser's state of every connection together:
// past it, the connection that holds the most makes room or is refused,
// however the others spread their bytes over connections and requests.
constexpr size_t max_held = 64u << 20;
// Of that bound, what only refusals may take, so that a client refused
// for want of memory still learns why.
constexpr size_t held_reserve = 256u << 10;
// What one connection may hold, however many requests it opens.
constexpr size_t max_conn_held = 4u << 20;
// One request's parameters, past which it is refused.
constexpr uint32_t max_params = 1u << 20;

// A growing byte buffer; empty ones hold no memory.
struct Buf {
  char* data;
  size_t len;
  size_t cap;
};
bool buf_add(Buf* b, const void* p, size_t n);
// Room for n more bytes, to be written at data + len.
bool buf_reserve(Buf* b, size_t n);
void buf_free(Buf* b);
// A short line of en's own text, printf's way, cut at 191 bytes; false
// where it did not fit.
bool buf_printf(Buf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool buf_vprintf(Buf* b, const char* fmt, va_list ap);
// Gives back the room past what a buffer holds, for one that is kept
// while its peer is slow and will grow little.
void buf_fit(Buf* b);

// Most of what en copies is a name or a value of a few bytes, for which
// musl's memcpy (rep movs, after aligning byte by byte) costs more than
// the copy: up to 32 bytes go in two overlapping moves of a fixed size.
inline void copy_bytes(char* to, const void* from, size_t n) {
  const char* f = static_cast<const char*>(from);
  if (n >= 16 && n <= 32) {
    memcpy(to, f, 16);
    memcpy(to + n - 16, f + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    memcpy(to, f, 8);
    memcpy(to + n - 8, f + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    memcpy(to, f, 4);
    memcpy(to + n - 4, f + n - 4, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) to[i] = f[i];
  } else {
    memcpy(to, f, n);
  }
}

// Zeroed memory for a parser's state, counted with the buffers; null past
// the bound.
void* held_alloc(size_t n);
void held_free(void* p, size_t n);
// What the buffers and states in use hold together, against max_held.
size_t held();
// The bound in force: max_held, lowered by the tests and the fuzz target
// to reach it with little.
extern size_t held_limit;
// Whose memory is taken and given back from now on: one connection's
// count, bounded by max_conn_held, or null for none. The previous one.
size_t* held_charge(size_t* account);
// Called where the bound would be passed: frees another connection's
// memory and returns true, or returns false where none holds more than
// the one asking. Set by the daemon.
extern bool (*held_shed)();
// Gives the blocks kept for later back to the allocator.
void held_trim();

// A connection's output: pieces written in order, each freed as soon as
// it is written, so that what it holds is what is still unsent. Bytes
// are only ever added whole: a piece that would not fit is refused, and
// what was there before stays as it was.
constexpr unsigned out_pieces = 16;
struct Out {
  Buf piece[out_pieces];
  unsigned first, n;  // a ring
  size_t at;          // what is written of the first piece
  size_t unsent;
};
bool out_add(Out* o, const void* p, size_t n);
// The same, for a refusal, which may take from the reserve.
bool out_add_urgent(Out* o, const void* p, size_t n);
// Queues what `b` holds, without a copy where it is large; `b` is left
// empty either way.
bool out_take(Out* o, Buf* b);
// The unsent bytes, as at most `most` pieces; how many it filled.
unsigned out_iov(const Out* o, struct iovec* iov, unsigned most);
void out_sent(Out* o, size_t n);
void out_free(Out* o);
// Where an answer begins, so that one that does not fit whole is taken
// back whole.
struct OutMark {
  unsigned n;
  size_t last_len, unsent;
};
OutMark out_mark(const Out* o);
void out_rollback(Out* o, OutMark m);

#endif
