#include "backup/daily_archive.h"

namespace orv {

void start_auto_backup_worker(App&) {}
Reply api_backup_cfg(App&, Request&, const std::string&) { return Reply::error(404, "not found"); }

}  // namespace orv
