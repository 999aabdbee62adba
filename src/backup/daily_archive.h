// The daily archive in the backups folder and its copy to a second folder.
#pragma once

#include "shell/app.h"
#include "shell/http_types.h"

#include <string>

namespace orv {

// Starts the background worker (a daemon thread).
void start_auto_backup_worker(App& app);

Reply api_backup_cfg(App& app, Request& req, const std::string& method);

}  // namespace orv
