// Snapshots end to end: the daily copy taken by saves, manual snapshots,
// pruning, the listing with its memo, and restores with their safety copies.
#include "support/harness.h"
#include "support/test_support.h"

#include "base/time_forms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

using namespace orvtest;

namespace {

// Calendar times are taken as local time because the listing shows them that way: a file set to
// local(2020, 1, 1, 9, 30) must be listed as "2020-01-01 09:30" in whatever zone the tests run.
std::time_t local(int y, int mo, int d, int h, int mi) { return testsupport::local_time_t(y, mo, d, h, mi); }
void set_mtime(const Server& s, const std::string& name, std::time_t t) { testsupport::set_file_mtime(s.dir() / name, t); }

// The file clock has its own epoch and may count finer than seconds, so the time is converted to
// the system clock and floored to whole seconds. Only then can it be compared with the time_t
// given to set_mtime.
std::time_t mtime(const Server& s, const std::string& name) {
  auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(s.dir() / name));
  return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

// A whole store as the data file holds it.
Json store_doc(int version, int students, const std::string& saved_at = "2020-01-01 09:00:00") {
  // Only the number of students varies. There is one follow-up and no payment in each store, so
  // the listing tests expect the counts n, 1, 0.
  Json list = Json::array();
  for (int i = 0; i < students; ++i) list.push_back(Json{{"id", "S" + std::to_string(i + 1)}, {"name", "विद्यार्थी"}});
  return Json{{"version", version},
              {"excelVersion", 3},
              {"data", Json{{"students", list}, {"followups", Json::array({Json{{"id", "F1"}}})},
                            {"payments", Json::array()}}},
              {"savedBy", "admin"},
              {"savedAt", saved_at}};
}

std::vector<std::string> backup_names(const Server& s) { return testsupport::folder_names(s.dir() / "backups"); }

// Keeps the entries whose "a" equals the action. An entry without "a" reads as "", so it is
// skipped and does not throw.
std::vector<Json> audit_lines(const Server& s, const std::string& action) {
  return testsupport::audit_entries(s.read("audit.jsonl"), [&](const Json& e) { return e.value("a", "") == action; });
}

// An empty body is an empty change set, which still counts as a save: the version rises and
// data.json is rewritten. That makes it the smallest request that can set off the daily copy.
Response save(const Server& s) { return s.post("/api/data", "", Server::as(s.admin())); }

// Uses EXPECT_EQ because the fatal ASSERT macros only compile in functions that return void. After
// a failure the caller still gets whatever the body parses to.
Json listing(const Server& s) {
  Response r = s.get("/api/backups", Server::as(s.admin()));
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

// The pointer points into the list passed in, so callers keep the listing in a named variable.
// Passing listing(s) directly would leave it dangling at the end of the statement. Returns nullptr
// when no entry has that file name.
const Json* entry_of(const Json& list, const std::string& file) {
  for (const auto& e : list)
    if (e["file"] == file) return &e;
  return nullptr;
}

}  // namespace

TEST(SnapDaily, NoFolderUntilThereIsADataFile) {
  Server s;
  EXPECT_EQ(listing(s), Json::array());
  ASSERT_EQ(save(s).status, 200);  // the first save creates data.json, copies nothing
  EXPECT_TRUE(s.exists("data.json"));
  // Checked after a listing and a save, so neither of them may create the folder when there was
  // nothing to copy.
  EXPECT_FALSE(s.exists("backups"));
  EXPECT_EQ(listing(s), Json::array());
}

TEST(SnapDaily, FirstSaveOfTheDayCopiesTheFileAsItStood) {
  Server::Options o;
  const std::string before = file_form(store_doc(7, 2));
  o.files["data.json"] = before;
  Server s(o);
  const std::time_t old = local(2020, 1, 1, 9, 30);
  // A time years in the past tells the two possible sources apart: a copy stamped when it was made
  // would carry today's time, while one that keeps the source's time shows 2020. It must be set
  // before the first save, which rewrites data.json.
  set_mtime(s, "data.json", old);

  const std::string copy = "backups/data_" + orv::today_str() + ".json";
  ASSERT_EQ(save(s).status, 200);
  ASSERT_TRUE(s.exists(copy));
  EXPECT_EQ(s.read(copy), before);  // byte copy, taken before the save rewrote the file
  EXPECT_EQ(mtime(s, copy), old);
  // A leftover .tmp would mean that the copy was not finished under its final name.
  EXPECT_FALSE(s.exists(copy + ".tmp"));

  // These saves raise the version in data.json, so a second copy taken today would no longer equal
  // the text in before.
  ASSERT_EQ(save(s).status, 200);
  ASSERT_EQ(save(s).status, 200);
  EXPECT_EQ(s.read(copy), before);  // later saves of the day leave it alone
  // substr(8) drops the "backups/" prefix, because the folder listing holds bare names.
  EXPECT_EQ(backup_names(s), std::vector<std::string>{copy.substr(8)});

  // Its listed time is the earlier write, not the date in its name.
  Json list = listing(s);
  // Fatal on a wrong size, since the lines below index element 0.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["mtime"], "2020-01-01 09:30");
  EXPECT_EQ(list[0]["students"], 2);
  EXPECT_EQ(list[0]["kind"], "data");
}

TEST(SnapDaily, PrunedToSixtyByName) {
  Server::Options o;
  o.files["data.json"] = file_form(store_doc(1, 0));
  std::vector<std::string> dated;
  // Stopping at day 28 gives valid dates in each month: 28 in January, 28 in February and 4 in
  // March make 60, the last being data_2020-03-04.json. They are pushed in ascending order, so
  // dated[0] is the oldest.
  for (int m = 1; m <= 3; ++m)
    for (int d = 1; d <= 28 && dated.size() < 60; ++d) {
      char name[40];
      std::snprintf(name, sizeof name, "data_2020-%02d-%02d.json", m, d);
      dated.push_back(name);
    }
  for (const auto& n : dated) o.files["backups/" + n] = "{}";
  // Takes part in the pruning but sorts after every date: never removed.
  o.files["backups/data_abc.json"] = "{}";
  // These two carry dates older than all the daily copies. If pruning counted the kinds together,
  // they would be the first to go.
  o.files["backups/manual_2000-01-01_000000.json"] = "{}";
  o.files["backups/before_restore_2000-01-01_000000.json"] = "{}";
  Server s(o);

  ASSERT_EQ(save(s).status, 200);
  auto names = backup_names(s);
  // 60 dated + data_abc + today's copy: the two oldest dated copies go.
  EXPECT_FALSE(s.exists("backups/" + dated[0]));
  EXPECT_FALSE(s.exists("backups/" + dated[1]));
  // The first name that must stay. With 62 data_ files and a limit of 60, exactly two are removed,
  // and a limit off by one would show here or on the line before.
  EXPECT_TRUE(s.exists("backups/" + dated[2]));
  EXPECT_TRUE(s.exists("backups/data_abc.json"));
  EXPECT_TRUE(s.exists("backups/data_" + orv::today_str() + ".json"));
  EXPECT_TRUE(s.exists("backups/manual_2000-01-01_000000.json"));
  EXPECT_TRUE(s.exists("backups/before_restore_2000-01-01_000000.json"));
  // 60 data_ files are left after pruning, plus one manual and one before_restore file.
  EXPECT_EQ(names.size(), 62u);
  // data_abc.json is not a snapshot name, so it is not listed.
  EXPECT_EQ(listing(s).size(), 61u);
  const Json list = listing(s);
  EXPECT_EQ(entry_of(list, "data_abc.json"), nullptr);
}

TEST(SnapManual, WritesTheStoreAuditsAndKeepsThirty) {
  Server::Options o;
  const Json doc = store_doc(4, 1);
  o.files["data.json"] = file_form(doc);
  // Starting at 10 keeps the seconds at two digits, 10 to 39, so sorting by name is also sorting
  // by time. The folder is exactly at the limit, and the new snapshot is the 31st.
  for (int i = 0; i < 30; ++i) o.files["backups/manual_2020-01-01_0000" + std::to_string(10 + i) + ".json"] = "{}";
  Server s(o);

  Response r = s.post("/api/backup-now", "", Server::as(s.admin()));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string name = r.json()["file"];
  // The whole reply is compared, so an additional field would fail the test. The name depends on
  // the clock and is therefore taken from the reply itself.
  EXPECT_EQ(r.json(), (Json{{"ok", true}, {"file", name}}));
  EXPECT_EQ(name.rfind("manual_", 0), 0u);
  EXPECT_EQ(s.read("backups/" + name), file_form(doc));  // the whole store, file form
  EXPECT_FALSE(s.exists("backups/manual_2020-01-01_000010.json"));  // the oldest
  EXPECT_TRUE(s.exists("backups/manual_2020-01-01_000011.json"));
  EXPECT_EQ(backup_names(s).size(), 30u);

  auto lines = audit_lines(s, "backup");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["c"], "data");
  EXPECT_EQ(lines[0]["id"], name);
  EXPECT_EQ(lines[0]["n"], name);
  EXPECT_EQ(lines[0]["u"], "admin");

