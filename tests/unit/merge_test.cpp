/*
 * Checks how a change set is merged into stored collections: which records are replaced, added,
 * deleted or renumbered, and which audit entries and id remap come back. Small cases are JSON
 * texts that run_cases parses, passes to apply_ops and compares in compact form. Two large cases
 * are generated in code, one checked against the slow model PlainMerge and the other against a
 * copy of the stored array edited by position. The refusal tests compare the data before and after
 * a throw, and the last tests call next_id, rec_label and short_text directly.
 */
#include "store/merge.h"

#include "base/json.h"
#include "base/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>

#include <string>
#include <vector>

namespace {

using orv::Json;

// A text that does not parse fails the test but still yields a null value, so the caller runs on
// without reading an empty optional. EXPECT is used because the ASSERT macros need a function that
// returns void.
Json J(const std::string& text) {
  auto v = orv::parse_json(text);
  EXPECT_TRUE(v.has_value()) << "bad fixture: " << text;
  return v ? *v : Json();
}

// Counts copies, not bytes: 60 copies of "क" are 60 code points but 180 bytes in UTF-8, which lets
// the tests tell a cut by code points from a cut by bytes. An n of zero or less gives "".
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One change set applied by an administrator: the expected client data, id
// remap and audit entries, compared in compact form so that member order and
// the kind of every number count.
struct MergeCase {
  const char* what;
  // The whole store before the merge. Collections that the change set does not name must come back
  // in want_data unchanged.
  const char* data;
  const char* ops;
  const char* want_data;
  // Maps the text of an old id to the fresh id given last for it; {} when nothing was renumbered.
  const char* want_remap;
  // In the order the changes were made: "a" is the action, "c" the collection, "id" the key after
  // any renumbering and "n" the label. An edit of a record also has "ch", with the old and new
  // text of each changed field.
  const char* want_entries;
};

void run_cases(const std::vector<MergeCase>& cases) {
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Parsed anew for each case because apply_ops changes it in place; no case sees the result of
    // another.
    Json data = J(c.data);
    // The last argument is the administrator flag; with false, the cases that delete records would
    // throw NoPermission.
    orv::MergeResult r = orv::apply_ops(data, J(c.ops), true);
    EXPECT_EQ(orv::to_compact(data), orv::to_compact(J(c.want_data)));
    EXPECT_EQ(orv::to_compact(r.remap), orv::to_compact(J(c.want_remap)));
    EXPECT_EQ(orv::to_compact(r.entries), orv::to_compact(J(c.want_entries)));
  }
}

