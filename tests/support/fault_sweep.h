// What a writing operation may leave in the program folder when one of its
// file-system calls fails or the process ends there: the folder as it stood
// before, the folder as a clean run left it, and the judgement of a folder
// against the two.
//
// A file holds the state before when its bytes are those it had; it holds the
// state after when, read the same way as the clean run's copy, it says the
// same. Read the same way: texts with today's times, stamps and dates in
// place of their values (a later run writes later times), the program
// folder's path in place of itself (every case has a folder of its own),
// fresh salts and hashes, the drawn seed passwords, and archives by their
// entries and what those hold (an archive's headers carry its build time).
#pragma once

#include "backup/zip_io.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/time_forms.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace sweep {

namespace fs = std::filesystem;

// Every regular file below a folder: its path from there ('/' between
// folders, UTF-8) -> its bytes. Read with the standard library alone, so the
// reading is never counted or failed by a fault plan.
using Files = std::map<std::string, std::string>;

inline std::string utf8(const fs::path& p) {
  auto s = p.generic_u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

inline bool slurp(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = std::move(s).str();
  return !in.bad();
}

inline Files files_in(const fs::path& dir) {
  Files out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    slurp(it->path(), out[utf8(fs::relative(it->path(), dir))]);
  }
  return out;
}

// File by file: the recursive fs::copy of one toolchain refuses a target
// folder that exists.
inline void copy_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(e.path(), from);
    if (e.is_directory())
      fs::create_directories(target);
    else
      fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing);
  }
}

inline bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A name that only a write in progress uses: name.tmp, or the second name an
// upload restore gives a file it replaces (name.restore.old) until it is
// done. Such a name may stay after a crash, or while the disk stays full
// (its removal fails too), never once the next start or run has been.
inline bool is_scratch_name(std::string_view path) { return ends_with(path, ".tmp") || ends_with(path, ".restore.old"); }

// ---- reading a state the same way as another ------------------------------

class Normal {
 public:
  // `base`: the case's program folder, whose path some files hold.
  explicit Normal(const fs::path& base) {
    const std::string text = utf8(base), native = orv::path_text(base);
    for (const std::string& t : {native, text}) {
      swaps_.push_back(t);
      std::string escaped;  // as a JSON text holds it
      for (char c : t) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
      swaps_.push_back(escaped);
    }
    // The longest first, so a path is never cut by a shorter form of itself.
    std::sort(swaps_.begin(), swaps_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  }

  // The program folder's path becomes a placeholder.
  std::string paths(std::string s) const {
    for (const std::string& from : swaps_) replace_all(s, from, "<base>");
    return s;
  }

  // So do today's time stamps, snapshot stamps and dates.
  std::string text(std::string s) const {
    s = paths(std::move(s));
    for (const std::string& day : days()) {
      for (size_t at = s.find(day); at != std::string::npos; at = s.find(day, at + 1)) {
        const size_t rest = at + day.size();
        if (digits_at(s, rest + 1, 2) && s.compare(rest, 1, " ") == 0 && s.compare(rest + 3, 1, ":") == 0 &&
            digits_at(s, rest + 4, 2) && s.compare(rest + 6, 1, ":") == 0 && digits_at(s, rest + 7, 2))
          s.replace(at, day.size() + 9, "<time>");
        else if (s.compare(rest, 1, "_") == 0 && digits_at(s, rest + 1, 6))
          s.replace(at, day.size() + 7, "<stamp>");
        else
          s.replace(at, day.size(), "<date>");
      }
    }
    return s;
  }

  // A file's content read the way the state after is compared.
  std::string content(const std::string& path, const std::string& bytes) const {
    if (ends_with(path, ".zip")) return archive(bytes);
    std::string s = bytes;
    if (ends_with(path, "seed_accounts.txt")) s = seed_list(s);
    blank_hex_after(s, "\"salt\": \"");
    blank_hex_after(s, "\"hash\": \"");
    return text(std::move(s));
  }

 private:
  std::vector<std::string> swaps_;

  static std::vector<std::string> days() {
    const std::time_t now = std::time(nullptr);
    // Yesterday too: a case that runs across midnight compares a state
    // written before it with one written after.
    std::vector<std::string> d = {orv::format_local(now, "%Y-%m-%d"), orv::format_local(now - 86400, "%Y-%m-%d")};
    return d;
  }
  static bool digits_at(const std::string& s, size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
  }
  static void replace_all(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  }
  static void blank_hex_after(std::string& s, const std::string& key) {
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
      size_t from = at + key.size(), to = from;
      while (to < s.size() && std::isxdigit(static_cast<unsigned char>(s[to]))) ++to;
      s.replace(from, to - from, "<hex>");
    }
  }
  // "user password" lines: the drawn passwords differ from run to run.
  static std::string seed_list(const std::string& s) {
    std::string out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out += line.substr(0, line.find(' ')) + " <password>\n";
    return out;
  }
  // The entries in order, each with what it holds read as text. An archive
  // that cannot be read says so with its bytes, so it is never taken for a
  // readable one.
  std::string archive(const std::string& bytes) const {
    try {
      orv::ZipReader z(bytes);
      std::string out = "archive\n";
      for (const orv::ZipEntry& e : z.entries()) out += e.name + "\n" + text(z.read(e)) + "\n";
      return out;
    } catch (const orv::ZipError&) {
      return "unreadable archive\n" + bytes;
    }
  }
};

