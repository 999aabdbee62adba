// Every writing operation, failed at each of its file-system calls in turn
// and ended at each of them, in-process through the fault plan of the
// platform layer. A clean run counts the operation's calls; then for each
// call N and each fault (one no-space or I/O failure, a disk that stays
// full, a short write) the operation runs again from the same folder with
// call N failing, and must:
//   - reply with its success or with its failure reply, never with a success
//     whose change is missing;
//   - leave every file holding the state before or the state after, none
//     under a .tmp name (when the disk stays full even the removal of a
//     .tmp fails: then none once the next start or run has been);
//   - succeed once the fault is gone;
//   - leave a folder that a fresh start (main's order: accounts, the store,
//     the removal of leftovers in the backups folder) loads, with every
//     change that was acknowledged.
// Crash points end the process at call N (a forked child on POSIX, on
// Windows the test binary run again for FaultSweepChild.Run) and then check
// the folder: every file whole, the change all there or all absent, a start
// that loads it, and a next run of the operation that succeeds and leaves no
// .tmp behind.
//
// ORV_FAULT_SWEEP=full sweeps every call (tests/reliability/run); otherwise
// each operation is sampled at its first, middle and last call.
#include "accounts/accounts.h"
#include "accounts/passwords.h"
#include "accounts/sessions.h"
#include "audit/audit.h"
#include "audit/audit_entry.h"
#include "backup/archive.h"
#include "backup/zip_io.h"
#include "base/fault_plan.h"
#include "base/fs.h"
#include "base/http_types.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/time_forms.h"
#include "http/handler.h"
#include "shell/startup.h"
#include "store/data_store.h"
#include "support/fault_sweep.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <process.h>

