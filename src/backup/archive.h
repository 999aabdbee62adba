// The backup archive: building it, downloading it, restoring from an upload.
#pragma once

#include "shell/app.h"
#include "shell/http_types.h"

#include <string>

namespace orv {

// The bytes of a complete backup archive of the current state.
std::string build_backup_zip(App& app);

Reply api_backup_zip(App& app, Request& req, const std::string& user);
Reply api_restore_zip(App& app, Request& req, const std::string& user);

}  // namespace orv
