#include "buffer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// musl gives freed memory back to the kernel at once, so a daemon that
// freed every request's buffers would pay an mmap and a munmap, and the
// page faults after, for each request past a few KiB. Freed blocks of any
// size up to the largest a request needs wait here for the next one
// instead, enough for a few hundred connections' requests at once, and a
// buffer that must grow takes the smallest one that fits rather than
// asking for more. They count against max_held with the rest, and are
// given back first when a request needs the room. The sanitizers' builds
// free every block, so that a use after free shows.
constexpr unsigned kept_most = 256;
#ifdef EN_FREE_EVERY_BLOCK
constexpr size_t kept_bytes_most = 0;
#else
constexpr size_t kept_bytes_most = 16u << 20;
#endif
static Buf kept[kept_most];
static unsigned nkept;
static size_t kept_bytes;
// What the buffers and states in use hold.
static size_t held_now;
size_t held_limit = max_held;
bool (*held_shed)();
// The connection whose memory it is, and whether a refusal is asking.
static size_t* account;
static bool urgent;
static bool shedding;

size_t* held_charge(size_t* a) {
  size_t* was = account;
  account = a;
  return was;
}

static void charge(size_t n) {
  held_now += n;
  if (account) *account += n;
}

static void credit(size_t n) {
  held_now -= n;
  if (account) *account -= n;
}

// Doubling would make a request of just past 512 KiB hold 1 MiB of its
// bound, and one of 1 MiB hold 2: no buffer grows past what the largest
// request needs, its listing's heads and framing included, unless asked.
constexpr size_t grow_most = max_params + 4096;

// Gives kept block i back to the allocator; the last kept takes its slot.
static void give_back(unsigned i) {
  kept_bytes -= kept[i].cap;
  free(kept[i].data);
  kept[i] = kept[--nkept];
}

// Whether the connection asking may hold `n` more.
static bool within_budget(size_t n) {
  return !account || urgent || (*account <= max_conn_held && n <= max_conn_held - *account);
}

// The smallest kept block of at least `need` bytes. Taking it moves what
// it holds from the kept to the held, so the bound is never passed.
static bool take_kept(size_t need, size_t had, Buf* into) {
  unsigned best = kept_most;
  for (unsigned i = 0; i < nkept; ++i)
    if (kept[i].cap >= need && (best == kept_most || kept[i].cap < kept[best].cap)) best = i;
  if (best == kept_most || !within_budget(kept[best].cap - had)) return false;
  *into = kept[best];
  kept_bytes -= into->cap;
  kept[best] = kept[--nkept];
  charge(into->cap);
  return true;
}

// Keeps a freed block for later where there is room, making room by
// freeing smaller ones, which are worth less.
static void keep(Buf b) {
  while (b.cap <= kept_bytes_most && (nkept == kept_most || kept_bytes + b.cap > kept_bytes_most)) {
    unsigned smallest = 0;
    for (unsigned i = 1; i < nkept; ++i)
      if (kept[i].cap < kept[smallest].cap) smallest = i;
    if (nkept == 0 || kept[smallest].cap >= b.cap) break;
    give_back(smallest);
  }
  if (b.cap <= kept_bytes_most && nkept < kept_most && kept_bytes + b.cap <= kept_bytes_most) {
    kept[nkept++] = Buf{b.data, 0, b.cap};
    kept_bytes += b.cap;
  } else {
    free(b.data);
  }
}

void held_trim() {
  while (nkept > 0) give_back(nkept - 1);
}

// Whether `n` more bytes may be taken: within the connection's budget,
// and under the bound once kept blocks, the largest first, have been
// given back, and then other connections have made room. Only a refusal
// may take the reserve.
static bool room(size_t n) {
  if (!within_budget(n)) return false;
  size_t reserve = held_reserve < held_limit / 4 ? held_reserve : held_limit / 4;
  size_t limit = urgent ? held_limit : held_limit - reserve;
  for (;;) {
    while (held_now + kept_bytes + n > limit && nkept > 0) {
      unsigned largest = 0;
      for (unsigned i = 1; i < nkept; ++i)
        if (kept[i].cap > kept[largest].cap) largest = i;
      give_back(largest);
    }
    if (held_now + kept_bytes + n <= limit) return true;
    // One connection's room is made at a time: what a refusal takes
    // while it is made comes from the reserve.
    if (shedding || !held_shed) return false;
    shedding = true;
    bool freed = held_shed();
    shedding = false;
    if (!freed) return false;
  }
}

