#include "base/json.h"
#include "base/text.h"
#include "base/time_forms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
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
  const std::string MARKER = "\uFDD0";  // a noncharacter: kept as it stands, beside lone surrogates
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

// The reader's answer for one text: its compact form, or nothing.
struct ReadCase {
  std::string text;
  std::optional<std::string> compact;  // nullopt: refused
};

// Every rule of the reader on small texts: numbers (whole ones exact within
// 64 bits, never rounded), escapes, UTF-8, literals, white space, structure.
TEST(JsonReader, TableOfCases) {
  using R = ReadCase;
  const std::optional<std::string> refused;
  const R cases[] = {
      // Whole numbers stay exact; anything past 64 bits is refused.
      {"0", "0"}, {"-0", "0"}, {"7", "7"}, {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"}, {"18446744073709551616", refused},
      {"18446744073709551620", refused}, {"99999999999999999999", refused},
      {"100000000000000000000", refused}, {"123456789012345678901234567890", refused},
      {"9223372036854775807", "9223372036854775807"}, {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775808", "-9223372036854775808"}, {"-9223372036854775809", refused},
      {"-18446744073709551615", refused},
      // Fractions and exponents are doubles, written with a fraction or an exponent.
      {"1.0", "1.0"}, {"1e5", "100000.0"}, {"1E+2", "100.0"}, {"-1.5e-3", "-0.0015"}, {"-0.0", "-0.0"},
      {"123456789012345678901234567890.5", "1.2345678901234568e+29"}, {"1e308", "1e+308"},
      {"1e-400", "0.0"}, {"4.9e-324", "5e-324"}, {"1e400", refused}, {"-1e400", refused},
      // Not numbers of the grammar.
      {"01", refused}, {"-01", refused}, {"00", refused}, {"1.", refused}, {".5", refused}, {"-", refused},
      {"+1", refused}, {"1e", refused}, {"1e+", refused}, {"0x10", refused}, {"1.5.2", refused}, {"NaN", refused},
      {"Infinity", refused}, {"-Infinity", refused}, {"[1 2]", refused},
      // Literals.
      {"true", "true"}, {"false", "false"}, {"null", "null"}, {"tru", refused}, {"nul", refused},
      {"True", refused}, {"nulls", refused}, {"[truex]", refused},
      // Escapes.
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"}, {R"("\u00e9\u00C9")", "\"éÉ\""},
      {R"("a\u0000b")", R"("a\u0000b")"}, {R"("\u001F")", R"("\u001f")"}, {R"("\x")", refused},
      {R"("\u12")", refused}, {R"("\u12g4")", refused}, {R"("\U0041")", refused}, {"\"\\", refused},
      {"\"\\u", refused}, {R"("\')", refused},
      // Raw control characters are never part of a text; other white space is not white space.
      {"\"a\tb\"", refused}, {"\"a\nb\"", refused}, {"\"\x01\"", refused}, {"\"\x7f\"", "\"\x7f\""},
      {std::string("\"a\0b\"", 5), refused}, {std::string("1\0", 2), refused}, {"\f1", refused},
      {"\v1", refused}, {"\xC2\xA0" "1", refused}, {" \t\r\n1 \t\r\n", "1"},
      // UTF-8: valid sequences of every length; overlong forms, surrogates,
      // code points past U+10FFFF, stray or missing continuation bytes refused.
      {"\"\xC2\xA9 \xE0\xA4\xA8 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\"",
       "\"\xC2\xA9 \xE0\xA4\xA8 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\""},
      {"\"\xC0\xAF\"", refused}, {"\"\xC1\xBF\"", refused}, {"\"\xE0\x80\xAF\"", refused},
      {"\"\xE0\x9F\xBF\"", refused}, {"\"\xF0\x8F\xBF\xBF\"", refused}, {"\"\xED\xBF\xBF\"", refused},
      {"\"\xF4\x90\x80\x80\"", refused}, {"\"\xF5\x80\x80\x80\"", refused}, {"\"\xFF\"", refused},
      {"\"\x80\"", refused}, {"\"\xE0\xA4\"", refused}, {"\"\xE0\xA4", refused}, {"\"\xE0\"", refused},
      {"\"\xF0\x90\x80\"", refused}, {"\"\xC2\x41\"", refused}, {"[\xC2\xA9]", refused},
      {"\"abcdefgh\xE0\xA4\xA8ijklmnop\xC0\"", refused},
      // Member order, and a name that occurs again: first place, last value.
      {R"({"b": 1, "a": 2})", R"({"b": 1, "a": 2})"},
      {R"({"a":1,"b":2,"a":3,"c":4,"b":5,"a":6})", R"({"a": 6, "b": 5, "c": 4})"},
      {R"({"a": {"x": 1, "x": [2]}, "a": {"y": 3}})", R"({"a": {"y": 3}})"},
      {R"({"": 1, "": 2})", R"({"": 2})"}, {R"({"ab": 1, "ba": 2, "a\u0062": 3})", R"({"ab": 3, "ba": 2})"},
      // Structure.
      {"[1,]", refused}, {"[,1]", refused}, {"{,}", refused}, {R"({"a":1,})", refused}, {R"({"a" 1})", refused},
      {R"({"a":})", refused}, {R"({a: 1})", refused}, {"{'a': 1}", refused}, {"[1] // note", refused},
      {"/* note */ [1]", refused}, {"[1]]", refused}, {"[[1]", refused}, {"{\"a\": 1}}", refused},
      {R"({1: 2})", refused}, {"[]", "[]"}, {"{}", "{}"}, {"[ ]", "[]"}, {"{ \n }", "{}"},
  };
  for (const R& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto v = orv::parse_json(c.text);
    ASSERT_EQ(v.has_value(), c.compact.has_value());
    if (v) EXPECT_EQ(orv::to_compact(*v), *c.compact);
  }
  // Whole numbers keep their kind: unsigned from 0 up, signed below 0.
  EXPECT_TRUE(parse("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(parse("-1").is_number_integer());
  EXPECT_TRUE(parse("-0").is_number_integer());
  EXPECT_TRUE(parse("1.0").is_number_float());
}

// A text cut short anywhere is refused, wherever the cut falls (inside a
// text, an escape, a UTF-8 sequence, a number, a literal, between items).
TEST(JsonReader, EveryTruncationIsRefused) {
  const std::string whole =
      "{\"id\": \"STU0001\", \"नाव\": \"राहुल \\\"जोशी\\\"\", \"n\": [1, -2.5e3, true, false, null, {}], "
      "\"e\": \"\\u00e9\\ud83d\\ude00\\ud800\", \"😀\": {\"x\": 18446744073709551615}}";
  ASSERT_TRUE(orv::parse_json(whole).has_value());
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_FALSE(orv::parse_json(std::string_view(whole).substr(0, n)).has_value()) << n;
}

// Nesting is bounded at MAX_JSON_DEPTH in objects and arrays alike, and a
// refused depth costs no more than reading up to it.
TEST(JsonReader, NestingLimit) {
  auto nested = [](size_t depth, bool objects) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += objects ? "{\"k\": " : "[";
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    EXPECT_TRUE(orv::parse_json(nested(orv::MAX_JSON_DEPTH, objects)).has_value()) << objects;
    EXPECT_FALSE(orv::parse_json(nested(orv::MAX_JSON_DEPTH + 1, objects)).has_value()) << objects;
  }
  EXPECT_FALSE(orv::parse_json(std::string(5000000, '{')).has_value());
}

namespace {

// A collection as data.json holds it: over a MiB of records in the file
// form, which the reader reads in pieces on several threads.
Json big_collection(size_t records) {
  Json list = Json::array();
  for (size_t i = 0; i < records; ++i)
    list.push_back(Json{{"id", "STU" + std::to_string(i)},
                        {"नाव", "विद्यार्थी " + std::to_string(i) + (i % 7 ? "" : " \"q\"\n")},
                        {"fees", i * 250},
                        {"ratio", i / 8.0},
                        {"tags", Json::array({"a", i % 3 == 0, nullptr})},
                        {"address", Json{{"line", "Lane " + std::to_string(i % 50) + ", Pune"}, {"pin", 411000 + i}}},
                        {"id", "last-" + std::to_string(i)}});  // a repeated name: first place, last value
  return list;
}

// The library's own reading of a text: the reference a reading in pieces
// must give.
std::optional<Json> stock(const std::string& text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

// Long arrays in the file form are read in pieces; the value is the one a
// reading from front to back gives, with either line end, at any depth, and
// also when the layout misleads the cuts (then the array is read again from
// front to back).
TEST(JsonReader, LongArraysReadInPiecesGiveTheSameValue) {
  const Json list = big_collection(12000);
  const Json doc = Json{{"version", 3}, {"data", Json{{"students", list}, {"followups", list}, {"meta", {{"k", 1}}}}}};
  for (std::string_view eol : {"\n", "\r\n"}) {
    const std::string file = orv::to_file_form(doc, eol);
    ASSERT_GT(file.size(), 4u << 20);
    auto v = orv::parse_json(file);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, *stock(file));
    EXPECT_EQ(orv::to_file_form(*v, eol), file);
    // The same collection at the top and in the compact form (no cuts).
    const std::string top = orv::to_file_form(list, eol);
    EXPECT_EQ(orv::parse_json(top), stock(top));
  }
  const std::string compact = orv::to_compact(list);
  EXPECT_EQ(orv::parse_json(compact), stock(compact));

  // Misleading layouts: every line indented alike (the cuts fall inside
  // records), and elements that end on the line of the next one.
  const std::string file = orv::to_file_form(list, "\n");
  std::string flat, joined;
  for (size_t at = 0; at < file.size();) {
    size_t end = file.find('\n', at);
    end = end == std::string::npos ? file.size() : end + 1;
    const std::string_view line(file.data() + at, end - at);
    const size_t text = line.find_first_not_of(' ');
    flat += (text > 1 && text != std::string_view::npos ? " " : "") + std::string(line.substr(std::min(text, line.size())));
    if (line == "  },\n")
      joined += "  }, ";  // the next record starts on this line
    else
      joined += line;
    at = end;
  }
  EXPECT_EQ(orv::parse_json(joined), stock(joined));
}

// Arrays whose layout promises a cut but never delivers (each opens a line
// and closes on the line of its last element, inside an array on one line):
// each would send a search for its closing bracket through the rest of the
// text, but what the searches cost is bounded, so this reads in the time of
// one pass, not one pass per array.
TEST(JsonReader, MisleadingLayoutsCostInProportionToTheText) {
  std::string text = "[";
  for (int i = 0; i < 300000; ++i) text += (i ? ", [\n  " : "[\n  ") + std::to_string(i) + "]";
  text += "]";
  auto v = orv::parse_json(text);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 300000u);
  EXPECT_EQ((*v)[299999], Json::array({299999}));
}

// A fault anywhere in a long array read in pieces refuses the whole text,
// and nesting inside its elements counts from the top of the text.
TEST(JsonReader, LongArraysReadInPiecesRefuseWhatIsInvalid) {
  const std::string file = orv::to_file_form(Json{{"data", Json{{"students", big_collection(9000)}}}}, "\n");
  auto broken = [&](size_t at, std::string_view with, size_t len = 1) {
    std::string s = file;
    s.replace(at, len, with);
    return s;
  };
  const size_t quarter = file.size() / 4;
  struct Bad {
    std::string text;
    bool library_refuses = true;  // the library rounds integers past 64 bits instead
  };
  const Bad bad[] = {
      {broken(file.find("\"STU", quarter) + 1, "\xC0\xAF")},                // not UTF-8, in a middle piece
      {broken(file.rfind("\"last-") + 1, "\x01")},                          // a control character, in the last piece
      {broken(file.find("},\n", 2 * quarter), "}", 2)},                     // a comma missing between records
      {broken(file.rfind("}\n  ]") + 1, ",\n")},                            // a comma after the last record
      {broken(file.find("\"fees\": ", 3 * quarter) + 8, "18446744073709551616"), false},  // past 64 bits
      {file.substr(0, file.size() - 2)},                                      // cut short
      {broken(file.rfind("\n  ]"), "\n  ]]")},                                // one bracket too many
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(orv::parse_json(b.text).has_value()) << &b - bad;
    if (b.library_refuses) EXPECT_FALSE(stock(b.text).has_value()) << &b - bad;  // the case is what it claims
  }

  // Elements that reach the nesting limit exactly, and one level past it.
  for (size_t extra : {0, 1}) {
    const size_t inner = orv::MAX_JSON_DEPTH - 1 + extra;
    std::string deep = "[\n";
    for (int i = 0; i < 3000; ++i)
      deep += (i ? ",\n " : " ") + std::string(inner, '[') + std::to_string(i) + std::string(inner, ']');
    deep += "\n]";
    EXPECT_EQ(orv::parse_json(deep).has_value(), extra == 0) << extra;
  }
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