#include <cerrno>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace orv {
namespace {

using platform::Fault;
using platform::FaultPlan;
using platform::FsCallRecord;
using sweep::Files;

// ---- talking to the server in-process -------------------------------------

constexpr const char* TOKEN = "sweepsessiontoken";
const std::string ADMIN_PW = "old-secret-1";
const std::string NEW_PW = "next-secret-2";
const std::string PNG = "\x89PNG\r\n\x1a\n";
const std::string JPEG = "\xFF\xD8\xFF\xE0";

// A reply as the API boundary gives it.
struct Outcome {
  int status = 0;
  std::string body;
};

std::string text_of(const Reply& r) {
  std::string s;
  for (const auto& p : r.body) s += *p;
  return s;
}

// A signed-in administrator's POST through the route table and the API
// boundary, as the HTTP frame hands it over.
Outcome call(App& app, const std::string& target, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req = testsupport::post_request(target.substr(0, target.find('?')), std::move(body));
  req.target = target;
  req.fields.emplace_back("Cookie", std::string(COOKIE) + "=" + TOKEN);
  for (auto& h : headers) req.fields.push_back(std::move(h));
  Reply r = api(app, req, "POST");
  return {r.status, text_of(r)};
}

// The start of main: a restore left part-way is completed, then accounts,
// the store, and once the port is held the removal of what failed writes
// left in the backups folder and what restores left; then the
// administrator's session that the requests carry.
void start(App& app) {
  finish_pending_restore(app);
  load_users(app);
  load_store(app);
  remove_tmp_leftovers(app.BACKUP_DIR);
  sweep_restore_leftovers(app);
  app.SESSIONS[TOKEN] = Session{"admin", app.now() + 86400};
}

// ---- the program folder before each operation -----------------------------

Json account(const std::string& name, const std::string& role, const std::string& password) {
  // One hash per password for the whole run: the sweep lays out many folders.
  static std::map<std::string, std::pair<std::string, std::string>> hashes;
  auto it = hashes.find(password);
  if (it == hashes.end()) it = hashes.emplace(password, hash_pw(password)).first;
  return Json{{"name", name}, {"role", role}, {"salt", it->second.first}, {"hash", it->second.second},
              {"created", "2020-01-01 09:00:00"}};
}

// Long enough that data.json is written in blocks, which a save copies from
// the file it replaces (a read among the writes).
Json institute_data(const std::string& tag, int students) {
  Json list = Json::array();
  for (int i = 1; i <= students; ++i)
    list.push_back(Json{{"id", "ab" + std::to_string(i)}, {"name", tag + " " + std::to_string(i)}, {"mobile", "98"}});
  return Json{{"version", 1}, {"students", std::move(list)}, {"followups", Json::array()},
              {"courses", Json::array()}, {"counsellors", Json::array()},
              {"settings", Json{{"instName", tag + " Institute"}}}};
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string small_zip(const std::string& tag) {
  ZipWriter w;
  w.add("note.txt", tag, true, 1577869200);
  return w.finish();
}

// What a server that has run for a while holds: accounts, a data file of
// 600 students, an audit log, the brand, the logo, two pictures, the
// workbook and a restorable daily copy. Dates lie in 2020, so nothing but
// what the operation writes carries today's date.
void lay_out_institute(const fs::path& base, const std::string& tag = "Old", bool with_data = true) {
  fs::create_directories(base);
  App app(base);
  app.USERS = Json{{"admin", account("प्रशासक", "admin", ADMIN_PW)}, {"telecaller1", account("टेलिकॉलर 1", "user", "tele-pass-1")}};
  write_json(app.USERS_FILE, app.USERS);
  if (with_data) {
    app.STORE.doc = Json{{"version", 5}, {"excelVersion", 4}, {"data", institute_data(tag, 600)},
                         {"savedBy", "admin"}, {"savedAt", "2020-01-01 10:00:00"}};
    LockHold hold(app.LOCK);
    write_store_copy(app, app.DATA_FILE);
  }
  std::string audit;
  for (int i = 0; i < 3; ++i)
    audit += to_compact(Json{{"a", "login"}, {"c", "user"}, {"id", "admin"}, {"n", "प्रशासक"},
                             {"t", "2020-01-01 10:0" + std::to_string(i) + ":00"}, {"u", "admin"}, {"ip", "10.0.0.5"}}) +
             std::string(EOL);
  put(app.AUDIT_FILE, audit);
  write_json(app.BRAND_FILE, Json{{"name", tag + " Institute"}, {"tagline", tag + " tagline"}});
  put(app.LOGO_FILE, PNG + tag + " logo");
  put(app.MEDIA_DIR / "ab1_photo.jpg", JPEG + tag + " photo 1");
  put(app.MEDIA_DIR / "ab2_sign.jpg", JPEG + tag + " sign 2");
  put(app.EXCEL_FILE, "PK " + tag + " workbook");
  fs::create_directories(app.BACKUP_DIR);
  write_json(app.BACKUP_DIR / "data_2020-01-01.json",
             Json{{"version", 2}, {"excelVersion", 0}, {"data", institute_data("Restored", 3)}, {"savedBy", "admin"},
                  {"savedAt", "2020-01-01 08:00:00"}});
}

// Names that sort before everything a run writes today: pruning removes
// them first.
std::string old_date(int i) {
  return format_local(testsupport::local_time_t(2019, 1, 1, 12, 0) + i * 86400, "%Y-%m-%d");
}

// ---- the operations ------------------------------------------------------

using Run = std::function<Outcome(App&, const fs::path& inputs)>;

struct Op {
  std::string name;
  // Writes the folder before the operation into `base`, and what its
  // request carries into `inputs` (outside the folder).
  std::function<void(const fs::path& base, const fs::path& inputs)> lay_out;
  Run run;
  // The same operation once the fault is gone, where the rules make the
  // identical request fail (empty: `run` again).
  Run retry;
  std::vector<int> refusals;  // the failure replies besides 500
  sweep::Rules rules;
  bool first_start = false;  // the operation is the start itself
  // Per case, after the folder is copied: what names the folder's own path.
  std::function<void(const fs::path& base)> fix;
  // The operation's own conditions on a folder it left: violations.
  std::function<void(App& app, const fs::path& base, const Outcome& reply, const sweep::Run& run,
                     std::vector<std::string>&)>
      also;
  // Whether a reply says the change was made (empty: status 200).
  std::function<bool(const Outcome&)> done;
};

Outcome first_start(App& app, const fs::path&) {
  try {
    finish_pending_restore(app);
    load_users(app);
    load_store(app);
  } catch (const std::exception& e) {
    return {500, e.what()};  // the start ends before the bind
  }
  remove_tmp_leftovers(app.BACKUP_DIR);
  sweep_restore_leftovers(app);
  write_client_files(app, {"192.168.1.10", "192.168.1.9"});
  app.SESSIONS[TOKEN] = Session{"admin", app.now() + 86400};
  return {200, ""};
}

std::string input(const fs::path& inputs, const char* name) {
  std::string s;
  sweep::slurp(inputs / name, s);
  return s;
}

const Json SAVE = Json::parse(R"({"ops": {"students": {
    "del": ["ab600"],
    "up": [{"id": "ab1", "name": "Changed"}, {"id": "ab9001", "_new": true, "name": "Newcomer"}]}}})");

Outcome save(App& app, const fs::path&) { return call(app, "/api/data", to_compact(SAVE)); }

// An audit failure is said on the console, never lost silently: a
// successful run whose entries are not in the log has logged why.
void audit_said(App& app, const fs::path& base, const sweep::Run& run, std::vector<std::string>& v,
                const std::string& marker) {
  if (!run.succeeded) return;
  std::string log;
  sweep::slurp(base / "audit.jsonl", log);
  if (log.find(marker) != std::string::npos) return;
  for (const std::string& line : app.console.queued())
    if (line.find("audit लिहिता आला नाही") != std::string::npos) return;
  v.push_back("the audit entry is missing and no console line says so");
}

// A file that names itself.
std::function<bool(const std::string&)> only(std::vector<std::string> paths) {
  return [paths](const std::string& p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); };
}

