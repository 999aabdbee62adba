// Lower-casing fast enough for a search over a whole audit log: the same
// bytes as lower() (base/text.h), with the ASCII letters lowered eight at a
// time and the characters of blocks without case passed over undecoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

// The Unicode lower-case mapping of one code point (utf8proc), from a table
// for the first 4096 code points.
char32_t lower_cp(char32_t cp);

// The blocks of 64 code points in which lower() changes some code point,
// looked up by the first two bytes of a sequence: two[lead & 0x1F] for
// two-byte leads, three[(lead & 0x0F) << 6 | (second & 0x3F)] for
// three-byte leads; after_e0 when some block of U+0800 to U+0FFF (lead E0:
// Devanagari and the other Indic scripts among them) has one. Built from the
// same mapping as lower(), so a sequence outside these blocks can be copied
// without decoding it. Three-byte forms that are not UTF-8 (overlong after
// E0, surrogates after ED) are marked unchanged: lower() keeps bytes that
// are not UTF-8 as they are.
struct CasedBlocks {
  bool two[32];
  bool three[1024];
  bool after_e0;
};

const CasedBlocks& cased_blocks();
// The index into CasedBlocks::three of a three-byte sequence's first two bytes.
inline size_t cased_index3(unsigned char lead, unsigned char second) {
  return (static_cast<size_t>(lead & 0x0F) << 6) | (second & 0x3F);
}

// Appends lower(s) to out: the same bytes as lower(), without its per-call
// allocation. The text is copied and its ASCII letters lowered eight bytes at
// a time; then the characters outside ASCII are mapped in place: sequences
// in blocks without case are passed over undecoded, a capital sigma takes
// the form its context asks for, and from the first character whose lower
// case has another length on (U+0130 among them: it becomes two code
// points), the rest is appended anew by lower_into.
void append_lower(std::string& out, std::string_view s, const CasedBlocks& cased);

// Whether lower() gives the code point `c` only where the text holds `c`
// itself or, for 'a'-'z', its capital: then wherever a lowered text holds
// `c`, the text holds one of those at that place. False for 'k' (the Kelvin
// sign lowers to it), 'i' (U+0130 lowers to i and a combining dot), the
// sigmas, and every letter of another script that has a capital.
bool lowered_only_from_itself(char32_t c);

}  // namespace orv