// ---- judging a folder -----------------------------------------------------

// The state a clean run of an operation leaves, read the way it is compared.
struct After {
  std::map<std::string, std::string> content;  // normalised path -> normalised content
  std::map<std::string, std::string> bytes;    // normalised path -> bytes, only the folder's path replaced
  std::multiset<std::string> log_lines;        // normalised lines of the audit files, line ends included
};

// The lines of a log, each with its line end (a last one without it is cut
// short).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

inline After after_of(const Files& files, const Normal& n) {
  After a;
  for (const auto& [path, bytes] : files) {
    a.content[n.text(path)] = n.content(path, bytes);
    a.bytes[n.text(path)] = n.paths(bytes);
    if (ends_with(path, ".jsonl"))
      for (const std::string& line : lines_of(bytes)) a.log_lines.insert(n.text(line));
  }
  return a;
}

// What the judge is told about the run that left the folder.
struct Run {
  bool crashed = false;    // the process ended at the failing call
  bool succeeded = false;  // the reply said the change was made
  // Every call failed from the failing one on, the removal of a .tmp too:
  // .tmp files are judged once the fault is gone, as after a crash.
  bool stayed = false;
  // The file whose removal was the failing call, when it was one: a failed
  // removal of a scratch name is a side task that failed, and the next run
  // removes what it left.
  std::string failed_removal;
};

// What an operation's rules add to the judgement.
struct Rules {
  // Files that carry the change: after an interruption all of them hold the
  // state before or all the state after; after a success, the state after.
  std::function<bool(const std::string& normalised_path)> core;
  // Files the operation may leave absent part-way (the current audit file
  // between its rotation and the append).
  std::vector<std::string> may_vanish;
  // Files the operation removes where a failed removal is ignored by its
  // rules: still there is no missing change.
  std::vector<std::string> may_stay;
  // Files that record how the run went (path -> the members that do): any
  // whole JSON object that keeps every other member of the state before.
  std::map<std::string, std::vector<std::string>> records;
};

struct Judgement {
  std::vector<std::string> violations;
  std::vector<std::string> tmp_left;  // .tmp files (allowed after a crash only)
};

// An audit file's lines: how many, how many do not hold a JSON object, and
// whether the file ends inside a line.
struct LogShape {
  size_t lines = 0, damaged = 0;
  bool torn = false;
};

inline LogShape log_shape(const std::string& bytes) {
  LogShape s;
  for (std::string line : lines_of(bytes)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    ++s.lines;
    auto v = orv::parse_json(line);
    if (!v || !v->is_object()) ++s.damaged;
  }
  s.torn = !bytes.empty() && bytes.back() != '\n';
  return s;
}

// How a file that holds neither state looks, for the report.
inline std::string describe(const std::string& path, const std::string& bytes) {
  std::string d = std::to_string(bytes.size()) + " bytes";
  if (ends_with(path, ".json")) d += orv::parse_json(bytes) ? ", parses" : ", does not parse";
  if (ends_with(path, ".jsonl")) {
    const LogShape s = log_shape(bytes);
    d += ", " + std::to_string(s.lines) + " lines, " + std::to_string(s.damaged) + " damaged";
    if (s.torn) d += ", ends inside a line";
  }
  return d;
}