  const Json list = listing(s);
  const Json* e = entry_of(list, name);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ((*e)["kind"], "manual");
  EXPECT_EQ((*e)["ok"], true);
  // The time comes from the stored content: taking a snapshot is not a save and leaves savedAt as
  // it was.
  EXPECT_EQ((*e)["savedAt"], "2020-01-01 09:00:00");
}

TEST(SnapManual, SameSecondNeverReplaces) {
  Server s;
  // Occupy the names of the coming seconds, so the next snapshots clash.
  std::vector<std::string> stamps;
  const std::time_t now = std::time(nullptr);
  // Fifteen seconds leave room for both requests to meet a taken name even on a slow machine.
  // Fifteen files plus two new ones also stay below the limit of 30, so pruning cannot disturb the
  // result.
  for (int i = 0; i < 15; ++i) {
    stamps.push_back(orv::format_local(now + i, "%Y-%m-%d_%H%M%S"));
    s.write("backups/manual_" + stamps.back() + ".json", "taken");
  }
  Response a = s.post("/api/backup-now", "", Server::as(s.admin()));
  // Within one second the two snapshots get _2 and _3. If the clock ticks between them, both end
  // in _2 but with different stamps, which is why either ending is accepted below.
  Response b = s.post("/api/backup-now", "", Server::as(s.admin()));
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  const std::string fa = a.json()["file"], fb = b.json()["file"];
  EXPECT_NE(fa, fb);
  for (const std::string& f : {fa, fb}) {
    // Cuts off the 5 characters of ".json" so that the suffix can be checked.
    const std::string stem = f.substr(0, f.size() - 5);
    EXPECT_TRUE(stem.ends_with("_2") || stem.ends_with("_3")) << f;
    EXPECT_TRUE(s.exists("backups/" + f));
    const Json list = listing(s);
    EXPECT_NE(entry_of(list, f), nullptr);  // still a snapshot name
  }
  for (const auto& st : stamps) EXPECT_EQ(s.read("backups/manual_" + st + ".json"), "taken");
}

