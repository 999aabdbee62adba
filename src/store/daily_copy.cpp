/*
 * Copies the data file once per day under a dated name, then prunes older copies.
 */
#include "store/daily_copy.h"

#include "base/fs.h"
#include "base/time_forms.h"

#include <string>
#include <system_error>

namespace orv {

void backup_today(App& app) {
  // Only a file known to be missing is skipped; a failed lookup goes on.
  if (const auto info = file_info(app.DATA_FILE); info && info->kind == FileKind::missing) return;
  make_dirs(app.BACKUP_DIR);
  const std::string name = "data_" + today_str() + ".json";
  const fs::path target = app.BACKUP_DIR / u8path(name);
  if (path_exists(target)) return;
  copy_file_atomic(app.DATA_FILE, target);
  prune_by_prefix(app.BACKUP_DIR, "data_", DAILY_KEEP, name);
}

}  // namespace orv
