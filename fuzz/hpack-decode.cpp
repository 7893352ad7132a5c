// en's decoding of each input named, for fuzz/hpack-compare.py: a line
// each, its name, a tab, then each block's fields or the error that
// ended it, in the form hpack-compare.py prints Python's hpack's.

#include <stdio.h>
#include <stdlib.h>

#include "../src/hpack.h"
#include "hpack-blocks.h"

namespace {

void put_bytes(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x21 || c > 0x7e || c == '%' || c == ':' || c == ',' || c == '|')
      printf("%%%02X", c);
    else
      putchar(c);
  }
}

void decode(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    perror(path);
    exit(2);
  }
  static uint8_t data[1 << 20];
  size_t size = fread(data, 1, sizeof data, f);
  fclose(f);
  printf("%s\t", path);
  static Hpack d;
  hpack_init(&d, hpack_table_most);
  Buf out{};
  const uint8_t* block;
  size_t len, at = 0;
  for (bool first = true; next_block(data, size, &at, &block, &len); first = false) {
    if (!first) printf(" | ");
    HpackBlock b;
    hpack_block(&b, block, len, UINT64_MAX, nullptr, nullptr);
    // A field takes a byte of its block at least.
    static HpackField field[1 << 16];
    size_t n = 0;
    HpackStep s;
    while ((s = hpack_next(&d, &b, &out, &field[n])) == HPACK_FIELD)
      if (field[n].kind != HPACK_SIZE_UPDATE) ++n;
    if (s != HPACK_END) {
      printf("error %s", s == HPACK_ERROR ? d.why : "of memory");
      break;
    }
    printf("ok");
    for (size_t i = 0; i < n; ++i) {
      printf("%s%s", i ? "," : " ", field[i].kind == HPACK_NEVER ? "!" : "");
      put_bytes(out.data + field[i].name_at, field[i].name_len);
      putchar(':');
      put_bytes(out.data + field[i].value_at, field[i].value_len);
    }
    out.len = 0;
  }
  putchar('\n');
  buf_free(&out);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) decode(argv[i]);
  return 0;
}
