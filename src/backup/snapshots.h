// Manual and safety snapshots, their listing and restore.
//
// Every snapshot is a whole copy of the store in the backups folder:
//   data_<date>.json             the daily copy of data.json (store/daily_copy.h)
//   manual_<stamp>.json          taken on request by an administrator (newest 30 kept)
//   before_restore_<stamp>.json  the store as it stood just before a restore (never removed)
// Two snapshots of one kind taken in the same second never replace each
// other: the later one is named <stamp>_2, <stamp>_3 ..., which still matches
// the snapshot name pattern and still sorts after the first.
#pragma once

#include "app/app.h"
#include "base/http_types.h"
#include "base/json.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

inline constexpr std::size_t MANUAL_KEEP = 30;

// Whether `name` is a snapshot name: "data_", "manual_" or "before_restore_",
// then one or more of 0-9 '_' '-', then ".json"; the whole name, nothing more.
bool is_snapshot_name(std::string_view name);

// The first of stem = prefix + stamp, prefix + stamp + "_2", "_3" ... for
// which no file stem + ext exists in BACKUP_DIR for any of `exts`. Used where
// files of several extensions share one stem (a safety archive and its safety
// snapshot). Callers that need the name to stay free until they write it hold
// the lock that serialises writers of that prefix (LOCK for snapshots).
std::string unique_backup_stem(App& app, const std::string& prefix, const std::string& stamp,
                               std::initializer_list<std::string_view> exts);
// unique_backup_stem(...) + ext: a file name in BACKUP_DIR that is not taken.
std::string unique_backup_name(App& app, const std::string& prefix, const std::string& stamp,
                               const std::string& ext);

// Writes the whole store to a fresh "before_restore_" + stamp (+ suffix) +
// ".json" in BACKUP_DIR (created when missing) with write_json and returns the
// file name. The stem is one under which neither a .json nor a .zip exists. Takes LOCK (callers that go on to change the store already hold
// it, so the snapshot holds exactly the state they replace). Throws on failure.
std::string write_safety_snapshot(App& app, const std::string& stamp);
std::string write_safety_snapshot(App& app);  // with backup_stamp()

// The listing entries of every snapshot in BACKUP_DIR, newest "mtime" first.
// Takes no LOCK; summaries are memoised in BACKUP_CACHE.
Json list_backups(App& app);

Reply api_backups(App& app, Request& req, const Caller& caller);
Reply api_backup_now(App& app, Request& req, const Caller& caller);
Reply api_restore(App& app, Request& req, const Caller& caller);

}  // namespace orv
