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

Reply api_backup_zip(App& app, Request& req, const Caller& caller);
Reply api_restore_zip(App& app, Request& req, const Caller& caller);
// The same with every file that the restore replaces written by `write`
// (a test's writer that fails; empty: the durable write of the platform).
Reply api_restore_zip_with(App& app, Request& req, const Caller& caller, const StagedFiles::Writer& write);

}  // namespace orv
