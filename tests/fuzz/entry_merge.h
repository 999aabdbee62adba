// The change merge on a small stored data set: all or nothing (when
// apply_ops throws, the data is byte for byte what it was, and it throws only
// its documented refusals), only administrators remove records, and what it
// reports (audit entries, id remap) is well formed and true of the result.
//
// The written texts kept in blocks follow the merge: after it, both forms
// are byte for byte those of the writers.
//
// Input: byte 0, bit 0 = the caller is an administrator; bit 1 = the input
// brings its own client data: the text before the first NUL byte is the
// data, the rest the change set. Otherwise the rest is the change set,
// merged into the fixture data below. Bit 2: the file form of the texts is
// made before the merge too (otherwise only the compact one).
#pragma once

#include "common.h"
#include "base/json.h"
#include "store/merge.h"
#include "store/store_texts.h"
#include "base/text.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::fuzz {

// A small client data set with the awkward cases a stored file can hold:
// keys of several kinds, duplicates, missing keys, entries that are not
// records, a collection that is not an array, meta sections.
inline const Json& merge_fixture() {
  static const Json data = *parse_json(R"({
    "version": 1,
    "students": [
      {"id": "S0001", "name": "अनिता पाटील", "mobile": "9800000001", "course": "DTP"},
      {"id": "S0002", "name": "Ravi", "mobile": "9800000002"},
      {"id": 5, "name": "five"},
      {"id": "5", "name": "text five"},
      {"id": null, "name": "no id"},
      {"name": "missing id"},
      42,
      "not a record",
      {"id": "S0002", "name": "duplicate"}
    ],
    "followups": [
      {"id": "F0001", "studentId": "S0001", "studentName": "अनिता", "callDate": "2025-01-02", "response": "yes"},
      {"id": "F0009"}
    ],
    "payments": [{"id": "P0001", "studentId": "S0002", "amount": 1500.0, "date": "2025-01-03"}],
    "batches": [{"id": "B01", "name": "Morning"}],
    "courses": [{"name": "DTP", "fee": 3000}, {"name": "Tally"}, {"fee": 1}],
    "counsellors": [{"name": "Seema"}],
    "templates": [],
    "certificates": [{"id": "C0001", "no": "7", "name": "x", "course": "DTP"}],
    "msglog": [{"id": "M1"}],
    "broken": {"not": "an array"},
    "settings": {"name": "Institute", "tagline": "t"},
    "msgcfg": {"on": true}
  })");
  return data;
}

namespace merge_detail {

// Records of a collection by key text; entries that are not records, or have
// no key, are counted under "\x01other".
inline std::map<std::string, int> record_keys(const Json& coll, const char* key) {
  std::map<std::string, int> keys;
  if (!coll.is_array()) return keys;
  for (const Json& r : coll) {
    if (!r.is_object()) continue;
    auto it = r.find(key);
    ++keys[it == r.end() || it->is_null() ? std::string("\x01none") : text_form(*it)];
  }
  return keys;
}

inline const char* key_of(const std::string& coll) {
  return std::find(NAME_KEYED.begin(), NAME_KEYED.end(), coll) != NAME_KEYED.end() ? "name" : "id";
}

}  // namespace merge_detail

