/*
 * Lower-cases UTF-8 text by code point, with two tables built on first use. The block table is
 * filled by asking the mapping about each code point, so the two agree. Appending first copies the
 * text and lowers its ASCII bytes in the output, then walks the untouched source to patch the
 * other characters over that copy.
 */
#include "audit/fast_lower.h"

#include "base/text.h"
#include "base/word_bytes.h"

#include <utf8proc.h>

#include <vector>

namespace orv {

namespace {

constexpr char32_t CAPITAL_SIGMA = 0x03A3, SMALL_SIGMA = 0x03C3, FINAL_SIGMA = 0x03C2, CAPITAL_I_DOT = 0x0130;

}  // namespace

// A table holds the mappings of the first 4096 code points (Latin, Greek,
// Cyrillic, Devanagari...); the rest are asked of utf8proc.
char32_t lower_cp(char32_t cp) {
  constexpr char32_t TABLE_SIZE = 4096;
  static const std::vector<char32_t> table = [] {
    std::vector<char32_t> t(TABLE_SIZE);
    for (char32_t c = 0; c < TABLE_SIZE; ++c)
      t[c] = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    return t;
  }();
  if (cp < TABLE_SIZE) return table[cp];
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

const CasedBlocks& cased_blocks() {
  static const CasedBlocks blocks = [] {
    CasedBlocks b{};
    auto changes = [](char32_t first) {
      for (char32_t c = first; c < first + 64; ++c)
        if (lower_cp(c) != c) return true;
      return false;
    };
    // Starts at 2 because leads C0 and C1 could only be overlong forms; k = 2 is the block at
    // U+0080.
    for (char32_t k = 2; k < 32; ++k) b.two[k] = changes(k << 6);
    for (char32_t k = 0; k < 1024; ++k) {
      const char32_t first = k << 6;
      b.three[k] = first >= 0x800 && (first < 0xD800 || first >= 0xE000) && changes(first);
      if (k < 64) b.after_e0 |= b.three[k];
    }
    return b;
  }();
  return blocks;
}

void append_lower(std::string& out, std::string_view s, const CasedBlocks& cased) {
  const size_t base = out.size(), n = s.size();
  // `s` must not view `out` itself: growing `out` may move its bytes, and `s` is read again below.
  out.append(s);
  char* d = out.data() + base;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) store8(d + i, lower_ascii8(load8(d + i)));
  for (; i < n; ++i)
    if (d[i] >= 'A' && d[i] <= 'Z') d[i] = static_cast<char>(d[i] + 32);

  const char* p = s.data();
  for (i = 0; i < n;) {
    const unsigned char c = byte_at(p, i);
    if (c < 0x80) {
      if (i + 8 <= n) {
        const std::uint64_t high = load8(p + i) & HIGH;
        // The byte at i is ASCII, so the first mark lies beyond it and the loop advances.
        i += high ? first_marked(high) : 8;
      } else {
        ++i;
      }
      continue;
    }
    // For E0 A4 85 the index is 36, the block at U+0900; its third byte only picks a place within
    // the block.
    if ((c & 0xF0) == 0xE0 && i + 2 < n && continuation(byte_at(p, i + 1)) && continuation(byte_at(p, i + 2)) &&
        !cased.three[cased_index3(c, byte_at(p, i + 1))]) {
      i += 3;
      continue;
    }
    char32_t cp;
    const size_t len = decode_utf8(s, i, cp);
    if (!len) {
      ++i;  // kept as it is
      continue;
    }
    const char32_t low = cp == CAPITAL_SIGMA ? (final_sigma(s, i) ? FINAL_SIGMA : SMALL_SIGMA) : lower_cp(cp);
    if (low != cp) {
      std::string form;  // at most 4 bytes: no allocation
      encode_utf8(form, low);
      // U+212A takes three bytes but its lower case `k` one, so it cannot be overwritten in place.
      if (form.size() != len || cp == CAPITAL_I_DOT) {
        out.resize(base + i);
        lower_into(out, s, i);
        return;
      }
      std::memcpy(d + i, form.data(), len);
    }
    i += len;
  }
}

}  // namespace orv
