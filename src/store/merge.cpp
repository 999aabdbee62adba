#include "store/merge.h"

#include "audit/audit_entry.h"
#include "base/parallel.h"
#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace orv {

namespace {

// A key text; nothing stands for the absent key (key member absent or null),
// which all keyless records of a collection share and which no text equals.
using KeyText = std::optional<std::string>;

const Json NULL_JSON;

template <size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 2 to 20 lower-case ASCII letters: the names of collections.
bool is_collection_name(std::string_view s) {
  return s.size() >= 2 && s.size() <= 20 && std::all_of(s.begin(), s.end(), is_lower);
}

// 2 to 20 ASCII letters of either case: the names of meta sections.
bool is_section_name(std::string_view s) {
  return s.size() >= 2 && s.size() <= 20 && std::all_of(s.begin(), s.end(), is_letter);
}

// Splits an id of one or more ASCII letters followed by one or more ASCII
// digits into the letters and the number of digits.
bool split_id(std::string_view id, std::string& prefix, int& width) {
  size_t n = 0;
  while (n < id.size() && is_letter(id[n])) ++n;
  if (n == 0 || n == id.size()) return false;
  if (!std::all_of(id.begin() + n, id.end(), is_digit)) return false;
  prefix.assign(id.substr(0, n));
  width = static_cast<int>(id.size() - n);
  return true;
}

const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

KeyText key_text(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return text_form(*v);
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Sweeps of collections at least this long are shared among a few threads
// (the collections of a large institute: tens of thousands of records, where
// the sweep waits on memory rather than computing).
constexpr size_t SHARED_SWEEP = 16384;
constexpr unsigned SWEEP_THREADS = 4;

// Key texts mapped to a position, found from the key member of a stored
// record without building that record's key text when the member is a text
// (the common case): a sweep over a large collection then allocates nothing
// per record, and a 256-bit filter on a cheap fingerprint of the text passes
// over almost every record whose key is not held before any hashing.
// Each held key has a number (0 for the absent key) and a position, NONE
// while no record bears it.
class KeyPositions {
 public:
  static constexpr size_t NONE = static_cast<size_t>(-1);

  // Holds `k` with no position, unless it is held already.
  void want(const KeyText& k) {
    if (!k) {
      absent_held_ = true;
    } else if (texts_.try_emplace(*k, pos_.size()).second) {
      pos_.push_back(NONE);
      mark(*k);
    }
  }

  // Whether the key of a record whose key member is `key_member` (nullptr
  // when it has none) is held.
  bool holds(const Json* key_member) const { return number_of(key_member) != NONE; }

  // Sets the position of every held key to that of the last record of
  // `records` (a stored collection keyed by `key`) that bears it; entries
  // that are not records bear no key.
  void sweep(const Json::array_t& records, const char* key) {
    const size_t n = records.size();
    if (n < SHARED_SWEEP) return sweep_range(records, key, 0, n, pos_);
    // Each part finds the last position in its own range; later ranges win.
    std::vector<std::vector<size_t>> found(SWEEP_THREADS, std::vector<size_t>(pos_.size(), NONE));
    parallel_for(SWEEP_THREADS, SWEEP_THREADS, [&](size_t t) {
      sweep_range(records, key, n * t / SWEEP_THREADS, n * (t + 1) / SWEEP_THREADS, found[t]);
    });
    for (const auto& f : found)
      for (size_t i = 0; i < f.size(); ++i)
        if (f[i] != NONE) pos_[i] = f[i];
  }

  // Holds `k` at `pos`, replacing what was held.
  void set(const KeyText& k, size_t pos) {
    if (!k) {
      absent_held_ = true;
      pos_[0] = pos;
      return;
    }
    auto [it, added] = texts_.try_emplace(*k, pos_.size());
    if (!added) {
      pos_[it->second] = pos;
      return;
    }
    pos_.push_back(pos);
    mark(*k);
  }

  // The position held for `k`, or NONE.
  size_t find(const KeyText& k) const {
    size_t i = k ? text_number(*k) : absent_held_ ? 0 : NONE;
    return i == NONE ? NONE : pos_[i];
  }

 private:
  size_t number_of(const Json* key_member) const {
    if (!key_member || key_member->is_null()) return absent_held_ ? 0 : NONE;
    if (texts_.empty()) return NONE;
    if (key_member->is_string()) return text_number(key_member->get_ref<const std::string&>());
    return text_number(text_form(*key_member));
  }

  void sweep_range(const Json::array_t& records, const char* key, size_t begin, size_t end,
                   std::vector<size_t>& pos) const {
    for (size_t i = begin; i < end; ++i) {
      if (!records[i].is_object()) continue;
      size_t k = number_of(member(records[i], key));
      if (k != NONE) pos[k] = i;
    }
  }

  // Mixes the length and the last (up to) eight bytes, where ids differ.
  static unsigned fingerprint(std::string_view s) {
    std::uint64_t w = 0;
    size_t n = std::min<size_t>(s.size(), 8);
    if (n) std::memcpy(&w, s.data() + s.size() - n, n);
    return static_cast<unsigned>(((w ^ s.size()) * 0x9E3779B97F4A7C15ull) >> 56);
  }
  void mark(std::string_view s) {
    unsigned f = fingerprint(s);
    filter_[f >> 6] |= std::uint64_t{1} << (f & 63);
  }
  size_t text_number(std::string_view s) const {
    unsigned f = fingerprint(s);
    if (!(filter_[f >> 6] >> (f & 63) & 1)) return NONE;
    auto it = texts_.find(s);
    return it == texts_.end() ? NONE : it->second;
  }

  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> texts_;
  std::array<std::uint64_t, 4> filter_{};
  bool absent_held_ = false;
  std::vector<size_t> pos_ = {NONE};  // by key number; 0 is the absent key
};

// Numbers compare by numeric value, exactly (no rounding of 64-bit integers
// through double).
bool numbers_equal(const Json& a, const Json& b) {
  using V = Json::value_t;
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  if (a.is_number_float() || b.is_number_float()) {
    const Json& f = a.is_number_float() ? a : b;
    const Json& i = a.is_number_float() ? b : a;
    double d = f.get<double>();
    if (!std::isfinite(d) || d != std::floor(d)) return false;
    if (i.type() == V::number_unsigned) {
      if (d < 0 || d >= 18446744073709551616.0) return false;
      return static_cast<std::uint64_t>(d) == i.get<std::uint64_t>();
    }
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return static_cast<std::int64_t>(d) == i.get<std::int64_t>();
  }
  if (a.type() == b.type()) return a == b;
  const Json& s = a.type() == V::number_integer ? a : b;
  const Json& u = a.type() == V::number_integer ? b : a;
  std::int64_t sv = s.get<std::int64_t>();
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

// The same JSON value: numbers by numeric value, arrays element by element in
// order, objects member by member whatever the member order.
bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same_value(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      // Member names are unique, so equal sizes and every member of `a`
      // matched in `b` mean the same members.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const Json* other = member(b, it.key());
        if (!other || !same_value(*it, *other)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

constexpr size_t MAX_CHANGES = 8;

// The first changes between two versions of a record, in ascending order of
// field names by code point (the byte order of UTF-8); a missing member
// equals null.
Json record_changes(const Json& before, const Json& after) {
  std::vector<std::string_view> names;
  names.reserve(before.size() + after.size());
  for (auto it = before.begin(); it != before.end(); ++it) names.push_back(it.key());
  for (auto it = after.begin(); it != after.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  Json changes = Json::object();
  for (std::string_view name : names) {
    const Json* old_v = member(before, name);
    const Json* new_v = member(after, name);
    if (same_value(old_v ? *old_v : NULL_JSON, new_v ? *new_v : NULL_JSON)) continue;
    changes[std::string(name)] = Json::array({short_text(old_v), short_text(new_v)});
    if (changes.size() == MAX_CHANGES) break;
  }
  return changes;
}

Json key_value(const Json& record, const char* key) {
  const Json* v = member(record, key);
  return v ? *v : Json();
}


// Key under which the students map holds a student id; nothing for ids that
// never match (arrays, objects). Kinds are kept apart by a tag; numbers
// share one canonical form so that 5 and 5.0 are the same id.
std::optional<std::string> student_key(const Json& id) {
  switch (id.type()) {
    case Json::value_t::null: return std::string("z");
    case Json::value_t::string: return "s" + id.get_ref<const std::string&>();
    case Json::value_t::boolean: return std::string(id.get<bool>() ? "b1" : "b0");
    case Json::value_t::number_integer: return "n" + std::to_string(id.get<std::int64_t>());
    case Json::value_t::number_unsigned: return "n" + std::to_string(id.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = id.get<double>();
      if (std::isfinite(d) && d == std::floor(d)) {
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
          return "n" + std::to_string(static_cast<std::int64_t>(d));
        if (d >= 0 && d < 18446744073709551616.0)
          return "n" + std::to_string(static_cast<std::uint64_t>(d));
      }
      return "n" + float_repr(d);
    }
    default: return std::nullopt;
  }
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (is_lower(c)) c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Decimal digits without leading zeros ("" for zero) compared by value.
bool digits_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::string digits_plus_one(std::string digits) {
  size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
  if (i == 0) digits.insert(digits.begin(), '1');
  else ++digits[i - 1];
  return digits;
}

// The rule of next_id for every prefix at once, over the ids of one
// collection as it grows during a merge: the id texts are read once when the
// first fresh id of the collection is needed, then each appended record is
// noted, so a change set of many clashing records costs one pass over the
// collection instead of one per record. Prefixes are ASCII letters only
// (never ending in a digit), so an id text that is a prefix followed by
// digits splits at its maximal run of trailing digits.
class FreshIds {
 public:
  explicit FreshIds(const Json::array_t& records) {
    for (const Json& r : records) note(r);
  }

  // Counts the id of `record`, a record now in the collection.
  void note(const Json& record) {
    const Json* id = member(record, "id");
    if (!id || id->is_null()) return;
    // Texts are read in place; other values in their text form, as next_id does.
    std::string other;
    if (!id->is_string()) other = text_form(*id);
    std::string_view text = id->is_string() ? std::string_view(id->get_ref<const std::string&>()) : other;
    size_t split = text.size();
    while (split > 0 && is_digit(text[split - 1])) --split;
    if (split == 0 || split == text.size()) return;
    std::string_view digits = text.substr(split);
    size_t nz = digits.find_first_not_of('0');
    digits = nz == std::string_view::npos ? std::string_view() : digits.substr(nz);
    std::string_view prefix = text.substr(0, split);
    auto it = largest_.find(prefix);
    if (it == largest_.end())
      largest_.emplace(std::string(prefix), std::string(digits));
    else if (digits_less(it->second, digits))
      it->second.assign(digits);
  }

  // next_id(prefix, <the records noted>, width).
  std::string next(const std::string& prefix, int width) const {
    auto it = largest_.find(std::string_view(prefix));
    std::string number = digits_plus_one(it == largest_.end() ? std::string() : it->second);
    if (width > 0 && number.size() < static_cast<size_t>(width))
      number.insert(0, static_cast<size_t>(width) - number.size(), '0');
    return prefix + number;
  }

 private:
  // Text before the digits -> digits of the largest number, without leading zeros.
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> largest_;
};

// One collection of the change set, its lists checked.
struct CollectionWork {
  std::string name;
  const Json* del;  // a non-empty array, or nullptr
  const Json* up;   // a non-empty array, or nullptr
};

// "del" and "up": not set means an empty list; set but not an array is a
// malformed change set (a text is never taken for a list of keys).
const Json* checked_list(const Json& change, std::string_view member_name, const std::string& coll) {
  const Json* v = member(change, member_name);
  if (!is_set(v)) return nullptr;
  if (!v->is_array())
    throw BadChangeSet("\"" + std::string(member_name) + "\" of " + coll + " is not an array");
  return v;
}

// The collections to process: the core ones present, in core order, then the
// others in change-set order; only lower-case names of 2 to 20 letters whose
// change is an object. The shape of every list is checked here, before the
// merge changes anything.
std::vector<CollectionWork> collections_to_process(const Json& ops) {
  std::vector<CollectionWork> work;
  auto add = [&](const std::string& name, const Json& change) {
    if (!is_collection_name(name) || !change.is_object()) return;
    work.push_back({name, checked_list(change, "del", name), checked_list(change, "up", name)});
  };
  for (std::string_view core : COLL_ORDER)
    if (const Json* change = member(ops, core)) add(std::string(core), *change);
  for (auto it = ops.begin(); it != ops.end(); ++it) {
    if (it.key() == "meta" || in_table(COLL_ORDER, it.key())) continue;
    add(it.key(), *it);
  }
  return work;
}

// Collection C of the data as an array: appended empty when missing, replaced
// in place by an empty array when it holds something else (`reset` is then
// set).
Json::array_t& stored_array(Json& data, const std::string& name, bool& reset) {
  auto it = data.find(name);
  reset = it == data.end() || !it->is_array();
  if (it == data.end()) {
    data[name] = Json::array();
    it = data.find(name);
  } else if (!it->is_array()) {
    *it = Json::array();
  }
  return it->get_ref<Json::array_t&>();
}

class Merger {
 public:
  // `labels_read_students`: some record label of this change set reads the
  // students (only fee receipt labels do). Otherwise the students map is
  // never consulted and is not built, which spares a pass with a text per
  // student on every save.
  Merger(Json& data, bool labels_read_students) : data_(data), keep_students_(labels_read_students) {
    if (!keep_students_) return;
    if (const Json* s = member(data_, "students"); s && s->is_array())
      for (const Json& r : *s) students_.put(r);
  }

  void collection(const CollectionWork& w) {
    const Rules rules = rules_of(w.name);
    CollectionEdit& edit = result_.edits.emplace_back();
    edit.name = w.name;
    Json::array_t& records = stored_array(data_, w.name, edit.reset);
    if (w.del) remove(w, rules, records, edit);
    if (w.up) upsert(w, rules, records, edit);
  }

  void meta(const Json& sections) {
    for (auto it = sections.begin(); it != sections.end(); ++it) {
      const std::string& name = it.key();
      if (!is_section_name(name) || in_table(COLL_ORDER, name) || !it->is_object()) continue;
      data_[name] = *it;
      result_.sections.push_back(name);
      if (in_table(NO_AUDIT, name)) continue;
      std::string label = name;
      for (const CollDisplayName& d : COLL_MR)
        if (d.name == name) label = std::string(d.display);
      result_.entries.push_back(audit_entry("edit", name, "", std::move(label)));
    }
  }

  MergeResult take() { return std::move(result_); }

 private:
  // How a collection is keyed and audited.
  struct Rules {
    bool audit;
    bool id_keyed;
    const char* key;
    bool is_students;
  };
  static Rules rules_of(const std::string& name) {
    const bool id_keyed = !in_table(NAME_KEYED, name);
    return {!in_table(NO_AUDIT, name), id_keyed, id_keyed ? "id" : "name", name == "students"};
  }

  // The deletions: every record whose key is listed goes, the others close
  // up in their order.
  void remove(const CollectionWork& w, const Rules& rules, Json::array_t& records, CollectionEdit& edit) {
    KeyPositions doomed;
    for (const Json& k : *w.del) doomed.want(key_text(&k));
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      Json& r = records[i];
      // Entries that are not records stay where they are and match no key.
      if (r.is_object() && doomed.holds(member(r, rules.key))) {
        if (rules.audit)
          result_.entries.push_back(
              audit_entry("del", w.name, key_value(r, rules.key), rec_label(w.name, r, students_)));
        edit.removed.push_back(i);
        continue;
      }
      if (kept != i) records[kept] = std::move(r);
      ++kept;
    }
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
  }

  // The replacements and additions, in the order of "up".
  void upsert(const CollectionWork& w, const Rules& rules, Json::array_t& records, CollectionEdit& edit) {
    // Key text -> position, for the keys of the incoming records only: a
    // record's key is its own, never changed by the reference rewriting, and
    // a fresh id from a renumbering is by construction not stored. One sweep
    // finds them; with duplicate keys the later record is found. Records
    // added below are entered as they are appended.
    KeyPositions index;
    std::optional<FreshIds> fresh_ids;  // made at the first clash of this collection
    for (const Json& incoming : *w.up)
      if (incoming.is_object()) index.want(key_text(member(incoming, rules.key)));
    index.sweep(records, rules.key);

    for (const Json& incoming : *w.up) {
      if (!incoming.is_object()) continue;
      Json rec = incoming;
      bool is_new = false;
      if (auto it = rec.find("_new"); it != rec.end()) {
        is_new = is_set(&*it);
        rec.erase(it);
      }
      rewrite_references(rec);
      KeyText k = key_text(member(rec, rules.key));
      size_t pos = index.find(k);

      if (pos != KeyPositions::NONE && is_new && rules.id_keyed) {
        k = renumber(w.name, k, rec, records, fresh_ids);
        pos = KeyPositions::NONE;  // a fresh id is above every stored number of its prefix
      }

      if (rules.is_students && keep_students_) students_.put(rec);
      if (pos != KeyPositions::NONE) {
        Json& stored = records[pos];
        if (rules.audit) {
          Json changes = record_changes(stored, rec);
          if (!changes.empty()) {
            Json e = audit_entry("edit", w.name, key_value(rec, rules.key), rec_label(w.name, rec, students_));
            e["ch"] = std::move(changes);
            result_.entries.push_back(std::move(e));
          }
        }
        stored = std::move(rec);
        edit.replaced.push_back(pos);
      } else {
        if (rules.audit)
          result_.entries.push_back(
              audit_entry("add", w.name, key_value(rec, rules.key), rec_label(w.name, rec, students_)));
        records.push_back(std::move(rec));
        if (fresh_ids) fresh_ids->note(records.back());
        ++edit.added;
        index.set(k, records.size() - 1);
      }
    }
  }

  // A record created elsewhere under an id that is taken gets a fresh one,
  // reported in the remap; returns it. `fresh_ids` is made at the first
  // clash of the collection and follows the records appended after it.
  KeyText renumber(const std::string& name, const KeyText& k, Json& rec, const Json::array_t& records,
                   std::optional<FreshIds>& fresh_ids) {
    // Ids of the letters-and-digits form keep their prefix and width. An id
    // of another form, and a missing or null id (remapped from the member
    // name ""), take the collection's prefix and width 4.
    std::string old = k.value_or(std::string());
    std::string prefix;
    int width = 0;
    if (!k || !split_id(*k, prefix, width)) {
      prefix = upper_ascii(name.substr(0, 3));
      width = 4;
    }
    if (!fresh_ids) fresh_ids.emplace(records);
    std::string fresh = fresh_ids->next(prefix, width);
    rec["id"] = fresh;
    remember_remap(old, fresh);
    return fresh;
  }

  // References to records renumbered earlier in this change set follow them.
  // An empty reference is no reference, so it never follows the record that
  // was remapped from a missing id.
  void rewrite_references(Json& rec) {
    if (remap_at_.empty()) return;
    for (std::string_view field : REF_FIELDS) {
      auto it = rec.find(field);
      if (it == rec.end() || !it->is_string()) continue;
      const std::string& ref = it->get_ref<const std::string&>();
      if (ref.empty()) continue;
      if (auto m = remap_at_.find(std::string_view(ref)); m != remap_at_.end()) *it = remap_member(m->second).second;
    }
  }

  // The remap holds each old id once, at the place of its first renumbering,
  // with its latest fresh id. Its members are found through remap_at_: the
  // object's own lookup is a scan, which would cost a pass over the remap
  // for every record of a change set that renumbers thousands.
  void remember_remap(const std::string& old, const std::string& fresh) {
    auto& members = result_.remap.get_ref<Json::object_t&>();
    auto [at, added] = remap_at_.try_emplace(old, members.size());
    if (!added) {
      remap_member(at->second).second = fresh;
      return;
    }
    // Appended as the underlying sequence: the name is known to be new.
    static_cast<Json::object_t::Container&>(members).emplace_back(old, Json(fresh));
  }

  Json::object_t::value_type& remap_member(size_t i) {
    return *(result_.remap.get_ref<Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(i));
  }

  Json& data_;
  const bool keep_students_;
  StudentsMap students_;
  MergeResult result_;
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> remap_at_;  // old id -> member of the remap
};

}  // namespace

void StudentsMap::put(const Json& student) {
  const Json* id = member(student, "id");
  if (!id) return;
  auto k = student_key(*id);
  if (!k) return;
  const Json* name = member(student, "name");
  by_id_[std::move(*k)] = name ? std::optional<std::string>(text_form(*name)) : std::nullopt;
}

std::optional<std::string> StudentsMap::name_of(const Json& id) const {
  auto k = student_key(id);
  if (!k) return std::nullopt;
  auto it = by_id_.find(*k);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

MergeResult apply_ops(Json& data, const Json& ops_in, bool is_admin) {
  static const Json EMPTY = Json::object();
  const Json& ops = is_set(&ops_in) ? ops_in : EMPTY;
  if (!ops.is_object()) throw BadChangeSet("change set is not an object");
  if (!data.is_object()) throw std::invalid_argument("client data is not an object");

  // Every check comes before the first change. The shape is checked first:
  // a malformed change set is refused as such, whoever sends it.
  std::vector<CollectionWork> work = collections_to_process(ops);
  const Json* meta = member(ops, "meta");
  if (!is_set(meta)) meta = nullptr;
  else if (!meta->is_object()) throw BadChangeSet("\"meta\" is not an object");
  if (!is_admin)
    for (const CollectionWork& w : work)
      if (w.del) throw NoPermission(w.name);

  bool labels_read_students = false;
  for (const CollectionWork& w : work)
    if (w.name == "payments" && (w.del || w.up)) labels_read_students = true;
  Merger merger(data, labels_read_students);
  for (const CollectionWork& w : work) merger.collection(w);
  if (meta) merger.meta(*meta);
  return merger.take();
}

std::string next_id(const std::string& prefix, const Json& records, int width) {
  std::string best;  // digits of the largest number, without leading zeros
  if (records.is_array()) {
    for (const Json& r : records) {
      const Json* id = member(r, "id");
      if (!id || id->is_null()) continue;
      // Texts are read in place; other values in their text form.
      std::string other;
      if (!id->is_string()) other = text_form(*id);
      std::string_view text = id->is_string() ? std::string_view(id->get_ref<const std::string&>()) : other;
      if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) continue;
      std::string_view digits = text.substr(prefix.size());
      if (!std::all_of(digits.begin(), digits.end(), is_digit)) continue;
      size_t nz = digits.find_first_not_of('0');
      digits = nz == std::string_view::npos ? std::string_view() : digits.substr(nz);
      if (digits_less(best, digits)) best.assign(digits);
    }
  }
  std::string number = digits_plus_one(best);
  if (width > 0 && number.size() < static_cast<size_t>(width))
    number.insert(0, static_cast<size_t>(width) - number.size(), '0');
  return prefix + number;
}

std::string short_text(const Json* value) {
  if (!value || value->is_null()) return "";
  std::string s = text_form(*value);
  constexpr size_t LIMIT = 60;
  if (char_count(s) <= LIMIT) return s;
  return cut_chars(s, LIMIT) + "\u2026";
}

std::string rec_label(const std::string& collection, const Json& record, const StudentsMap& students) {
  if (!record.is_object() || record.empty()) return "";
  auto m = [&](const char* name) { return member_text(record, name); };
  const std::string dash = " \u2013 ";
  if (collection == "students") return m("name") + " (" + m("mobile") + ")";
  if (collection == "followups") return m("studentName") + dash + m("callDate") + " " + m("response");
  if (collection == "certificates") return m("no") + dash + m("name") + " (" + m("course") + ")";
  if (collection == "payments") {
    std::optional<std::string> student;
    if (const Json* sid = member(record, "studentId")) student = students.name_of(*sid);
    return student.value_or(m("studentId")) + dash + "\u20B9" + m("amount") + " (" + m("date") + ")";
  }
  if (is_set(record, "name")) return m("name");
  if (is_set(record, "id")) return m("id");
  return "";
}

}  // namespace orv