// Covers new records whose key is already stored. Such a record takes the next number of its
// prefix and is appended, and later references in the same change set follow it, while stored
// references stay. In the first case the highest stored number is 12, so STU0005 becomes STU0013
// and not STU0006. The follow-up is rewritten although its collection stands first in the change
// set, because students are merged before followups.
TEST(MergeRenumber, ClashesAndReferences) {
  // In the second case the clashes give STU0013, STU0014 and STU0015; the second clash of STU0005
  // overwrites its remap value but keeps its place ahead of STU0007. In the third, the first B7 is
  // free and stays, the second becomes B8, and the student's batchId B7 follows the remap to B8.
  // Without a usable key the prefix comes from the collection name: followups gives FOL and, after
  // FOL0041, FOL0042.
  run_cases({
      {"a new student clashing with a stored id takes the next number; a later follow-up "
       "follows it, the stored follow-up keeps its reference",
       R"j({"students": [{"id": "STU0005", "name": "Asha"}, {"id": "STU0012", "name": "Ravi"}],
           "followups": [{"id": "FOL0001", "studentId": "STU0005"}]})j",
       R"j({"followups": {"up": [{"id": "FOL0002", "_new": true, "studentId": "STU0005",
                                 "studentName": "Meera", "callDate": "2024-03-01", "response": "Interested"}]},
           "students": {"up": [{"id": "STU0005", "_new": true, "name": "Meera", "mobile": "98"}]}})j",
       R"j({"students": [{"id": "STU0005", "name": "Asha"}, {"id": "STU0012", "name": "Ravi"},
                        {"id": "STU0013", "name": "Meera", "mobile": "98"}],
           "followups": [{"id": "FOL0001", "studentId": "STU0005"},
                         {"id": "FOL0002", "studentId": "STU0013", "studentName": "Meera",
                          "callDate": "2024-03-01", "response": "Interested"}]})j",
       R"j({"STU0005": "STU0013"})j",
       R"j([{"a": "add", "c": "students", "id": "STU0013", "n": "Meera (98)"},
           {"a": "add", "c": "followups", "id": "FOL0002", "n": "Meera – 2024-03-01 Interested"}])j"},

      {"repeated clashes take consecutive numbers; a renumbered old id keeps its first place "
       "in the remap with the latest fresh id",
       R"j({"students": [{"id": "STU0005"}, {"id": "STU0007"}, {"id": "STU0012"}]})j",
       R"j({"students": {"up": [{"id": "STU0005", "_new": 1, "name": "A"},
                               {"id": "STU0007", "_new": "yes", "name": "C"},
                               {"id": "STU0005", "_new": true, "name": "B"}]}})j",
       R"j({"students": [{"id": "STU0005"}, {"id": "STU0007"}, {"id": "STU0012"},
                        {"id": "STU0013", "name": "A"}, {"id": "STU0014", "name": "C"},
                        {"id": "STU0015", "name": "B"}]})j",
       R"j({"STU0005": "STU0015", "STU0007": "STU0014"})j",
       R"j([{"a": "add", "c": "students", "id": "STU0013", "n": "A ()"},
           {"a": "add", "c": "students", "id": "STU0014", "n": "C ()"},
           {"a": "add", "c": "students", "id": "STU0015", "n": "B ()"}])j"},

      {"a free new id is kept; a second new record with it is renumbered with the id's own "
       "width; a student in the same change set follows the renumbered batch",
       R"j({"batches": []})j",
       R"j({"students": {"up": [{"id": "STU0001", "_new": true, "name": "Kiran", "batchId": "B7"}]},
           "batches": {"up": [{"id": "B7", "_new": true, "name": "Morning"},
                              {"id": "B7", "_new": true, "name": "Evening"}]}})j",
       R"j({"batches": [{"id": "B7", "name": "Morning"}, {"id": "B8", "name": "Evening"}],
           "students": [{"id": "STU0001", "name": "Kiran", "batchId": "B8"}]})j",
       R"j({"B7": "B8"})j",
       R"j([{"a": "add", "c": "batches", "id": "B7", "n": "Morning"},
           {"a": "add", "c": "batches", "id": "B8", "n": "Evening"},
           {"a": "add", "c": "students", "id": "STU0001", "n": "Kiran ()"}])j"},

      {"ids not of the letters-and-digits form take the collection's prefix and width 4",
       R"j({"followups": [{"id": 123}, {"id": "A-1"}, {"id": "FOL0041"}]})j",
       R"j({"followups": {"up": [{"id": 123, "_new": true, "response": "x"}, {"id": "A-1", "_new": true}]}})j",
       R"j({"followups": [{"id": 123}, {"id": "A-1"}, {"id": "FOL0041"},
                         {"id": "FOL0042", "response": "x"}, {"id": "FOL0043"}]})j",
       R"j({"123": "FOL0042", "A-1": "FOL0043"})j",
       R"j([{"a": "add", "c": "followups", "id": "FOL0042", "n": " –  x"},
           {"a": "add", "c": "followups", "id": "FOL0043", "n": " –  "}])j"},

      {"a missing or null id that clashes is renumbered from \"\"; an empty reference is no "
       "reference and is never rewritten",
       R"j({"templates": [{"name": "old"}]})j",
       R"j({"templates": {"up": [{"_new": true, "name": "new"}, {"id": null, "_new": true, "name": "newer"}]},
           "followups": {"up": [{"id": "F1", "studentId": ""}]}})j",
       R"j({"templates": [{"name": "old"}, {"name": "new", "id": "TEM0001"}, {"id": "TEM0002", "name": "newer"}],
           "followups": [{"id": "F1", "studentId": ""}]})j",
       R"j({"": "TEM0002"})j",
       R"j([{"a": "add", "c": "templates", "id": "TEM0001", "n": "new"},
           {"a": "add", "c": "templates", "id": "TEM0002", "n": "newer"},
           {"a": "add", "c": "followups", "id": "F1", "n": " –  "}])j"},

      {"name-keyed collections replace, never renumber",
       R"j({"courses": [{"name": "DTP", "fee": 3000}]})j",
       R"j({"courses": {"up": [{"name": "DTP", "fee": 3500, "_new": true}]}})j",
       R"j({"courses": [{"name": "DTP", "fee": 3500}]})j",
       R"j({})j",
       R"j([{"a": "edit", "c": "courses", "id": "DTP", "n": "DTP", "ch": {"fee": ["3000", "3500"]}}])j"},

      {"a \"_new\" that is not set is an update; \"_new\" is never stored",
       R"j({"students": [{"id": "STU0005", "name": "A"}]})j",
       R"j({"students": {"up": [{"id": "STU0005", "_new": false, "name": "B"}]}})j",
       R"j({"students": [{"id": "STU0005", "name": "B"}]})j",
       R"j({})j",
       R"j([{"a": "edit", "c": "students", "id": "STU0005", "n": "B ()", "ch": {"name": ["A", "B"]}}])j"},

      {"delete and re-add in one change set: the record moves to the end and keeps its id",
       R"j({"students": [{"id": "STU0001", "name": "A"}, {"id": "STU0002", "name": "B"}]})j",
       R"j({"students": {"del": ["STU0001"], "up": [{"id": "STU0001", "_new": true, "name": "A2"}]}})j",
       R"j({"students": [{"id": "STU0002", "name": "B"}, {"id": "STU0001", "name": "A2"}]})j",
       R"j({})j",
       R"j([{"a": "del", "c": "students", "id": "STU0001", "n": "A ()"},
           {"a": "add", "c": "students", "id": "STU0001", "n": "A2 ()"}])j"},
  });
}

// The renumbering rule applied the plain way, as the oracle of the test
// below: every incoming record looks for its key by scanning the collection,
// and every fresh id is next_id over the whole collection as it stands.
struct PlainMerge {
  // One map for all collections, so it must outlive a single call of up: the followups look up ids
  // that the students put there.
  Json remap = Json::object();
  std::vector<std::string> entries;  // "add <id>" / "edit <id>"

  // Gives the key as text, so a stored 42 and an incoming "42" are the same key. A missing or null
  // id gives nullopt, which equals another nullopt but not the key "".
  static std::optional<std::string> key_of(const Json& r) {
    // The order of the tests matters: r["id"] is read only once r is known to be an object that
    // has the member.
    if (!r.is_object() || !r.contains("id") || r["id"].is_null()) return std::nullopt;
    return r["id"].is_string() ? r["id"].get<std::string>() : orv::text_form(r["id"]);
  }

  // Splits an id into its letters and the count of its digits: "STU0005" gives "STU" and 4, "ST7"
  // gives "ST" and 1. On false the outputs are left as they were, and the caller must set both
  // itself.
  static bool split(const std::string& id, std::string& prefix, int& width) {
    size_t n = 0;
    while (n < id.size() && std::isalpha(static_cast<unsigned char>(id[n]))) ++n;
    // Refuses ids without leading letters, such as "42" or "", and ids of letters alone, such as
    // "abc".
    if (n == 0 || n == id.size()) return false;
    // Everything after the letters must be a digit: "A-1" stops the letter scan at the hyphen and
    // is refused here.
    for (size_t i = n; i < id.size(); ++i)
      if (!std::isdigit(static_cast<unsigned char>(id[i]))) return false;
    prefix = id.substr(0, n);
    width = static_cast<int>(id.size() - n);
    return true;
  }