std::vector<Op> operations() {
  auto audit_of = [](std::string marker) {
    return [marker](App& app, const fs::path& base, const Outcome&, const sweep::Run& run, std::vector<std::string>& v) {
      audit_said(app, base, run, v, marker);
    };
  };
  auto institute = [](const fs::path& base, const fs::path&) { lay_out_institute(base); };
  std::vector<Op> ops;

  ops.push_back({.name = "save",
                 .lay_out =
                     [](const fs::path& base, const fs::path&) {
                       lay_out_institute(base);
                       // Today's daily copy is taken: this save makes none.
                       fs::copy_file(base / "data.json", base / "backups" / ("data_" + today_str() + ".json"));
                     },
                 .run = save,
                 .rules = {.core = only({"data.json"})},
                 .also = audit_of("Newcomer")});

  ops.push_back({.name = "first-save-of-day",
                 .lay_out =
                     [](const fs::path& base, const fs::path&) {
                       lay_out_institute(base);
                       // 60 older copies besides the restorable one: the new copy prunes two.
                       for (int i = 0; i < 60; ++i) put(base / "backups" / ("data_" + old_date(i) + ".json"), "{}");
                     },
                 .run = save,
                 .rules = {.core = only({"data.json"})},
                 .also = audit_of("Newcomer")});

  ops.push_back({.name = "hand-over",
                 .lay_out = [](const fs::path& base, const fs::path&) { lay_out_institute(base, "Old", false); },
                 .run = [](App& app,
                           const fs::path&) { return call(app, "/api/data", to_compact(Json{{"init", true}, {"data", institute_data("Handed", 3)}})); },
                 // After a failed write the data is in memory, so a second
                 // hand-over is refused (409); the web client's next save
                 // writes it.
                 .retry =
                     [](App& app, const fs::path&) {
                       Outcome r = call(app, "/api/data", to_compact(Json{{"init", true}, {"data", institute_data("Handed", 3)}}));
                       return r.status == 409 ? call(app, "/api/data", "{}") : r;
                     },
                 .rules = {.core = only({"data.json"})}});

  ops.push_back({.name = "manual-snapshot",
                 .lay_out =
                     [](const fs::path& base, const fs::path&) {
                       lay_out_institute(base);
                       for (int i = 0; i < 30; ++i) put(base / "backups" / ("manual_" + old_date(i) + "_120000.json"), "{}");
                     },
                 .run = [](App& app, const fs::path&) { return call(app, "/api/backup-now", ""); },
                 .rules = {.core = only({"backups/manual_<stamp>.json"})},
                 .also = audit_of("\"backup\"")});

  ops.push_back({.name = "snapshot-restore",
                 .lay_out = institute,
                 .run = [](App& app, const fs::path&) { return call(app, "/api/restore", R"({"file": "data_2020-01-01.json"})"); },
                 // A snapshot that cannot be read is refused like a damaged one.
                 .refusals = {400},
                 .rules = {.core = only({"data.json"})},
                 .also = audit_of("\"restore\"")});

  ops.push_back({.name = "upload-restore",
                 .lay_out =
                     [](const fs::path& base, const fs::path& inputs) {
                       lay_out_institute(base);
                       put(base / "media" / "zz9_photo.jpg", JPEG + "only here");
                       // The archive of another institute, with pictures of its own.
                       const fs::path other = inputs / "other";
                       lay_out_institute(other, "New");
                       put(other / "media" / "ab3_seal.jpg", JPEG + "New seal 3");
                       App source(other);
                       start(source);
                       put(inputs / "upload.zip", build_backup_zip(source).bytes);
                       fs::remove_all(other);
                     },
                 .run = [](App& app, const fs::path& inputs) { return call(app, "/api/restore-zip", input(inputs, "upload.zip")); },
                 .rules = {.core = [](const std::string& p) {
                             return p == "data.json" || p == "users.json" || p == "branding.json" || p == "logo.png" ||
                                    p.rfind("media/", 0) == 0;
                           },
                           // A picture the archive lacks is removed; a failed removal is ignored.
                           .may_stay = {"media/zz9_photo.jpg"},
                           // Kept when the renames' folders could not be flushed.
                           .records = {{"restore_journal.json", {"renames", "removals"}}}},
                 .also =
                     [](App& app, const fs::path& base, const Outcome&, const sweep::Run& run,
                        std::vector<std::string>& v) {
                       audit_said(app, base, run, v, "\"restore\"");
                       // A journal that stays is only safe while none of the
                       // staging files it names is left for a start to rename
                       // (a disk that stays full removes nothing).
                       const Json journal = read_json(base / "restore_journal.json", Json::object());
                       if (run.stayed || !journal.contains("renames")) return;
                       for (const Json& name : journal["renames"])
                         if (fs::exists(base / fs::u8path(name.get<std::string>() + ".restore.tmp")))
                           v.push_back("the restore's journal stays with the staging file of " + name.get<std::string>());
                     }});

  ops.push_back(
      {.name = "daily-archive",
       .lay_out =
           [](const fs::path& base, const fs::path&) {
             lay_out_institute(base);
             // 30 archives in each folder: the new one prunes the oldest.
             for (int i = 0; i < 30; ++i) {
               put(base / "backups" / ("Orvanta_Auto_" + old_date(i) + ".zip"), small_zip("backup " + std::to_string(i)));
               put(base / "second" / ("Orvanta_Auto_" + old_date(i) + ".zip"), small_zip("copy " + std::to_string(i)));
             }
           },
       .run = [](App& app, const fs::path&) { return call(app, "/api/backup-cfg", R"({"action": "now"})"); },
       .rules = {.core = only({"backups/Orvanta_Auto_<date>.zip"}),
                 .records = {{"backup_settings.json", {"copyStatus", "archiveStatus"}}}},
       .fix = [](const fs::path& base) { write_json(base / "backup_settings.json", Json{{"copyDir", path_text(base / "second")}}); },
       // A made archive is copied to the second folder, or the copy's failure
       // recorded, whatever else fails; only settings that cannot be read
       // (the folder is unknown then) fail the run instead. A disk that
       // stays full records nothing.
       .also =
           [](App&, const fs::path& base, const Outcome& r, const sweep::Run& run, std::vector<std::string>& v) {
             if (run.crashed || run.stayed) return;
             const std::string name = "Orvanta_Auto_" + today_str() + ".zip";
             if (!fs::exists(base / "backups" / name) || fs::exists(base / "second" / name)) return;
             const Json cfg = read_json(base / "backup_settings.json", Json::object());
             if (cfg.contains("copyStatus") && cfg["copyStatus"].value("ok", true) == false) return;
             if (r.status == 500 && r.body.find("cannot read") != std::string::npos) return;
             v.push_back("the archive is not in the second folder and the copy status does not say why");
           },
       // The status reply tells an archive that failed its read-back.
       .done =
           [](const Outcome& r) {
             auto status = parse_json(r.body);
             return r.status == 200 && status && status->is_object() &&
                    !(status->contains("archiveStatus") && (*status)["archiveStatus"].is_object() &&
                      (*status)["archiveStatus"].value("ok", true) == false);
           }});

  ops.push_back({.name = "account-save",
                 .lay_out = institute,
                 .run =
                     [](App& app, const fs::path&) {
                       return call(app, "/api/users",
                                   R"({"action": "save", "username": "newuser", "name": "नवीन", "role": "user", "password": "new-pass-1"})");
                     },
                 .rules = {.core = only({"users.json"})}});

  ops.push_back({.name = "account-delete",
                 .lay_out = institute,
                 .run = [](App& app, const fs::path&) { return call(app, "/api/users", R"({"action": "delete", "username": "telecaller1"})"); },
                 .rules = {.core = only({"users.json"})}});

  ops.push_back({.name = "password-change",
                 .lay_out = institute,
                 .run = [](App& app, const fs::path&) { return call(app, "/api/password", to_compact(Json{{"old", ADMIN_PW}, {"new", NEW_PW}})); },
                 // After a failed write the new password is already the one in
                 // memory (it reaches the file with the next rewrite), so the
                 // old one is refused: the change is made again from the new.
                 .retry =
                     [](App& app, const fs::path&) {
                       Outcome r = call(app, "/api/password", to_compact(Json{{"old", ADMIN_PW}, {"new", NEW_PW}}));
                       return r.status == 400 ? call(app, "/api/password", to_compact(Json{{"old", NEW_PW}, {"new", NEW_PW}})) : r;
                     },
                 .rules = {.core = only({"users.json"})}});

  ops.push_back({.name = "brand",
                 .lay_out = institute,
                 .run = [](App& app, const fs::path&) { return call(app, "/api/brand-save", R"({"name": "नवीन संस्था", "tagline": "new tagline"})"); },
                 .rules = {.core = only({"branding.json"})}});

  ops.push_back({.name = "logo",
                 .lay_out = institute,
                 .run = [](App& app, const fs::path&) { return call(app, "/api/logo", PNG + "new logo"); },
                 .rules = {.core = only({"logo.png"})},
                 .also = audit_of("\"logo\"")});

  ops.push_back({.name = "media-upload",
                 .lay_out = institute,
                 .run = [](App& app, const fs::path&) { return call(app, "/api/media?sid=ab1&kind=photo", JPEG + "new photo 1"); },
                 .rules = {.core = only({"media/ab1_photo.jpg"})},
                 .also = audit_of("\"edit\", \"c\": \"students\"")});

  ops.push_back({.name = "media-removal",
                 .lay_out = institute,
                 .run = [](App& app, const fs::path&) { return call(app, "/api/media?sid=ab1&kind=photo&del=1", ""); },
                 .rules = {.core = only({"media/ab1_photo.jpg"})},
                 .also = audit_of("\"del\", \"c\": \"students\"")});

  // Built from the current version (5) after the mirror of version 4. The
  // workbook takes its place before data.json records its version, so
  // "excelVersion" may lag the workbook (the web client then uploads it
  // again), never claim one that is not there.
  ops.push_back({.name = "workbook",
                 .lay_out = institute,
                 .run = [](App& app, const fs::path&) { return call(app, "/api/excel", "PK new workbook", {{"X-Data-Version", "5"}}); },
                 .refusals = {423},
                 .rules = {.core = only({"Orvanta_Data.xlsx"})},
                 .also =
                     [](App&, const fs::path& base, const Outcome&, const sweep::Run&, std::vector<std::string>& v) {
                       std::string book;
                       sweep::slurp(base / "Orvanta_Data.xlsx", book);
                       if (read_json(base / "data.json", Json::object()).value("excelVersion", 0) == 5 && book != "PK new workbook")
                         v.push_back("data.json records a workbook that is not in place");
                     }});

  ops.push_back({.name = "audit-rotation",
                 .lay_out =
                     [](const fs::path& base, const fs::path&) {
                       lay_out_institute(base);
                       put(base / "audit_old.jsonl", to_compact(Json{{"a", "login"}, {"c", "user"}, {"id", "x"}, {"n", "oldest"},
                                                                    {"t", "2019-01-01 10:00:00"}, {"u", "x"}, {"ip", "10.0.0.1"}}) +
                                                         std::string(EOL));
                       // Whole lines past the threshold: the next append rotates first.
                       const std::string line =
                           to_compact(Json{{"a", "login"}, {"c", "user"}, {"id", "admin"}, {"n", std::string(8000, 'x')},
                                           {"t", "2020-01-01 10:00:00"}, {"u", "admin"}, {"ip", "10.0.0.5"}}) +
                           std::string(EOL);
                       std::string big;
                       while (big.size() <= AUDIT_ROTATE_BYTES) big += line;
                       put(base / "audit.jsonl", big);
                     },
                 .run =
                     [](App& app, const fs::path&) {
                       write_audit(app,
                                   Json::array({audit_entry("edit", "settings", "logo", "rotated 1"),
                                                audit_entry("edit", "settings", "logo", "rotated 2")}),
                                   "admin", "10.0.0.5");
                       return Outcome{200, ""};
                     },
                 // Between the rotation and the append there is no current
                 // file (or an empty one); the rotation itself is whole either way.
                 .rules = {.may_vanish = {"audit.jsonl"}},
                 .also = audit_of("rotated 2")});

  ops.push_back({.name = "first-start",
                 .lay_out = [](const fs::path& base, const fs::path&) { fs::create_directories(base); },
                 .run = first_start,
                 .rules = {.core = only({"users.json"})},
                 .first_start = true,
                 // The operator can sign in with what the seed list says.
                 .also =
                     [](App&, const fs::path& base, const Outcome&, const sweep::Run&, std::vector<std::string>& v) {
                       const Json users = read_json(base / "users.json", nullptr);
                       if (users.is_null()) return;
                       std::string seeds;
                       if (!sweep::slurp(base / "seed_accounts.txt", seeds)) {
                         v.push_back("users.json is written but the seed list with its passwords is not");
                         return;
                       }
                       const std::string admin = seeds.substr(0, seeds.find_first_of("\r\n"));
                       if (!users.contains("admin") || !check_pw(admin.substr(admin.find(' ') + 1), users["admin"]))
                         v.push_back("the seed list's password does not open the admin account");
                     }});
  return ops;
}