TEST(SnapManual, JustTakenSnapshotSurvivesNamesThatSortAfterIt) {
  // Names from a clock that was once set ahead: the new snapshot sorts first
  // but must not be pruned away after being reported.
  Server::Options o;
  for (int i = 0; i < 30; ++i) o.files["backups/manual_2099-01-01_0000" + std::to_string(10 + i) + ".json"] = "{}";
  Server s(o);
  Response r = s.post("/api/backup-now", "", Server::as(s.admin()));
  ASSERT_EQ(r.status, 200);
  const std::string first = r.json()["file"];
  EXPECT_TRUE(s.exists("backups/" + first));
  // 31 files exceed the limit by one, and the first in name order is the new snapshot itself. It
  // is spared and nothing is removed in its place, so the folder stays one over.
  EXPECT_EQ(backup_names(s).size(), 31u);

  r = s.post("/api/backup-now", "", Server::as(s.admin()));
  const std::string second = r.json()["file"];
  EXPECT_TRUE(s.exists("backups/" + second));
  // Now 32 files exist and the two newest sort first. Only the one just taken is spared, so the
  // earlier one goes and 31 remain. If both fall in the same second, the second name ends in _2
  // and still sorts after the first.
  EXPECT_FALSE(s.exists("backups/" + first));  // the older one is pruned as usual
  EXPECT_EQ(backup_names(s).size(), 31u);
}

