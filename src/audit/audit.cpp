#include "audit/audit.h"

#include "audit/backward_lines.h"
#include "audit/compact_line.h"
#include "audit/fast_lower.h"
#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time_forms.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

namespace orv {

namespace {

constexpr long long DEFAULT_LIMIT = 300;
constexpr long long MAX_LIMIT = 2000;

std::string failure_line(const std::string& what) { return "  audit लिहिता आला नाही: " + what; }

// A whole decimal number with an optional sign; out-of-range values saturate
// (they are capped or mean "at most one" anyway).
long long parse_limit(const std::string& text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_ascii_digits(s)) throw HttpFailure("limit is not a whole number");
  unsigned long long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range || v > static_cast<unsigned long long>(LLONG_MAX))
    return neg ? LLONG_MIN : LLONG_MAX;
  return neg ? -static_cast<long long>(v) : static_cast<long long>(v);
}

// Whether the file of `size` bytes ends in a LF (also when it cannot be
// read: nothing is added then).
bool ends_with_line_end(const fs::path& p, std::uintmax_t size) {
  platform::FileReader in;
  char last = '\n';
  if (in.open(p) && in.read_at(size - 1, &last, 1) == 1u) return last == '\n';
  return true;
}

}  // namespace

std::vector<std::string> append_audit(App& app, const Json& entries, const std::string& user,
                                      const std::string& ip) {
  std::vector<std::string> failures;
  try {
    if (!entries.is_array() || entries.empty()) return failures;
    const std::string t = now_str();
    // The whole call's text is built first and written with one write, so
    // its lines stay together and the lock is held only for the file work.
    std::string text;
    for (const auto& entry : entries) {
      if (!entry.is_object()) continue;
      Json e = entry;
      e.erase("t");
      e.erase("u");
      e.erase("ip");
      e["t"] = t;
      e["u"] = user;
      e["ip"] = ip;
      append_compact(text, e);
      text += EOL;
    }
    if (text.empty()) return failures;

    std::lock_guard<std::recursive_mutex> hold(app.LOCK);
    // One size test per call: all of this call's lines land in one file.
    std::uintmax_t size = 0;  // of the file the lines go to
    if (const auto info = file_info(app.AUDIT_FILE); info && info->kind == FileKind::regular) {
      size = info->size;
      if (size > AUDIT_ROTATE_BYTES) {
        try {
          platform::replace_file(app.AUDIT_FILE, app.AUDIT_OLD_FILE);
          size = 0;
        } catch (const std::exception& ex) {
          // The entries still go to the current file; the next call tries
          // the rotation again.
          failures.push_back(failure_line(ex.what()));
        }
      }
    }
    // A line left half written (a crash during an append) is ended first,
    // so the new entries do not run into it and get lost with it.
    if (size > 0 && !ends_with_line_end(app.AUDIT_FILE, size)) text.insert(0, EOL);
    try {
      platform::append_file(app.AUDIT_FILE, text);
    } catch (const std::system_error& e) {
      failures.push_back(failure_line("cannot write " + path_text(app.AUDIT_FILE) + ": " + e.code().message()));
    }
  } catch (const std::exception& ex) {
    try {
      failures.push_back(failure_line(ex.what()));
    } catch (...) {
    }
  } catch (...) {
  }
  return failures;
}

void write_audit(App& app, const Json& entries, const std::string& user, const std::string& ip) {
  for (auto& line : append_audit(app, entries, user, ip)) app.log(std::move(line));
}

Json read_audit(const App& app, long long limit, const std::string& q, const std::string& user,
                std::optional<long long> before) {
  Json result = Json::array();
  const std::string needle = lower(trim(q));
  // The raw "u" of a compact line equals the compact text of `user` exactly
  // when the stored name equals `user`.
  const std::string user_text = user.empty() ? std::string() : to_compact(Json(user));
  const CasedBlocks& cased = cased_blocks();
  // With a needle every compact line is lowered during its check.
  CompactLine compact(cased, !needle.empty());
  std::string lowered;
  long long next_pos = 0;

  auto holds_needle = [&](std::string_view lowered_text) {
    return lowered_text.find(needle) != std::string_view::npos;
  };
  auto lowered_holds_needle = [&](std::string_view text) {
    lowered.clear();
    append_lower(lowered, text, cased);
    return holds_needle(lowered);
  };
  // Adds the row; true when the result is full.
  auto add = [&](Json row, long long pos) {
    row.erase("_i");
    row["_i"] = pos;
    result.push_back(std::move(row));
    return static_cast<long long>(result.size()) >= limit;
  };

  for (const fs::path* file : {&app.AUDIT_FILE, &app.AUDIT_OLD_FILE}) {
    BackwardLines lines(*file);
    std::string_view line;
    while (lines.next(line)) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      std::string_view raw_user;
      if (compact.check(line, raw_user)) {
        // Fast path: a valid object whose raw text is its compact text.
        const long long pos = next_pos++;
        if (before && pos < *before) continue;
        if (!user.empty() && raw_user != user_text) continue;
        if (!needle.empty() &&
            !(compact.caseless() ? holds_needle(compact.lowered()) : lowered_holds_needle(line)))
          continue;
        auto row = parse_json(line);
        if (!row) continue;  // not reached: the check implies a valid object
        if (add(std::move(*row), pos)) return result;
      } else {
        auto row = parse_json(line);
        if (!row || !row->is_object()) continue;
        const long long pos = next_pos++;
        if (before && pos < *before) continue;
        if (!user.empty()) {
          auto it = row->find("u");
          if (it == row->end() || !it->is_string() || it->get_ref<const std::string&>() != user) continue;
        }
        if (!needle.empty() && !lowered_holds_needle(to_compact(*row))) continue;
        if (add(std::move(*row), pos)) return result;
      }
    }
  }
  return result;
}

Reply api_audit(App& app, Request& req, const Caller& /*caller*/) {
  bool found = false;
  std::string limit_text = query_param(req.target, "limit", &found);
  long long limit = found && !limit_text.empty() ? parse_limit(limit_text) : DEFAULT_LIMIT;
  limit = std::min(limit, MAX_LIMIT);

  std::optional<long long> before;
  std::string before_text = query_param(req.target, "before");
  if (all_ascii_digits(before_text)) {
    long long b = 0;
    auto r = std::from_chars(before_text.data(), before_text.data() + before_text.size(), b);
    before = r.ec == std::errc::result_out_of_range ? LLONG_MAX : b;
  }

  std::string q = percent_decode(query_param(req.target, "q"));
  std::string user = percent_decode(query_param(req.target, "user"));
  return Reply::json(200, read_audit(app, limit, q, user, before));
}

}  // namespace orv
