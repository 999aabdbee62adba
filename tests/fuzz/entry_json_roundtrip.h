// The JSON reader and both writers: for every text the strict reader
// accepts, writing is stable (write(read(write(v))) == write(v) for the
// compact form and the file form, with either line end), both forms read
// back to the same value, and the reader agrees with the library's own
// parser on what the text holds (save the lone surrogates it refuses).
#pragma once

#include "common.h"
#include "base/json.h"
#include "base/text.h"

#include <string>
#include <string_view>

namespace orv::fuzz {

// Whether the text holds a \u escape of a surrogate (D800 to DFFF).
inline bool holds_surrogate_escape(std::string_view s) {
  for (size_t i = s.find("\\u"); i != std::string_view::npos && i + 3 < s.size(); i = s.find("\\u", i + 1)) {
    const char a = s[i + 2], b = s[i + 3];
    if ((a == 'd' || a == 'D') && ((b >= '8' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F')))
      return true;
  }
  return false;
}

inline void json_roundtrip(std::string_view input) {
  auto v = parse_json(input);
  if (!v) return;
  FUZZ_CHECK(valid_utf8(input), "text that is not UTF-8 accepted");
  FUZZ_CHECK(input.find('\0') == std::string_view::npos, "text with a NUL byte accepted");

  // Whatever the library's parser makes of an accepted text is the same
  // value. It refuses lone surrogate escapes, which are read here (and
  // written back as escapes).
  const std::string compact = to_compact(*v);
  Json stock = Json::parse(input.begin(), input.end(), nullptr, false);
  if (stock.is_discarded())
    FUZZ_CHECK(holds_surrogate_escape(input), "text accepted that the library refuses");
  else
    FUZZ_CHECK(stock == *v, "value differs from the library's reading");

  FUZZ_CHECK(valid_utf8(compact), "compact form is not UTF-8");
  for (char c : compact) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, "raw control character written");
  auto back = parse_json(compact);
  FUZZ_CHECK(back.has_value(), "compact form does not read back: " + compact.substr(0, 200));
  FUZZ_CHECK(to_compact(*back) == compact, "compact form not stable: " + compact.substr(0, 200));

  for (std::string_view eol : {std::string_view("\n"), std::string_view("\r\n")}) {
    const std::string file = to_file_form(*v, eol);
    auto again = parse_json(file);
    FUZZ_CHECK(again.has_value(), "file form does not read back: " + file.substr(0, 200));
    FUZZ_CHECK(to_file_form(*again, eol) == file, "file form not stable");
    FUZZ_CHECK(to_compact(*again) == compact, "file form reads back to another value");
  }
}

}  // namespace orv::fuzz