TEST(SnapList, SummariesOrderAndMemo) {
  Server::Options o;
  const std::string full = file_form(store_doc(9, 2, "2020-01-01 08:59:00"));
  const std::string null_data = R"({"version": 0, "excelVersion": 0, "data": null})";
  o.files["backups/data_2020-01-02.json"] = full;
  o.files["backups/manual_2020-01-05_100000.json"] = null_data;
  o.files["backups/before_restore_2020-01-03_080000.json"] = "{not json";
  o.files["backups/data_2020-01-04.json"] = "[1, 2]";
  // Valid JSON with odd types: "students" is a number and counts as 0, the one payment counts
  // without being an object, "x" is ignored, and the numeric savedAt is passed on unchanged.
  const std::string odd = R"({"data": {"students": 5, "payments": [1], "x": 1}, "savedAt": 17})";
  o.files["backups/manual_2020-01-06_100000.json"] = odd;
  // Not snapshots: never listed.
  for (const char* n : {"data_abc.json", "notes.txt", "Orvanta_Auto_2020-01-01.zip", "before_restore_2020-01-03_080000.zip",
                        "manual_2020-01-05_100000.json.tmp"})
    o.files[std::string("backups/") + n] = "{}";
  Server s(o);
  set_mtime(s, "backups/data_2020-01-02.json", local(2020, 1, 1, 9, 0));  // earlier day than its name
  set_mtime(s, "backups/manual_2020-01-05_100000.json", local(2020, 1, 5, 10, 0));
  set_mtime(s, "backups/before_restore_2020-01-03_080000.json", local(2020, 1, 3, 8, 0));
  set_mtime(s, "backups/data_2020-01-04.json", local(2020, 1, 4, 12, 0));
  set_mtime(s, "backups/manual_2020-01-06_100000.json", local(2020, 1, 6, 10, 0));

  // Builds one expected row. An unusable file still gets a row, with zero counts, an empty savedAt
  // and ok false, while its size, time and kind are filled in as usual.
  auto entry = [](int students, int followups, int payments, Json saved_at, bool ok, const std::string& file,
                  size_t size, const char* mtime, const char* kind) {
    return Json{{"students", students}, {"followups", followups}, {"payments", payments}, {"savedAt", saved_at},
                {"ok", ok}, {"file", file}, {"size", size}, {"mtime", mtime}, {"kind", kind}};
  };
  const Json expected = Json::array({
      entry(0, 0, 1, 17, true, "manual_2020-01-06_100000.json", odd.size(), "2020-01-06 10:00", "manual"),
      entry(0, 0, 0, "", false, "manual_2020-01-05_100000.json", null_data.size(), "2020-01-05 10:00", "manual"),
      entry(0, 0, 0, "", false, "data_2020-01-04.json", 6, "2020-01-04 12:00", "data"),
      entry(0, 0, 0, "", false, "before_restore_2020-01-03_080000.json", 9, "2020-01-03 08:00", "before"),
      entry(2, 1, 0, "2020-01-01 08:59:00", true, "data_2020-01-02.json", full.size(), "2020-01-01 09:00", "data"),
  });
  // The second listing is served from the memo and must be the same.
  EXPECT_EQ(listing(s), expected);
  EXPECT_EQ(listing(s), expected);
  Response raw = s.get("/api/backups", Server::as(s.admin()));
  // Checks the raw text because the order of the keys and the spacing matter here. Position 1 is
  // directly after the opening bracket, so this must be the first entry.
  EXPECT_EQ(raw.body.find(R"({"students": 0, "followups": 0, "payments": 1, "savedAt": 17, "ok": true, "file": )"), 1u);

  // Rewritten under the same name: read again.
  const std::string bigger = file_form(store_doc(10, 4));
  s.write("backups/data_2020-01-02.json", bigger);
  set_mtime(s, "backups/data_2020-01-02.json", local(2020, 1, 7, 9, 0));
  Json list = listing(s);
  ASSERT_EQ(list.size(), 5u);
  // The file moves from last place to first because its time is now the newest, although its name
  // still has the oldest date. The order therefore follows the modification time and not the name.
  EXPECT_EQ(list[0]["file"], "data_2020-01-02.json");
  EXPECT_EQ(list[0]["students"], 4);
  EXPECT_EQ(list[0]["size"], bigger.size());
  EXPECT_EQ(list[0]["savedAt"], "2020-01-01 09:00:00");
}

