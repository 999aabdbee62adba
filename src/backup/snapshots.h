// Daily copies, manual and safety snapshots, their listing and restore.
//
// Every snapshot is a whole copy of the store in the backups folder:
//   data_<date>.json             byte copy of data.json before the day's first save (newest 60 kept)
//   manual_<stamp>.json          taken on request by an administrator (newest 30 kept)
//   before_restore_<stamp>.json  the store as it stood just before a restore (never removed)
// Two snapshots of one kind taken in the same second never replace each
// other: the later one is named <stamp>_2, <stamp>_3 ..., which still matches
// the snapshot name pattern and still sorts after the first.
#pragma once

#include "shell/app.h"
#include "shell/http_types.h"
#include "store/json.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

inline constexpr std::size_t DAILY_KEEP = 60;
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

// Removes from `folder` every one of `names` except the last `keep` in
// ascending name order, and never `spare` (the file just written, so a
// snapshot that was just reported cannot be pruned away by names that sort
// after it). Failed removals are skipped silently; never throws.
void prune_names(const fs::path& folder, std::vector<std::string> names, std::size_t keep,
                 std::string_view spare = {});
// prune_names over every name in `folder` that begins with `prefix`, whether
// or not it is a snapshot name. A folder that cannot be listed prunes nothing.
void prune_by_prefix(const fs::path& folder, std::string_view prefix, std::size_t keep,
                     std::string_view spare = {});

// Writes the whole store to a fresh "before_restore_" + stamp (+ suffix) +
// ".json" in BACKUP_DIR (created when missing) with write_json and returns the
// file name. The stem is one under which neither a .json nor a .zip exists. Takes LOCK (callers that go on to change the store already hold
// it, so the snapshot holds exactly the state they replace). Throws on failure.
std::string write_safety_snapshot(App& app, const std::string& stamp);
std::string write_safety_snapshot(App& app);  // with backup_stamp()

// Copies data.json on the first save of each local day (caller holds LOCK).
// Throws when the copy fails; failed removals while pruning do not.
void backup_today(App& app);

// The listing entries of every snapshot in BACKUP_DIR, newest "mtime" first.
// Takes no LOCK; summaries are memoised in BACKUP_CACHE.
Json list_backups(App& app);

Reply api_backups(App& app);
Reply api_backup_now(App& app, Request& req, const std::string& user);
Reply api_restore(App& app, Request& req, const std::string& user);

}  // namespace orv
