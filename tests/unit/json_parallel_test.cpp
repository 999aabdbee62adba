// The written forms made on several threads are byte for byte those of the
// writers of json.h, whatever the value, line end and number of threads.
#include "store/json_parallel.h"

#include "store/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv {
namespace {

// The remainders of i by 2, 3, 4 and 5 choose the shapes of the members, so the mix repeats only
// after 60 records. For i = 0 the name needs escapes, fee is an integer, and tags and meta are
// empty; for i = 1 the name holds Devanagari and quotes, fee is 1.5 and both containers are
// filled.
Json record(int i) {
  Json r = Json::object();
  r["id"] = "R" + std::to_string(i);
  r["name"] = i % 3 ? "विद्यार्थी \"" + std::to_string(i) + "\"" : std::string("a\\b\n\x01");
  r["fee"] = i % 2 ? Json(i * 1.5) : Json(-i);
  r["tags"] = i % 4 ? Json::array({"x", Json::array({i, nullptr}), Json::object()}) : Json::array();
  r["meta"] = i % 5 ? Json{{"ok", true}, {"at", {{"d", "2024-01-01"}}}} : Json::object();
  return r;
}

Json records(int n) {
  Json a = Json::array();
  for (int i = 0; i < n; ++i) a.push_back(record(i));
  return a;
}

TEST(JsonParallel, SameBytesAsTheWriters) {
  Json scalars = Json::array();
  // Even i gives a text and odd i a number, so this array is long without holding a single
  // container.
  for (int i = 0; i < 1300; ++i) scalars.push_back(i % 2 ? Json(i) : Json("t" + std::to_string(i)));
  // The array lengths run from 0 to 2100, with 512 and 511 as neighbours, so long and short arrays
  // stand side by side in one object. The key of the 512 records needs escapes of its own.
  Json store = {{"version", 7},
                {"excelVersion", 0},
                {"data",
                 {{"students", records(700)},
                  {"followups", records(2100)},
                  {"nested", Json::array({records(600), Json::array()})},
                  {"empty", Json::array()},
                  {"none", Json::object()},
                  {"settings", {{"inst", {{"name", "संस्था"}, {"list", records(3)}}}}},
                  {"k\"\\\x02", records(512)},
                  {"just_below", records(511)}}},
                {"savedBy", "admin"}};
  const struct {
    const char* what;
    Json value;
  } cases[] = {
      {"a store whose collections are cut", store},
      {"a large array at the top", records(1500)},
      {"a large array of scalars and arrays", Json::array({scalars, scalars, 5})},
      {"an array of scalars at the top", scalars},
      {"small values", Json::array({1, "x", Json::object()})},
      {"an empty object", Json::object()},
      {"a scalar", "just text"},
  };
  for (const auto& c : cases) {
    for (std::string_view eol : {std::string_view("\n"), std::string_view("\r\n")}) {
      for (unsigned threads : {2u, 5u}) {
        SCOPED_TRACE(std::string(c.what) + ", CR LF " + (eol.size() == 2 ? "yes" : "no") + ", threads " +
                     std::to_string(threads));
        // Both strings start with text in them, so a writer that cleared the string or took its
        // offsets from zero would show as a difference.
        std::string want_file = "prefix ", got_file = "prefix ";
        append_file_form(want_file, c.value, eol);
        append_file_form_parallel(got_file, c.value, eol, threads);
        // Compared as a bool because EXPECT_EQ would print both long texts on a failure; the
        // message gives the first differing byte instead, counted with the prefix.
        EXPECT_TRUE(got_file == want_file) << "file form differs at byte "
                                           << std::mismatch(got_file.begin(), got_file.end(), want_file.begin(),
                                                            want_file.end()).first - got_file.begin();
        std::string want_compact = "[", got_compact = "[";
        append_compact(want_compact, c.value);
        append_compact_parallel(got_compact, c.value, threads);
        EXPECT_TRUE(got_compact == want_compact) << "compact form differs";
      }
    }
  }
}

}  // namespace
}  // namespace orv
