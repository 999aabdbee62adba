// Daily copies, manual and safety snapshots, their listing and restore.
#pragma once

#include "shell/app.h"
#include "shell/http_types.h"

#include <string>

namespace orv {

// Copies data.json on the first save of each local day (caller holds LOCK).
void backup_today(App& app);

Reply api_backups(App& app);
Reply api_backup_now(App& app, Request& req, const std::string& user);
Reply api_restore(App& app, Request& req, const std::string& user);

}  // namespace orv
