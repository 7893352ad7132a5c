// HPACK (RFC 7541) as a server decodes it: one whole header block at a
// time, field by field, each name and value appended to the caller's
// buffer where its listing is built, and with each field how it was
// represented on the wire, which is what en shows of it. Nothing here
// reads, writes or allocates; the dynamic table lives in the decoder.

#ifndef EN_HPACK_H
#define EN_HPACK_H

#include <stddef.h>
#include <stdint.h>

#include "buffer.h"

// The SETTINGS_HEADER_TABLE_SIZE that en advertises, HTTP/2's default:
// no peer may make the table larger, so the decoder's buffer is of it.
constexpr uint32_t hpack_table_most = 4096;
// An entry's cost beyond its name and value, and so the most entries
// the table can hold.
constexpr uint32_t hpack_entry_overhead = 32;
constexpr uint32_t hpack_entries_most = hpack_table_most / hpack_entry_overhead;
constexpr uint32_t hpack_static_entries = 61;

struct HpackEntry {
  uint16_t at;  // where its name begins in the ring, its value following
  uint16_t name_len, value_len;
};

struct Hpack {
  // What the peer may set with a size update, and what it last set.
  uint32_t allowed, size_max;
  uint32_t size;  // the entries' cost, overheads included
  // Both rings: entries from the oldest, bytes from the oldest's name.
  HpackEntry entry[hpack_entries_most];
  uint32_t first, n;
  char bytes[hpack_table_most];
  const char* why;  // of the last HPACK_ERROR
};

// `allowed` is the SETTINGS_HEADER_TABLE_SIZE advertised, at most
// hpack_table_most.
void hpack_init(Hpack* d, uint32_t allowed);

enum HpackKind : uint8_t {
  HPACK_INDEXED,      // the whole field from a table
  HPACK_INCREMENTAL,  // a literal, added to the dynamic table
  HPACK_WITHOUT,      // a literal without indexing
  HPACK_NEVER,        // a literal never indexed
  HPACK_SIZE_UPDATE,  // a dynamic table size update, no field
};

struct HpackField {
  HpackKind kind;
  // The field's index (HPACK_INDEXED), its name's (0 for a literal
  // name), or the new size (HPACK_SIZE_UPDATE); an index past
  // hpack_static_entries is into the dynamic table as it was then.
  uint32_t index;
  bool name_huffman, value_huffman;
  // Where the decoded bytes lie in the caller's buffer.
  size_t name_at, name_len, value_at, value_len;
};

// One header block being decoded, and the caller's bound on its list,
// counted as SETTINGS_MAX_HEADER_LIST_SIZE is: name, value and 32 a field.
// `between` and `after` (either may be null) go into the buffer between
// each name and value and after each value, the listing's own framing.
struct HpackBlock {
  const uint8_t* p;
  size_t len, at;
  uint64_t listed, bound;
  const char *between, *after;
  size_t between_len, after_len;
  bool fields;  // a field has come: no size update may follow
};
void hpack_block(HpackBlock* b, const uint8_t* p, size_t len, uint64_t bound, const char* between,
                 const char* after);

enum HpackStep : uint8_t {
  HPACK_FIELD,  // `f` says what came, its bytes appended
  HPACK_END,    // the block is decoded, every field handed out
  // The list passed the bound: the fields past it were decoded into the
  // table, since the peer's encoder counts on that, and none handed out.
  HPACK_TOO_LARGE,
  HPACK_ERROR,      // a COMPRESSION_ERROR; d->why says why
  HPACK_NO_MEMORY,  // the buffer could not grow
};
HpackStep hpack_next(Hpack* d, HpackBlock* b, Buf* out, HpackField* f);

// The dynamic table's entry at `index` (1, the newest, to d->n), its
// name then its value appended to `out`; false past the table.
bool hpack_entry(const Hpack* d, uint32_t index, Buf* out, size_t* name_len);

#endif