const std::vector<Op>& all_ops() {
  static const std::vector<Op> ops = operations();
  return ops;
}

const Op& op_named(const std::string& name) {
  for (const Op& op : all_ops())
    if (op.name == name) return op;
  throw std::runtime_error("no operation " + name);
}

// ---- cases ----------------------------------------------------------------

// The folder each case of an operation starts from, laid out once per run.
struct Template {
  fs::path root, base, inputs;
  ~Template() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

const Template& template_of(const Op& op) {
  static std::map<std::string, std::unique_ptr<Template>> made;
  auto& t = made[op.name];
  if (!t) {
    t = std::make_unique<Template>();
    t->root = testsupport::fresh_dir("orv_sweep_");
    t->base = t->root / "base";
    t->inputs = t->root / "inputs";
    fs::create_directories(t->inputs);
    op.lay_out(t->base, t->inputs);
  }
  return *t;
}

// A fresh copy of the operation's folder.
struct Case {
  fs::path dir;
  Case(const Op& op, const Template& t) : dir(testsupport::fresh_dir("orv_sweep_case_")) {
    sweep::copy_folder(t.base, dir);
    if (op.fix) op.fix(dir);
  }
  ~Case() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

bool succeeded(const Op& op, const Outcome& o) { return op.done ? op.done(o) : o.status == 200; }

// A fresh start on the folder, in main's order; with `live`, the server that
// acknowledged the changes: the start must hold what it held.
std::string restart_problem(const fs::path& base, App* live) {
  App again(base);
  try {
    finish_pending_restore(again);
    load_users(again);
    load_store(again);
    remove_tmp_leftovers(again.BACKUP_DIR);
    sweep_restore_leftovers(again);
  } catch (const std::exception& e) {
    return std::string("a restart fails: ") + e.what();
  }
  if (!live) return "";
  LockHold hold(live->LOCK);
  if (again.STORE.doc != live->STORE.doc) return "a restart loses an acknowledged change of the store";
  if (again.USERS != live->USERS) return "a restart loses an acknowledged change of the accounts";
  return "";
}

// Every state file reads as what it is: JSON, audit lines, archives.
std::vector<std::string> unreadable(const Files& files) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : files) {
    if (sweep::is_scratch_name(path)) {
      out.push_back(path + " is left under its scratch name");
    } else if (sweep::ends_with(path, ".json") && !parse_json(bytes)) {
      out.push_back(path + " does not parse");
    } else if (sweep::ends_with(path, ".jsonl")) {
      if (const auto log = sweep::log_shape(bytes); log.damaged || log.torn)
        out.push_back(path + ": " + sweep::describe(path, bytes));
    } else if (sweep::ends_with(path, ".zip")) {
      try {
        ZipReader z(bytes);
        for (const auto& e : z.entries()) z.read(e);
      } catch (const ZipError& e) {
        out.push_back(path + " is not a readable archive: " + e.what());
      }
    }
  }
  return out;
}