TEST(SnapRestore, RefusalsChangeNothing) {
  Server::Options o;
  o.files["data.json"] = file_form(store_doc(5, 1));
  o.files["backups/manual_2020-01-05_100000.json"] = R"({"version": 0, "excelVersion": 0, "data": null})";
  o.files["backups/data_2020-01-03.json"] = "{not json";
  o.files["backups/data_2020-01-04.json"] = R"({"data": {"students": {}}})";
  o.files["backups/data_2020-01-05.json"] = R"({"data": [1]})";
  // This file and x.json below hold valid stores, so only the check of the name can refuse them.
  o.files["backups/data_1.txt"] = file_form(store_doc(1, 1));
  o.files["x.json"] = file_form(store_doc(1, 1));
  Server s(o);
  const std::string data_before = s.read("data.json");
  const auto names_before = backup_names(s);

  struct Case {
    std::string body;
    const char* error;
  };
  // "file" means the name was refused, "bad backup" that a well-formed name led to nothing usable.
  // The match is exact: the trailing newline, the upper-case prefix and the folder prefix are all
  // refused, even where a matching file exists in the folder.
  const Case cases[] = {
      {"", "file"},
      {"not json", "file"},
      {"{}", "file"},
      {R"({"file": null})", "file"},
      {R"({"file": "../x.json"})", "file"},
      {R"({"file": "data_1.txt"})", "file"},
      {R"({"file": "backups/data_1.json"})", "file"},
      {R"({"file": "data_2020-01-03.json\n"})", "file"},
      {R"({"file": "DATA_2020-01-03.json"})", "file"},
      {R"({"file": "data_.json"})", "file"},
      {R"({"file": "data_1999-01-01.json"})", "bad backup"},  // well formed, missing
      {R"({"file": "manual_2020-01-05_100000.json"})", "bad backup"},  // data null
      {R"({"file": "data_2020-01-03.json"})", "bad backup"},  // not JSON
      {R"({"file": "data_2020-01-04.json"})", "bad backup"},  // students not an array
      {R"({"file": "data_2020-01-05.json"})", "bad backup"},  // data not an object
  };
  for (const auto& c : cases) {
    Response r = s.post("/api/restore", c.body, Server::as(s.admin()));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.json(), (Json{{"error", c.error}})) << c.body;
  }
  EXPECT_EQ(s.read("data.json"), data_before);
  // No safety snapshot may appear for a refused restore, so the checks have to come before it is
  // written.
  EXPECT_EQ(backup_names(s), names_before);
  // Asks the running server as well, since data.json alone would not show a change made only in
  // memory.
  EXPECT_EQ(s.get("/api/version", Server::as(s.admin())).json()["version"], 5);
  EXPECT_TRUE(audit_lines(s, "restore").empty());
}

