// The backup archive: building it, downloading it, restoring from an upload.
//
// An archive holds, in this order: backup_info.json, data.json (the whole
// store, compact), users.json (the account table, file form), branding.json
// and logo.png when those files exist (all deflated), then media/<name> for
// every media file, stored as it is.
#pragma once

#include "app/app.h"
#include "backup/zip_io.h"
#include "base/http_types.h"
#include "backup/staged_files.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv {

// The most that the entries a restore takes from an archive may unpack to,
// together; a larger archive is refused before anything is unpacked.
inline constexpr std::uint64_t RESTORE_UNPACKED_LIMIT = std::uint64_t{1} << 30;

// A built archive and the entries that went into it, which the archive
// must read back as before it is sent or kept (backup/archive_check.h).
struct BackupZip {
  std::string bytes;
  std::vector<ZipWritten> written;
};

// A complete backup archive of the current state. Takes LOCK only while the
// store and the account table are turned into text.
BackupZip build_backup_zip(App& app);

// Whether an upload restore was in the middle of renaming its files into
// place when its process ended (also when that cannot be told).
bool restore_pending(const App& app);
// At start, by the process that holds the port, before the accounts and the
// store are loaded: completes the restore that restore_pending tells of.
// Returns how many files that renamed or removed (0 when none was pending).
// Throws when it cannot be completed (its record stays for the next start).
std::size_t finish_pending_restore(App& app);
// At start, once the port is held: removes what restores that never reached
// their renames left behind (staging files, second names). Never throws;
// does nothing while a restore is pending.
void sweep_restore_leftovers(App& app);

Reply api_backup_zip(App& app, Request& req, const Caller& caller);
Reply api_restore_zip(App& app, Request& req, const Caller& caller);
// The same with every file that the restore replaces written by `write`
// (a test's writer that fails; empty: the durable write of the platform).
Reply api_restore_zip_with(App& app, Request& req, const Caller& caller, const StagedFiles::Writer& write);

}  // namespace orv
