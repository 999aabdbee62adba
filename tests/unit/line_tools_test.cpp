// The ground's line tools: the backward line reader, the fast lower-casing
// and the compact-line recogniser, each against its plain counterpart.
#include "audit/backward_lines.h"
#include "audit/compact_line.h"
#include "audit/fast_lower.h"
#include "base/json.h"
#include "base/text.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace orv {
namespace {

namespace fs = std::filesystem;

// The lines of `text` split at LF, last first, as the reader must give them.
std::vector<std::string> plain_backward(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  lines.push_back(text.substr(start));
  return {lines.rbegin(), lines.rend()};
}

TEST(BackwardLines, GivesEveryLineLastFirstAcrossBlocks) {
  const fs::path dir = testsupport::fresh_dir("orv_lines_test_");
  const size_t block = BackwardLines::READ_BLOCK;
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "line " + std::to_string(i) + "\n";
  const std::vector<std::string> texts = {
      "", "a", "a\n", "\n\n", "first\nsecond", "crlf\r\nends\r\n",
      std::string(block - 1, 'x') + "\n" + std::string(block + 1, 'y'),  // lines across the first block
      std::string(3 * block, 'z') + "\nshort\n",                          // one line longer than a block
      many,
  };
  for (const std::string& text : texts) {
    const fs::path p = dir / "f.txt";
    std::ofstream(p, std::ios::binary) << text;
    BackwardLines lines(p);
    std::vector<std::string> got;
    for (std::string_view line; lines.next(line);) got.emplace_back(line);
    EXPECT_EQ(got, plain_backward(text)) << text.substr(0, 40);
  }
  BackwardLines missing(dir / "none.txt");
  std::string_view line;
  EXPECT_FALSE(missing.next(line));
  fs::remove_all(dir);
}

TEST(FastLower, SameBytesAsLowerAtEveryOffset) {
  const std::vector<std::string> texts = {
      "ADMIN admin 123",
      "विद्यार्थी SNEHA पाटील",
      "ÀÉÎÕÜ Ωμέγα ΣΟΦΟΣ Σ.",   // sigma at the end of a word and alone
      "ADMİN İstanbul",           // U+0130 lowers to two code points
      "Кириллица ПРИВЕТ",
      std::string("bad \xFF\xC3 bytes ABC"),  // bytes that are not UTF-8 are kept
      "\xED\xA0\x80 LONE",                    // a lone surrogate's form is kept
  };
  const CasedBlocks& cased = cased_blocks();
  for (const std::string& t : texts)
    for (size_t from = 0; from <= t.size(); ++from) {
      const std::string_view part = std::string_view(t).substr(from);
      std::string out = "prefix:";
      append_lower(out, part, cased);
      EXPECT_EQ(out, "prefix:" + lower(part)) << t << " from " << from;
    }
}

TEST(CompactLine, RecognisesExactlyTheCompactFormOfAnObject) {
  struct Case {
    std::string line;
    bool compact;
    std::string u;  // raw text of the top-level "u" value
  };
  const std::vector<Case> cases = {
      {R"({"a": "add", "c": "students", "id": "S1", "n": "नाव", "t": "2025-01-01 10:00:00", "u": "admin", "ip": "10.0.0.5"})",
       true, R"("admin")"},
      {R"({"a": 1, "b": [1, 2, {"c": null}], "d": true, "u": 7})", true, "7"},
      {R"({"x": "tab\tquote\"slash\\ctl\u001f"})", true, ""},
      {R"({"s": "lone \udc00 escape"})", true, ""},
      {R"({})", true, ""},
      {R"({"a":1})", false, ""},                 // other spacing
      {R"({"a": 1, "a": 2})", false, ""},        // a repeated name
      {R"({"a": 1.5})", false, ""},              // a number with a fraction
      {R"({"a": "\u00E9"})", false, ""},         // an escape the writer never uses
      {R"({"a": "\u001F"})", false, ""},         // upper-case hexadecimal digits
      {R"({"a": "\ud800\udc00"})", false, ""},   // a pair would read back as one character
      {R"([1, 2])", false, ""},
      {R"({"a": 1} )", false, ""},
      {std::string("{\"a\": \"\xC3\"}"), false, ""},  // not UTF-8
  };
  CompactLine plain(cased_blocks(), false);
  for (const Case& c : cases) {
    std::string_view u;
    EXPECT_EQ(plain.check(c.line, u), c.compact) << c.line;
    if (c.compact) {
      EXPECT_EQ(std::string(u), c.u) << c.line;
      auto parsed = parse_json(c.line);
      ASSERT_TRUE(parsed) << c.line;
      EXPECT_EQ(to_compact(*parsed), c.line);
    }
  }
  std::string deep = "{\"a\": ", close = "}";
  for (size_t i = 0; i < CompactLine::MAX_DEPTH; ++i) deep += "[", close.insert(0, "]");
  std::string_view u;
  EXPECT_FALSE(plain.check(deep + "1" + close, u));

  CompactLine lowering(cased_blocks(), true);
  const std::string line = R"({"n": "SNEHA Patil", "u": "ADMIN"})";
  ASSERT_TRUE(lowering.check(line, u));
  EXPECT_TRUE(lowering.caseless());
  EXPECT_EQ(std::string(lowering.lowered()), lower(line));
}

}  // namespace
}  // namespace orv
