// The change merge: folds one change set from a computer into the stored
// client data, record by record, and describes every change as an audit entry.
//
// Pure logic on JSON values: no files, no shared state, no locking (the
// caller holds the store lock for the whole call).
//
// All or nothing: apply_ops checks the whole change set (its shape and the
// caller's permission) before it changes anything; once it starts changing
// the data nothing but memory exhaustion can stop it. It never copies the
// client data: a collection with deletions or updates costs one sweep for
// each (comparing keys in place, without building a text per stored record;
// the sweep for the updated keys of a long collection is shared among a few
// threads that only read), each "up" record one hash lookup; fresh ids cost
// one pass over their collection for the whole change set, however many
// records clash.
#pragma once

#include "base/json.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orv {

// The core collections, processed first and in this order. No meta section
// may bear one of these names.
inline constexpr std::array<std::string_view, 7> COLL_ORDER = {
    "courses", "counsellors", "templates", "batches", "students", "followups", "payments"};
// Collections whose records are keyed by "name"; all others by "id".
inline constexpr std::array<std::string_view, 2> NAME_KEYED = {"courses", "counsellors"};
// Reference members rewritten through the id remap, in this order.
inline constexpr std::array<std::string_view, 2> REF_FIELDS = {"studentId", "batchId"};
// Collections and sections whose changes produce no audit entry.
inline constexpr std::array<std::string_view, 1> NO_AUDIT = {"msglog"};

struct CollDisplayName {
  std::string_view name;
  std::string_view display;
};
// Display names of collections and sections, shown as the label of a
// meta-section entry.
inline constexpr std::array<CollDisplayName, 12> COLL_MR = {{
    {"students", "विद्यार्थी"},
    {"followups", "कॉल नोंद"},
    {"payments", "फी पावती"},
    {"batches", "बॅच"},
    {"courses", "कोर्स"},
    {"counsellors", "समुपदेशक"},
    {"templates", "WhatsApp संदेश"},
    {"settings", "संस्था माहिती"},
    {"certificates", "प्रमाणपत्र"},
    {"msglog", "WhatsApp संदेश नोंद"},
    {"msgcfg", "आपोआप संदेश सेटिंग"},
    {"certcfg", "प्रमाणपत्र डिझाइन"},
}};

// Refusal: a caller without the administrator role sent deletions.
// `collection` is the first collection, in processing order, that deletes.
struct NoPermission : std::runtime_error {
  explicit NoPermission(std::string coll)
      : std::runtime_error("no permission to delete from " + coll), collection(std::move(coll)) {}
  std::string collection;
};

// Refusal: the change set is malformed — it is set but not an object, its
// "meta" is set but not an object, or a processed collection's "del" or "up"
// is set but not an array. Nothing has been changed.
struct BadChangeSet : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where a merge changed one collection, by position, for whoever keeps
// something per stored record (the written texts of the store).
struct CollectionEdit {
  std::string name;
  // The stored value was missing or not an array: it is a new array now and
  // nothing of it before the merge is left.
  bool reset = false;
  // Positions, before the merge, of the records deleted; ascending.
  std::vector<size_t> removed;
  // Positions, after the deletions, of records replaced in place; in the
  // order of replacement, repeats possible.
  std::vector<size_t> replaced;
  // Records appended at the end, after the deletions.
  size_t added = 0;
};

struct MergeResult {
  Json remap = Json::object();   // old id text -> fresh id, one member per renumbered id
  Json entries = Json::array();  // audit entries {"a", "c", "id", "n"[, "ch"]}, in order
  // One edit per collection processed, in processing order; every other
  // member of the data is unchanged except those named in `sections`.
  std::vector<CollectionEdit> edits;
  // Members of the data replaced whole by the change set's "meta".
  std::vector<std::string> sections;
};

// Lookup from a student's "id" value to what the labels read of that student
// (its name). Ids are compared as JSON values of the same kind: the number 5
// and the text "5" are different students, 5 and 5.0 the same; a null "id"
// is an id like any other. Students whose "id" is absent, an array or an
// object are never held, and such an id never finds one. Holding the name
// rather than the record keeps the merge from copying the students
// collection.
class StudentsMap {
 public:
  // Holds `student` under its "id" value, replacing what was held there.
  // Entries that are not objects are passed over.
  void put(const Json& student);
  // The text form of the "name" of the student held under `id`; nothing when
  // no student is held under it or that student has no "name" member.
  std::optional<std::string> name_of(const Json& id) const;
  size_t size() const { return by_id_.size(); }

 private:
  std::unordered_map<std::string, std::optional<std::string>> by_id_;
};

// Folds the change set `ops` into the client data object `data` in place and
// returns the id remap and the audit entries. An `ops` that is not set
// (absent, null, false, 0, "", [], {}) is an empty change set.
// Throws, with `data` untouched: BadChangeSet (malformed change set),
// NoPermission (`is_admin` false and some processed collection's "del" is
// set), std::invalid_argument (`data` is not an object).
MergeResult apply_ops(Json& data, const Json& ops, bool is_admin);

// A fresh id: `prefix` followed by one more than the largest number among
// the records of `records` whose "id" text is exactly `prefix` and one or
// more ASCII digits (0 when there is none), zero-padded to `width` digits and
// never cut. Numbers of any length are handled exactly.
std::string next_id(const std::string& prefix, const Json& records, int width);

// The change text of a value: "" for a missing member (nullptr) or null,
// otherwise its text form, cut to its first 60 code points followed by "…"
// when it is longer.
std::string short_text(const Json* value);

// The label that people read for `record` of `collection`.
std::string rec_label(const std::string& collection, const Json& record, const StudentsMap& students);

}  // namespace orv
