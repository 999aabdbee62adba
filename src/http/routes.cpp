/*
 * Turns an API request into a handler call or an error reply. api() wraps the session lookup and
 * the administrator check in callbacks, route_for() matches path and method against the constant
 * table, and api() then sets the body limit, builds the Caller and runs the handler. Because the
 * callbacks run only when routing asks, a public endpoint is served without a session lookup.
 * Exceptions from the lookups or the handler end in api() as a logged 503 or 500.
 */
#include "http/routes.h"

#include "accounts/accounts.h"
#include "accounts/sessions.h"
#include "audit/audit.h"
#include "backup/archive.h"
#include "backup/daily_archive.h"
#include "backup/snapshots.h"
#include "base/text.h"
#include "files/brand.h"
#include "files/excel.h"
#include "files/media.h"
#include "http/body_limits.h"
#include "http/handler.h"
#include "store/data_store.h"

#include <fmt/format.h>

#include <optional>

namespace orv {

namespace {

// Counted in bytes: 20971520 is 20 MiB, 4194304 is 4 MiB, 3145728 is 3 MiB and 419430400 is 400
// MiB, while CFG_LIMIT is a round decimal number.
constexpr std::size_t JSON_LIMIT = 20971520;     // every JSON body
constexpr std::size_t EXCEL_LIMIT = 20971520;    // the workbook upload
constexpr std::size_t LOGO_LIMIT = 4194304;      // the logo upload
constexpr std::size_t MEDIA_LIMIT = 3145728;     // one photo, signature or seal
constexpr std::size_t CFG_LIMIT = 100000;        // the daily-archive settings
constexpr std::size_t RESTORE_LIMIT = 419430400; // an uploaded archive
constexpr std::size_t NO_BODY = JSON_LIMIT;      // endpoints that read no body

using A = Access;
constexpr int N404 = 404, N405 = 405;

// In the order of the checks; paths are unique.
constexpr Route ROUTES[] = {
    // path                 access       GET              POST              refusal method_first  body limit
    {"/api/brand",          A::Public,   api_brand,       api_brand,        N404, false, NO_BODY},
    {"/api/login",          A::Public,   nullptr,         api_login,        N404, false, JSON_LIMIT},
    {"/api/logout",         A::SignedIn, nullptr,         api_logout,       N404, false, NO_BODY},
    {"/api/me",             A::SignedIn, api_me,          api_me,           N404, false, NO_BODY},
    {"/api/version",        A::SignedIn, api_version,     api_version,      N404, false, NO_BODY},
    {"/api/data",           A::SignedIn, api_data,        api_save,         N404, false, JSON_LIMIT},
    {"/api/excel-file",     A::SignedIn, api_excel_file,  nullptr,          N404, false, NO_BODY},
    {"/api/excel",          A::SignedIn, nullptr,         api_excel,        N404, false, EXCEL_LIMIT},
    {"/api/password",       A::SignedIn, nullptr,         api_password,     N404, false, JSON_LIMIT},
    {"/api/brand-save",     A::Admin,    nullptr,         api_brand_save,   N404, true,  JSON_LIMIT},
    {"/api/logo",           A::Admin,    nullptr,         api_logo,         N404, true,  LOGO_LIMIT},
    {"/api/media",          A::SignedIn, nullptr,         api_media,        N404, false, MEDIA_LIMIT},
    {"/api/backup-cfg",     A::Admin,    api_backup_cfg,  api_backup_cfg,   N404, false, CFG_LIMIT},
    {"/api/backup-zip",     A::Admin,    api_backup_zip,  api_backup_zip,   N405, false, NO_BODY},
    {"/api/restore-zip",    A::Admin,    nullptr,         api_restore_zip,  N405, false, RESTORE_LIMIT},
    {"/api/audit",          A::Admin,    api_audit,       api_audit,        N405, false, NO_BODY},
    {"/api/backups",        A::Admin,    api_backups,     api_backups,      N405, false, NO_BODY},
    {"/api/restore",        A::Admin,    nullptr,         api_restore,      N405, false, JSON_LIMIT},
    {"/api/backup-now",     A::Admin,    nullptr,         api_backup_now,   N405, false, JSON_LIMIT},
    {"/api/users",          A::Admin,    api_users_list,  api_users,        N405, false, JSON_LIMIT},
};

// The null handler is what marks a refusal for api(); the status alone picks the error text, so
// 405 gives "method".
Routing refused(int status) { return {nullptr, 0, status, status == 404 ? "not found" : "method"}; }

}  // namespace

std::span<const Route> route_table() { return ROUTES; }

Routing route_for(std::string_view path, bool post, const Asker& asker) {
  const Route* row = nullptr;
  for (const Route& r : ROUTES)
    if (r.path == path) row = &r;
  // Null here means either an unknown path or a known path without this method; the checks below
  // tell the two apart through `row`.
  const ApiHandler handler = row ? (post ? row->post : row->get) : nullptr;
  // A public row lacking the method falls through: GET /api/login gives 401 without a session and
  // 404 with one.
  if (row && row->access == Access::Public && handler) return {handler, row->body_limit};

  // Comes before the unknown-path check, so a caller without a session gets 401 for a path that
  // does not exist too.
  if (!asker.signed_in()) return {nullptr, 0, 401, "login"};
  if (!row) return refused(404);
  // For a signed-in non-administrator, GET /api/logo stops here with 404, while GET /api/restore,
  // whose method_first is false, gets 403 on the next line; an administrator gets 405 for it.
  if (row->method_first && !handler) return refused(row->refusal);
  if (row->access == Access::Admin && !asker.admin()) return {nullptr, 0, 403, "admin"};
  if (!handler) return refused(row->refusal);
  return {handler, row->body_limit};
}

Reply api(App& app, Request& req, const std::string& method) {
  try {
    std::optional<SessionRef> s;
    // Both callbacks share `s`: the first fills it and the second dereferences it, so asking for
    // admin before a successful signed_in would read an empty optional.
    const Asker asker{[&] { return (s = session(app, req)).has_value(); }, [&] { return is_admin(app, s->user); }};
    const Routing r = route_for(req.path, method == "POST", asker);
    if (!r.handler) return Reply::error(r.status, r.error);
    // Set before the call because the handler receives the limit only through the request.
    req.body_limit = r.body_limit;
    // On public routes `s` was never filled, so token and user are empty even when the client has
    // a valid session.
    Caller caller{s ? s->token : "", s ? s->user : "", method};
    return r.handler(app, req, caller);
  } catch (const BodyBusy& e) {
    // The bodies arriving hold the budget: this one is refused, nothing of
    // it is kept, and the connection closes (its body was not read whole).
    constexpr double MIB = 1024.0 * 1024.0;
    app.log(fmt::format("  त्रुटी: {} busy: request bodies arriving hold {:.1f} MiB of {:.1f} MiB",
                        console_safe(req.path), static_cast<double>(e.held) / MIB,
                        static_cast<double>(e.budget) / MIB));
    return Reply::error(503, "busy");
  } catch (const std::exception& e) {
    app.log(fmt::format("  त्रुटी: {} {}", console_safe(req.path), console_safe(e.what())));
    return Reply::error(500, e.what());
  } catch (...) {
    // Catches thrown values that are not std::exception, which would otherwise leave api().
    app.log(fmt::format("  त्रुटी: {} {}", console_safe(req.path), "unknown failure"));
    return Reply::error(500, "unknown failure");
  }
}

}  // namespace orv
