/*
 * Works on UTF-8 text held as plain bytes and keeps no state between calls. decode_utf8 is the
 * strict reader that validation, trimming, lower-casing and the repair step of percent-decoding
 * advance by, and its return of 0 is how they learn of broken bytes; counting and cutting look at
 * lead bytes alone. Lower-casing runs through lower_into, which has final_sigma look both ways
 * from a capital sigma. The remaining helpers turn JSON values into text, pick values out of
 * request targets, compare ASCII and prepare text for the console.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace orv {

// The caller keeps i below s.size(), since the lead byte is read before any length test. The lead
// byte gives the length and the first bits of cp, and each following byte adds six more: E0 A4 85
// gives 0, then 0x24, then 0x24 << 6 | 5 = 0x905. After a return of 0, cp may hold a partial value
// and must not be used.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { cp = c; return 1; }
  size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The test against min refuses overlong forms: C0 80 has the right shape but decodes to 0, below
  // the 0x80 where two bytes begin to be needed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Does not check cp: a surrogate would be written in its three-byte form, which decode_utf8
// refuses, so validity is up to the caller.
void encode_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) out.push_back(static_cast<char>(cp));
  else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The ranges include both ends. The zero-width space U+200B lies just past 0x200A and does not
// count, so trim keeps it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode_utf8(s, i, cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string cut_chars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // A byte that is not a continuation starts a code point, and the cut falls at the start that
    // follows n earlier ones. For "aéb" and n = 2 the starts are at 0, 1 and 3, so bytes 0 to 2
    // are kept.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

std::string drop_chars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(s.substr(i));
      ++count;
    }
  }
  // Reached when the text has n code points or fewer, so nothing is left over.
  return "";
}

std::string trim(std::string_view s) {
  // Collect code point boundaries; text is expected to be valid UTF-8.
  size_t begin = 0, end = s.size();
  char32_t cp;
  while (begin < end) {
    size_t n = decode_utf8(s, begin, cp);
    if (!n || !is_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Going backwards, the last code point has to be found first: step back over continuation
    // bytes to its lead byte, then decode forwards from there.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = decode_utf8(s, start, cp);
    // The decoded length must reach exactly to end. With the bytes 20 80 the space at 0 is one
    // byte long but end is 2, so the stray 80 stops the trimming instead of being dropped with the
    // space.
    if (!n || start + n != end || !is_space(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

namespace {

// Code points with Unicode's Cased property that are not letters by their
// category (Other_Lowercase and Other_Uppercase), as ranges.
constexpr std::pair<char32_t, char32_t> OTHER_CASED[] = {
    {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},   {0x02E0, 0x02E4},
    {0x0345, 0x0345},   {0x037A, 0x037A},   {0x10FC, 0x10FC},   {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},
    {0x1D9B, 0x1DBF},   {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2160, 0x217F},
    {0x24B6, 0x24E9},   {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F2, 0xA7F4},
    {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},   {0xAB69, 0xAB69},   {0x10780, 0x10780}, {0x10783, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1E030, 0x1E06D}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
    {0x1F170, 0x1F189},
};

// Case-ignorable whatever their category: the word-break classes MidLetter,
// MidNumLet and Single_Quote.
constexpr char32_t WORD_INNER[] = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F, 0x05F4, 0x2018, 0x2019,
                                   0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};

constexpr char32_t CAPITAL_SIGMA = 0x03A3, SMALL_SIGMA = 0x03C3, FINAL_SIGMA = 0x03C2;
constexpr char32_t CAPITAL_I_DOT = 0x0130, COMBINING_DOT_ABOVE = 0x0307;

bool is_cased(char32_t cp) {
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) return true;
  // upper_bound finds the first range that starts after cp, so only the range before it can hold
  // cp. For 0x02B9 that is 0x02B0 to 0x02B8, which ends too early, so the answer is no. This
  // relies on the table being sorted and free of overlaps.
  auto it = std::upper_bound(std::begin(OTHER_CASED), std::end(OTHER_CASED), cp,
                             [](char32_t c, const auto& range) { return c < range.first; });
  return it != std::begin(OTHER_CASED) && cp <= std::prev(it)->second;
}

bool is_case_ignorable(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK: return true;
    default: return std::find(std::begin(WORD_INNER), std::end(WORD_INNER), cp) != std::end(WORD_INNER);
  }
}

// Whether a cased character comes next when stepping over case-ignorable
// ones from the code point that `step` decodes first. `step(cp)` gives the
// next code point going one way, or false at the end or at bytes that are
// not UTF-8.
template <class Step>
bool cased_beyond_ignorables(Step step) {
  char32_t cp;
  while (step(cp)) {
    // The cased test has to come first, because a modifier letter such as U+02B0 is both cased and
    // case-ignorable; the other order would step over it and miss it.
    if (is_cased(cp)) return true;
    if (!is_case_ignorable(cp)) return false;
  }
  return false;
}

}  // namespace

bool final_sigma(std::string_view s, size_t at) {
  size_t back = at;
  // Each call decodes the code point that ends at back and then moves back to its start. The walk
  // goes at most four bytes, the longest sequence, so a long run of stray continuation bytes is
  // not scanned again and again.
  const bool after_cased = cased_beyond_ignorables([&](char32_t& cp) {
    if (back == 0) return false;
    size_t start = back - 1;
    while (start > 0 && back - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const size_t n = decode_utf8(s, start, cp);
    if (!n || start + n != back) return false;
    back = start;
    return true;
  });
  // A sigma with no cased letter before it, such as one standing alone, is never final, and the
  // text ahead need not be read.
  if (!after_cased) return false;
  size_t ahead = at + 2;  // Σ is two bytes
  return !cased_beyond_ignorables([&](char32_t& cp) {
    if (ahead >= s.size()) return false;
    const size_t n = decode_utf8(s, ahead, cp);
    if (!n) return false;
    ahead += n;
    return true;
  });
}

// `from` should be the start of a code point, or the rest of a split sequence is copied unchanged.
// `s` must not view the storage of `out`, which can move as it grows.
void lower_into(std::string& out, std::string_view s, size_t from) {
  char32_t cp;
  for (size_t i = from; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    const size_t n = decode_utf8(s, i, cp);
    if (!n) {  // not UTF-8: keep the byte as it is
      out.push_back(s[i]);
      ++i;
      continue;
    }
    // Handled apart because utf8proc_tolower returns a single code point, while this letter
    // becomes two.
    if (cp == CAPITAL_I_DOT) {
      out.push_back('i');
      encode_utf8(out, COMBINING_DOT_ABOVE);
    } else if (cp == CAPITAL_SIGMA) {
      // Gets the whole of s rather than the part after `from`, so letters before `from` still
      // decide the form: in "ΑΣ" with `from` at 2, the sigma becomes final.
      encode_utf8(out, final_sigma(s, i) ? FINAL_SIGMA : SMALL_SIGMA);
    } else {
      encode_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
    i += n;
  }
}

std::string lower(std::string_view s) {
  std::string out;
  // Only an estimate: U+0130 takes two bytes and its lower-case form three, so the result can
  // outgrow the input.
  out.reserve(s.size());
  lower_into(out, s, 0);
  return out;
}

std::string percent_decode(std::string_view s) {
  // Decode escapes to raw bytes first, then repair invalid UTF-8 runs.
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present, so "100%" and a trailing "%4" stay as written. Decoded bytes
    // are not scanned again: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes.push_back(static_cast<char>(h * 16 + l));
        // The loop's own step passes the third character of the escape.
        i += 2;
        continue;
      }
    }
    bytes.push_back(s[i]);
  }
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = decode_utf8(bytes, i, cp);
    if (n) {
      out.append(bytes, i, n);
      i += n;
    } else {
      // The bytes E0 A4 followed by "x" give one U+FFFD and then "x": E0 fails to decode, A4 is
      // skipped as part of the same error, and "x" is read normally.
      out += "\xEF\xBF\xBD";
      ++i;
      // Skip the continuation bytes of the broken sequence as one error.
      while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80 &&
             !decode_utf8(bytes, i, cp))
        ++i;
    }
  }
  return out;
}

std::string text_form(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    // Read as unsigned so that values past the signed 64-bit range, such as 18446744073709551615,
    // keep their digits.
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return float_repr(v.get<double>());
    default: return to_compact(v);
  }
}

std::string member_text(const Json& obj, const char* name) {
  if (!obj.is_object()) return "";
  auto it = obj.find(name);
  if (it == obj.end()) return "";
  return text_form(*it);
}

std::string query_param(std::string_view target, std::string_view name, bool* found) {
  if (found) *found = false;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  std::string value;
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    size_t eq = piece.find('=');
    // Names are compared as they stand, without percent-decoding, and a piece without '=' is
    // passed over. The search goes on after a match, so "?a=1&a=3=4" gives "3=4" for "a". `found`
    // tells an empty value from a missing name.
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      value = std::string(piece.substr(eq + 1));
      if (found) *found = true;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return value;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Puts no bound on the length, so a caller that converts the digits still has to handle a number
// too large for its type.
bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string console_safe(std::string_view s) {
  static const char HEX[] = "0123456789abcdef";
  // The cut counts lead bytes, so it falls before a sequence, never inside
  // one, whether or not the text is valid UTF-8.
  size_t end = 0, count = 0;
  // Stops at the start of code point 201, so a text of exactly 200 is kept whole and gets no
  // ellipsis.
  for (; end < s.size(); ++end)
    if ((static_cast<unsigned char>(s[end]) & 0xC0) != 0x80 && ++count > CONSOLE_TEXT_CHARS) break;
  const bool cut = end < s.size();
  std::string out;
  out.reserve(end + (cut ? 3 : 0));
  const std::string_view kept = s.substr(0, end);
  for (size_t i = 0; i < kept.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(kept[i]);
    // Tested before the bytes are copied one by one, since those of a surrogate would otherwise
    // pass through as invalid UTF-8. The extra 2 and the loop's step together pass its three
    // bytes.
    if (lone_surrogate_at(kept, i)) {
      out += "\uFFFD";
      i += 2;
    } else if (c < 0x20 || c == 0x7F) {
      // The high and low halves of the byte each pick a digit: 0x1B gives 1 and 11, written as
      // \x1b.
      out += "\\x";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (cut) out += "\u2026";
  return out;
}

}  // namespace orv