TEST(SnapRestore, RestoresWithSafetySnapshotAndCanBeUndone) {
  Server::Options o;
  const Json current = store_doc(5, 1);
  // Differs from the current store in version, student count and savedAt, so each check below can
  // tell which of the two it sees.
  const Json old = store_doc(2, 3, "2019-12-31 18:00:00");
  o.files["data.json"] = file_form(current);
  o.files["backups/data_2020-01-02.json"] = file_form(old);
  Server s(o);

  Response r = s.post_json("/api/restore", Json{{"file", "data_2020-01-02.json"}}, Server::as(s.admin()));
  ASSERT_EQ(r.status, 200) << r.body;
  Json reply = r.json();
  const std::string keep = reply["keep"];
  // The version goes on from the current store, 5 to 6, and does not fall back to the snapshot's
  // 2.
  EXPECT_EQ(reply, (Json{{"ok", true}, {"version", 6}, {"keep", keep}}));
  EXPECT_EQ(keep.rfind("before_restore_", 0), 0u);
  // The safety snapshot holds the whole store as it stood before.
  EXPECT_EQ(s.read("backups/" + keep), file_form(current));

  Json data = s.get("/api/data", Server::as(s.admin())).json();
  EXPECT_EQ(data["version"], 6);
  EXPECT_EQ(data["data"], old["data"]);
  EXPECT_EQ(data["excelVersion"], 3);  // the snapshot's counters are not taken over
  Json file = Json::parse(s.read("data.json"));
  EXPECT_EQ(file["version"], 6);
  EXPECT_EQ(file["savedBy"], "admin");
  // The restore is recorded as a new save, with its own time and the name of the one who restored.
  EXPECT_NE(file["savedAt"], "2019-12-31 18:00:00");

  const Json list = listing(s);
  const Json* e = entry_of(list, keep);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ((*e)["kind"], "before");
  // The current store had 1 student and the restored one 3, so a count of 1 shows the copy was
  // made before the data was replaced.
  EXPECT_EQ((*e)["students"], 1);

  auto lines = audit_lines(s, "restore");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["c"], "data");
  EXPECT_EQ(lines[0]["id"], "data_2020-01-02.json");
  EXPECT_EQ(lines[0]["n"], "data_2020-01-02.json (आधीची स्थिती: " + keep + ")");
  EXPECT_TRUE(s.wait_output(" admin ने backup परत आणला: data_2020-01-02.json"));

  // Undo: restore the safety snapshot; a new, separate safety snapshot is written.
  r = s.post_json("/api/restore", Json{{"file", keep}}, Server::as(s.admin()));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string keep2 = r.json()["keep"];
  // Undoing is an ordinary restore, so the version rises to 7 and does not return to 5.
  EXPECT_EQ(r.json()["version"], 7);
  EXPECT_NE(keep2, keep);
  EXPECT_EQ(s.read("backups/" + keep), file_form(current));
  // Only "data" is compared: this snapshot was taken at version 6, so its version and save fields
  // differ from those in the old file.
  EXPECT_EQ(Json::parse(s.read("backups/" + keep2))["data"], old["data"]);
  EXPECT_EQ(s.get("/api/data", Server::as(s.admin())).json()["data"], current["data"]);
}

TEST(SnapRoutes, AdministratorsOnly) {
  Server s;
  struct Case {
    const char* method;
    const char* path;
    bool admin;
    int status;
    const char* error;
  };
  // The role is checked before the method: GET on the restore route gives a user 403, and only an
  // administrator learns with 405 that the method is wrong.
  const Case cases[] = {
      {"GET", "/api/restore", false, 403, "admin"},   {"GET", "/api/restore", true, 405, "method"},
      {"GET", "/api/backup-now", true, 405, "method"}, {"POST", "/api/backup-now", false, 403, "admin"},
      {"GET", "/api/backups", false, 403, "admin"},   {"POST", "/api/restore", false, 403, "admin"},
  };
  for (const auto& c : cases) {
    Response r = s.request(c.method, c.path, "", Server::as(c.admin ? s.admin() : s.user()));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.json(), (Json{{"error", c.error}})) << c.method << " " << c.path;
  }
  // Without a session the answer is 401, not the 403 given to a signed-in user who lacks the role.
  EXPECT_EQ(s.get("/api/backups").status, 401);
  EXPECT_FALSE(s.exists("backups"));
}