  // Merges one collection's incoming records one at a time, so each sees the records, fresh ids
  // and remap left by those before it. It covers neither deletions nor permissions, and it expects
  // every incoming record to be an object.
  void up(Json& records, const std::string& coll, const Json& incoming_list) {
    for (const Json& incoming : incoming_list) {
      Json rec = incoming;
      // Presence alone counts as new here, which is enough because the generated records carry
      // either "_new": true or no such member. It is read before the erase, since the marker must
      // not reach the stored record.
      const bool is_new = rec.contains("_new");
      rec.erase("_new");
      // References are rewritten before the record gets its own fresh id, so only earlier
      // renumberings count. The test for "" is needed because keyless students put "" into the
      // remap; without it, every empty studentId would turn into a student's id. Both fields use
      // the same remap, so a batchId of "STU0005" is rewritten too.
      for (const char* field : {"studentId", "batchId"})
        if (rec.contains(field) && rec[field].is_string() && rec[field] != "" &&
            remap.contains(rec[field].get<std::string>()))
          rec[field] = remap[rec[field].get<std::string>()];
      std::optional<std::string> k = key_of(rec);
      std::optional<size_t> pos;
      // There is no break, so with duplicate keys the last record wins. The is_object test keeps
      // the stored text "junk" from matching a keyless record, as key_of gives nullopt for both.
      for (size_t i = 0; i < records.size(); ++i)
        if (records[i].is_object() && key_of(records[i]) == k) pos = i;
      // Only a new record whose key is taken is renumbered. A new one with a free key keeps it,
      // and one not marked new replaces the record at pos.
      if (pos && is_new) {
        std::string prefix;
        int width = 0;
        // Ids that cannot be split, and missing ones, take the first three letters of the
        // collection in upper case and four digits: "students" gives STU. Otherwise the id's own
        // prefix and width are kept.
        if (!k || !split(*k, prefix, width)) {
          prefix = coll.substr(0, 3);
          for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          width = 4;
        }
        // Scans the records as they stand now, including the fresh ids already appended, so
        // repeated clashes get rising numbers.
        std::string fresh = orv::next_id(prefix, records, width);
        rec["id"] = fresh;
        // Assigning to an old id already in the map replaces its value and leaves its position. A
        // record without a key is filed under "".
        remap[k.value_or("")] = fresh;
        // Without this the renumbered record would overwrite the stored one it clashed with
        // instead of being appended.
        pos.reset();
      }
      // Taken after the renumbering, so the entry names the fresh id. The compact form keeps the
      // quotes, which tells "42" from 42, and a record without an id gives null.
      std::string id = orv::to_compact(rec.contains("id") ? rec["id"] : Json());
      if (pos) {
        // An equal record is stored but gets no entry. Comparing the written text is enough here,
        // because each generated follow-up has its own value of v and so differs from what it
        // replaces.
        if (orv::to_compact(records[*pos]) != orv::to_compact(rec)) entries.push_back("edit " + id);
        records[*pos] = rec;
      } else {
        entries.push_back("add " + id);
        records.push_back(rec);
      }
    }
  }
};

TEST(MergeRenumber, ThousandsOfClashesMatchThePlainRule) {
  // Stored ids of several prefixes and widths, a few of other forms; the
  // change set clashes with them thousands of times (with the same id again
  // and again, with fresh ids handed out earlier in it, with missing, null
  // and odd ids), edits some, and references the renumbered students.
  std::uint64_t seed = 12345;
  // A small generator with a fixed start, so each run builds the same records. The unsigned
  // product wraps modulo 2^64 by rule. The result comes from bit 33 upwards, as the low bits of
  // such a generator repeat after short periods. It lies in 0 to n - 1, and n must be above zero.
  auto rnd = [&](int n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int>((seed >> 33) % static_cast<std::uint64_t>(n));
  };
  Json students = Json::array(), followups = Json::array();
  // Numbers 1 to 600 are taken, so the first renumbered STU id has a number of at least 601.
  for (int i = 1; i <= 600; ++i) students.push_back({{"id", fmt::format("STU{:04}", i)}, {"name", "S"}});
  // Has the prefix ST, which the STU ids also begin with. They must not count for it, as "U0005"
  // is not a number, so a clash here gives ST8.
  students.push_back({{"id", "ST7"}});
  // A numeric id, which the incoming text "42" must clash with. It has no letters, so the fresh id
  // takes the prefix STU.
  students.push_back({{"id", 42}});
  // An entry that is not a record: it must stay in place and never match a keyless student.
  students.push_back("junk");
  // The keyless record that incoming students with a null or missing id clash with.
  students.push_back({{"name", "no id"}});
  for (int i = 1; i <= 1200; ++i) followups.push_back({{"id", fmt::format("F{:05}", i)}, {"v", 0}});
  // FU03 to FU90 in steps of 3. Their prefix starts with F but has a number series of its own, so
  // a clash gives FU91 first, although FU04 is unused.
  for (int i = 1; i <= 30; ++i) followups.push_back({{"id", fmt::format("FU{:02}", i * 3)}, {"v", 0}});
  // The number is 1500 despite the long row of zeros, so the first fresh id with the prefix F is
  // number 1501, not 1201. Read as a text or by its length, it would give another result.
  followups.push_back({{"id", "F00000000000000000001500"}, {"v", 0}});

  // Mixes ids that are stored from the start with ones such as STU0601, "abc" and STU9 that are
  // free until a record takes them. A clash on STU9 keeps the width 1, so its fresh number is
  // written without leading zeros.
  const char* student_ids[] = {"STU0005", "STU0600", "ST7", "STU0601", "abc", "42", "STU9"};
  Json new_students = Json::array();
  for (int i = 0; i < 1500; ++i) {
    Json r = {{"name", fmt::format("N{}", i)}, {"_new", true}};
    // 0 to 6 choose an id from the list, 7 gives a null id and 8 leaves the id out; the last two
    // both clash with the stored keyless student.
    int pick = rnd(9);
    if (pick < 7) r["id"] = student_ids[pick];
    else if (pick == 7) r["id"] = nullptr;
    new_students.push_back(std::move(r));
  }
  // F00001, F1 and F00001500 share a prefix but not a width, so they draw on one number series and
  // are written with at least 5, 1 and 8 digits. G1 is free at first; its next new record becomes
  // G2.
  const char* followup_ids[] = {"F00001", "F1", "FU03", "F01201", "FU90", "F00001500", "G1"};
  Json new_followups = Json::array();
  for (int i = 0; i < 2500; ++i) {
    Json r = {{"v", i + 1}};
    // 0 to 6 take a listed id and 7 makes one from F00001 to F01300. Those above F01200 are free
    // until a record with that id is stored.
    int pick = rnd(8);
    if (pick < 7) r["id"] = followup_ids[pick];
    else r["id"] = fmt::format("F{:05}", 1 + rnd(1300));  // stored, or handed out as fresh earlier
    // About three in four are marked new. The others replace the stored record, or are added when
    // their key is not there.
    if (rnd(4) > 0) r["_new"] = true;
    // About half name a student; the rest hold "", which must stay "" although the remap has an
    // entry for the empty key.
    r["studentId"] = rnd(2) ? student_ids[rnd(7)] : "";
    // A student's id in the batch field shows that references are looked up in one remap for all
    // collections.
    r["batchId"] = rnd(3) ? "" : "STU0005";
    new_followups.push_back(std::move(r));
  }
  Json data = {{"students", students}, {"followups", followups}};
  // Followups stand first on purpose: the references come out right only if apply_ops merges the
  // students before them, whatever the order in the change set.
  Json ops = {{"followups", {{"up", new_followups}}}, {"students", {{"up", new_students}}}};

  orv::MergeResult r = orv::apply_ops(data, ops, true);

  PlainMerge plain;
  // Starts from the arrays as they were built; apply_ops has changed only the store in data.
  Json want_students = students, want_followups = followups;
  // Students must go first, since the followups read the remap that this call fills.
  plain.up(want_students, "students", new_students);
  plain.up(want_followups, "followups", new_followups);
  // Keeps the comparison from passing on too little work. The students can supply at most eight
  // old ids, the seven listed and "", so more than ten proves that followups were renumbered too.
  ASSERT_GT(plain.remap.size(), 10u);
  EXPECT_EQ(orv::to_compact(data["students"]), orv::to_compact(want_students));
  EXPECT_EQ(orv::to_compact(data["followups"]), orv::to_compact(want_followups));
  // Compared as text, so the order in which the old ids were first renumbered counts as well as
  // their final values.
  EXPECT_EQ(orv::to_compact(r.remap), orv::to_compact(plain.remap));
  std::vector<std::string> seen;
  // Brings each entry into the "add <id>" form of PlainMerge; labels and field changes are left to
  // the smaller cases.
  for (const Json& e : r.entries) seen.push_back(e["a"].get<std::string>() + " " + orv::to_compact(e["id"]));
  EXPECT_EQ(seen, plain.entries);
}

