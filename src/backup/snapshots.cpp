#include "backup/snapshots.h"

namespace orv {

void backup_today(App&) {}
Reply api_backups(App&) { return Reply::error(404, "not found"); }
Reply api_backup_now(App&, Request&, const std::string&) { return Reply::error(404, "not found"); }
Reply api_restore(App&, Request&, const std::string&) { return Reply::error(404, "not found"); }

}  // namespace orv