// `before` and `now` are files of the case's folder, which `n` reads;
// `after` is the clean run's.
inline Judgement judge(const Files& before, const After& after, const Files& now, const Normal& n, const Run& run,
                       const Rules& rules) {
  Judgement j;
  std::map<std::string, std::string> before_by_name;  // normalised path -> exact path
  std::multiset<std::string> new_lines = after.log_lines;  // audit lines the clean run appended
  for (const auto& [path, bytes] : before) {
    before_by_name[n.text(path)] = path;
    if (ends_with(path, ".jsonl"))
      for (const std::string& line : lines_of(bytes))
        if (auto it = new_lines.find(n.text(line)); it != new_lines.end()) new_lines.erase(it);
  }

  enum Held { BEFORE, AFTER, NEITHER };
  std::map<std::string, Held> held;  // normalised path -> state, for the files present
  for (const auto& [path, bytes] : now) {
    const std::string name = n.text(path);
    const bool may_vanish = std::find(rules.may_vanish.begin(), rules.may_vanish.end(), name) != rules.may_vanish.end();
    if (may_vanish && bytes.empty() && ends_with(path, ".jsonl")) continue;  // an empty log is no log
    if (is_scratch_name(path)) {
      if (run.crashed || run.stayed || (!run.failed_removal.empty() && ends_with(run.failed_removal, path)))
        j.tmp_left.push_back(path);
      else
        j.violations.push_back(path + " is left under its scratch name");
      continue;
    }
    auto b = before.find(path);
    if (b != before.end() && b->second == bytes) {
      held[name] = BEFORE;
      continue;
    }
    if (auto r = rules.records.find(name); r != rules.records.end()) {
      auto kept = [&](std::optional<orv::Json> v) {
        if (!v || !v->is_object()) return std::optional<orv::Json>();
        for (const std::string& m : r->second) v->erase(m);
        return v;
      };
      auto was = kept(b != before.end() ? orv::parse_json(b->second) : std::optional<orv::Json>(orv::Json::object()));
      auto is = kept(orv::parse_json(bytes));
      if (!is || (was && *is != *was))
        j.violations.push_back(path + " does not keep what it held besides its record (" + describe(path, bytes) + ")");
      held[name] = AFTER;
      continue;
    }
    auto a = after.content.find(name);
    if (a != after.content.end() && a->second == n.content(path, bytes)) {
      held[name] = AFTER;
      continue;
    }
    // An audit file may also hold what it held and, after it, whole lines
    // of the entries the run appends (into the current file when its
    // rotation failed, say).
    if (ends_with(path, ".jsonl")) {
      const std::string old = b != before.end() ? b->second : std::string();
      auto fresh = new_lines;
      bool whole = bytes.size() > old.size() && bytes.compare(0, old.size(), old) == 0;
      for (const std::string& line : whole ? lines_of(bytes.substr(old.size())) : std::vector<std::string>()) {
        auto it = fresh.find(n.text(line));
        if (it == fresh.end() || !ends_with(line, "\n")) {
          whole = false;
          break;
        }
        fresh.erase(it);
      }
      if (whole) {
        held[name] = AFTER;
        continue;
      }
    }
    held[name] = NEITHER;
    j.violations.push_back(path + " holds neither the state before nor the state after (" + describe(path, bytes) +
                           ")");
  }
  for (const auto& [name, path] : before_by_name) {
    if (held.count(name) || !after.content.count(name)) continue;  // there, or gone in the state after too
    if (std::find(rules.may_vanish.begin(), rules.may_vanish.end(), name) != rules.may_vanish.end()) continue;
    j.violations.push_back(path + " is gone");
  }

  // The files that carry the change: those the clean run changed.
  std::vector<std::string> old_ones, new_ones;
  std::map<std::string, bool> names;
  for (const auto& [name, path] : before_by_name) names[name] = true;
  for (const auto& [name, content] : after.content) names[name] = true;
  for (const auto& [name, unused] : names) {
    if (!rules.core || !rules.core(name)) continue;
    auto b = before_by_name.find(name);
    auto a = after.bytes.find(name);
    const bool was = b != before_by_name.end(), will = a != after.bytes.end();
    if (was && will && n.paths(before.at(b->second)) == a->second) continue;  // the clean run left it alone
    Held state = NEITHER;  // gone where it should be (reported above)
    if (auto h = held.find(name); h != held.end())
      state = h->second;
    else if (!was)
      state = BEFORE;  // not made yet
    else if (!will)
      state = AFTER;  // removed, as the operation does
    const bool stays = std::find(rules.may_stay.begin(), rules.may_stay.end(), name) != rules.may_stay.end();
    if (state == BEFORE && !(stays && was && !will)) old_ones.push_back(name);
    if (state == AFTER) new_ones.push_back(name);
  }
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : ", ") + x;
    return out;
  };
  if (run.succeeded && !old_ones.empty())
    j.violations.push_back("the reply said done, but the change is missing from " + joined(old_ones));
  else if (run.crashed && !old_ones.empty() && !new_ones.empty())
    j.violations.push_back("the change is partly there: new " + joined(new_ones) + "; old " + joined(old_ones));
  return j;
}

}  // namespace sweep