// Covers updates, additions and deletions without renumbering. In each collection deletions come
// before "up", and keys match by text. In the first case "b" goes from null to missing and gives
// no change, while "a" goes from "" to null and is listed, though both texts are "". Zed goes from
// 1 to 1.0, which is no change, yet the stored record takes the 1.0.
TEST(MergeRecords, ReplaceAddDelete) {
  // In the duplicate-key case, id 7 replaces the later of the two "7" records, and "id" is listed
  // as changed because a number and a text differ even when both read 7. Student names for
  // receipts are looked up more strictly than keys: 5.0 finds the student with id 5, while the
  // text "5" does not and is shown itself. A student deleted in the same change set still gives
  // the receipt its name.
  run_cases({
      {"replacement is whole; changes in code-point order of field names; a missing member "
       "equals null, \"\" does not; numbers by value, objects in any member order, arrays in order",
       R"j({"students": [{"id": "S1", "name": "Asha", "mobile": "98", "b": null, "a": "", "Zed": 1,
                         "gone": "x", "n": 1, "o": {"p": 1, "q": 2}, "arr": [1, 2]}]})j",
       R"j({"students": {"up": [{"id": "S1", "name": "Asha", "mobile": "99", "a": null, "Zed": 1.0,
                                "o": {"q": 2, "p": 1}, "arr": [2, 1], "new": true}]}})j",
       R"j({"students": [{"id": "S1", "name": "Asha", "mobile": "99", "a": null, "Zed": 1.0,
                         "o": {"q": 2, "p": 1}, "arr": [2, 1], "new": true}]})j",
       R"j({})j",
       R"j([{"a": "edit", "c": "students", "id": "S1", "n": "Asha (99)",
            "ch": {"a": ["", ""], "arr": ["[1, 2]", "[2, 1]"], "gone": ["x", ""], "mobile": ["98", "99"],
                   "n": ["1", ""], "new": ["", "True"]}}])j"},

      {"a record equal to the stored one is put in place, with no entry",
       R"j({"batches": [{"id": "B1", "a": 1, "b": {"x": 1, "y": 2}}]})j",
       R"j({"batches": {"up": [{"id": "B1", "b": {"y": 2, "x": 1}, "a": 1.0}]}})j",
       R"j({"batches": [{"id": "B1", "b": {"y": 2, "x": 1}, "a": 1.0}]})j",
       R"j({})j",
       R"j([])j"},

      {"an update of a record no longer stored is added; the same key again replaces it",
       R"j({"batches": [{"id": "B1"}]})j",
       R"j({"batches": {"up": [{"id": "B9", "name": "Late"}, {"id": "B9", "name": "Later"},
                              {"id": "B9", "name": "Later"}]}})j",
       R"j({"batches": [{"id": "B1"}, {"id": "B9", "name": "Later"}]})j",
       R"j({})j",
       R"j([{"a": "add", "c": "batches", "id": "B9", "n": "Late"},
           {"a": "edit", "c": "batches", "id": "B9", "n": "Later", "ch": {"name": ["Late", "Later"]}}])j"},

      {"keyless records share the absent key: the first is added, the next replaces it",
       R"j({"templates": []})j",
       R"j({"templates": {"up": [{"text": "x"}, {"text": "y"}]}})j",
       R"j({"templates": [{"text": "y"}]})j",
       R"j({})j",
       R"j([{"a": "add", "c": "templates", "id": null, "n": ""},
           {"a": "edit", "c": "templates", "id": null, "n": "", "ch": {"text": ["x", "y"]}}])j"},

      {"a null in \"del\" removes every keyless record, not the record keyed \"\"",
       R"j({"templates": [{"text": "a"}, {"id": "T1"}, {"id": null, "text": "b"}, {"id": ""}]})j",
       R"j({"templates": {"del": [null]}})j",
       R"j({"templates": [{"id": "T1"}, {"id": ""}]})j",
       R"j({})j",
       R"j([{"a": "del", "c": "templates", "id": null, "n": ""},
           {"a": "del", "c": "templates", "id": null, "n": ""}])j"},

      {"keys compare by text form: \"5\" deletes id 5; with duplicate keys the later record is "
       "replaced; unknown keys are ignored",
       R"j({"batches": [{"id": 5, "name": "A"}, {"id": "7", "name": "B"}, {"id": "7", "name": "C"},
                       {"id": "8", "name": "D"}]})j",
       R"j({"batches": {"del": ["5", "nosuch"], "up": [{"id": 7, "name": "E"}]}})j",
       R"j({"batches": [{"id": "7", "name": "B"}, {"id": 7, "name": "E"}, {"id": "8", "name": "D"}]})j",
       R"j({})j",
       R"j([{"a": "del", "c": "batches", "id": 5, "n": "A"},
           {"a": "edit", "c": "batches", "id": 7, "n": "E", "ch": {"id": ["7", "7"], "name": ["C", "E"]}}])j"},

      {"a deletion removes every record with the key text; 7.0 is another key",
       R"j({"batches": [{"id": "7", "name": "B"}, {"id": 7.0, "name": "F"}, {"id": 7, "name": "C"}]})j",
       R"j({"batches": {"del": ["7"]}})j",
       R"j({"batches": [{"id": 7.0, "name": "F"}]})j",
       R"j({})j",
       R"j([{"a": "del", "c": "batches", "id": "7", "n": "B"}, {"a": "del", "c": "batches", "id": 7, "n": "C"}])j"},

      {"stored shapes: a missing collection is appended empty, one that is not an array is "
       "emptied in place, stored entries that are not records stay; \"up\" entries that are not "
       "records are passed over",
       R"j({"batches": {"x": 1}, "settings": {"a": 1}, "followups": [null, "junk", {"id": "F1"}]})j",
       R"j({"students": {}, "batches": {"up": [{"id": "B1"}]},
           "followups": {"del": [null, "junk"], "up": [null, "text", 5, {"id": "F2"}]}})j",
       R"j({"batches": [{"id": "B1"}], "settings": {"a": 1},
           "followups": [null, "junk", {"id": "F1"}, {"id": "F2"}], "students": []})j",
       R"j({})j",
       R"j([{"a": "add", "c": "batches", "id": "B1", "n": "B1"},
           {"a": "add", "c": "followups", "id": "F2", "n": " –  "}])j"},

      {"core collections first, then others in change-set order; names that are not 2 to 20 "
       "lower-case letters or whose change is not an object are passed over; msglog is merged "
       "without entries",
       R"j({})j",
       R"j({"zeta": {"up": [{"id": "Z1"}]}, "Students": {"up": [{"id": "X"}]}, "page2": {"up": [{"id": "X"}]},
           "x": {"up": [{"id": "X"}]}, "abcdefghijklmnopqrstu": {"up": [{"id": "X"}]}, "alpha": [1],
           "msglog": {"up": [{"id": "M1"}]},
           "certificates": {"up": [{"id": "C1", "no": "C-1", "name": "Asha", "course": "DTP"}]},
           "courses": {"up": [{"name": "DTP"}]}, "abcdefghijklmnopqrst": {}})j",
       R"j({"courses": [{"name": "DTP"}], "zeta": [{"id": "Z1"}], "msglog": [{"id": "M1"}],
           "certificates": [{"id": "C1", "no": "C-1", "name": "Asha", "course": "DTP"}],
           "abcdefghijklmnopqrst": []})j",
       R"j({})j",
       R"j([{"a": "add", "c": "courses", "id": "DTP", "n": "DTP"},
           {"a": "add", "c": "zeta", "id": "Z1", "n": "Z1"},
           {"a": "add", "c": "certificates", "id": "C1", "n": "C-1 – Asha (DTP)"}])j"},

      {"fee receipt labels take the student's name from stored students (also one deleted in "
       "the same change set) and from students of this change set; else the studentId",
       R"j({"students": [{"id": "STU0001", "name": "Asha"}, {"id": "STU0002"}, {"id": 5, "name": "Num"}],
           "payments": [{"id": "PAY0001", "studentId": "STU0001", "amount": 1500, "date": "2024-01-05"}]})j",
       R"j({"payments": {"del": ["PAY0001"],
                        "up": [{"id": "PAY0003", "studentId": "STU0009", "amount": 1e16},
                               {"id": "PAY0004", "studentId": "5", "amount": 2.0},
                               {"id": "PAY0005", "studentId": 5.0, "amount": 1.5e-05},
                               {"id": "PAY0006", "studentId": "STU0002"},
                               {"id": "PAY0007", "studentId": "STU0010", "amount": true}]},
           "students": {"del": ["STU0001"], "up": [{"id": "STU0010", "name": "New"}]}})j",
       R"j({"students": [{"id": "STU0002"}, {"id": 5, "name": "Num"}, {"id": "STU0010", "name": "New"}],
           "payments": [{"id": "PAY0003", "studentId": "STU0009", "amount": 1e16},
                        {"id": "PAY0004", "studentId": "5", "amount": 2.0},
                        {"id": "PAY0005", "studentId": 5.0, "amount": 1.5e-05},
                        {"id": "PAY0006", "studentId": "STU0002"},
                        {"id": "PAY0007", "studentId": "STU0010", "amount": true}]})j",
       R"j({})j",
       R"j([{"a": "del", "c": "students", "id": "STU0001", "n": "Asha ()"},
           {"a": "add", "c": "students", "id": "STU0010", "n": "New ()"},
           {"a": "del", "c": "payments", "id": "PAY0001", "n": "Asha – ₹1500 (2024-01-05)"},
           {"a": "add", "c": "payments", "id": "PAY0003", "n": "STU0009 – ₹1e+16 ()"},
           {"a": "add", "c": "payments", "id": "PAY0004", "n": "5 – ₹2.0 ()"},
           {"a": "add", "c": "payments", "id": "PAY0005", "n": "Num – ₹1.5e-05 ()"},
           {"a": "add", "c": "payments", "id": "PAY0006", "n": "STU0002 – ₹ ()"},
           {"a": "add", "c": "payments", "id": "PAY0007", "n": "New – ₹True ()"}])j"},
  });
}

