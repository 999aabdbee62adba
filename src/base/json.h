// The JSON value model and its two written forms.
//
// Values are nlohmann's JSON values with ordered objects (as its ordered_json)
// and the allocator of json_pool.h: objects keep member order, integers stay
// exact (int64 or uint64), numbers with a fraction or exponent are doubles.
// The writers here are our own because the exact bytes are a contract:
//   compact form  {"a": 1, "b": [1, 2]}            replies, audit lines, archive data.json
//   file form     one item per line, indent 1      every state file
// Both write UTF-8 unescaped, escape only '"', '\\' and control characters,
// and write doubles in the shortest round-trip form that always carries a
// fraction or an exponent (1500.0, 1e+16, 1.5e-05).
//
// Lone surrogates: the reader accepts a \u escape of a surrogate that is not
// half of a pair (browsers write one when a script cuts a text inside a
// pair). In memory such a text holds the surrogate in its three-byte form
// (ED A0..BF xx, which UTF-8 itself never holds); both writers write it back
// as a \u escape with lower-case hexadecimal digits, so everything written
// stays valid UTF-8 and reads back as the same text. A valid pair is one
// character, written as itself; surrogate bytes in the input itself are
// still not UTF-8.
#pragma once

#include "base/json_pool.h"
#include "base/platform.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t,
                                  double, JsonAllocator>;

// The host's line end for text files (CR LF on Windows, LF elsewhere).
using platform::EOL;

// Compact form, appended to `out` (no allocation of an intermediate string).
void append_compact(std::string& out, const Json& value);
std::string to_compact(const Json& value);

// File form with the given line end between lines and none after the last;
// the append variant writes into a string the caller may have reserved.
void append_file_form(std::string& out, const Json& value, std::string_view eol = EOL);
std::string to_file_form(const Json& value, std::string_view eol = EOL);
// The file form of `value` as it stands `depth` levels deep inside a larger
// value: each of its lines after the first indented by `depth` more spaces.
void append_file_form_at(std::string& out, const Json& value, std::string_view eol, int depth);

// The file form, `depth` levels deep, of compact text `compact`: one value,
// or several separated by ", " as the elements of an array are (the ", "
// before each becomes "," and a new line indented by `depth`). The bytes are
// those append_file_form_at writes for the same values; only the layout
// differs between the two forms, so this needs no parsed value and costs one
// pass over the text.
void append_file_form_of_compact(std::string& out, std::string_view compact, std::string_view eol, int depth);

// Shortest round-trip text of a double, always with a fraction or an
// exponent: 2.0, 0.1, 1e+16, 1.5e-05.
std::string float_repr(double value);

// Deepest nesting of arrays and objects accepted from any input.
inline constexpr size_t MAX_JSON_DEPTH = 256;

// Parses one JSON text strictly: valid UTF-8, no byte-order mark, exactly one
// value with only white space around it, integers within 64 bits, nesting at
// most MAX_JSON_DEPTH deep. Lone surrogate escapes are taken (see above).
// Returns nothing when the text is not such a value. Long arrays laid out
// one element per line, as the file form writes them, are read on several
// threads; the value is the same either way.
std::optional<Json> parse_json(std::string_view text);

// The value held by the file at `path`, or `fallback` when the file is
// missing, unreadable or not exactly one valid JSON value. Never throws.
Json read_json(const std::filesystem::path& path, const Json& fallback);

// Writes `value` in file form to `path`, replacing the file in one step
// (path.tmp, flushed to stable storage, renamed over path). Throws on failure;
// the previous file then stays whole.
void write_json(const std::filesystem::path& path, const Json& value);

// Truthiness as the clients mean it: absent, null, false, 0, "", [] and {}
// are not set; anything else is.
bool is_set(const Json* value);
inline bool is_set(const Json& obj, const char* member) {
  if (!obj.is_object()) return false;
  auto it = obj.find(member);
  return it != obj.end() && is_set(&*it);
}

}  // namespace orv
