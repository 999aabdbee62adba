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
// Number of code points of valid UTF-8 text.
size_t char_count(std::string_view s);
// The first `n` code points.
std::string cut_chars(std::string_view s, size_t n);
// Removes white space (ASCII and Unicode spaces) at both ends.
std::string trim(std::string_view s);
// Unicode lower-case mapping, code point by code point.
std::string lower(std::string_view s);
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
// Equal when ASCII letters are compared without case (header names, codings).
bool ascii_iequals(std::string_view a, std::string_view b);

// Console lines quote text taken from requests: control characters are
// written as \xNN so a request cannot forge or break lines.
std::string console_safe(std::string_view s);

}  // namespace orv