// Ten fields change and the entry lists the first eight by name, with long texts cut. Both limits
// apply to the entry only.
TEST(MergeRecords, ChangesListAtMostEightAndCutLongTexts) {
  Json stored = J(R"j({"id": "B1"})j");
  Json update = J(R"j({"id": "B1"})j");
  for (int i = 1; i <= 10; ++i) {
    // Two digits in every name make the order of the texts the order of the numbers; "f10" would
    // otherwise sort before "f2".
    std::string f = i < 10 ? "f0" + std::to_string(i) : "f10";
    stored[f] = 0;
    update[f] = 1;
  }
  update["f01"] = repeat("क", 61);  // cut to 60 code points and "…"
  update["f02"] = repeat("क", 60);  // exactly 60: kept whole
  Json data = Json::object();
  data["batches"] = Json::array({stored});
  Json ops = Json::object();
  ops["batches"]["up"] = Json::array({update});

  orv::MergeResult r = orv::apply_ops(data, ops, true);

  Json want_ch = Json::object();
  want_ch["f01"] = Json::array({"0", repeat("क", 60) + "…"});
  want_ch["f02"] = Json::array({"0", repeat("क", 60)});
  // f03 to f08 fill the list up to eight, so f09 and f10 must be missing although they changed as
  // well.
  for (int i = 3; i <= 8; ++i) want_ch["f0" + std::to_string(i)] = Json::array({"0", "1"});
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(orv::to_compact(r.entries[0]["ch"]), orv::to_compact(want_ch));
  // The stored record has all ten new values, with f01 at its full 61 characters.
  EXPECT_EQ(orv::to_compact(data["batches"][0]), orv::to_compact(update));
}

