// The daily archive in the backups folder and its copy to a second folder.
//
// Once a day a backup archive is written to backups/Orvanta_Auto_<date>.zip;
// the newest AUTO_ZIP_KEEP of them are kept. When the backup settings name a
// second folder, each new archive is copied there too (pruned the same way)
// and the outcome is recorded as the settings' "copyStatus".
#pragma once

#include "app/app.h"
#include "backup/zip_io.h"
#include "base/http_types.h"
#include "base/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

inline constexpr std::size_t AUTO_ZIP_KEEP = 30;

// "Orvanta_Auto_" + 4 digits '-' 2 digits '-' 2 digits + ".zip", the whole name.
bool is_auto_zip_name(std::string_view name);

// The backup settings object; {} when the file is missing, unreadable, not
// JSON or not an object.
Json backup_cfg(App& app);

// The daily-archive names in `folder`, ascending; none when it does not exist.
// A folder that cannot be listed throws (folder_names).
std::vector<std::string> auto_zips(const fs::path& folder);

// Writes today's daily archive unless it exists (or always, when `force`),
// reads it back, prunes the backups folder and copies the archive to the
// second folder. When today's archive exists and the last copy to the
// second folder failed, the copy is tried again (a run that is not forced
// does nothing else then). The outcome of the read-back is recorded as the
// settings' "archiveStatus"; a record that cannot be written is said on the
// console and stops nothing. Returns the archive's path, or nothing when
// none was written (no data file yet, or today's archive exists). Runs are
// serialised by AUTO_ZIP_LOCK. Throws when the archive cannot be built or
// written, when it does not read back as written (ArchiveFault; it is then
// removed and prunes nothing) and when the copy status cannot be written.
std::optional<fs::path> auto_zip_backup(App& app, bool force = false);

// Copies `archive` into the second folder (when one is set), checks the copy
// against the archive and against `written` (the entries the archive was
// built from), and records the copy status. A failed copy is recorded, not
// thrown; a copy that fails its check is said on the console too; a failure
// to read or write the settings file is thrown.
void copy_to_second(App& app, const fs::path& archive, const std::vector<ZipWritten>& written);

// One run of the background worker: auto_zip_backup, not forced; a failed
// run becomes the console line "  [{}] आपोआप बॅकअप झाला नाही: {}" with its
// reason. Never throws.
void auto_backup_turn(App& app);

// Starts the background worker (a daemon thread): a first run 20 s after the
// start, then one every 1800 s counted from the end of the previous run.
void start_auto_backup_worker(App& app);

Reply api_backup_cfg(App& app, Request& req, const Caller& caller);

}  // namespace orv
