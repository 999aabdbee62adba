// The JSON reader and both writers: for every text the strict reader
// accepts, writing is stable (write(read(write(v))) == write(v) for the
// compact form and the file form, with either line end), both forms read
// back to the same value, and the reader agrees with the library's own
// parser on what the text holds.
#pragma once

#include "common.h"
#include "base/json.h"
#include "base/text.h"

#include <string>
#include <string_view>

namespace orv::fuzz {

inline void json_roundtrip(std::string_view input) {
  auto v = parse_json(input);
  if (!v) return;
  FUZZ_CHECK(valid_utf8(input), "text that is not UTF-8 accepted");
  FUZZ_CHECK(input.find('\0') == std::string_view::npos, "text with a NUL byte accepted");

  // Whatever the library's parser makes of an accepted text is the same value.
  Json stock = Json::parse(input.begin(), input.end(), nullptr, false);
  FUZZ_CHECK(!stock.is_discarded(), "text accepted that the library refuses");
  FUZZ_CHECK(stock == *v, "value differs from the library's reading");

  const std::string compact = to_compact(*v);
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