// What a clean run of an operation does: its calls, and the folder after.
struct Clean {
  std::vector<FsCallRecord> calls;
  sweep::After after;
};

const Clean& clean_run(const Op& op) {
  static std::map<std::string, std::unique_ptr<Clean>> done;
  auto& c = done[op.name];
  if (c) return *c;
  c = std::make_unique<Clean>();
  const Template& t = template_of(op);
  Case k(op, t);
  App app(k.dir);
  if (!op.first_start) start(app);
  platform::record_fs_calls(&c->calls);
  const Outcome o = op.run(app, t.inputs);
  platform::record_fs_calls(nullptr);
  EXPECT_TRUE(succeeded(op, o)) << op.name << ": " << o.status << " " << o.body;
  EXPECT_FALSE(c->calls.empty()) << op.name;
  const Files after = sweep::files_in(k.dir);
  for (const auto& p : unreadable(after)) ADD_FAILURE() << op.name << ", clean run: " << p;
  EXPECT_EQ(restart_problem(k.dir, &app), "") << op.name;
  c->after = sweep::after_of(after, sweep::Normal(k.dir));
  return *c;
}

// ---- the faults -----------------------------------------------------------

struct Kind {
  const char* name;
  Fault fault;
  bool persistent;
};
constexpr Kind KINDS[] = {
    {"no space", Fault::no_space, false},
    {"I/O error", Fault::io_error, false},
    {"disk stays full", Fault::no_space, true},
    {"half write", Fault::half_write, false},
};