// A collection large enough that the key lookup lets through many records
// whose keys were not asked for, and that the sweep for the keys is shared
// among threads: only the records asked for change; a text key finds a
// stored number; with duplicate keys the later record is replaced (within
// one part of the sweep and across parts); a keyless update finds the
// keyless record; a renumbered record is found again by its fresh id later
// in the same change set.
TEST(MergeRecords, LargeCollectionChangesOnlyTheRecordsAskedFor) {
  // Pads to five digits, so 7 gives F00007. The index must stay below 100000: with six digits the
  // unsigned subtraction would wrap to a huge length.
  auto fid = [](int i) {
    std::string digits = std::to_string(i);
    return "F" + std::string(5 - digits.size(), '0') + digits;
  };
  Json stored = Json::array();
  // The number in the id, v and the position are all i, so a record changed by mistake shows where
  // it came from.
  for (int i = 0; i < 20000; ++i) stored.push_back({{"id", fid(i)}, {"v", i}});
  // From here five stored entries depart from the pattern: a numeric key, a text that is no
  // record, a keyless record and two duplicates. F00050 stands at 40 and 50, close together;
  // F00100 stands at 100 and 20000, far apart.
  stored[10] = {{"id", 77}, {"v", 10}};
  stored[20] = "junk";
  stored[30] = {{"v", 30}};
  stored[40] = {{"id", "F00050"}, {"v", 40}};
  stored.push_back({{"id", "F00100"}, {"v", 20000}});
  Json data = {{"followups", stored}};
  // F00007 is stored, so the new record with that id is renumbered. The highest F number is 19999,
  // which makes it F20000, and the next item then has to find it under that id. "nosuch" matches
  // nothing and leaves no trace.
  Json ops = J(R"j({"followups": {"del": ["F00005", "nosuch"], "up": [
      {"id": "F00100", "v": -1}, {"id": "77", "v": -2}, {"id": "F19999", "v": -3}, {"v": -4},
      {"id": "F00050", "v": -8}, {"id": "F00007", "_new": true, "v": -5}, {"id": "F20000", "v": -6},
      {"id": "G1", "v": -7}]}})j");

  orv::MergeResult r = orv::apply_ops(data, ops, true);

  Json want = stored;
  want.erase(5);  // every position below is one less from here on
  // This was position 20000, the later of the two F00100 records; the one from position 100 must
  // stay as it was.
  want[19999] = {{"id", "F00100"}, {"v", -1}};
  // The text "77" found the number 77, and the record is replaced whole, so its id is a text from
  // now on.
  want[9] = {{"id", "77"}, {"v", -2}};
  want[19998] = {{"id", "F19999"}, {"v", -3}};
  want[29] = {{"v", -4}};
  // Position 50 before the deletion. The earlier F00050, now at 39, keeps its v of 40.
  want[49] = {{"id", "F00050"}, {"v", -8}};
  // Holds -6 and not -5, as the renumbered record was replaced after it had been added. The stored
  // F00007 is untouched.
  want.push_back({{"id", "F20000"}, {"v", -6}});
  want.push_back({{"id", "G1"}, {"v", -7}});
  const Json& got = data["followups"];
  // Must stop the test on a difference, because the loop below indexes both arrays up to
  // want.size().
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    if (orv::to_compact(got[i]) != orv::to_compact(want[i])) {
      // Only the first difference is reported; one shifted position would otherwise print
      // thousands of lines.
      ADD_FAILURE() << "position " << i << ": " << orv::to_compact(got[i]) << " instead of " << orv::to_compact(want[i]);
      break;
    }
  EXPECT_EQ(orv::to_compact(r.remap), R"({"F00007": "F20000"})");
  std::vector<std::string> seen;
  for (const Json& e : r.entries) seen.push_back(e["a"].get<std::string>() + " " + orv::to_compact(e["id"]));
  // The deletion comes first, then the "up" items in their order. F20000 appears twice, once added
  // and once edited, and the keyless record shows as null.
  EXPECT_EQ(seen, (std::vector<std::string>{"del \"F00005\"", "edit \"F00100\"", "edit \"77\"", "edit \"F19999\"",
                                            "edit null", "edit \"F00050\"", "add \"F20000\"", "edit \"F20000\"",
                                            "add \"G1\""}));
}

