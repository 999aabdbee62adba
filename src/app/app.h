// The one context object: the program folder's paths and all shared state.
// Code reaches shared state only through it, so tests can run independent
// instances side by side.
#pragma once

#include "app/app_lock.h"
#include "app/snapshot_cache.h"
#include "base/console.h"
#include "base/fs.h"
#include "base/json.h"
#include "app/store_state.h"

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orv {

inline constexpr const char* APP_VERSION = "4.5";

struct Session {
  std::string user;
  double expiry = 0;  // seconds since 1970
};

struct FailRecord {
  int count = 0;
  double until = 0;  // sign-in refused from this address until then
};

struct App {
  // The program folder and everything found from it.
  fs::path BASE;
  fs::path DATA_FILE, USERS_FILE, BRAND_FILE, LOGO_FILE, EXCEL_FILE, BACKUP_CFG, BACKUP_DIR,
      AUDIT_FILE, AUDIT_OLD_FILE, MEDIA_DIR, SEED_FILE;
  // Present only while an upload restore renames its files into place (see
  // StagedFiles::commit): a start that finds it completes that restore.
  fs::path RESTORE_JOURNAL;
  int PORT = 8080;
  bool OPEN = false;

  // The one process-wide re-entrant lock over all shared state below;
  // taken as `LockHold hold(app.LOCK);` (app_lock.h).
  AppLock LOCK;
  Console console;

  Json USERS = Json::object();                          // user name -> account record
  std::unordered_map<std::string, Session> SESSIONS;    // token -> session
  std::unordered_map<std::string, FailRecord> FAILS;    // client address -> failures
  StoreState STORE;                                     // the data store
  SaveQueue SAVES;                                      // saves waiting for their batch
  Json EXCEL_STATE = Json{{"ok", true}, {"msg", ""}, {"at", ""}};
  SnapshotCache BACKUP_CACHE;                           // guarded by its own lock
  std::mutex AUTO_ZIP_LOCK;                             // serialises daily-archive runs

  // Seconds since 1970; replaceable so clock-dependent logic can be tested.
  std::function<double()> clock;
  // Called with each archive file just written, before it is read back and
  // checked. Empty in the server; tests set it to damage the file the way a
  // failing disk or a faulty copy would.
  std::function<void(const fs::path&)> archive_written;

  explicit App(fs::path base);
  void log(std::string line) { console.log(std::move(line)); }
  double now() const { return clock(); }
};

}  // namespace orv