bool buf_reserve(Buf* b, size_t n) {
  if (n > b->cap - b->len) {
    if (n > max_held - b->len) return false;
    size_t need = b->len + n;
    Buf k;
    if (take_kept(need, b->cap, &k)) {
      if (b->len) memcpy(k.data, b->data, b->len);
      k.len = b->len;
      buf_free(b);
      *b = k;
    } else {
      size_t cap = b->cap ? b->cap * 2 : 512;
      if (cap < need) cap = need;
      if (cap > grow_most && need <= grow_most) cap = grow_most;
      if (!room(cap - b->cap)) {
        cap = need;
        if (!room(cap - b->cap)) return false;
      }
      char* data = static_cast<char*>(realloc(b->data, cap));
      if (!data) return false;
      charge(cap - b->cap);
      b->data = data;
      b->cap = cap;
    }
  }
  return true;
}

bool buf_add(Buf* b, const void* p, size_t n) {
  if (n == 0) return true;
  if (!buf_reserve(b, n)) return false;
  copy_bytes(b->data + b->len, p, n);
  b->len += n;
  return true;
}

bool buf_vprintf(Buf* b, const char* fmt, va_list ap) {
  char s[192];
  int n = vsnprintf(s, sizeof s, fmt, ap);
  if (n < 0) return false;
  return buf_add(b, s, static_cast<size_t>(n) < sizeof s ? static_cast<size_t>(n) : sizeof s - 1);
}

bool buf_printf(Buf* b, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool ok = buf_vprintf(b, fmt, ap);
  va_end(ap);
  return ok;
}

void buf_free(Buf* b) {
  credit(b->cap);
  if (b->cap > 0) keep(*b);
  *b = Buf{};
}

void buf_fit(Buf* b) {
  if (b->len == 0 || b->len == b->cap) return;
  char* data = static_cast<char*>(realloc(b->data, b->len));
  if (!data) return;
  credit(b->cap - b->len);
  b->data = data;
  b->cap = b->len;
}

void* held_alloc(size_t n) {
  if (!room(n)) return nullptr;
  void* p = calloc(1, n);
  if (p) charge(n);
  return p;
}

void held_free(void* p, size_t n) {
  if (!p) return;
  credit(n);
  free(p);
}

size_t held() { return held_now; }

static Buf* last_piece(Out* o) { return &o->piece[(o->first + o->n - 1) % out_pieces]; }

bool out_add(Out* o, const void* p, size_t n) {
  if (n == 0) return true;
  Buf* last = o->n ? last_piece(o) : nullptr;
  // A new piece while the ring has room, since growing the last one
  // would copy all it holds.
  if (!last || (n > last->cap - last->len && o->n < out_pieces)) {
    Buf b{};
    if (!buf_add(&b, p, n)) return false;
    o->piece[(o->first + o->n++) % out_pieces] = b;
  } else if (!buf_add(last, p, n)) {
    return false;
  }
  o->unsent += n;
  return true;
}

bool out_add_urgent(Out* o, const void* p, size_t n) {
  bool was = urgent;
  urgent = true;
  bool ok = out_add(o, p, n);
  urgent = was;
  return ok;
}

bool out_take(Out* o, Buf* b) {
  // Small ones go where the last piece has room, since a piece each
  // would fill the ring with a few short answers.
  // Nor is one copied into an empty ring.
  constexpr size_t copied_most = 4096;
  bool ok;
  if ((b->len > copied_most || o->n == 0) && o->n < out_pieces) {
    o->piece[(o->first + o->n++) % out_pieces] = *b;
    o->unsent += b->len;
    *b = Buf{};
    return true;
  }
  ok = out_add(o, b->data, b->len);
  buf_free(b);
  return ok;
}

unsigned out_iov(const Out* o, struct iovec* iov, unsigned most) {
  unsigned k = 0;
  for (; k < o->n && k < most; ++k) {
    const Buf* b = &o->piece[(o->first + k) % out_pieces];
    size_t skip = k == 0 ? o->at : 0;
    iov[k].iov_base = b->data + skip;
    iov[k].iov_len = b->len - skip;
  }
  return k;
}

void out_sent(Out* o, size_t n) {
  o->unsent -= n;
  while (n > 0) {
    Buf* b = &o->piece[o->first];
    size_t left = b->len - o->at;
    if (n < left) {
      o->at += n;
      return;
    }
    n -= left;
    buf_free(b);
    o->first = (o->first + 1) % out_pieces;
    --o->n;
    o->at = 0;
  }
}

void out_free(Out* o) {
  for (unsigned k = 0; k < o->n; ++k) buf_free(&o->piece[(o->first + k) % out_pieces]);
  *o = Out{};
}

OutMark out_mark(const Out* o) {
  return OutMark{o->n, o->n ? o->piece[(o->first + o->n - 1) % out_pieces].len : 0, o->unsent};
}

void out_rollback(Out* o, OutMark m) {
  for (; o->n > m.n; --o->n) buf_free(last_piece(o));
  if (o->n) last_piece(o)->len = m.last_len;
  o->unsent = m.unsent;
}
