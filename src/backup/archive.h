// The backup archive: building it, downloading it, restoring from an upload.
//
// An archive holds, in this order: backup_info.json, data.json (the whole
// store, compact), users.json (the account table, file form), branding.json
// and logo.png when those files exist (all deflated), then media/<name> for
// every media file, stored as it is.
#pragma once

#include "app/app.h"
#include "base/http_types.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace orv {

// The most that the entries a restore takes from an archive may unpack to,
// together; a larger archive is refused before anything is unpacked.
inline constexpr std::uint64_t RESTORE_UNPACKED_LIMIT = std::uint64_t{1} << 30;

// The bytes of a complete backup archive of the current state. Takes LOCK
// only while the store and the account table are turned into text.
std::string build_backup_zip(App& app);

Reply api_backup_zip(App& app, Request& req, const Caller& caller);
Reply api_restore_zip(App& app, Request& req, const Caller& caller);

}  // namespace orv
