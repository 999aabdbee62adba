#include "backup/archive.h"

namespace orv {

std::string build_backup_zip(App&) { return {}; }
Reply api_backup_zip(App&, Request&, const std::string&) { return Reply::error(404, "not found"); }
Reply api_restore_zip(App&, Request&, const std::string&) { return Reply::error(404, "not found"); }

}  // namespace orv
