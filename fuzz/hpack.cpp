// Decodes each input's header blocks with en's HPACK decoder and with
// nghttp2's inflater, one table each across the blocks, and aborts where
// they differ: on whether a block is refused, or on its fields' names,
// values, order and never-indexed flags. en's representation of each
// field must say what its bytes were: an index within the tables, a
// name's index only where the name came from one.

#include "../src/hpack.h"

#include <nghttp2/nghttp2.h>
#include <stdlib.h>
#include <string.h>

#include "hpack-blocks.h"

namespace {

struct Inflater {
  nghttp2_hd_inflater* p;
  Inflater() {
    if (nghttp2_hd_inflate_new(&p) != 0) abort();
  }
  ~Inflater() { nghttp2_hd_inflate_del(p); }
};

// nghttp2's next field of the block, false at its end; *failed where it
// refused the block.
bool nghttp2_next(nghttp2_hd_inflater* inf, const uint8_t** in, size_t* left, nghttp2_nv* nv,
                  bool* failed) {
  for (;;) {
    int flags = 0;
    ssize_t n = nghttp2_hd_inflate_hd2(inf, nv, &flags, *in, *left, 1);
    if (n < 0) {
      *failed = true;
      return false;
    }
    *in += n;
    *left -= static_cast<size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) return true;
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inf);
      return false;
    }
    if (n == 0 && *left == 0) abort();  // neither a field nor the end
  }
}

// An empty buffer's data is null, which memcmp may not be given.
bool same(const uint8_t* p, size_t n, const Buf* out, size_t at, size_t len) {
  return n == len && (n == 0 || memcmp(p, out->data + at, n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Hpack d;
  hpack_init(&d, hpack_table_most);
  Inflater inf;
  Buf out{};
  const uint8_t* block;
  size_t len, at = 0;
  while (next_block(data, size, &at, &block, &len)) {
    HpackBlock b;
    hpack_block(&b, block, len, UINT64_MAX, nullptr, nullptr);
    const uint8_t* in = block;
    size_t left = len;
    bool ng_failed = false;
    HpackField f;
    HpackStep s;
    while ((s = hpack_next(&d, &b, &out, &f)) == HPACK_FIELD) {
      if (f.kind == HPACK_SIZE_UPDATE) {
        if (f.index > hpack_table_most) abort();
        continue;
      }
      nghttp2_nv nv;
      if (!nghttp2_next(inf.p, &in, &left, &nv, &ng_failed)) abort();
      if (!same(nv.name, nv.namelen, &out, f.name_at, f.name_len)) abort();
      if (!same(nv.value, nv.valuelen, &out, f.value_at, f.value_len)) abort();
      if (!!(nv.flags & NGHTTP2_NV_FLAG_NO_INDEX) != (f.kind == HPACK_NEVER)) abort();
      if (f.index > hpack_static_entries + hpack_entries_most) abort();
      if (f.index == 0 && f.kind == HPACK_INDEXED) abort();
      out.len = 0;
    }
    nghttp2_nv nv;
    if (s == HPACK_END) {
      // nghttp2 has no more fields, and takes the block.
      if (nghttp2_next(inf.p, &in, &left, &nv, &ng_failed) || ng_failed) abort();
    } else {
      if (s != HPACK_ERROR) abort();
      // nghttp2 refuses the block too, at the same field.
      if (nghttp2_next(inf.p, &in, &left, &nv, &ng_failed) || !ng_failed) abort();
      break;
    }
  }
  buf_free(&out);
  return 0;
}
