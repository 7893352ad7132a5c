// HPACK's decoder. The peer's encoder is trusted with nothing: every
// integer, index, length and Huffman code is checked against what the
// block and the tables hold before it is used.

#include "hpack.h"

#include <string.h>

namespace {

// Decodes header blocks one field per call, keeping a dynamic table that outlives each block.
// After hpack_init and hpack_block, the caller repeats hpack_next: field reads a representation's
// first byte, integer and literal advance the block's cursor, and from_table fetches what an index
// stands for. Names and values land in the caller's buffer, and insert copies them from there into
// two rings, one of entries and one of bytes. Later indices depend on every earlier insertion and
// eviction, so blocks sharing an Hpack must be decoded in order and to their end.
struct Static {
  const char* name;
  uint8_t name_len;
  const char* value;
  uint8_t value_len;
};
// The arguments must be string literals: sizeof counts the closing NUL, which the minus 1 takes
// off, so ":path" gets length 5.
#define S(n, v) \
  { n, sizeof n - 1, v, sizeof v - 1 }
// RFC 7541 Appendix A, from index 1.
const Static static_table[hpack_static_entries] = {
    S(":authority", ""),
    S(":method", "GET"),
    S(":method", "POST"),
    S(":path", "/"),
    S(":path", "/index.html"),
    S(":scheme", "http"),
    S(":scheme", "https"),
    S(":status", "200"),
    S(":status", "204"),
    S(":status", "206"),
    S(":status", "304"),
    S(":status", "400"),
    S(":status", "404"),
    S(":status", "500"),
    S("accept-charset", ""),
    S("accept-encoding", "gzip, deflate"),
    S("accept-language", ""),
    S("accept-ranges", ""),
    S("accept", ""),
    S("access-control-allow-origin", ""),
    S("age", ""),
    S("allow", ""),
    S("authorization", ""),
    S("cache-control", ""),
    S("content-disposition", ""),
    S("content-encoding", ""),
    S("content-language", ""),
    S("content-length", ""),
    S("content-location", ""),
    S("content-range", ""),
    S("content-type", ""),
    S("cookie", ""),
    S("date", ""),
    S("etag", ""),
    S("expect", ""),
    S("expires", ""),
    S("from", ""),
    S("host", ""),
    S("if-match", ""),
    S("if-modified-since", ""),
    S("if-none-match", ""),
    S("if-range", ""),
    S("if-unmodified-since", ""),
    S("last-modified", ""),
    S("link", ""),
    S("location", ""),
    S("max-forwards", ""),
    S("proxy-authenticate", ""),
    S("proxy-authorization", ""),
    S("range", ""),
    S("referer", ""),
    S("refresh", ""),
    S("retry-after", ""),
    S("server", ""),
    S("set-cookie", ""),
    S("strict-transport-security", ""),
    S("transfer-encoding", ""),
    S("user-agent", ""),
    S("vary", ""),
    S("via", ""),
    S("www-authenticate", ""),
};
#undef S

// The Huffman code of RFC 7541 Appendix B is canonical: its codes, taken
// by length and within a length in order, count up. So the symbols in
// that order and how many codes each length has are the whole code, and
// a code is found by comparing the next 32 bits, left-aligned, with the
// first code past each length.
constexpr unsigned huffman_longest = 30;
// Indexed by code length. The counts add up to 257, one for each place in symbols, and the two
// tables must change together.
constexpr uint8_t codes_of_length[huffman_longest + 1] = {
    0, 0, 0, 0, 0, 10, 26, 32, 6,  0, 5,  3,  2,  6, 2, 3,
    0, 0, 0, 3, 8, 13, 26, 29, 12, 4, 15, 19, 29, 0, 4,
};
constexpr uint16_t eos = 256;
constexpr uint16_t symbols[257] = {
    48,  49,  50,  97,  99,  101, 105, 111, 115, 116, 32,  37,  45,  46,  47,  51,  52,  53,  54,
    55,  56,  57,  61,  65,  95,  98,  100, 102, 103, 104, 108, 109, 110, 112, 114, 117, 58,  66,
    67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  81,  82,  83,  84,  85,
    86,  87,  89,  106, 107, 113, 118, 119, 120, 121, 122, 38,  42,  44,  59,  88,  90,  33,  34,
    40,  41,  63,  39,  43,  124, 35,  62,  0,   36,  64,  91,  93,  126, 94,  125, 60,  96,  123,
    92,  195, 208, 128, 130, 131, 162, 184, 194, 224, 226, 153, 161, 167, 172, 176, 177, 179, 209,
    216, 217, 227, 229, 230, 129, 132, 133, 134, 136, 146, 154, 156, 160, 163, 164, 169, 170, 173,
    178, 181, 185, 186, 187, 189, 190, 196, 198, 228, 232, 233, 1,   135, 137, 138, 139, 140, 141,
    143, 147, 149, 150, 151, 152, 155, 157, 158, 165, 166, 168, 174, 175, 180, 182, 183, 188, 191,
    197, 231, 239, 9,   142, 144, 145, 148, 159, 171, 206, 215, 225, 236, 237, 199, 207, 234, 235,
    192, 193, 200, 201, 202, 205, 210, 213, 218, 219, 238, 240, 242, 243, 255, 203, 204, 211, 212,
    214, 221, 222, 223, 241, 244, 245, 246, 247, 248, 250, 251, 252, 253, 254, 2,   3,   4,   5,
    6,   7,   8,   11,  12,  14,  15,  16,  17,  18,  19,  20,  21,  23,  24,  25,  26,  27,  28,
    29,  30,  31,  127, 220, 249, 10,  13,  22,  eos,
};

struct Lengths {
  // The first 32-bit window past the codes of each length, and what is
  // added to a code of that length to find its symbol's place.
  uint64_t past[huffman_longest + 1];
  // Signed, since it goes negative: the ten 5-bit codes are 0 to 9, so the first 6-bit code is 20
  // while its symbol's place is 10, and base[6] is -10.
  int64_t base[huffman_longest + 1];
};
constexpr Lengths lengths() {
  Lengths t{};
  uint64_t code = 0;
  int64_t at = 0;
  for (unsigned l = 1; l <= huffman_longest; ++l) {
    t.base[l] = at - static_cast<int64_t>(code);
    code += codes_of_length[l];
    at += codes_of_length[l];
    // Kept in 64 bits because the last limit is 2^32 itself. A length without codes, such as 9,
    // gets the limit of the length before it, so the search in huffman_decode never stops there.
    t.past[l] = code << (32 - l);
    code <<= 1;
  }
  return t;
}
constexpr Lengths huffman = lengths();
// This also ends the search for a length in huffman_decode, which has no bound of its own: any
// window is below 2^32, so l stops at 30 at the latest.
static_assert(huffman.past[huffman_longest] == 1ull << 32, "every 32-bit window is a code");

// The decoded bytes at `to`, which has room for 8/5 of `n`, the shortest
// code being of 5 bits.
bool huffman_decode(const uint8_t* p, size_t n, char* to, size_t* len, const char** why) {
  uint64_t acc = 0;  // bits, from the top
  unsigned bits = 0;
  size_t i = 0, o = 0;
  for (;;) {
    // Each byte goes right below the bits already held. Until the input runs out this leaves at
    // least 57 bits, more than the longest code needs.
    while (bits <= 56 && i < n) {
      acc |= static_cast<uint64_t>(p[i++]) << (56 - bits);
      bits += 8;
    }
    if (bits == 0) break;
    // Past the end the window is of ones, so that padding reads as the
    // start of EOS, which no shorter code is.
    uint64_t w = acc >> 32;
    // Fewer than 32 bits are held only once the input is used up. The break above rules out 0
    // bits, and the shift stays below 32, where it is defined.
    if (bits < 32) w |= 0xffffffffu >> bits;
    // Up to 7 one bits are padding and end the string. The byte 0x1f is 00011 and 111: the first
    // five bits give symbols[3], which is 'a', and the other three stop here.
    if (bits < 8 && w == 0xffffffffu) break;
    // No code is shorter than 5 bits, and the limits for lengths 1 to 4 are all 0, so the search
    // can start here.
    unsigned l = 5;
    while (w >= huffman.past[l]) ++l;
    // The match used ones that were filled in, not sent. Eight one bits at the end also come here,
    // as the all-ones window matches only at length 30.
    if (l > bits) {
      *why = "Huffman padding longer than 7 bits or not all ones";
      return false;
    }
    uint16_t s = symbols[huffman.base[l] + static_cast<int64_t>(w >> (32 - l))];
    if (s == eos) {
      *why = "EOS in a Huffman-coded string";
      return false;
    }
    to[o++] = static_cast<char>(s);
    acc <<= l;
    bits -= l;
  }
  *len = o;
  return true;
}

// The caller must know that a byte is left, since the first one is read without a check. With a
// prefix of 5, the bytes 3f e1 1f give 31, then 31 + 97 = 128, then 128 + 31 * 128 = 4096.
bool integer(Hpack* d, HpackBlock* b, unsigned prefix, uint32_t* v) {
  uint32_t mask = (1u << prefix) - 1;
  uint32_t x = b->p[b->at++] & mask;
  if (x < mask) {
    *v = x;
    return true;
  }
  uint64_t sum = x;
  for (unsigned shift = 0;; shift += 7) {
    if (b->at == b->len) {
      d->why = "a block that ends inside an integer";
      return false;
    }
    uint8_t c = b->p[b->at++];
    sum += static_cast<uint64_t>(c & 0x7f) << shift;
    // Checked on every round, before the next shift, so the 64-bit sum cannot overflow. A sixth
    // continuation byte is refused even if it adds nothing, which bounds the loop.
    if (shift > 28 || sum > UINT32_MAX) {
      d->why = "an integer past 32 bits";
      return false;
    }
    if (!(c & 0x80)) break;
  }
  *v = static_cast<uint32_t>(sum);
  return true;
}

// From the ring, which an entry's bytes may wrap around.
void ring_copy(const Hpack* d, uint32_t at, uint32_t n, char* to) {
  if (n == 0) return;  // `to` may be an empty buffer's null
  // What fits before the ring's end; the rest continues at its start. With `at` 4090 and n 10, 6
  // bytes are copied and then 4.
  uint32_t first = hpack_table_most - at < n ? hpack_table_most - at : n;
  memcpy(to, d->bytes + at, first);
  memcpy(to + first, d->bytes, n - first);
}

// Overwrites what lies there, so insert must evict before calling it.
void ring_put(Hpack* d, uint32_t at, const char* from, uint32_t n) {
  if (n == 0) return;  // `from` may be an empty buffer's null
  uint32_t first = hpack_table_most - at < n ? hpack_table_most - at : n;
  memcpy(d->bytes + at, from, first);
  memcpy(d->bytes, from + first, n - first);
}

// Drops the oldest entries first. Their bytes stay in place and are merely free to be overwritten.
// The loop ends because size is the sum of the entries' costs and reaches 0 with the last one.
void evict_to(Hpack* d, uint32_t most) {
  while (d->size > most) {
    const HpackEntry* e = &d->entry[d->first];
    d->size -= e->name_len + e->value_len + hpack_entry_overhead;
    d->first = (d->first + 1) % hpack_entries_most;
    --d->n;
  }
}

// Dynamic index i, 1 the newest.
const HpackEntry* dynamic_entry(const Hpack* d, uint32_t i) {
  // Needs i from 1 to d->n, or the subtraction reaches outside the live entries. With first 126
  // and n 4, the newest is in slot 129 % 128 = 1.
  return &d->entry[(d->first + d->n - i) % hpack_entries_most];
}

// A field whose size passes the table empties it, and is not added
// (RFC 7541 4.4); its name may be an entry that adding it evicts, so it
// is copied from where it was decoded to.
void insert(Hpack* d, const char* name, size_t name_len, const char* value, size_t value_len) {
  size_t need = name_len + value_len + hpack_entry_overhead;
  // Past this test `need` is at most size_max, itself never above hpack_table_most, so the
  // narrowing casts below lose nothing.
  if (need > d->size_max) {
    evict_to(d, 0);
    return;
  }
  // Room in the cost is room in both rings: every entry costs 32 more than its bytes, so the bytes
  // fit, and at most 127 entries can remain beside the new one.
  evict_to(d, d->size_max - static_cast<uint32_t>(need));
  uint32_t at = 0;
  if (d->n) {
    const HpackEntry* last = dynamic_entry(d, 1);
    // Bytes are laid end to end, so the new name starts right after the newest entry's value.
    at = (last->at + last->name_len + last->value_len) % hpack_table_most;
  }
  HpackEntry* e = &d->entry[(d->first + d->n) % hpack_entries_most];
  e->at = static_cast<uint16_t>(at);
  e->name_len = static_cast<uint16_t>(name_len);
  e->value_len = static_cast<uint16_t>(value_len);
  ring_put(d, at, name, e->name_len);
  ring_put(d, (at + e->name_len) % hpack_table_most, value, e->value_len);
  ++d->n;
  d->size += static_cast<uint32_t>(need);
}

enum Part : uint8_t { NAME, VALUE };

// A table entry's name or value, appended.
HpackStep from_table(Hpack* d, uint32_t index, Part part, Buf* out, size_t* len) {
  if (index == 0) {
    d->why = "an index of 0";
    return HPACK_ERROR;
  }
  if (index <= hpack_static_entries) {
    const Static* s = &static_table[index - 1];
    *len = part == NAME ? s->name_len : s->value_len;
    return buf_add(out, part == NAME ? s->name : s->value, *len) ? HPACK_FIELD : HPACK_NO_MEMORY;
  }
  if (index - hpack_static_entries > d->n) {
    d->why = "an index past the dynamic table";
    return HPACK_ERROR;
  }
  // Wire indices run on from the static table: 62 is dynamic index 1, the newest entry.
  const HpackEntry* e = dynamic_entry(d, index - hpack_static_entries);
  uint32_t n = part == NAME ? e->name_len : e->value_len;
  if (!buf_reserve(out, n)) return HPACK_NO_MEMORY;
  ring_copy(d, part == NAME ? e->at : (e->at + e->name_len) % hpack_table_most, n,
            out->data + out->len);
  out->len += n;
  *len = n;
  return HPACK_FIELD;
}

HpackStep literal(Hpack* d, HpackBlock* b, Buf* out, bool* huffman_coded, size_t* len) {
  if (b->at == b->len) {
    d->why = "a block that ends before a string";
    return HPACK_ERROR;
  }
  *huffman_coded = b->p[b->at] & 0x80;
  uint32_t n;
  // Reads the same byte again; the 7-bit prefix masks off the Huffman flag just taken from it.
  if (!integer(d, b, 7, &n)) return HPACK_ERROR;
  // Compared with what remains rather than added to b->at, so a huge length cannot overflow.
  if (n > b->len - b->at) {
    d->why = "a string longer than the rest of its block";
    return HPACK_ERROR;
  }
  const uint8_t* p = b->p + b->at;
  b->at += n;
  if (!*huffman_coded) {
    *len = n;
    return buf_add(out, p, n) ? HPACK_FIELD : HPACK_NO_MEMORY;
  }
  // Rounding down is exact, as a symbol takes at least 5 bits: 2 bytes hold at most 3 symbols.
  // huffman_decode does not check the room itself.
  if (!buf_reserve(out, static_cast<size_t>(n) * 8 / 5)) return HPACK_NO_MEMORY;
  if (!huffman_decode(p, n, out->data + out->len, len, &d->why)) return HPACK_ERROR;
  out->len += *len;
  return HPACK_FIELD;
}

HpackStep size_update(Hpack* d, HpackBlock* b, HpackField* f) {
  // Only field sets this flag, and not for an update, so several updates may open a block.
  if (b->fields) {
    d->why = "a dynamic table size update after a field";
    return HPACK_ERROR;
  }
  uint32_t v;
  if (!integer(d, b, 5, &v)) return HPACK_ERROR;
  if (v > d->allowed) {
    d->why = "a dynamic table size update past SETTINGS_HEADER_TABLE_SIZE";
    return HPACK_ERROR;
  }
  d->size_max = v;
  // Evicts at once, so that indices later in the block see the shrunken table; a size of 0 empties
  // it.
  evict_to(d, v);
  f->kind = HPACK_SIZE_UPDATE;
  f->index = v;
  return HPACK_FIELD;
}

HpackStep field(Hpack* d, HpackBlock* b, Buf* out, HpackField* f) {
  *f = HpackField{};
  // Only peeked at: integer consumes this byte and drops the kind bits. For example, 0x82 is an
  // indexed field with index 2, ":method" and "GET".
  uint8_t c = b->p[b->at];
  unsigned prefix;
  if (c & 0x80) {
    f->kind = HPACK_INDEXED;
    prefix = 7;
  } else if (c & 0x40) {
    f->kind = HPACK_INCREMENTAL;
    prefix = 6;
  } else if (c & 0x20) {
    return size_update(d, b, f);
  } else {
    f->kind = c & 0x10 ? HPACK_NEVER : HPACK_WITHOUT;
    prefix = 4;
  }
  if (!integer(d, b, prefix, &f->index)) return HPACK_ERROR;
  // Must come before the name is read, where an index of 0 means that a literal name follows.
  if (f->kind == HPACK_INDEXED && f->index == 0) {
    d->why = "an index of 0";
    return HPACK_ERROR;
  }
  HpackStep s;
  // An offset and not a pointer, since the appends that follow may move the buffer as it grows.
  f->name_at = out->len;
  if (f->index)
    s = from_table(d, f->index, NAME, out, &f->name_len);
  else
    s = literal(d, b, out, &f->name_huffman, &f->name_len);
  if (s != HPACK_FIELD) return s;
  if (!buf_add(out, b->between, b->between_len)) return HPACK_NO_MEMORY;
  f->value_at = out->len;
  if (f->kind == HPACK_INDEXED)
    s = from_table(d, f->index, VALUE, out, &f->value_len);
  else
    s = literal(d, b, out, &f->value_huffman, &f->value_len);
  if (s != HPACK_FIELD) return s;
  if (!buf_add(out, b->after, b->after_len)) return HPACK_NO_MEMORY;
  if (f->kind == HPACK_INCREMENTAL)
    insert(d, out->data + f->name_at, f->name_len, out->data + f->value_at, f->value_len);
  b->fields = true;
  // The framing from `between` and `after` is not counted: ":method" with "GET" adds 7 + 3 + 32 =
  // 42.
  b->listed += f->name_len + f->value_len + hpack_entry_overhead;
  return HPACK_FIELD;
}

}  // namespace

