// The first byte of a field line that is not a field byte: its LF, a CR,
// any other control but HTAB, or DEL. A head's lines are nearly all value
// bytes, and a head may be 1 MiB, so they are looked at once, sixteen or
// eight at a time, rather than once for the LF, once for a CR and once
// more a byte at a time.

#ifndef EN_SCAN_H
#define EN_SCAN_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

inline bool is_field_byte(uint8_t c) { return c == '\t' || (c >= ' ' && c != 0x7f); }

// The plain loop, which the fast ones must agree with byte for byte.
inline const char* field_stop_bytes(const char* p, const char* end) {
  while (p < end && is_field_byte(static_cast<uint8_t>(*p))) ++p;
  return p;
}

// A word with no byte below 0x20 and no DEL is all field bytes; one with
// either (an HTAB is one) is looked at a byte at a time.
inline const char* field_stop_words(const char* p, const char* end) {
  const uintptr_t ones = ~static_cast<uintptr_t>(0) / 0xff, highs = ones * 0x80;
  for (; static_cast<size_t>(end - p) >= sizeof(uintptr_t); p += sizeof(uintptr_t)) {
    uintptr_t x;
    memcpy(&x, p, sizeof x);
    uintptr_t d = x ^ (ones * 0x7f);
    if ((((x - ones * 0x20) & ~x) | ((d - ones) & ~d)) & highs) {
      const char* s = field_stop_bytes(p, p + sizeof x);
      if (s < p + sizeof x) return s;
    }
  }
  return field_stop_bytes(p, end);
}

inline const char* field_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1f), tab = _mm_set1_epi8('\t'), del = _mm_set1_epi8(0x7f);
  for (; end - p >= 16; p += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, below), x);
    __m128i stop = _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(x, tab), control),
                                _mm_cmpeq_epi8(x, del));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (m) return p + __builtin_ctz(m);
  }
  return field_stop_bytes(p, end);
#elif defined(__ARM_NEON) && defined(__aarch64__)
  const uint8x16_t below = vdupq_n_u8(0x1f), tab = vdupq_n_u8('\t'), del = vdupq_n_u8(0x7f);
  for (; end - p >= 16; p += 16) {
    uint8x16_t x = vld1q_u8(reinterpret_cast<const uint8_t*>(p));
    uint8x16_t stop = vorrq_u8(vbicq_u8(vcleq_u8(x, below), vceqq_u8(x, tab)), vceqq_u8(x, del));
    // Four bits a byte, in order, so that the first stop is the lowest.
    uint64_t m = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(stop), 4)), 0);
    if (m) return p + __builtin_ctzll(m) / 4;
  }
  return field_stop_bytes(p, end);
#else
  return field_stop_words(p, end);
#endif
}

// The first LF from `p`, or `end`. A head's lines are found over all that
// a read brought rather than line by line, so this is the one look at
// each byte before the head is whole; 64 bytes a step where most bytes
// are in lines of thousands.
inline const char* lf_bytes(const char* p, const char* end) {
  while (p < end && *p != '\n') ++p;
  return p;
}

inline const char* lf_words(const char* p, const char* end) {
  const uintptr_t ones = ~static_cast<uintptr_t>(0) / 0xff, highs = ones * 0x80;
  for (; static_cast<size_t>(end - p) >= sizeof(uintptr_t); p += sizeof(uintptr_t)) {
    uintptr_t x;
    memcpy(&x, p, sizeof x);
    x ^= ones * '\n';
    if ((x - ones) & ~x & highs) return lf_bytes(p, p + sizeof x);
  }
  return lf_bytes(p, end);
}

inline const char* find_lf(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  for (; end - p >= 64; p += 64) {
    const __m128i* v = reinterpret_cast<const __m128i*>(p);
    __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(v), lf);
    __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(v + 1), lf);
    __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(v + 2), lf);
    __m128i d = _mm_cmpeq_epi8(_mm_loadu_si128(v + 3), lf);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)))) break;
  }
  for (; end - p >= 16; p += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, lf)));
    if (m) return p + __builtin_ctz(m);
  }
  return lf_bytes(p, end);
#elif defined(__ARM_NEON) && defined(__aarch64__)
  const uint8x16_t lf = vdupq_n_u8('\n');
  for (; end - p >= 64; p += 64) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    uint8x16_t any =
        vorrq_u8(vorrq_u8(vceqq_u8(vld1q_u8(b), lf), vceqq_u8(vld1q_u8(b + 16), lf)),
                 vorrq_u8(vceqq_u8(vld1q_u8(b + 32), lf), vceqq_u8(vld1q_u8(b + 48), lf)));
    if (vmaxvq_u8(any)) break;
  }
  for (; end - p >= 16; p += 16) {
    uint8x16_t stop = vceqq_u8(vld1q_u8(reinterpret_cast<const uint8_t*>(p)), lf);
    uint64_t m = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(stop), 4)), 0);
    if (m) return p + __builtin_ctzll(m) / 4;
  }
  return lf_bytes(p, end);
#else
  return lf_words(p, end);
#endif
}

#endif
