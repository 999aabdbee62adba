// The audit query on arbitrary file contents, checked against a plain
// reading of its contract: lines newest first (current file, then the old
// file), a position for every line that holds a JSON object, the "before",
// "u" and lower-cased text filters, the limit. The query has a fast path for
// lines in the writer's exact form; whatever the bytes, it must give what the
// plain reading gives.
//
// Input: byte 0 picks the limit, byte 1 "before" (low nibble) and a filler
// line appended to the current file (high nibble), so the last lines of the
// input straddle the query's 64 KiB read blocks; then up to the first LF the
// search text, a TAB, the user name; then the current file's bytes, and after
// the first NUL byte (when there is one) the old file's bytes.
#pragma once

#include "audit/audit.h"
#include "common.h"
#include "app/app.h"
#include "base/json.h"
#include "base/text.h"

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::fuzz {

namespace audit_detail {

constexpr long long LIMITS[] = {300, 1, 2, 3, 0, -1, 5, 2000, LLONG_MAX, LLONG_MIN};
constexpr long long BEFORES[] = {-2, 0, 1, 2, 3, 5, 10, LLONG_MAX, -1};  // -2: none
// Sizes of the filler line, around the query's read block of 64 KiB.
constexpr size_t FILLERS[] = {0, 65535, 65534, 65533, 65531, 65528, 65523, 65486, 65436, 64536, 61536, 65536, 65537, 65636, 70000, 131073};

// The contract of read_audit, read the simplest way.
inline Json plain_query(const std::vector<std::string_view>& files, long long limit, const std::string& q,
                        const std::string& user, std::optional<long long> before) {
  Json result = Json::array();
  const std::string needle = lower(trim(q));
  long long pos = 0;
  for (std::string_view file : files) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
      size_t nl = file.find('\n', start);
      lines.push_back(file.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      std::string_view line = *it;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto row = parse_json(line);
      if (!row || !row->is_object()) continue;
      const long long p = pos++;
      if (before && p < *before) continue;
      if (!user.empty()) {
        auto u = row->find("u");
        if (u == row->end() || !u->is_string() || u->get_ref<const std::string&>() != user) continue;
      }
      if (!needle.empty() && lower(to_compact(*row)).find(needle) == std::string::npos) continue;
      row->erase("_i");
      (*row)["_i"] = p;
      result.push_back(std::move(*row));
      if (static_cast<long long>(result.size()) >= limit) return result;
    }
  }
  return result;
}

}  // namespace audit_detail

inline void audit_query(std::string_view input) {
  using namespace audit_detail;
  if (input.size() < 2) return;
  const long long limit = LIMITS[static_cast<unsigned char>(input[0]) % std::size(LIMITS)];
  const long long b = BEFORES[(static_cast<unsigned char>(input[1]) & 15) % std::size(BEFORES)];
  const size_t filler = FILLERS[static_cast<unsigned char>(input[1]) >> 4];
  const std::optional<long long> before = b == -2 ? std::nullopt : std::optional<long long>(b);
  input.remove_prefix(2);
  size_t nl = input.find('\n');
  std::string_view params = input.substr(0, nl);
  input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  size_t tab = params.find('\t');
  const std::string q(params.substr(0, tab));
  const std::string user(tab == std::string_view::npos ? std::string_view() : params.substr(tab + 1));
  size_t nul = input.find('\0');
  std::string current_bytes(input.substr(0, nul));
  if (filler) {
    // A line that is no JSON, after the input's last line.
    current_bytes += '\n';
    current_bytes.append(filler - 1, 'z');
  }
  std::string_view current = current_bytes;
  std::optional<std::string_view> old;
  if (nul != std::string_view::npos) old = input.substr(nul + 1);

  const fs::path dir = scratch_dir("audit");
  App app(dir);
  put_file(app.AUDIT_FILE, current);
  if (old) put_file(app.AUDIT_OLD_FILE, *old);

  Json got = read_audit(app, limit, q, user, before);
  std::vector<std::string_view> files{current};
  if (old) files.push_back(*old);
  Json want = plain_query(files, limit, q, user, before);
  FUZZ_CHECK(to_compact(got) == to_compact(want),
             "query differs from its contract:\n got " + to_compact(got).substr(0, 300) + "\nwant " +
                 to_compact(want).substr(0, 300));
}

}  // namespace orv::fuzz