void hpack_init(Hpack* d, uint32_t allowed) {
  *d = Hpack{};
  // The cap keeps every later size within the rings, as size_update accepts nothing above
  // `allowed`.
  d->allowed = d->size_max = allowed < hpack_table_most ? allowed : hpack_table_most;
}

// Keeps the pointers without copying, so the block's bytes and both framing strings must stay
// valid until decoding ends. The Hpack is not involved, and its table carries over.
void hpack_block(HpackBlock* b, const uint8_t* p, size_t len, uint64_t bound, const char* between,
                 const char* after) {
  *b = HpackBlock{};
  b->p = p;
  b->len = len;
  b->bound = bound;
  b->between = between;
  b->between_len = between ? strlen(between) : 0;
  b->after = after;
  b->after_len = after ? strlen(after) : 0;
}

HpackStep hpack_next(Hpack* d, HpackBlock* b, Buf* out, HpackField* f) {
  for (;;) {
    if (b->at == b->len) return b->listed > b->bound ? HPACK_TOO_LARGE : HPACK_END;
    size_t start = out->len;
    HpackStep s = field(d, b, out, f);
    // An update appends nothing and counts for nothing, so it is returned without looking at the
    // bound.
    if (s != HPACK_FIELD || f->kind == HPACK_SIZE_UPDATE) return s;
    if (b->listed <= b->bound) return s;
    // Takes the field's bytes back out of the buffer, after insert has copied what the table
    // needs. `listed` never falls, so all later fields of this block are dropped too.
    out->len = start;
  }
}

// The index here is the table's own, without the 61 static entries that a wire index counts first.
// False can also mean that the buffer could not grow.
bool hpack_entry(const Hpack* d, uint32_t index, Buf* out, size_t* name_len) {
  if (index == 0 || index > d->n) return false;
  const HpackEntry* e = dynamic_entry(d, index);
  if (!buf_reserve(out, e->name_len + e->value_len)) return false;
  // One copy takes both, since the value follows the name in the ring, even across its end.
  ring_copy(d, e->at, e->name_len + e->value_len, out->data + out->len);
  out->len += e->name_len + e->value_len;
  *name_len = e->name_len;
  return true;
}