inline void merge(std::string_view input) {
  using namespace merge_detail;
  if (input.empty()) return;
  const unsigned char input_flags = static_cast<unsigned char>(input[0]);
  const bool admin = input_flags & 1;
  const bool own_data = input_flags & 2;
  input.remove_prefix(1);

  Json data;
  if (own_data) {
    size_t nul = input.find('\0');
    if (nul == std::string_view::npos) return;
    auto d = parse_json(input.substr(0, nul));
    if (!d) return;
    data = std::move(*d);
    input.remove_prefix(nul + 1);
  } else {
    data = merge_fixture();
  }
  auto ops = parse_json(input);
  if (!ops) return;

  const std::string before = to_compact(data);
  const Json original = data;
  // Blocks of two records, for every collection of two or more.
  StoreTexts texts(TextLayout{2, 2, "\n"});
  texts.compact(data, 1);
  auto file_text = [&](const Json& doc, unsigned threads) {
    std::string file;
    texts.file_form(doc, threads, [&](std::span<const std::string_view> pieces) {
      for (std::string_view p : pieces) file += p;
    });
    return file;
  };
  if (input_flags & 4) file_text(Json{{"version", 1}, {"data", data}}, 1);
  MergeResult r;
  try {
    r = apply_ops(data, *ops, admin);
  } catch (const NoPermission& e) {
    FUZZ_CHECK(to_compact(data) == before, "refused (no permission) but the data changed");
    FUZZ_CHECK(!admin, "an administrator was refused");
    return;
  } catch (const BadChangeSet&) {
    FUZZ_CHECK(to_compact(data) == before, "refused (malformed) but the data changed");
    return;
  } catch (const std::invalid_argument&) {
    FUZZ_CHECK(to_compact(data) == before, "refused (data not an object) but the data changed");
    FUZZ_CHECK(!original.is_object(), "invalid_argument for client data that is an object");
    return;
  } catch (const std::exception& e) {
    FUZZ_CHECK(to_compact(data) == before, std::string("threw and the data changed: ") + e.what());
    FUZZ_CHECK(false, std::string("undocumented exception: ") + e.what());
  }

  FUZZ_CHECK(data.is_object(), "client data is no longer an object");
  FUZZ_CHECK(r.remap.is_object() && r.entries.is_array(), "result has the wrong shape");

  texts.merged(r);
  std::string compact;
  for (const auto& p : texts.compact(data, 2).text) compact += *p;
  FUZZ_CHECK(compact == to_compact(data), "the kept compact text differs from the writer's after the merge");
  const Json doc{{"version", 2}, {"data", data}};
  const std::string file = file_text(doc, 2);
  FUZZ_CHECK(file == to_file_form(doc, "\n"), "the kept file form differs from the writer's after the merge");

  // Audit entries: {"a", "c", "id", "n"[, "ch"]} in that order, texts UTF-8.
  for (const Json& e : r.entries) {
    FUZZ_CHECK(e.is_object() && (e.size() == 4 || e.size() == 5), "entry shape: " + to_compact(e));
    auto it = e.begin();
    FUZZ_CHECK(it.key() == "a" && (++it).key() == "c" && (++it).key() == "id" && (++it).key() == "n",
               "entry member order: " + to_compact(e));
    const std::string& a = e["a"].get_ref<const std::string&>();
    FUZZ_CHECK(a == "add" || a == "edit" || a == "del", "entry action: " + a);
    FUZZ_CHECK(admin || a != "del", "a deletion by a caller who is not an administrator");
    FUZZ_CHECK(e["c"].is_string() && e["n"].is_string(), "entry texts: " + to_compact(e));
    if (e.size() == 5) {
      FUZZ_CHECK(e.contains("ch") && e["ch"].is_object() && !e["ch"].empty() && e["ch"].size() <= 8,
                 "entry changes: " + to_compact(e));
      for (const Json& pair : e["ch"])
        FUZZ_CHECK(pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string(),
                   "change pair: " + to_compact(pair));
    }
  }
  const std::string entries_text = to_compact(r.entries);
  FUZZ_CHECK(valid_utf8(entries_text), "audit entries are not UTF-8");
  FUZZ_CHECK(parse_json(entries_text).has_value(), "audit entries do not read back");

  // Every fresh id of the remap is held by a record of the merged data.
  for (auto it = r.remap.begin(); it != r.remap.end(); ++it) {
    FUZZ_CHECK(it->is_string(), "remap value is not a text");
    bool held = false;
    for (auto c = data.begin(); c != data.end() && !held; ++c)
      if (c->is_array())
        for (const Json& rec : *c)
          if (rec.is_object() && rec.contains("id") && rec["id"] == *it) held = true;
    FUZZ_CHECK(held, "remapped id held by no record: " + it->get<std::string>());
  }

  // Without the administrator role no record goes away: every key of every
  // collection that was an array is still there at least as often. (A meta
  // section replaces a member whole, an array too, by design: those members
  // are left out.)
  if (!admin && original.is_object()) {
    const Json* meta = ops->is_object() && ops->contains("meta") ? &(*ops)["meta"] : nullptr;
    for (auto c = original.begin(); c != original.end(); ++c) {
      if (!c->is_array()) continue;
      if (meta && meta->is_object() && meta->contains(c.key()) && (*meta)[c.key()].is_object()) continue;
      const char* key = key_of(c.key());
      auto was = record_keys(*c, key);
      auto now = record_keys(data[c.key()], key);
      for (const auto& [k, n] : was)
        FUZZ_CHECK(now[k] >= n, c.key() + ": record " + k + " lost without the role");
    }
  }
}

}  // namespace orv::fuzz
