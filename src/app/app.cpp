/*
 * Derives the paths of the program's files from one base folder, so an App on another folder uses
 * its own set; the constructor body only joins names and touches no file.
 */
#include "app/app.h"

#include "base/time_forms.h"

namespace orv {

App::App(fs::path base) : BASE(std::move(base)), clock(epoch_now) {
  DATA_FILE = BASE / "data.json";
  USERS_FILE = BASE / "users.json";
  BRAND_FILE = BASE / "branding.json";
  LOGO_FILE = BASE / "logo.png";
  EXCEL_FILE = BASE / "Orvanta_Data.xlsx";
  BACKUP_CFG = BASE / "backup_settings.json";
  BACKUP_DIR = BASE / "backups";
  AUDIT_FILE = BASE / "audit.jsonl";
  AUDIT_OLD_FILE = BASE / "audit_old.jsonl";
  MEDIA_DIR = BASE / "media";
  SEED_FILE = BASE / "seed_accounts.txt";
  RESTORE_JOURNAL = BASE / "restore_journal.json";
}

}  // namespace orv
