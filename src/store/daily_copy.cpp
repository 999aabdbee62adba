#include "store/daily_copy.h"

#include "base/fs.h"
#include "base/time_forms.h"
#include "store/data_store.h"

#include <string>
#include <system_error>

namespace orv {

void backup_today(App& app) {
  std::error_code ec;
  if (fs::status(app.DATA_FILE, ec).type() == fs::file_type::not_found) return;
  fs::create_directories(app.BACKUP_DIR);
  const std::string name = "data_" + today_str() + ".json";
  const fs::path target = app.BACKUP_DIR / u8path(name);
  if (path_exists(target)) return;
  copy_data_file(app, target);
  prune_by_prefix(app.BACKUP_DIR, "data_", DAILY_KEEP, name);
}

}  // namespace orv
