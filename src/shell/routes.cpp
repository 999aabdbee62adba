// The route table of the JSON API: for every path its methods, its access
// level and its handler, in the order the checks must run.
#include "accounts/accounts.h"
#include "accounts/sessions.h"
#include "audit/audit.h"
#include "backup/archive.h"
#include "backup/daily_archive.h"
#include "backup/snapshots.h"
#include "files/brand.h"
#include "files/excel.h"
#include "files/media.h"
#include "shell/handler.h"
#include "store/data_store.h"
#include "store/text.h"

#include <fmt/format.h>

namespace orv {

namespace {

// Checks run from top to bottom and the first match returns. Brand and login stand above the
// session check, so a caller without a session can reach them; every path below it answers 401
// without a session, even an unknown one. A known path whose method no line takes falls through to
// the 404 at the end, for example a GET of /api/password.
Reply route(App& app, Request& req, const std::string& m, const std::string& p) {
  const bool post = m == "POST";
  if (p == "/api/brand") return api_brand(app);
  if (p == "/api/login" && post) return api_login(app, req);

  auto s = session(app, req);
  if (!s) return Reply::error(401, "login");
  const std::string& user = s->user;
  // Asked only where a branch calls it, so is_admin does not run for the paths open to every
  // signed-in user.
  auto admin = [&] { return is_admin(app, user); };
  auto forbidden = [] { return Reply::error(403, "admin"); };
  auto wrong_method = [] { return Reply::error(405, "method"); };

  if (p == "/api/logout" && post) return api_logout(app, *s);
  if (p == "/api/me") return api_me(app, *s);
  if (p == "/api/version") return api_version(app);
  // Any method other than POST reads the data.
  if (p == "/api/data") return post ? api_save(app, req, user) : api_data(app);
  if (p == "/api/excel-file" && !post) return api_excel_file(app);
  if (p == "/api/excel" && post) return api_excel(app, req);
  if (p == "/api/password" && post) return api_password(app, req, user);
  if ((p == "/api/brand-save" || p == "/api/logo") && post) {
    if (!admin()) return forbidden();
    return p == "/api/logo" ? api_logo(app, req, user) : api_brand_save(app, req);
  }
  if (p == "/api/media" && post) return api_media(app, req, user);
  if (p == "/api/backup-cfg") {
    if (!admin()) return forbidden();
    return api_backup_cfg(app, req, m);
  }
  // The role is tested before the method: a GET of /api/restore-zip gives 403 to a user who is not
  // an admin and 405 to an admin.
  if (p == "/api/backup-zip" || p == "/api/restore-zip") {
    if (!admin()) return forbidden();
    if (p == "/api/backup-zip") return api_backup_zip(app, req, user);
    if (post) return api_restore_zip(app, req, user);
    return wrong_method();
  }
  if (p == "/api/audit" || p == "/api/backups" || p == "/api/restore" || p == "/api/backup-now") {
    if (!admin()) return forbidden();
    if (p == "/api/audit") return api_audit(app, req);
    if (p == "/api/backups") return api_backups(app);
    if (p == "/api/backup-now" && post) return api_backup_now(app, req, user);
    if (p == "/api/restore" && post) return api_restore(app, req, user);
    return wrong_method();
  }
  if (p == "/api/users") {
    if (!admin()) return forbidden();
    return post ? api_users(app, req, user) : api_users_list(app);
  }
  return Reply::error(404, "not found");
}

}  // namespace

// Turns what route throws into a log line and a 500 reply that carries the same text.
Reply api(App& app, Request& req, const std::string& method) {
  try {
    return route(app, req, method, req.path);
  } catch (const std::exception& e) {
    app.log(fmt::format("  त्रुटी: {} {}", console_safe(req.path), console_safe(e.what())));
    return Reply::error(500, e.what());
  } catch (...) {
    // Reached by thrown values not derived from std::exception, which have no what() to show.
    app.log(fmt::format("  त्रुटी: {} {}", console_safe(req.path), "unknown failure"));
    return Reply::error(500, "unknown failure");
  }
}

}  // namespace orv
