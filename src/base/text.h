// Text helpers: lengths and cuts in code points, trimming, Unicode lower
// case, percent-decoding, and the text form of JSON values used by labels,
// change texts, key texts and "member as text" reads of request bodies.
#pragma once

#include "base/json.h"

#include <string>
#include <string_view>

namespace orv {

bool valid_utf8(std::string_view s);
// Decodes the UTF-8 sequence at s[i] by the rules of the JSON reader (no
// overlong forms, no surrogates, nothing above U+10FFFF): its length in
// bytes, or 0 when it is not valid.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);
void encode_utf8(std::string& out, char32_t cp);
// Whether s[i] starts a lone surrogate as texts read from a \u escape hold
// one: its three-byte form ED A0..BF xx, which is never valid UTF-8.
inline bool lone_surrogate_at(std::string_view s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xED &&
         (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0 && (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
}
// Number of code points of valid UTF-8 text.
size_t char_count(std::string_view s);
// The first `n` code points.
std::string cut_chars(std::string_view s, size_t n);
// The text without its first `n` code points.
std::string drop_chars(std::string_view s, size_t n);
// Removes white space (ASCII and Unicode spaces) at both ends.
std::string trim(std::string_view s);
// Unicode's full default lower-casing: each code point's mapping (utf8proc),
// with U+0130 becoming "i" and U+0307, and capital sigma becoming final
// sigma at the end of a word (after a cased letter and any case-ignorable
// characters, with no cased letter following past such characters) and
// small sigma elsewhere. Bytes that are not UTF-8 are kept as they are.
std::string lower(std::string_view s);
// The same for s[from, end), appended to `out`; what precedes `from` counts
// as the context of a sigma.
void lower_into(std::string& out, std::string_view s, size_t from);
// Whether the capital sigma at s[at, at + 2) lower-cases to final sigma.
bool final_sigma(std::string_view s, size_t at);
// Percent-decoding as UTF-8: an invalid sequence becomes U+FFFD, '+' stays.
std::string percent_decode(std::string_view s);

// The text form of a value: texts as they are, integers as digits, other
// numbers as float_repr, true/false as "True"/"False", null as "", arrays and
// objects in compact JSON.
std::string text_form(const Json& v);
// Member `name` of `obj` as text: "" when absent or null, else text_form.
std::string member_text(const Json& obj, const char* name);

// Query parameters of a request target: the part after '?', split at '&',
// each piece with '=' split at its first '='; the last piece of a name wins.
// Values are returned as they stand (not decoded).
std::string query_param(std::string_view target, std::string_view name, bool* found = nullptr);

// Whole-text character-class checks (no regular expressions on request input).
bool all_ascii_digits(std::string_view s);
// The value of a hexadecimal digit of either case; -1 for any other byte.
int hex_value(char c);

// Equal when ASCII letters are compared without case (header names, codings).
bool ascii_iequals(std::string_view a, std::string_view b);

// Console lines quote text taken from requests (user names, paths, failure
// texts) through this one helper: text beyond CONSOLE_TEXT_CHARS code points
// is cut there and ends in "…" (never inside a UTF-8 sequence), so a huge
// request cannot write a huge line; control characters are written as \xNN
// so a request cannot forge or break lines, and a lone surrogate is shown as
// U+FFFD.
inline constexpr size_t CONSOLE_TEXT_CHARS = 200;
std::string console_safe(std::string_view s);

}  // namespace orv
