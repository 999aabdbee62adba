// Snapshots in the backups folder. Writers of snapshot files run under LOCK
// (the daily copy inside the save, the manual and safety snapshots inside
// their own LOCK step), so a name chosen as free stays free until it is
// written. The listing takes no LOCK: it reads files that are only ever
// replaced whole, and memoises their summaries in BACKUP_CACHE.
#include "backup/snapshots.h"

#include "audit/audit.h"
#include "audit/audit_entry.h"
#include "base/platform.h"
#include "store/data_store.h"
#include "base/text.h"
#include "base/time_forms.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

namespace orv {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr std::string_view SNAPSHOT_PREFIXES[] = {"data_", "manual_", "before_restore_"};
constexpr std::string_view SNAPSHOT_EXT = ".json";

// What a listing needs of a file's attributes; nothing when it has vanished
// (or is not a file whose size can be read).
struct FileStat {
  long long mtime_ticks = 0;  // full resolution, the cache key
  std::time_t mtime = 0;      // whole seconds, for the listed text
  std::uintmax_t size = 0;
};

std::optional<FileStat> stat_file(const fs::path& p) {
  const auto info = file_info(p);
  if (!info || info->kind != FileKind::regular) return std::nullopt;
  return FileStat{info->mtime_ticks, info->mtime, info->size};
}

// The summary of a snapshot's content. Anything that is not an object counts
// as {}, and so does a "data" member that is not an object.
Json summarize(const Json& doc) {
  static const Json EMPTY = Json::object();
  const Json& top = doc.is_object() ? doc : EMPTY;
  const Json* data = &EMPTY;
  if (auto it = top.find("data"); it != top.end() && it->is_object()) data = &*it;
  auto count = [&](const char* name) -> std::size_t {
    auto c = data->find(name);
    return c != data->end() && c->is_array() ? c->size() : 0;
  };
  Json s = Json::object();
  s["students"] = count("students");
  s["followups"] = count("followups");
  s["payments"] = count("payments");
  auto saved = top.find("savedAt");
  s["savedAt"] = saved != top.end() ? *saved : Json("");
  s["ok"] = !data->empty();
  return s;
}

using CacheKey = std::tuple<std::string, long long, unsigned long long>;

// The summary of the file `name`, read only when its key is new. A file that
// changed while it was read is summarised but not memoised under the old key.
Json cached_summary(App& app, const std::string& name, const fs::path& p, const FileStat& st) {
  CacheKey key{name, st.mtime_ticks, static_cast<unsigned long long>(st.size)};
  {
    std::lock_guard<std::mutex> g(app.BACKUP_CACHE.mu);
    auto it = app.BACKUP_CACHE.entries.find(key);
    if (it != app.BACKUP_CACHE.entries.end()) return it->second;
  }
  // Parsed outside the cache lock: snapshots can be megabytes, and other
  // listings should not wait on this one.
  Json summary = summarize(read_json(p, Json::object()));
  auto after = stat_file(p);
  if (after && after->mtime_ticks == st.mtime_ticks && after->size == st.size) {
    std::lock_guard<std::mutex> g(app.BACKUP_CACHE.mu);
    app.BACKUP_CACHE.entries.emplace(std::move(key), summary);
  }
  return summary;
}

Json data_entry(const char* action, const std::string& id, const std::string& label) {
  return Json::array({audit_entry(action, "data", id, label)});
}

}  // namespace

bool is_snapshot_name(std::string_view name) {
  for (std::string_view prefix : SNAPSHOT_PREFIXES) {
    if (!name.starts_with(prefix)) continue;
    if (name.size() <= prefix.size() + SNAPSHOT_EXT.size() || !name.ends_with(SNAPSHOT_EXT)) return false;
    std::string_view stamp = name.substr(prefix.size(), name.size() - prefix.size() - SNAPSHOT_EXT.size());
    return std::all_of(stamp.begin(), stamp.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '_' || c == '-'; });
  }
  return false;
}

