#include "files/excel.h"

#include "base/platform.h"
#include "store/data_store.h"
#include "base/time_forms.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace orv {

namespace {

inline constexpr const char* XLSX_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// A workbook open in a spreadsheet program stays held for minutes: the
// replacement waits out a scanner's brief hold only, so "locked" comes soon.
inline constexpr std::chrono::milliseconds EXCEL_BUSY_RETRY{500};

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::int64_t> parse_data_version(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > max_pos) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max_pos + 1) return std::nullopt;
  if (magnitude == max_pos + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

Reply api_excel(App& app, Request& req, const Caller& /*caller*/) {
  const std::optional<std::int64_t> v = parse_data_version(req.header("X-Data-Version"));
  const std::string bytes = req.body();  // read before LOCK; over the limit: BodyTooLarge
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != 'K') return Reply::error(400, "not xlsx");

  // The stale test, the replacement and the version change happen under one hold of LOCK,
  // so a workbook is only ever stored for the version current at that moment.
  std::lock_guard<std::recursive_mutex> g(app.LOCK);
  const std::int64_t version = store_version(app);
  if (!v || *v < store_excel_version(app) || *v != version)
    return Reply::json(409, Json{{"error", "stale"}, {"version", version}});

  const fs::path tmp = tmp_sibling(app.EXCEL_FILE);
  try {
    platform::write_durable(tmp, bytes);
  } catch (...) {
    std::error_code ec;
    remove_file(tmp, ec);
    throw;  // could not write the new workbook: an unexpected failure
  }
  try {
    platform::replace_file(tmp, app.EXCEL_FILE, EXCEL_BUSY_RETRY);
  } catch (const std::system_error&) {
    // The workbook is held open (or otherwise refuses replacement): the old
    // one stays, no .tmp is left behind, and every computer sees "locked".
    std::error_code ec;
    remove_file(tmp, ec);
    app.EXCEL_STATE = Json{{"ok", false}, {"msg", "locked"}, {"at", now_str()}};
    return Reply::json(423, Json{{"error", "locked"}, {"excel", app.EXCEL_STATE}});
  }
  // The mirror state changes before the data file is rewritten, so a failed
  // rewrite (500) still leaves memory describing the workbook now in place.
  app.EXCEL_STATE = Json{{"ok", true}, {"msg", ""}, {"at", now_str()}};
  set_excel_version(app, *v);
  return Reply::json(200, Json{{"ok", true}, {"excelVersion", *v}, {"excel", app.EXCEL_STATE}});
}

Reply api_excel_file(App& app, Request& /*req*/, const Caller& /*caller*/) {
  if (!is_regular(app.EXCEL_FILE)) return Reply::error(404, "no file");
  std::string bytes;
  if (!read_file(app.EXCEL_FILE, bytes)) throw std::runtime_error("cannot read the workbook");
  return Reply::bytes(200, std::move(bytes), XLSX_TYPE);
}

}  // namespace orv
