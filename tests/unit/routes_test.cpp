// The route table against the API's published table: every path, both
// methods, and a caller without a session, a user and an administrator.
#include "accounts/accounts.h"
#include "accounts/sessions.h"
#include "audit/audit.h"
#include "backup/archive.h"
#include "backup/daily_archive.h"
#include "backup/snapshots.h"
#include "files/brand.h"
#include "files/excel.h"
#include "files/media.h"
#include "http/routes.h"
#include "store/data_store.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orv {
namespace {

// Decides what the asker in the first test answers: None has no session, User has one without
// being an administrator, and Admin passes both questions.
enum class Who { None, User, Admin };

// What one cell of the table gives: a handler, or a refusal "status code".
struct Want {
  // A set handler goes with status 0 and an empty error; a null handler means a refusal, and the
  // other two fields then carry it.
  ApiHandler handler = nullptr;
  int status = 0;
  std::string error;
};
Want go(ApiHandler h) { return {h, 0, ""}; }
Want no(int status) {
  const char* codes[] = {"login", "admin", "not found", "method"};
  // Any status other than 401, 403 or 404 falls through to "method", which the table uses for 405.
  const char* code = status == 401 ? codes[0] : status == 403 ? codes[1] : status == 404 ? codes[2] : codes[3];
  return {nullptr, status, code};
}

// The cells hold the answer for a caller with enough rights; expected() works out the refusals
// that come from access.
struct Row {
  const char* path;
  enum { Public, SignedIn, Admin } access;
  Want get, post;
  bool method_first = false;  // a non-administrator's GET gets the method's refusal, not 403
};

// Written from the published table, not from the route table's code.
const Row TABLE[] = {
    {"/api/brand", Row::Public, go(api_brand), go(api_brand)},
    {"/api/login", Row::Public, no(404), go(api_login)},
    {"/api/logout", Row::SignedIn, no(404), go(api_logout)},
    {"/api/me", Row::SignedIn, go(api_me), go(api_me)},
    {"/api/version", Row::SignedIn, go(api_version), go(api_version)},
    {"/api/data", Row::SignedIn, go(api_data), go(api_save)},
    {"/api/excel-file", Row::SignedIn, go(api_excel_file), no(404)},
    {"/api/excel", Row::SignedIn, no(404), go(api_excel)},
    {"/api/password", Row::SignedIn, no(404), go(api_password)},
    {"/api/media", Row::SignedIn, no(404), go(api_media)},
    {"/api/brand-save", Row::Admin, no(404), go(api_brand_save), true},
    {"/api/logo", Row::Admin, no(404), go(api_logo), true},
    {"/api/backup-cfg", Row::Admin, go(api_backup_cfg), go(api_backup_cfg)},
    {"/api/backup-zip", Row::Admin, go(api_backup_zip), go(api_backup_zip)},
    {"/api/restore-zip", Row::Admin, no(405), go(api_restore_zip)},
    {"/api/audit", Row::Admin, go(api_audit), go(api_audit)},
    {"/api/backups", Row::Admin, go(api_backups), go(api_backups)},
    {"/api/backup-now", Row::Admin, no(405), go(api_backup_now)},
    {"/api/restore", Row::Admin, no(405), go(api_restore)},
    {"/api/users", Row::Admin, go(api_users_list), go(api_users)},
    {"/api/other", Row::SignedIn, no(404), no(404)},
    {"/api/", Row::SignedIn, no(404), no(404)},
    {"/api/DATA", Row::SignedIn, no(404), no(404)},
};

// The checks run in a fixed order: a public handler is given to anyone, then a missing session
// gives 401, then a non-administrator on an Admin row gives 403, and only then does the cell
// speak. So GET /api/login is 401 without a session and 404 with one. GET /api/restore-zip as a
// user is 403, while GET /api/brand-save as a user skips that step through method_first and gives
// 404.
Want expected(const Row& row, bool post, Who who) {
  const Want& cell = post ? row.post : row.get;
  if (row.access == Row::Public && cell.handler) return cell;
  if (who == Who::None) return no(401);
  if (row.access == Row::Admin && who != Who::Admin && !(row.method_first && !cell.handler)) return no(403);
  return cell;
}

TEST(Routes, EveryPathMethodAndCallerGetsWhatTheTableSays) {
  for (const Row& row : TABLE)
    for (bool post : {false, true})
      for (Who who : {Who::None, Who::User, Who::Admin}) {
        // Fresh counters for each combination, so the bounds below apply to a single route_for
        // call.
        int asked_session = 0, asked_admin = 0;
        Asker asker{[&] { ++asked_session; return who != Who::None; },
                    [&] { ++asked_admin; return who == Who::Admin; }};
        Routing got = route_for(row.path, post, asker);
        Want want = expected(row, post, who);
        SCOPED_TRACE(std::string(row.path) + (post ? " POST" : " GET") + " as " +
                     (who == Who::None ? "nobody" : who == Who::User ? "user" : "administrator"));
        EXPECT_EQ(got.handler, want.handler);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(std::string(got.error), want.error);
        EXPECT_LE(asked_session, 1);
        EXPECT_LE(asked_admin, 1);
        // A public handler must be found without looking up a session. The refused GET of
        // /api/login is left out, since its answer depends on whether there is one.
        if (row.access == Row::Public && want.handler) EXPECT_EQ(asked_session, 0);
        if (row.access != Row::Admin) EXPECT_EQ(asked_admin, 0);
      }
}

TEST(Routes, BodyLimitsFollowTheEndpoints) {
  const struct {
    const char* path;
    std::size_t limit;
  } limits[] = {
      {"/api/login", 20971520},   {"/api/data", 20971520},      {"/api/password", 20971520},
      {"/api/brand-save", 20971520}, {"/api/restore", 20971520}, {"/api/users", 20971520},
      {"/api/excel", 20971520},   {"/api/logo", 4194304},        {"/api/media", 3145728},
      {"/api/backup-cfg", 100000}, {"/api/restore-zip", 419430400},
  };
  // Both questions answer yes, so no refusal can stand between a path and its body limit.
  Asker admin{[] { return true; }, [] { return true; }};
  for (const auto& l : limits) EXPECT_EQ(route_for(l.path, true, admin).body_limit, l.limit) << l.path;
  // Every row of the table is reachable, and no path is listed twice.
  std::set<std::string_view> seen;
  for (const Route& r : route_table()) EXPECT_TRUE(seen.insert(r.path).second) << r.path;
  // TABLE has 23 rows, and the last three are paths that no route serves, which leaves 20 distinct
  // routes.
  EXPECT_EQ(seen.size(), std::size(TABLE) - 3);
}

}  // namespace
}  // namespace orv
