#include "base/json.h"
#include "base/text.h"
#include "base/time_forms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using orv::Json;
namespace fs = std::filesystem;

namespace {

Json parse(const std::string& s) {
  auto v = orv::parse_json(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(Json());
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("orv-unit-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                               "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary) << bytes;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(path / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace

TEST(JsonForms, CompactAndFileFormByteForByte) {
  struct Case {
    const char* in;
    const char* compact;
    const char* file;
  };
  const Case cases[] = {
      {R"({"a": [], "b": {}})", R"({"a": [], "b": {}})", "{\n \"a\": [],\n \"b\": {}\n}"},
      {R"({"x":{"y":[1,{"z":null}]}})", R"({"x": {"y": [1, {"z": null}]}})",
       "{\n \"x\": {\n  \"y\": [\n   1,\n   {\n    \"z\": null\n   }\n  ]\n }\n}"},
      {R"(["नाव","a/b","q\"\\","l\nm\t\u0001\u001f"])", R"(["नाव", "a/b", "q\"\\", "l\nm\t\u0001\u001f"])", nullptr},
      {"[1500.0, 1e5, 0.1, 1e16, 1.5e-05, -2.5, 123456789012345678, -9223372036854775808, 18446744073709551615, true]",
       "[1500.0, 100000.0, 0.1, 1e+16, 1.5e-05, -2.5, 123456789012345678, -9223372036854775808, 18446744073709551615, true]",
       nullptr},
      {"\"\\b\\f\\r\"", "\"\\b\\f\\r\"", "\"\\b\\f\\r\""},
  };
  for (const auto& c : cases) {
    Json v = parse(c.in);
    EXPECT_EQ(orv::to_compact(v), c.compact) << c.in;
    if (c.file) EXPECT_EQ(orv::to_file_form(v, "\n"), c.file) << c.in;
    // Round trip: writing what was read gives the same bytes again.
    EXPECT_EQ(orv::to_compact(parse(orv::to_compact(v))), c.compact);
    EXPECT_EQ(orv::to_file_form(parse(orv::to_file_form(v, "\r\n")), "\r\n"), orv::to_file_form(v, "\r\n"));
  }
}

// The file form made from the compact text alone is the file form of the
// value, at any depth and with either line end, also for a run of array
// elements cut out of a longer compact text.
TEST(JsonForms, FileFormOfCompactTextIsTheFileForm) {
  const Json items = parse(R"([{"id": "S1", "n": "a, b: {c} [d]", "q": "\\\"}, {]", "e": [], "o": {}},
      {"x": [[], {}, [1, [2, {"y": "\u0001"}]]], "f": 1.5, "t": true, "z": null}, "नाव", 7, [], {}])");
  for (std::string_view eol : {"\n", "\r\n"}) {
    for (int depth : {0, 3}) {
      std::string want, got;
      orv::append_file_form_at(want, items, eol, depth);
      orv::append_file_form_of_compact(got, orv::to_compact(items), eol, depth);
      EXPECT_EQ(got, want) << depth;
    }
    // The elements after the first, as a block of a collection holds them:
    // each preceded by ", " in the compact text, by "," and a line in the file.
    std::string compact, want, got;
    for (size_t i = 1; i < items.size(); ++i) {
      compact += ", " + orv::to_compact(items[i]);
      want += std::string(",") + std::string(eol) + "   ";
      orv::append_file_form_at(want, items[i], eol, 3);
    }
    orv::append_file_form_of_compact(got, compact, eol, 3);
    EXPECT_EQ(got, want);
  }
}

// Texts of values are kept in pooled slots: made and dropped on several
// threads at once, each keeps its own bytes.
TEST(JsonForms, PooledTextsMadeOnManyThreadsKeepTheirBytes) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < 50; ++round) {
        Json a = Json::array();
        for (int i = 0; i < 400; ++i) a.push_back("text " + std::to_string(t) + "/" + std::to_string(i) + " विद्यार्थी");
        Json b = parse(orv::to_compact(a));
        for (int i = 0; i < 400; ++i)
          if (b[i].get_ref<const std::string&>() != "text " + std::to_string(t) + "/" + std::to_string(i) + " विद्यार्थी") ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

TEST(JsonForms, DuplicateNamesKeepFirstPositionAndLastValue) {
  EXPECT_EQ(orv::to_compact(parse(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
  // The same in a large object (another lookup path).
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  big += "\"k3\": \"last\", \"k0\": [0]}";
  Json v = parse(big);
  ASSERT_EQ(v.size(), 40u);
  EXPECT_EQ(v.begin().key(), "k0");
  EXPECT_EQ(v["k0"], Json::array({0}));
  EXPECT_EQ(v["k3"], "last");
  EXPECT_EQ(std::next(v.begin(), 3).key(), "k3");
}

TEST(JsonForms, FloatReprIsShortestRoundTripWithFractionOrExponent) {
  const std::pair<double, const char*> cases[] = {
      {1500.0, "1500.0"}, {2.0, "2.0"}, {0.1, "0.1"}, {1e16, "1e+16"}, {1.5e-05, "1.5e-05"},
      {0.0001, "0.0001"}, {123456789.125, "123456789.125"}, {9999999999999998.0, "9999999999999998.0"},
      {-0.0, "-0.0"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(orv::float_repr(v), text);
    EXPECT_EQ(std::strtod(orv::float_repr(v).c_str(), nullptr), v);
  }
}

TEST(JsonForms, StrictParserRefusals) {
  const char* bad[] = {
      "",                       // empty
      "   ",                    // white space only
      "\xEF\xBB\xBF{}",         // byte-order mark
      "{} {}",                  // two values
      "{} x",                   // text after the value
      "{\"a\": \"\xff\"}",      // not UTF-8
      "[99999999999999999999]", // integer beyond 64 bits must not be rounded
      "[-9223372036854775809]",
      "{\"a\": }",
      "\"\xED\xA0\x80\"",      // surrogate bytes are not UTF-8 (only its \u escape is taken)
      "\"\xED\xA0\xBD\xED\xB8\x80\"",  // nor are the bytes of a pair
      "\"\\ud800",               // a lone escape in a text never closed
  };
  for (const char* s : bad) EXPECT_FALSE(orv::parse_json(s).has_value()) << s;
  // Nesting is bounded: writers and comparisons recurse per level.
  EXPECT_TRUE(orv::parse_json(std::string(256, '[') + std::string(256, ']')).has_value());
  EXPECT_FALSE(orv::parse_json(std::string(257, '[') + std::string(257, ']')).has_value());
  EXPECT_FALSE(orv::parse_json(std::string(5000000, '[')).has_value());
  EXPECT_TRUE(orv::parse_json(" \r\n{\"a\": 1}\r\n ").has_value());
  EXPECT_TRUE(parse("null").is_null());
}

// A lone surrogate escape is read and written back as the same escape in
// lower-case hexadecimal, in both forms; a pair is one character. In memory
// a lone surrogate is its three-byte form.
TEST(JsonForms, LoneSurrogatesRoundTripAsEscapes) {
  const std::string MARKER = "\uFDD0";  // a character the reader uses internally
  struct Case {
    std::string text, compact, held;
  };
  const Case cases[] = {
      {R"("\ud800")", R"("\ud800")", "\xED\xA0\x80"},
      {R"("\uDBFF")", R"("\udbff")", "\xED\xAF\xBF"},
      {R"("a\uDFFFb")", R"("a\udfffb")", "a\xED\xBF\xBF" "b"},
      {R"("\ud83d\ude00")", "\"😀\"", "😀"},
      {R"("\ud83d\ud83d\ude00x")", "\"\\ud83d😀x\"", "\xED\xA0\xBD" "😀x"},
      {R"("\ude00\ud83d")", R"("\ude00\ud83d")", "\xED\xB8\x80\xED\xA0\xBD"},
      {R"("\\ud800")", R"("\\ud800")", "\\ud800"},
      {R"("\uFDD0\ud800")", "\"" + MARKER + "\\ud800\"", MARKER + "\xED\xA0\x80"},
      {"\"" + MARKER + "\\udc00" + MARKER + "\"", "\"" + MARKER + "\\udc00" + MARKER + "\"",
       MARKER + "\xED\xB0\x80" + MARKER},
      {"\"" + std::string(13, 'x') + "\\udc01" + std::string(13, 'y') + "\"",
       "\"" + std::string(13, 'x') + "\\udc01" + std::string(13, 'y') + "\"",
       std::string(13, 'x') + "\xED\xB0\x81" + std::string(13, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = orv::parse_json(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->get<std::string>(), c.held);
    EXPECT_EQ(orv::to_compact(*v), c.compact);
    EXPECT_TRUE(orv::valid_utf8(orv::to_compact(*v)));
  }
  // Member names too, in the file form; reading the written text gives the same value.
  Json obj = parse(R"({"\udc00": ["\ud800", {"k\uD800": 1}]})");
  const std::string file = orv::to_file_form(obj, "\n");
  EXPECT_EQ(file, "{\n \"\\udc00\": [\n  \"\\ud800\",\n  {\n   \"k\\ud800\": 1\n  }\n ]\n}");
  EXPECT_EQ(parse(file), obj);
  // Lengths count a lone surrogate as one character.
  EXPECT_EQ(orv::char_count(parse(R"("a\ud800b")").get<std::string>()), 3u);
  // Texts joined in memory that put a high surrogate before a low one hold the pair's character.
  EXPECT_EQ(orv::to_compact(Json(std::string("\xED\xA0\xBD\xED\xB8\x80"))), "\"😀\"");
}

TEST(JsonFiles, ReadJsonDefaults) {
  TempDir d;
  const Json fallback = Json{{"default", true}};
  d.put("empty.json", "");
  d.put("bom.json", "\xEF\xBB\xBF{\"a\": 1}");
  d.put("trailing.json", "{\"a\": 1} 2");
  d.put("latin1.json", "{\"a\": \"\xe9\"}");
  d.put("null.json", "null");
  d.put("crlf.json", "{\r\n \"a\": [\r\n  1\r\n ]\r\n}");
  fs::create_directory(d.path / "folder.json");
  for (const char* name : {"missing.json", "empty.json", "bom.json", "trailing.json", "latin1.json", "folder.json"})
    EXPECT_EQ(orv::read_json(d.path / name, fallback), fallback) << name;
  EXPECT_TRUE(orv::read_json(d.path / "null.json", fallback).is_null());
  EXPECT_EQ(orv::read_json(d.path / "crlf.json", fallback), parse(R"({"a": [1]})"));
}

TEST(JsonFiles, WriteJsonReplacesWholeAndLeavesNoTemporary) {
  TempDir d;
  fs::path p = d.path / "data.json";
  d.put("data.json.tmp", "left behind by an earlier failure");
  Json v = parse(R"({"नाव": "विद्यार्थी\nदोन", "n": 1.0, "list": [1, 2]})");
  orv::write_json(p, v);
  EXPECT_FALSE(fs::exists(d.path / "data.json.tmp"));
  std::string bytes = d.get("data.json");
  EXPECT_EQ(bytes, orv::to_file_form(v));
  EXPECT_NE(bytes.find("विद्यार्थी\\nदोन"), std::string::npos);  // UTF-8 as is, line break escaped
  EXPECT_EQ(orv::read_json(p, nullptr), v);

  // A write that cannot complete leaves the previous file intact.
  fs::create_directory(d.path / "data.json.tmp");
  EXPECT_ANY_THROW(orv::write_json(p, Json{{"other", 1}}));
  EXPECT_EQ(d.get("data.json"), bytes);
}

TEST(TimeForms, Shapes) {
  EXPECT_TRUE(std::regex_match(orv::now_str(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
  EXPECT_TRUE(std::regex_match(orv::backup_stamp(), std::regex(R"(\d{4}-\d{2}-\d{2}_\d{6})")));
  EXPECT_TRUE(std::regex_match(orv::today_str(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
  // 2025-03-07 14:05:09 UTC, shown in UTC to keep the test independent of the zone.
#ifdef _WIN32
  _putenv_s("TZ", "UTC");
#else
  setenv("TZ", "UTC", 1);
#endif
  tzset();
  EXPECT_EQ(orv::format_local(1741356309, "%Y-%m-%d %H:%M"), "2025-03-07 14:05");
  EXPECT_EQ(orv::format_local(1741356309, "%d-%m-%Y %H:%M"), "07-03-2025 14:05");
  EXPECT_EQ(orv::format_local(1741356309, "%Y-%m-%d_%H%M%S"), "2025-03-07_140509");
#ifdef _WIN32
  _putenv_s("TZ", "");
#else
  unsetenv("TZ");
#endif
  tzset();
}

TEST(TextHelpers, CharactersTrimLowerDecode) {
  EXPECT_EQ(orv::char_count("नमस्ते"), 6u);
  EXPECT_EQ(orv::cut_chars("नमस्ते", 2), "नम");
  EXPECT_EQ(orv::trim(" \t\u00a0Ab c\u3000\n"), "Ab c");
  EXPECT_EQ(orv::lower("ADMIN Ünï ΣΑΣ"), "admin ünï σας");
  const std::pair<const char*, const char*> decode[] = {
      {"/%2e%2e/x", "/../x"}, {"a+b", "a+b"}, {"%E0%A4%A8", "न"}, {"%ff", "\xEF\xBF\xBD"},
      {"%", "%"}, {"%4", "%4"}, {"%zz", "%zz"}, {"%E0%A4", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : decode) EXPECT_EQ(orv::percent_decode(in), out) << in;
  EXPECT_EQ(orv::query_param("/api/x?a=1&b=2&a=3&c", "a"), "3");
  EXPECT_EQ(orv::query_param("/api/x?q=a%20b", "q"), "a%20b");
  EXPECT_EQ(orv::console_safe("a\r\nb"), "a\\x0d\\x0ab");
  EXPECT_EQ(orv::console_safe("a\xED\xA0\x80" "b\xED\xBF\xBF"), "a\uFFFDb\uFFFD");
  EXPECT_EQ(orv::console_safe("한"), "한");  // lead byte ED, not a surrogate
  EXPECT_EQ(orv::drop_chars("नमस्ते", 4), "ते");
  EXPECT_EQ(orv::drop_chars("ab", 5), "");
}

// Full default lower-casing: the unconditional special mapping of U+0130 and
// the final sigma, whose context is a cased character before (past any
// case-ignorable ones) and none after.
TEST(TextHelpers, FullLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"ADMİN", "admi\u0307n"},
      {"İ", "i\u0307"},
      {"ΟΔΟΣ", "οδος"},                 // end of the text
      {"ΟΔΟΣ ΚΑΙ", "οδος και"},         // before a space
      {"ΣΑ", "σα"},                     // nothing cased before
      {"Σ", "σ"},
      {"ΑΣΑ", "ασα"},                   // inside a word
      {"ΑΣ.", "ας."},                   // '.' is case-ignorable, then the end
      {"ΑΣ'Β", "ασ'β"},                 // a cased letter past an apostrophe follows
      {"Α'Σ", "α'ς"},                   // one before it, past the apostrophe
      {"Α\u0301Σ", "α\u0301ς"},         // a combining mark is case-ignorable
      {"Α\u00ADΣ\u00ADΒ", "α\u00ADσ\u00ADβ"},  // so is a soft hyphen (Cf)
      {"1Σ", "1σ"},                     // a digit is neither
      {"ΑΣ1", "ας1"},
      {"\u00AAΣ", "\u00AAς"},           // cased without being a letter (Other_Lowercase)
      {"\u24B6Σ", "\u24D0ς"},           // circled capital A: cased, and lowered
      {"AΣ\"", "aς\""},                // a Latin letter is cased too
      {"ΑΣΣ", "ασς"},
      {"\xED\xA0\x80ΣA", "\xED\xA0\x80σa"},  // a lone surrogate is kept and is not cased
      {"Α\xED\xA0\x80Σ", "α\xED\xA0\x80σ"},
      {"ÀÉ Straße ЖУК Ω", "àé straße жук ω"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(orv::lower(in), want);
    std::string out = "pre";
    orv::lower_into(out, in, 0);
    EXPECT_EQ(out, "pre" + want);
  }
  // Lowering from an offset keeps what stands before it as the context.
  std::string tail;
  orv::lower_into(tail, "ΑΣ", 2);
  EXPECT_EQ(tail, "ς");
}

TEST(TextHelpers, ConsoleTextIsCutAtTwoHundredCharacters) {
  const std::string deva = "\xE0\xA4\xA8";  // न, three bytes
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::pair<std::string, std::string> cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "\u2026"},
      {std::string(15000000, 'a'), std::string(200, 'a') + "\u2026"},
      // Counted in code points, cut before a sequence, never inside one.
      {times(deva, 200), times(deva, 200)},
      {times(deva, 201), times(deva, 200) + "\u2026"},
      {std::string(199, 'a') + "\xF0\x9F\x98\x80" + "b", std::string(199, 'a') + "\xF0\x9F\x98\x80\u2026"},
      // Control characters are escaped after the cut: a cut line still ends once.
      {std::string(199, 'a') + "\n\n", std::string(199, 'a') + "\\x0a\u2026"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(orv::console_safe(in), out) << in.substr(0, 20) << " (" << in.size() << " bytes)";
}