std::string unique_backup_stem(App& app, const std::string& prefix, const std::string& stamp,
                               std::initializer_list<std::string_view> exts) {
  auto taken = [&](const std::string& stem) {
    for (std::string_view ext : exts)
      if (path_exists(app.BACKUP_DIR / u8path(stem + std::string(ext)))) return true;
    return false;
  };
  std::string stem = prefix + stamp;
  for (int n = 2; taken(stem); ++n) stem = prefix + stamp + "_" + std::to_string(n);
  return stem;
}

std::string unique_backup_name(App& app, const std::string& prefix, const std::string& stamp,
                               const std::string& ext) {
  return unique_backup_stem(app, prefix, stamp, {ext}) + ext;
}

std::string write_safety_snapshot(App& app, const std::string& stamp) {
  Guard g(app.LOCK);
  make_dirs(app.BACKUP_DIR);
  // A stem that a safety archive already holds is passed over too, so a
  // .json and a .zip under one stem always belong to the same restore.
  std::string name = unique_backup_stem(app, "before_restore_", stamp, {".json", ".zip"}) + ".json";
  write_store_copy(app, app.BACKUP_DIR / u8path(name));
  return name;
}

std::string write_safety_snapshot(App& app) { return write_safety_snapshot(app, backup_stamp()); }

Json list_backups(App& app) {
  struct Entry {
    std::string mtime_text;
    Json value;
  };
  std::vector<Entry> entries;
  for (const std::string& name : folder_names(app.BACKUP_DIR)) {
    if (!is_snapshot_name(name)) continue;
    const fs::path p = app.BACKUP_DIR / u8path(name);
    auto st = stat_file(p);
    if (!st) continue;
    Entry e;
    e.mtime_text = format_local(st->mtime, "%Y-%m-%d %H:%M");
    e.value = cached_summary(app, name, p, *st);
    e.value["file"] = name;
    e.value["size"] = st->size;
    e.value["mtime"] = e.mtime_text;
    e.value["kind"] = name.substr(0, name.find('_'));
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime_text > b.mtime_text; });
  Json out = Json::array();
  for (auto& e : entries) out.push_back(std::move(e.value));
  return out;
}

Reply api_backups(App& app, Request& /*req*/, const Caller& /*caller*/) { return Reply::json(200, list_backups(app)); }

Reply api_backup_now(App& app, Request& req, const Caller& caller) {
  const std::string& user = caller.user;
  std::string name;
  {
    Guard g(app.LOCK);
    make_dirs(app.BACKUP_DIR);
    name = unique_backup_name(app, "manual_", backup_stamp(), ".json");
    write_store_copy(app, app.BACKUP_DIR / u8path(name));
    prune_by_prefix(app.BACKUP_DIR, "manual_", MANUAL_KEEP, name);
  }
  write_audit(app, data_entry("backup", name, name), user, req.peer_ip);
  return Reply::json(200, Json{{"ok", true}, {"file", name}});
}

Reply api_restore(App& app, Request& req, const Caller& caller) {
  const std::string& user = caller.user;
  const Json body = req.json_body();
  const std::string file = member_text(body, "file");
  // The pattern admits no separators and no "..": only a file directly in
  // the backups folder can be named.
  if (!is_snapshot_name(file)) return Reply::error(400, "file");

  Json snapshot = read_json(app.BACKUP_DIR / u8path(file), nullptr);
  if (!is_restorable_store(snapshot)) return Reply::error(400, "bad backup");

  std::string keep;
  std::int64_t version = 0;
  {
    // One step: the safety snapshot holds exactly the state replaced here,
    // and when it cannot be written the store is left as it was.
    Guard g(app.LOCK);
    keep = write_safety_snapshot(app);
    version = restore_client_data(app, std::move(snapshot["data"]), user);
  }
  write_audit(app, data_entry("restore", file, fmt::format("{} (आधीची स्थिती: {})", file, keep)), user,
              req.peer_ip);
  app.log(fmt::format("  [{}] {} ने backup परत आणला: {}", now_str(), console_safe(user), console_safe(file)));
  return Reply::json(200, Json{{"ok", true}, {"version", version}, {"keep", keep}});
}

}  // namespace orv