bool full_sweep() {
  const char* v = std::getenv("ORV_FAULT_SWEEP");
  return v && std::string(v) == "full";
}

// Under Wine every process start costs about a second: there the sample is
// smaller (see the tests below).
constexpr bool WINDOWS = EOL == std::string_view("\r\n");

// 1 .. count, or the first, middle and last call.
std::vector<std::uint64_t> points(std::uint64_t count, bool full) {
  std::vector<std::uint64_t> out;
  if (full) {
    for (std::uint64_t n = 1; n <= count; ++n) out.push_back(n);
  } else {
    for (std::uint64_t n : {std::uint64_t{1}, (count + 1) / 2, count})
      if (n >= 1 && (out.empty() || out.back() != n)) out.push_back(n);
  }
  return out;
}

// Faults the sweep finds that it reports without failing: each names the
// behaviour it stands for and why it stays for now.
struct Known {
  const char* op;         // "" for every operation
  const char* where;      // a part of the case's description
  const char* unless;     // a part it must not hold ("" for none)
  const char* violation;  // a part of the violation's text
  const char* why;
};
// Faults the full sweep finds that are not mended yet: none.
const std::vector<Known> KNOWN;

struct Tally {
  std::size_t cases = 0;
  std::vector<std::string> violations, known;

  void add(const std::string& op, const std::string& where, const std::vector<std::string>& found) {
    for (const std::string& v : found) {
      bool expected = false;
      for (const Known& k : KNOWN)
        if ((!*k.op || op == k.op) && where.find(k.where) != std::string::npos &&
            (!*k.unless || where.find(k.unless) == std::string::npos) && v.find(k.violation) != std::string::npos) {
          known.push_back(where + ": " + v + " [" + k.why + "]");
          expected = true;
          break;
        }
      if (!expected) violations.push_back(where + ": " + v);
    }
  }
  void report(const std::string& what, const Op& op, std::size_t calls, double seconds) const {
    std::printf("  figure: fault sweep %s %s: %zu calls, %zu cases, %zu violations, %zu known, %.1f s\n",
                op.name.c_str(), what.c_str(), calls, cases, violations.size(), known.size(), seconds);
    for (const auto& k : known) std::printf("    known: %s\n", k.c_str());
    for (const auto& v : violations) ADD_FAILURE() << v;
  }
};

// Calls at which the full sweep found a fault that is mended now: every run
// fails them, whatever it samples.
struct Mended {
  const char* op;
  platform::FsCall call;
  const char* path_end;
  const Kind& kind;
};
const Mended MENDED[] = {
    // Settings that could not be read counted as empty: the copy to the
    // second folder was skipped without a word, and the status written
    // after it replaced the file without the folder.
    {"daily-archive", platform::FsCall::read, "backup_settings.json", KINDS[1]},
};

