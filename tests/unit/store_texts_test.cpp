// The texts kept in blocks are byte for byte those of the writers of json.h,
// whatever the store holds and whatever merges changed it, and a merge makes
// again only the blocks it touched.
#include "store/store_texts.h"

#include "support/test_support.h"
#include "base/fs.h"
#include "base/json.h"
#include "store/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace orv {
namespace {

// The file form the texts hand over, joined.
std::string file_text(StoreTexts& texts, const Json& doc, unsigned threads) {
  std::string out;
  texts.file_form(doc, threads, [&](std::span<const std::string_view> pieces) {
    for (std::string_view p : pieces) out += p;
  });
  return out;
}

std::string joined(const TextPieces& pieces) {
  std::string out;
  for (const auto& p : pieces.text) out += *p;
  return out;
}

size_t first_difference(const std::string& a, const std::string& b) {
  return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

// Both forms of `doc` (and of its client data) as the writers make them;
// with `gzip`, also the compressed pieces of the compact text joined into a
// gzip member (each block is made to follow the one before it).
void expect_writers_bytes(StoreTexts& texts, const Json& doc, std::string_view eol, unsigned threads, bool gzip = false) {
  static const Json none = nullptr;
  const Json& data = doc.is_object() && doc.contains("data") ? doc["data"] : none;
  const TextPieces& pieces = texts.compact(data, threads);
  std::string want_compact = to_compact(data), got_compact = joined(pieces);
  EXPECT_TRUE(got_compact == want_compact) << "compact text differs at byte " << first_difference(got_compact, want_compact);
  if (gzip) {
    std::string member;
    for (const auto& p : gzip_body(pieces.text, pieces.deflated)) member += *p;
    EXPECT_TRUE(testsupport::gunzip(member) == want_compact) << "the compressed pieces do not join";
  }
  std::string want_file = to_file_form(doc, eol), got_file = file_text(texts, doc, threads);
  EXPECT_TRUE(got_file == want_file) << "file form differs at byte " << first_difference(got_file, want_file);
}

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

TEST(StoreTexts, WholeStoresInBothForms) {
  Json scalars = Json::array();
  for (int i = 0; i < 40; ++i) scalars.push_back(i % 2 ? Json(i) : Json("t" + std::to_string(i)));
  const struct {
    const char* what;
    Json doc;
  } cases[] = {
      {"a store with long, short, odd and empty collections",
       {{"version", 7},
        {"excelVersion", 0},
        {"data",
         {{"students", records(30)},
          {"followups", records(97)},
          {"nested", Json::array({records(12), Json::array()})},
          {"scalars", scalars},
          {"empty", Json::array()},
          {"none", Json::object()},
          {"settings", {{"inst", {{"name", "संस्था"}, {"list", records(3)}}}}},
          {"k\"\\\x02", records(8)},
          {"just_below", records(7)}}},
        {"savedBy", "admin"}}},
      {"data before the counters", {{"data", {{"students", records(20)}}}, {"version", 1}}},
      {"no client data yet", {{"version", 0}, {"excelVersion", 0}, {"data", nullptr}}},
      {"empty client data", {{"version", 1}, {"data", Json::object()}}},
      {"client data that is not an object", {{"version", 1}, {"data", records(20)}}},
      {"a store without client data", {{"version", 3}}},
  };
  for (const auto& c : cases) {
    for (std::string_view eol : {std::string_view("\n"), std::string_view("\r\n")}) {
      for (TextLayout layout : {TextLayout{4, 8, eol}, TextLayout{256, 512, eol}}) {
        for (unsigned threads : {1u, 5u}) {
          SCOPED_TRACE(std::string(c.what) + ", CR LF " + (eol.size() == 2 ? "yes" : "no") + ", block " +
                       std::to_string(layout.block) + ", threads " + std::to_string(threads));
          StoreTexts texts(layout);
          expect_writers_bytes(texts, c.doc, eol, threads);
          // A second call gives the same from what it kept.
          expect_writers_bytes(texts, c.doc, eol, threads);
        }
      }
    }
  }
}

// Random change sets against a store of short blocks: deletions (some of
// whole collections), replacements, additions, clashing new ids, meta
// sections (one replacing a long collection), a collection change named like
// a meta section. After every merge both texts must match the writers; every
// third round they are asked for only after two merges.
TEST(StoreTexts, FollowRandomMerges) {
  std::mt19937 rng(20261221);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  Json doc = {{"version", 1},
              {"excelVersion", 0},
              {"data",
               {{"students", records(40)},
                {"followups", records(90)},
                {"certificates", records(12)},
                {"settings", {{"name", "संस्था"}}},
                {"batches", records(3)}}}};
  StoreTexts texts(TextLayout{4, 8, "\n"});
  expect_writers_bytes(texts, doc, "\n", 3);
  int next = 1000;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Json ops = Json::object();
    for (const char* coll : {"students", "followups", "certificates", "payments"}) {
      if (below(3) == 0) continue;
      const Json& stored = doc["data"].contains(coll) && doc["data"][coll].is_array() ? doc["data"][coll] : Json::array();
      Json change = Json::object();
      Json del = Json::array(), up = Json::array();
      if (!stored.empty()) {
        if (below(25) == 0) {
          for (const Json& r : stored) del.push_back(r["id"]);  // the whole collection
        } else {
          for (int k = below(4); k > 0; --k) del.push_back(stored[static_cast<size_t>(below(static_cast<int>(stored.size())))]["id"]);
        }
        for (int k = below(4); k > 0; --k) {
          Json r = stored[static_cast<size_t>(below(static_cast<int>(stored.size())))];
          if (!r.is_object()) continue;
          r["name"] = "बदल " + std::to_string(round);
          if (below(4) == 0) r["_new"] = true;  // clashes with its own id: renumbered
          up.push_back(std::move(r));
        }
      }
      for (int k = below(12); k > 0; --k) {
        Json r = record(next++);
        r["_new"] = true;
        up.push_back(std::move(r));
      }
      if (!del.empty()) change["del"] = del;
      if (!up.empty()) change["up"] = up;
      ops[coll] = change;
    }
    if (below(10) == 0) ops["settings"] = Json{{"up", Json::array({record(next++)})}};
    if (below(8) == 0) ops["meta"] = Json{{"msgcfg", {{"on", round}}}};
    if (below(20) == 0) ops["meta"] = Json{{"certificates", {{"replaced", true}}}};
    if (below(20) == 0) ops["meta"] = Json{{"settings", {{"name", "नवीन"}}}};

    MergeResult result = apply_ops(doc["data"], ops, true);
    texts.merged(result);
    doc["version"] = round + 2;
    if (round % 3 != 1) expect_writers_bytes(texts, doc, "\n", 1 + round % 4, true);
  }
}

TEST(StoreTexts, AMergeMakesAgainOnlyTheBlocksItTouched) {
  Json doc = {{"version", 1}, {"data", {{"followups", records(4000)}, {"settings", Json::object()}}}};
  StoreTexts texts;
  std::vector<Piece> before = texts.compact(doc["data"], 4).text;
  file_text(texts, doc, 4);

  Json changed = record(1234);
  changed["name"] = "बदललेले";
  Json ops = {{"followups", {{"up", Json::array({changed, record(5000)})}, {"del", Json::array({"R10"})}}}};
  texts.merged(apply_ops(doc["data"], ops, true));
  std::vector<Piece> after = texts.compact(doc["data"], 4).text;
  expect_writers_bytes(texts, doc, EOL, 4, true);

  std::set<const std::string*> old;
  for (const auto& p : before) old.insert(p.get());
  size_t shared = 0;
  for (const auto& p : after) shared += old.count(p.get());
  // 16 blocks of records: the one that lost R10, the one holding R1234 and
  // the last one, which took the new record, are made again; so are the
  // pieces between them.
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(shared, after.size() - 5);
}

}  // namespace
// The data file is written from the kept texts: the blocks a merge left alone
// are copied from the file as it was last written (or as it was found at
// start, when the server wrote it), the others made again. The file holds
// the file form byte for byte through merges, after a start, after someone
// else rewrote it, and after a write that failed.
TEST(StoreTexts, TheDataFileIsWrittenFromItselfAndTheChangedBlocks) {
  const fs::path dir = testsupport::fresh_dir("orv_texts_");
  const fs::path file = dir / "data.json";
  Json doc = {{"version", 1}, {"data", {{"followups", records(3000)}, {"notes", records(40)}}}};
  auto read = [&] {
    std::string text;
    EXPECT_TRUE(read_file(file, text));
    return text;
  };
  auto put = [&](const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; };
  auto merge_one = [&](int round) {
    Json changed = record(round * 7);
    changed["name"] = "फेरी " + std::to_string(round);
    Json ops = {{"followups", {{"up", Json::array({changed, record(9000 + round)})}, {"del", Json::array({"R" + std::to_string(round * 11 + 1)})}}}};
    return apply_ops(doc["data"], ops, true);
  };

  StoreTexts texts;
  texts.write_data_file(doc, file, 4);
  EXPECT_EQ(read(), to_file_form(doc, EOL));
  for (int round = 1; round <= 3; ++round) {
    texts.merged(merge_one(round));
    texts.write_data_file(doc, file, 1 + round % 4);
    ASSERT_EQ(read(), to_file_form(doc, EOL)) << round;
  }

  // What the unchanged blocks are taken from is the file itself: bytes put
  // there behind the writer's back (size and time kept) come back, which is
  // why a file that changed in size or time is never copied from.
  auto plant = [&] {
    std::string planted = read();
    const size_t at = planted.find("R2000");
    ASSERT_NE(at, std::string::npos);
    planted[at] = 'Q';
    const auto time = platform::file_info(file)->mtime_ticks;  // at full resolution
    put(planted);
    platform::set_modified_ticks(file, time);
  };
  plant();
  texts.merged(merge_one(4));
  texts.write_data_file(doc, file, 2);
  EXPECT_NE(read().find("Q2000"), std::string::npos);
  put("{}");
  texts.merged(merge_one(5));
  texts.write_data_file(doc, file, 2);
  EXPECT_EQ(read(), to_file_form(doc, EOL));

  // After a start: a file this server wrote is adopted, another is not; both
  // are written right after the next merge.
  for (bool ours : {true, false}) {
    put(ours ? to_file_form(doc, EOL) : to_compact(doc));
    StoreTexts started;
    started.make_all(doc["data"], 4);
    started.adopt_data_file(doc, file, 4);
    if (ours) {  // adopted: its blocks are copied from it
      plant();
      started.merged(merge_one(6));
      started.write_data_file(doc, file, 4);
      EXPECT_NE(read().find("Q2000"), std::string::npos);
      put("{}");
    }
    started.merged(merge_one(ours ? 7 : 8));
    started.write_data_file(doc, file, 4);
    EXPECT_EQ(read(), to_file_form(doc, EOL)) << ours;
    texts = std::move(started);
  }

  // A write that fails leaves the file whole, and the next one is right.
  fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "data.json.tmp");  // no temporary file can be made
  EXPECT_ANY_THROW(texts.write_data_file(doc, blocked / "data.json", 2));
  texts.merged(merge_one(9));
  texts.write_data_file(doc, file, 2);
  EXPECT_EQ(read(), to_file_form(doc, EOL));
  fs::remove_all(dir);
}

}  // namespace orv