// Sections under "meta" replace a stored value whole and are handled last, so the entry for the
// batch precedes theirs. An empty object such as msgcfg counts as a section, while the text given
// for certcfg does not.
TEST(MergeMeta, SectionsReplacedWholeAfterCollections) {
  // Nothing is compared for sections: settings is the same before and after and still gets an
  // entry. Their entries have an empty "id" and no "ch", and the label is a fixed title for
  // settings and msgcfg, but the plain name for theme.
  run_cases({
      {"sections are replaced whole with one entry each, unchanged ones too; core names, "
       "names of the wrong form and values that are not objects are passed over; msglog "
       "is replaced without an entry; \"meta\" is not a collection",
       R"j({"settings": {"instName": "Old"}, "msglog": [1], "students": []})j",
       R"j({"meta": {"settings": {"instName": "Old"}, "theme": {"dark": true}, "students": {"x": 1},
                    "courses": {}, "msglog": {"n": 1}, "Ab1": {}, "x": {"a": 1}, "certcfg": "no",
                    "msgcfg": {}},
           "batches": {"up": [{"id": "B1"}]}})j",
       R"j({"settings": {"instName": "Old"}, "msglog": {"n": 1}, "students": [], "batches": [{"id": "B1"}],
           "theme": {"dark": true}, "msgcfg": {}})j",
       R"j({})j",
       R"j([{"a": "add", "c": "batches", "id": "B1", "n": "B1"},
           {"a": "edit", "c": "settings", "id": "", "n": "संस्था माहिती"},
           {"a": "edit", "c": "theme", "id": "", "n": "theme"},
           {"a": "edit", "c": "msgcfg", "id": "", "n": "आपोआप संदेश सेटिंग"}])j"},
  });
}

// Empty values of any kind count as no change set, even ones that are not objects. The last item
// does name things, but a null "meta" and a collection whose change is a number are both passed
// over.
TEST(MergeRefusal, EmptyChangeSetsChangeNothing) {
  for (const char* ops : {"null", "false", "0", "\"\"", "[]", "{}", R"j({"meta": null, "batches": 5})j"}) {
    SCOPED_TRACE(ops);
    // The stored students value is not an array. A change set that named students with an object
    // would empty it, so its survival shows that nothing was merged.
    Json data = J(R"j({"students": {"x": 1}})j");
    orv::MergeResult r = orv::apply_ops(data, J(ops), false);
    EXPECT_EQ(orv::to_compact(data), R"j({"students": {"x": 1}})j");
    EXPECT_EQ(orv::to_compact(r.remap), "{}");
    EXPECT_EQ(orv::to_compact(r.entries), "[]");
  }
}

// The permission check covers the whole change set before the first write. Without that, the
// student and the new course fee would already be in the data when the deletion is refused.
TEST(MergeRefusal, NonAdminDeletionRefusedBeforeAnyChange) {
  const std::string before = R"j({"payments": [{"id": "PAY0003"}], "courses": [{"name": "DTP"}]})j";
  Json data = J(before);
  // "payments" is the first deleting collection in processing order, ahead
  // of "certificates" that stands earlier in the change set.
  Json ops = J(R"j({"certificates": {"del": ["C1"]}, "students": {"up": [{"id": "S1"}]},
                   "payments": {"del": ["PAY0003"]}, "courses": {"del": [], "up": [{"name": "DTP", "fee": 1}]}})j");
  // Written as try and catch, not EXPECT_THROW, because the collection named in the exception is
  // checked too.
  try {
    orv::apply_ops(data, ops, false);
    FAIL() << "no refusal";
  } catch (const orv::NoPermission& e) {
    EXPECT_EQ(e.collection, "payments");
  }
  // Parsing the text again gives a copy that the call cannot have touched.
  EXPECT_EQ(orv::to_compact(data), orv::to_compact(J(before)));

  // The same change set and the same data now pass with the administrator flag alone changed, so
  // the refusal came from the missing right.
  orv::MergeResult r = orv::apply_ops(data, ops, true);
  EXPECT_EQ(orv::to_compact(data),
            R"j({"payments": [], "courses": [{"name": "DTP", "fee": 1}], "students": [{"id": "S1"}], "certificates": []})j");
  // The deleted payment, the edited course and the added student. C1 was never stored, so its
  // deletion gives no entry, though certificates is still created empty.
  EXPECT_EQ(r.entries.size(), 3u);
}

// [], null, "" and {} all mean no deletion, so none of them needs the right to delete. "Students"
// is not a valid collection name, so its non-empty "del" is passed over before it can be refused
// or found malformed. The missing collections are appended in processing order, not in the order
// of the change set.
TEST(MergeRefusal, NonAdminMayAddWithEmptyDeletions) {
  Json data = J(R"j({"payments": [{"id": "PAY0003"}]})j");
  Json ops = J(R"j({"payments": {"del": [], "up": [{"id": "PAY0004"}]}, "students": {"del": null},
                   "batches": {"del": ""}, "templates": {"del": {}}, "Students": {"del": "x"}})j");
  orv::MergeResult r = orv::apply_ops(data, ops, false);
  EXPECT_EQ(orv::to_compact(data),
            R"j({"payments": [{"id": "PAY0003"}, {"id": "PAY0004"}], "templates": [], "batches": [], "students": []})j");
  EXPECT_EQ(orv::to_compact(r.entries), R"j([{"a": "add", "c": "payments", "id": "PAY0004", "n": " – ₹ ()"}])j");
}

