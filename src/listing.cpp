// The answer all three protocols give: the same bytes as the CGI listing,
// so that scripts/inspect and the comparison page read it unchanged.

#include <stdlib.h>
#include <string.h>

#include "gateway.h"

// musl gives freed memory back to the kernel at once, so a daemon that
// freed every request's buffers would pay an mmap and a munmap for each
// request. A few freed blocks wait here for the next request instead,
// never more than 1 MiB of them. The sanitizers' builds free every block,
// so that a use after free shows.
constexpr unsigned kept_most = 16;
#ifdef EN_FREE_EVERY_BLOCK
constexpr size_t kept_largest = 0;
#else
constexpr size_t kept_largest = 64 * 1024;
#endif
static Buf kept[kept_most];
static unsigned nkept;
// What the buffers in use hold, against max_held; the kept ones hold
// 1 MiB at most and are not counted.
static size_t held;

bool buf_add(Buf* b, const void* p, size_t n) {
  if (n == 0) return true;
  if (b->cap == 0 && nkept > 0 && kept[nkept - 1].cap <= max_held - held) {
    *b = kept[--nkept];
    held += b->cap;
  }
  if (n > b->cap - b->len) {
    if (n > max_held - b->len) return false;
    size_t cap = b->cap ? b->cap * 2 : 512;
    if (cap < b->len + n) cap = b->len + n;
    if (cap - b->cap > max_held - held) {
      cap = b->len + n;
      if (cap - b->cap > max_held - held) return false;
    }
    char* data = static_cast<char*>(realloc(b->data, cap));
    if (!data) return false;
    held += cap - b->cap;
    b->data = data;
    b->cap = cap;
  }
  memcpy(b->data + b->len, p, n);
  b->len += n;
  return true;
}

void buf_free(Buf* b) {
  held -= b->cap;
  if (b->cap > 0 && b->cap <= kept_largest && nkept < kept_most)
    kept[nkept++] = Buf{b->data, 0, b->cap};
  else
    free(b->data);
  *b = Buf{};
}

size_t buf_held() { return held; }

bool buf_move(Buf* to, Buf* from) {
  if (to->len > 0) {
    bool ok = buf_add(to, from->data, from->len);
    buf_free(from);
    return ok;
  }
  buf_free(to);
  *to = *from;
  *from = Buf{};
  return true;
}

static const char header[] = "Content-Type: text/plain\n\n";

bool listing_begin(Listing* l, const char* prefix) {
  *l = Listing{};
  if (!buf_add(&l->text, prefix, strlen(prefix)) || !buf_add(&l->text, header, sizeof header - 1))
    return false;
  l->name_at = l->text.len;
  return true;
}

bool listing_name(Listing* l, const uint8_t* p, size_t n) { return buf_add(&l->text, p, n); }

bool listing_name_end(Listing* l) {
  if (!buf_add(&l->text, "=", 1)) return false;
  l->value_at = l->text.len;
  return true;
}

bool listing_value(Listing* l, const uint8_t* p, size_t n) { return buf_add(&l->text, p, n); }

// SCGI and uwsgi carry the body's length among the pairs, as CGI does in
// the environment. Two that disagree make the body's end unknown, so they
// count as an invalid length.
static void note_length(Listing* l) {
  static const char name[] = "CONTENT_LENGTH";
  const char* text = l->text.data;
  if (l->value_at - 1 - l->name_at != sizeof name - 1 ||
      memcmp(text + l->name_at, name, sizeof name - 1) != 0)
    return;
  // Where empty is allowed, it is no length at all, as in CGI.
  size_t end = l->text.len;
  if (end == l->value_at && l->empty_length_is_none) return;
  uint64_t v = 0;
  bool ok = end > l->value_at && end - l->value_at <= 19;
  for (size_t i = l->value_at; ok && i < end; ++i) {
    unsigned digit = static_cast<unsigned char>(text[i]) - '0';
    ok = digit <= 9;
    v = v * 10 + digit;
  }
  if (!ok || (l->length == LENGTH_VALID && l->content_length != v)) {
    l->length = LENGTH_INVALID;
  } else if (l->length == LENGTH_ABSENT) {
    l->length = LENGTH_VALID;
    l->content_length = v;
  }
}

bool listing_value_end(Listing* l) {
  note_length(l);
  if (!buf_add(&l->text, "\n", 1)) return false;
  l->name_at = l->text.len;
  return true;
}

void listing_free(Listing* l) {
  buf_free(&l->text);
  *l = Listing{};
}
