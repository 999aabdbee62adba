// Name checks of the media files and the workbook's version header.
#include "files/excel.h"
#include "files/media.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

TEST(FilesMediaName, WholeNameCharacterClasses) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"ab1_photo.jpg", true},
      {"AbCdEf12345678_sign.jpg", true},  // six letters, eight digits
      {"st0_seal.jpg", true},
      {"a1_photo.jpg", false},            // one letter
      {"abcdefg1_photo.jpg", false},      // seven letters
      {"abc_photo.jpg", false},           // no digits
      {"ab123456789_photo.jpg", false},   // nine digits
      {"ab1_PHOTO.jpg", false},           // case-sensitive
      {"ab1_photo.JPG", false},
      {"ab1_pic.jpg", false},
      {"ab1_photo.jpg\n", false},         // no trailing line break
      {"ab1_photo.jpgx", false},
      {"xab1_photo.jpg/", false},
      {"1ab_photo.jpg", false},
      {"ab1a_photo.jpg", false},          // letters only before the digits
      {"ab1__photo.jpg", false},
      {"ab1_photo_photo.jpg", false},
      {"../ab1_photo.jpg", false},
      {"sub/ab1_photo.jpg", false},
      {"ab1_photo.jpg.jpg", false},
      {"ab\xd9\xa1_photo.jpg", false},    // a non-ASCII digit
      {"", false},
      {"_photo.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(orv::is_media_name(c.name), c.ok) << c.name;
}

TEST(FilesDataVersion, WholeNumbersAndEverythingElse) {
  using orv::parse_data_version;
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::optional<std::int64_t> v;
  };
  const Case cases[] = {
      {"", 0},
      {"8", 8},
      {"  8\t", 8},
      {"+8", 8},
      {"-3", -3},
      {"007", 7},
      {"8a", 0},
      {"8.0", 0},
      {"1e3", 0},
      {"8 9", 0},
      {"+", 0},
      {"- 8", 0},
      {"0x10", 0},
      {"९", 0},  // a Devanagari digit is not a decimal digit here
      {"9223372036854775807", MAX},
      {"-9223372036854775808", MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-9223372036854775809", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_data_version(c.text), c.v) << '"' << c.text << '"';
}

}  // namespace