// A value of the wrong shape anywhere refuses the whole change set, so shapes have to be checked
// before any collection is touched, including those that would be merged earlier.
TEST(MergeRefusal, MalformedChangeSetsChangeNothing) {
  const std::string before = R"j({"courses": [{"name": "DTP"}], "payments": [{"id": "PAY1"}], "settings": {}})j";
  const char* bad[] = {
      R"j("x")j",
      R"j([1])j",
      R"j(5)j",
      R"j({"meta": "x"})j",
      R"j({"meta": [1], "courses": {"up": [{"name": "New"}]}})j",
      // Earlier collections would change and a missing one would be added;
      // the malformed list comes last in processing order.
      R"j({"courses": {"up": [{"name": "New"}]}, "zzz": {}, "payments": {"del": "PAY1"}})j",
      R"j({"courses": {"del": ["DTP"]}, "meta": {"theme": {}}, "later": {"up": {"id": "S1"}}})j",
      R"j({"students": {"up": 5}})j",
      R"j({"students": {"del": true}})j",
  };
  for (const char* ops : bad) {
    // The same exception is expected for both roles. One change set also deletes a course, so for
    // an ordinary user the shape check has to come before the permission check.
    for (bool admin : {true, false}) {
      SCOPED_TRACE(std::string(ops) + (admin ? " admin" : " user"));
      Json data = J(before);
      EXPECT_THROW(orv::apply_ops(data, J(ops), admin), orv::BadChangeSet);
      EXPECT_EQ(orv::to_compact(data), orv::to_compact(J(before)));
    }
  }
  // Here the store itself has the wrong shape, which is a mistake of the caller and not of the
  // change set, and std::invalid_argument is expected instead.
  Json not_object = J("[]");
  EXPECT_THROW(orv::apply_ops(not_object, J(R"j({"batches": {}})j"), true), std::invalid_argument);
  EXPECT_EQ(orv::to_compact(not_object), "[]");
}

TEST(MergeIds, NextId) {
  struct Case {
    const char* prefix;
    const char* records;
    // The least number of digits: shorter numbers are filled with zeros and longer ones are never
    // cut, so 9999 is followed by 10000.
    int width;
    const char* want;
  };
  // In the first case only STU0005 and STU0012 count. The others differ in letter case, have no
  // digits or extra characters, or are not text ids of a record, so 12 + 1 gives STU0013. In the
  // last, 2^64 no longer fits 64 bits and must still be raised by one; it also beats the longer
  // text that is only 99 after its zeros.
  const Case cases[] = {
      {"STU",
       R"j([{"id": "STU0005"}, {"id": "STU0012"}, {"id": "stu0099"}, {"id": "STU"}, {"id": "STUD0100"},
           {"id": "STU12a"}, {"id": "STU 99"}, {"id": 999}, {"name": "STU0500"}, null, "STU0500"])j",
       4, "STU0013"},
      {"STU", "[]", 4, "STU0001"},
      {"STU", R"j([{"id": "STU9999"}])j", 4, "STU10000"},
      {"B", R"j([{"id": "B0009"}])j", 1, "B10"},
      {"STU", R"j([{"id": "STU00000000000000000000000099"}, {"id": "STU18446744073709551616"}])j", 4,
       "STU18446744073709551617"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    EXPECT_EQ(orv::next_id(c.prefix, J(c.records), c.width), c.want);
  }
}

// The label is built from a few members by collection. Missing and null parts become empty while
// the punctuation stays, but an empty record gives "". Other collections use the name, then the
// id, and pass over empty values such as "", 0 and false.
TEST(MergeLabels, RecordLabels) {
  struct Case {
    const char* collection;
    const char* record;
    std::string want;
  };
  const Case cases[] = {
      {"students", R"j({"name": "Asha", "mobile": "98200"})j", "Asha (98200)"},
      {"students", R"j({"name": null, "mobile": 9820012345})j", " (9820012345)"},
      {"students", "{}", ""},
      {"followups", R"j({"studentName": "Asha", "callDate": "2024-01-02", "response": "Interested"})j",
       "Asha – 2024-01-02 Interested"},
      {"certificates", R"j({"no": 7, "name": "Asha", "course": "DTP"})j", "7 – Asha (DTP)"},
      {"payments", R"j({"studentId": "STU1", "amount": 1500.0, "date": "d"})j", "Asha – ₹1500.0 (d)"},
      {"payments", "{}", ""},
      {"payments", R"j({"studentId": null, "amount": 1})j", "Ravi – ₹1 ()"},
      {"payments", R"j({"studentId": [7], "amount": 1})j", "[7] – ₹1 ()"},
      {"payments", R"j({"studentId": {"id": 7}})j", "{\"id\": 7} – ₹ ()"},
      {"courses", R"j({"name": "DTP", "fee": 3000})j", "DTP"},
      {"batches", R"j({"name": "", "id": "B1"})j", "B1"},
      {"batches", R"j({"name": 0, "id": false})j", ""},
      {"zeta", R"j({"id": 12.5})j", "12.5"},
      {"zeta", R"j({"x": 1})j", ""},
  };
  // The null id is a key of its own, which a receipt with a null studentId finds. Array and object
  // ids may be put in but are not found again: the receipt shows [7] and not that student's name.
  orv::StudentsMap students;
  students.put(J(R"j({"id": "STU1", "name": "Asha"})j"));
  students.put(J(R"j({"id": null, "name": "Ravi"})j"));
  students.put(J(R"j({"id": [7], "name": "Arr"})j"));
  students.put(J(R"j({"id": {"id": 7}, "name": "Obj"})j"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.collection) + " " + c.record);
    EXPECT_EQ(orv::rec_label(c.collection, J(c.record), students), c.want);
  }
}

TEST(MergeLabels, ChangeTexts) {
  // A null pointer stands for a field the record does not have, and reads the same as a JSON null.
  EXPECT_EQ(orv::short_text(nullptr), "");
  struct Case {
    // JSON source, parsed in the loop; a std::string because some of the values are put together
    // at run time.
    std::string value;
    std::string want;
  };
  // Numbers keep their kind, so 2.0 does not become 2, and large or small ones take the exponent
  // form. Texts lose their quotes, while arrays are shown as JSON. The limit is 60 code points:
  // 100 letters are cut to 60 and "…", and 60 Devanagari letters stay whole at 180 bytes.
  const Case cases[] = {
      {"null", ""},
      {"true", "True"},
      {"2.0", "2.0"},
      {"1e16", "1e+16"},
      {"0.000015", "1.5e-05"},
      {R"j([1, "a"])j", R"j([1, "a"])j"},
      {"\"" + repeat("a", 100) + "\"", repeat("a", 60) + "…"},
      {"\"" + repeat("क", 60) + "\"", repeat("क", 60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Held in a variable because short_text takes a pointer to the value.
    Json v = J(c.value);
    EXPECT_EQ(orv::short_text(&v), c.want);
  }
}

}  // namespace
