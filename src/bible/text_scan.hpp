#pragma once
// Sixteen bytes at a time, for the passes every verse's text takes (finding its end, checking that it
// is already collapsed, escaping it for JSON): bit i of a mask stands for byte i. Nearly every byte
// of a Bible is plain ASCII, so whole blocks are passed over with one test; the byte a mask points at
// is then looked at one by one. Exact for every byte value; reads only the 16 bytes given.
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesperon::bible::scan {

constexpr int BLOCK = 16;

struct BlockMarks {
  std::uint32_t special = 0;  // a byte below 0x20 (NUL and the controls) or not ASCII
  std::uint32_t spaces = 0;   // ' '
  std::uint32_t json = 0;     // what a JSON string cannot hold as it is: special, '"' or '\\'
};

inline BlockMarks block_marks(const char* at) {
  BlockMarks out;
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // Signed: the bytes from 0x80 up are negative, so below 0x20 as well.
  const __m128i special = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
  out.special = static_cast<std::uint32_t>(_mm_movemask_epi8(special));
  out.spaces = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '))));
  out.json = out.special | static_cast<std::uint32_t>(_mm_movemask_epi8(quote));
#else
  for (int i = 0; i < BLOCK; ++i) {
    const auto byte = static_cast<unsigned char>(at[i]);
    const std::uint32_t bit = 1u << i;
    if (byte < 0x20 || byte >= 0x80) out.special |= bit;
    if (byte == ' ') out.spaces |= bit;
    if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') out.json |= bit;
  }
#endif
  return out;
}

// Bit i set where byte i of the 16 at `at` is `first` and the byte after it `second` (reads 17 bytes).
inline std::uint32_t pair_marks(const char* at, char first, char second) {
#if defined(__SSE2__)
  const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
  return static_cast<std::uint32_t>(
      _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8(first)), _mm_cmpeq_epi8(next, _mm_set1_epi8(second)))));
#else
  std::uint32_t out = 0;
  for (int i = 0; i < BLOCK; ++i)
    if (at[i] == first && at[i + 1] == second) out |= 1u << i;
  return out;
#endif
}

// Spaces that follow a space, within the block and across from the block before (whose last byte
// was a space when `space_before`).
inline std::uint32_t doubled_spaces(std::uint32_t spaces, bool space_before) {
  return spaces & ((spaces << 1) | (space_before ? 1u : 0u));
}

inline bool last_is_space(std::uint32_t spaces) { return (spaces >> (BLOCK - 1)) & 1u; }

inline int first(std::uint32_t mask) { return std::countr_zero(mask); }

}  // namespace vesperon::bible::scan
