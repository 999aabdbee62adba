// The ground's line tools: the backward line reader, the fast lower-casing
// and the compact-line recogniser, each against its plain counterpart.
#include "audit/backward_lines.h"
#include "audit/compact_line.h"
#include "audit/fast_lower.h"
#include "audit/needle_anchor.h"
#include "base/json.h"
#include "base/text.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// With marks, exactly the lines that hold a marked byte come, last first,
// also where block boundaries cut them; their places are right, and the
// bytes of the part read so far come back the same from the buffer or read
// again.
TEST(BackwardLines, MarkedLinesAloneComeWithTheirPlacesAndBytes) {
  const fs::path dir = testsupport::fresh_dir("orv_lines_test_");
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 6000; ++i) {
    std::string line(static_cast<size_t>(rng() % 300), 'a');
    if (i % 1000 == 500) line.assign(BackwardLines::LARGEST_BLOCK + 5000, 'b');  // across blocks
    for (char& c : line)
      if (rng() % 900 == 0) c = "q\\Q"[rng() % 3];
    if (i % 2000 == 500) line[3] = 'Q';  // a long line marked only near its start
    text += line + (i % 7 ? "\n" : "\r\n");
  }
  text += "last Q";
  std::vector<std::pair<size_t, std::string>> want;  // the marked lines with their places, last first
  for (size_t at = 0;;) {
    const size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.find_first_of("q\\Q") != std::string::npos) want.emplace_back(at, line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  std::reverse(want.begin(), want.end());
  const fs::path p = dir / "f.txt";
  std::ofstream(p, std::ios::binary) << text;

  {  // the file is closed before its folder goes (Windows refuses otherwise)
    BackwardLines lines(p);
    lines.mark("q\\Q");
    EXPECT_EQ(lines.size(), text.size());
    std::string scratch;
    size_t k = 0;
    std::uint64_t newest = text.size();
    for (std::string_view line; lines.next(line); ++k) {
      ASSERT_LT(k, want.size());
      ASSERT_EQ(lines.offset(), want[k].first);
      ASSERT_TRUE(line == want[k].second) << "line at " << lines.offset();
      // The part from this line on: at first long (read again), later short.
      std::string_view back;
      ASSERT_TRUE(lines.bytes(lines.offset(), newest, scratch, back));
      ASSERT_TRUE(back == std::string_view(text).substr(lines.offset(), newest - lines.offset()));
      if (k % 20 == 19) newest = lines.offset();
    }
    EXPECT_EQ(k, want.size());
    EXPECT_GT(k, 500u);
  }
  fs::remove_all(dir);
}

// The part of a search text that a raw line must hold: characters that only
// strings and literals hold and that nothing but themselves (or their ASCII
// capitals) lowers to; of several, the one with the rarest byte.
TEST(NeedleAnchor, TakesThePartThatRawLinesMustHoldWithTheRarestByte) {
  const std::pair<std::string, std::string> runs[] = {
      {"zqxj-nomatch", "zqxj"},          // '-' may come from a number; 'z' is rarer than 'm'
      {"राम काळे", "काळे"},              // Devanagari has no case; the space may be layout
      {"\"u\": \"admin\"", "adm"},     // quotes, ':' and spaces are layout
      {"kelvin", "lv"},                  // 'e' may come from a number, 'k' from the Kelvin sign, 'i' from U+0130
      {"ω", ""},                         // the Ohm sign lowers to it
      {"1200", ""},                      // digits: a number may be written otherwise
      {"s-17", "s"},
      {"ab\xff\xff" "cd", "ab"},         // bytes that are not UTF-8 end a part
  };
  for (const auto& [needle, run] : runs) {
    NeedleAnchor anchor(needle);
    EXPECT_EQ(anchor.run(), run) << needle;
    EXPECT_EQ(anchor.usable(), !run.empty()) << needle;
  }
  // The text searched decides which byte is rare.
  NeedleAnchor::ByteCounts sample;
  sample.fill(50);
  sample['m'] = sample['M'] = 1;
  const NeedleAnchor by_sample("zqxj-nomatch", &sample);
  EXPECT_EQ(by_sample.run(), "nomatch");
  EXPECT_EQ(by_sample.marks(), "\\mM");
  NeedleAnchor zq("zqxj");
  const std::pair<std::string, bool> lines[] = {
      {R"({"n": "ZQXJ"})", true},    {R"({"n": "zQxJ"})", true},  {R"({"n": "zqx j"})", false},
      {R"({"n": "zqx\u006a"})", true},  // a backslash: may hold anything
      {"zqxj", true},                {"zqx", false},              {"", false},
  };
  for (const auto& [line, may] : lines) EXPECT_EQ(zq.may_match(line), may) << line;
  EXPECT_EQ(zq.marks(), "\\zZ");  // its rarest byte, in both cases
  EXPECT_TRUE(NeedleAnchor("1200").may_match("{}"));  // no part: every line may match
}

TEST(FastLower, KnowsWhichCharactersOnlyThemselvesLowerTo) {
  const std::pair<char32_t, bool> cases[] = {
      {U'a', true},  {U'z', true},  {U'k', false},  // U+212A KELVIN SIGN
      {U'i', false},                                // U+0130 lowers to i and U+0307
      {0x0307, false}, {U'ß', false},                // U+1E9E
      {U'å', false},                                // U+212B ANGSTROM SIGN
      {U'é', false},                                // É
      {U'σ', false}, {U'ς', false},  {U'ω', false},
      {U'र', true},  {U'₹', true},  {U'😀', true},  {U'-', true},
      {U'A', true},  // nothing else lowers to a capital (the search text is lowered anyway)
  };
  for (const auto& [c, only] : cases) EXPECT_EQ(lowered_only_from_itself(c), only) << static_cast<unsigned>(c);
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
