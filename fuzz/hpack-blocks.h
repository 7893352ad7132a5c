// The header blocks of an input of fuzz/hpack-corpus's form: each after
// its length in two bytes, big-endian; a length past the input's end
// takes what is left, so that every input is blocks.

#ifndef EN_FUZZ_HPACK_BLOCKS_H
#define EN_FUZZ_HPACK_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

// The next block of data[*at..size), and *at past it; false at the end.
inline bool next_block(const uint8_t* data, size_t size, size_t* at, const uint8_t** block,
                       size_t* len) {
  if (*at >= size) return false;
  size_t left = size - *at;
  size_t n = left < 2 ? 0 : static_cast<size_t>(data[*at] << 8 | data[*at + 1]);
  size_t head = left < 2 ? left : 2;
  if (n > left - head) n = left - head;
  *block = data + *at + head;
  *len = n;
  *at += head + n;
  return true;
}

#endif