// Crash points of faults that are mended now, in every run: the first call
// of each that the clean run made.
struct MendedCrash {
  const char* op;
  platform::FsCall call;
  const char* path_end;
};
const MendedCrash MENDED_CRASHES[] = {
    // The restored files are renamed one by one: a crash after data.json's
    // rename and before the account table's left the office with the new
    // data and the old accounts (brand, logo and media old too).
    {"upload-restore", platform::FsCall::rename, "users.json"},
};

std::string where(const Op& op, const Clean& clean, std::uint64_t n, const char* kind) {
  const FsCallRecord& r = clean.calls.at(n - 1);
  return op.name + ", call " + std::to_string(n) + "/" + std::to_string(clean.calls.size()) + " (" +
         platform::fs_call_name(r.call) + " " + r.path + "), " + kind;
}

// The operation once more with the fault gone, on `app` (a first start on a
// fresh App): it succeeds, and a restart holds what it acknowledged.
void once_more(const Op& op, App& app, const fs::path& dir, const fs::path& inputs, std::vector<std::string>& v) {
  std::unique_ptr<App> fresh;
  App* on = &app;
  if (op.first_start) on = (fresh = std::make_unique<App>(dir)).get();
  const Outcome o = (op.retry ? op.retry : op.run)(*on, inputs);
  if (!succeeded(op, o)) {
    v.push_back("with the fault gone the operation fails: " + std::to_string(o.status) + " " + o.body);
    return;
  }
  for (const auto& p : unreadable(sweep::files_in(dir))) v.push_back("after the next run: " + p);
  if (auto p = restart_problem(dir, on); !p.empty()) v.push_back("after the next run: " + p);
}

void failure_case(const Op& op, const Clean& clean, std::uint64_t n, const Kind& kind, Tally& tally) {
  const Template& t = template_of(op);
  Case k(op, t);
  App app(k.dir);
  if (!op.first_start) start(app);
  const Files before = sweep::files_in(k.dir);
  const sweep::Normal normal(k.dir);

  platform::set_fault_plan(FaultPlan{n, kind.fault, kind.persistent});
  const Outcome o = op.run(app, t.inputs);
  platform::clear_fault_plan();

  std::vector<std::string> v;
  const bool ok = succeeded(op, o);
  if (!ok && o.status != 500 && o.status != 200 &&
      std::find(op.refusals.begin(), op.refusals.end(), o.status) == op.refusals.end())
    v.push_back("the reply is neither a success nor the failure reply: " + std::to_string(o.status) + " " + o.body);
  sweep::Run run{false, ok, kind.persistent, {}};
  if (n >= 1 && n <= clean.calls.size() && clean.calls[n - 1].call == platform::FsCall::remove)
    run.failed_removal = clean.calls[n - 1].path;
  std::replace(run.failed_removal.begin(), run.failed_removal.end(), '\\', '/');  // judged by the folder's own names
  const auto j = sweep::judge(before, clean.after, sweep::files_in(k.dir), normal, run, op.rules);
  v.insert(v.end(), j.violations.begin(), j.violations.end());
  if (op.also) op.also(app, k.dir, o, run, v);
  if (!op.first_start)
    if (auto p = restart_problem(k.dir, ok ? &app : nullptr); !p.empty()) v.push_back(p);
  once_more(op, app, k.dir, t.inputs, v);
  ++tally.cases;
  tally.add(op.name, where(op, clean, n, kind.name), v);
}

// ---- crash points ---------------------------------------------------------

constexpr int CHILD_COMPLETED = 5;  // the child's run ended without the crash
constexpr int CRASHED = 137;        // the status of a crash on Windows (TerminateProcess)
constexpr const char* CHILD_ENV = "ORV_FAULT_SWEEP_CHILD";

// The child's part: start on the folder and run the operation with the
// process ending at call `n`.
[[noreturn]] void child_run(const Op& op, std::uint64_t n, const fs::path& dir, const fs::path& inputs) {
  App app(dir);
  if (!op.first_start) start(app);
  platform::set_fault_plan(FaultPlan{n, Fault::crash, false});
  op.run(app, inputs);
  std::fflush(stdout);
  std::_Exit(CHILD_COMPLETED);
}

// Runs the child and tells whether it ended at the planned call.
std::string crash_child(const Op& op, std::uint64_t n, const fs::path& dir, const fs::path& inputs) {
#ifdef _WIN32
  // No fork: the test binary runs again for the child test alone, which
  // finds its work in the environment. A start that the system refuses
  // (-1: nothing ran) is tried again.
  const std::string work = op.name + "|" + std::to_string(n) + "|" + path_text(dir) + "|" + path_text(inputs);
  _putenv_s(CHILD_ENV, work.c_str());
  const std::string exe = path_text(platform::executable_dir() / "unit_tests.exe");
  std::fflush(stdout);
  intptr_t status = -1;
  int err = 0;
  for (int attempt = 0; attempt < 5 && status == -1; ++attempt) {
    status = _spawnl(_P_WAIT, exe.c_str(), exe.c_str(), "--gtest_filter=FaultSweepChild.Run", "--gtest_brief=1", nullptr);
    if (status == -1) err = errno;
  }
  _putenv_s(CHILD_ENV, "");
  if (status == CRASHED) return "";
  if (status == -1) return "the child could not be started (" + std::generic_category().message(err) + ")";
  return "the child did not end at the call (status " + std::to_string(status) + ")";
#else
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) child_run(op, n, dir, inputs);
  if (pid < 0) return "fork failed";
  int status = 0;
  // A child that hangs is ended after a minute and counted as a violation.
  for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    if (waited == 6000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "the child hung";
    }
    usleep(10000);
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return "";
  return "the child did not end at the call (status " + std::to_string(status) + ")";
