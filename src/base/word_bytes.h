// Bytes of text examined eight at a time (and one at a time where that is
// simpler), for the fast paths of escaping, lowering and recognising text.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orv {

inline unsigned char byte_at(const char* p, size_t i) { return static_cast<unsigned char>(p[i]); }
inline bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Eight bytes at a time (for the lowering of lines that need more than the
// byte pass gives). The masks mark bytes by their top bit and are exact for
// every byte: the sums never carry from one byte into the next.
constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr bool LITTLE_ENDIAN_WORDS = std::endian::native == std::endian::little;

inline std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

inline void store8(char* p, std::uint64_t x) { std::memcpy(p, &x, 8); }

// The index in memory order of the first marked byte of a mask that is not 0.
inline size_t first_marked(std::uint64_t mask) {
  if constexpr (LITTLE_ENDIAN_WORDS)
    return static_cast<size_t>(std::countr_zero(mask)) / 8;
  else
    return static_cast<size_t>(std::countl_zero(mask)) / 8;
}

// The eight bytes with 'A' to 'Z' lowered and every other byte kept (also the
// bytes of 0x80 and above, so this is right at any offset in UTF-8 text or
// not: an ASCII byte is always a character of its own).
inline std::uint64_t lower_ascii8(std::uint64_t x) {
  const std::uint64_t a = x & LOW7;
  const std::uint64_t upper = ((a + ONES * (0x80 - 'A')) ^ (a + ONES * (0x80 - 'Z' - 1))) & ~x & HIGH;
  return x | (upper >> 2);
}

// The bytes of `x` equal to `b`, marked by their top bit.
inline std::uint64_t bytes_equal(std::uint64_t x, unsigned char b) {
  const std::uint64_t e = x ^ (ONES * b);
  return (e - ONES) & ~e & HIGH;
}

// The bytes of `x` below `b` (b at most 0x80), marked by their top bit.
inline std::uint64_t bytes_below(std::uint64_t x, unsigned char b) { return (x - ONES * b) & ~x & HIGH; }

}  // namespace orv