#endif
}

void crash_case(const Op& op, const Clean& clean, std::uint64_t n, Tally& tally) {
  const Template& t = template_of(op);
  Case k(op, t);
  const Files before = sweep::files_in(k.dir);
  std::vector<std::string> v;
  if (auto p = crash_child(op, n, k.dir, t.inputs); !p.empty()) v.push_back(p);

  // The next start loads the folder (for a first start that start is the
  // operation run again), completing first a restore that the crash left in
  // the middle of its renames: the folder is judged as that start leaves
  // it. The operation then succeeds and leaves no .tmp, so any .tmp the
  // crash left is one that the start removes or the next write overwrites.
  App app(k.dir);
  if (!op.first_start) {
    try {
      start(app);
    } catch (const std::exception& e) {
      v.push_back(std::string("the start after the crash fails: ") + e.what());
    }
  }
  const auto j = sweep::judge(before, clean.after, sweep::files_in(k.dir), sweep::Normal(k.dir), {true, false, false}, op.rules);
  v.insert(v.end(), j.violations.begin(), j.violations.end());
  if (op.also) op.also(app, k.dir, {}, {true, false, false}, v);
  once_more(op, app, k.dir, t.inputs, v);
  ++tally.cases;
  tally.add(op.name, where(op, clean, n, "crash"), v);
}

// ---- the tests ------------------------------------------------------------

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class FaultSweep : public ::testing::TestWithParam<std::string> {
 protected:
  const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  const Op& op = op_named(GetParam());
  const Clean& clean = clean_run(op);
  const bool full = full_sweep();
  Tally tally;

  void SetUp() override { ASSERT_FALSE(clean.calls.empty()); }
};

std::string op_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string s = info.param;
  for (char& c : s)
    if (c == '-') c = '_';
  return s;
}

std::vector<std::string> op_names() {
  std::vector<std::string> names;
  for (const Op& op : all_ops()) names.push_back(op.name);
  return names;
}

TEST_P(FaultSweep, FailedCalls) {
  if (WINDOWS && !full) {
    // Under Wine each fault kind once, at the sampled calls in turn.
    const auto at = points(clean.calls.size(), false);
    for (std::size_t k = 0; k < std::size(KINDS); ++k) failure_case(op, clean, at[k % at.size()], KINDS[k], tally);
  } else {
    for (std::uint64_t n : points(clean.calls.size(), full))
      for (const Kind& kind : KINDS) failure_case(op, clean, n, kind, tally);
  }
  for (const Mended& m : MENDED) {
    if (full || op.name != m.op) continue;
    for (std::uint64_t n = 1, tried = 0; n <= clean.calls.size() && !(WINDOWS && tried > 0); ++n) {
      const FsCallRecord& r = clean.calls[n - 1];
      if (r.call == m.call && sweep::ends_with(r.path, m.path_end)) failure_case(op, clean, n, m.kind, tally), ++tried;
    }
  }
  tally.report("failures", op, clean.calls.size(), seconds_since(t0));
}

TEST_P(FaultSweep, CrashPoints) {
  std::vector<std::uint64_t> at = points(clean.calls.size(), full);
  // Under Wine each crash point is a process start: the middle call only.
  if (WINDOWS && !full) at = {(clean.calls.size() + 1) / 2};
  for (const MendedCrash& m : MENDED_CRASHES) {
    if (full || op.name != m.op) continue;
    for (std::uint64_t n = 1; n <= clean.calls.size(); ++n)
      if (clean.calls[n - 1].call == m.call && sweep::ends_with(clean.calls[n - 1].path, m.path_end)) {
        at.push_back(n);
        break;
      }
  }
  for (std::uint64_t n : at) crash_case(op, clean, n, tally);
  tally.report("crash points", op, clean.calls.size(), seconds_since(t0));
}

INSTANTIATE_TEST_SUITE_P(Ops, FaultSweep, ::testing::ValuesIn(op_names()), op_name);

// The child of a crash point on Windows (see crash_child): skipped unless
// the environment names its work.
TEST(FaultSweepChild, Run) {
  const char* work = std::getenv(CHILD_ENV);
  if (!work || !*work) GTEST_SKIP() << "run by the crash points";
  std::vector<std::string> parts;
  std::string s = work;
  for (size_t at; (at = s.find('|')) != std::string::npos; s.erase(0, at + 1)) parts.push_back(s.substr(0, at));
  parts.push_back(s);
  ASSERT_EQ(parts.size(), 4u) << work;
  child_run(op_named(parts[0]), std::stoull(parts[1]), u8path(parts[2]), u8path(parts[3]));
}

}  // namespace
}  // namespace orv
