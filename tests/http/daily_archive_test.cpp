// The daily archive, its pruning, the second folder and /api/backup-cfg, end to end.
#include "support/harness.h"
#include "support/test_support.h"

#include "base/fs.h"
#include "base/text.h"
#include "base/time_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace orvtest;

namespace {

const std::string DATA =
    file_form(Json{{"version", 2}, {"excelVersion", 0}, {"data", Json{{"students", Json::array()}}}});

std::string today_zip() { return "Orvanta_Auto_" + orv::today_str() + ".zip"; }

Response cfg(const Server& s, const Json& body) { return s.post_json("/api/backup-cfg", body, Server::as(s.admin())); }
Json status(const Server& s) { return s.get("/api/backup-cfg", Server::as(s.admin())).json(); }

std::vector<std::string> folder(const fs::path& dir) { return testsupport::folder_names(dir); }

std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

// The entry names of an archive (a failure when libzip cannot open it).
std::vector<std::string> entry_names(const std::string& bytes) {
  std::vector<std::string> out;
  for (const auto& e : testsupport::unzip(bytes, false)) out.push_back(e.name);
  return out;
}

std::string date_name(int year, int month, int day) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "Orvanta_Auto_%04d-%02d-%02d.zip", year, month, day);
  return buf;
}

}  // namespace

TEST(DailyArchive, StatusAndTheForcedRun) {
  Server s;
  Json st = status(s);
  EXPECT_EQ(keys(st),
            (std::vector<std::string>{"dir", "copyDir", "copyStatus", "archiveStatus", "last", "count", "keep"}));
  EXPECT_TRUE(st["archiveStatus"].is_null());
  EXPECT_EQ(fs::weakly_canonical(local_path(st["dir"].get<std::string>())), fs::weakly_canonical(s.dir() / "backups"));
  EXPECT_TRUE(local_path(st["dir"].get<std::string>()).is_absolute());
  EXPECT_EQ(st["copyDir"], "");
  EXPECT_TRUE(st["copyStatus"].is_null());
  EXPECT_TRUE(st["last"].is_null());
  EXPECT_EQ(st["count"], 0);
  EXPECT_EQ(st["keep"], 30);

  // No data file yet: "now" writes nothing.
  ASSERT_FALSE(s.exists("data.json"));
  Response r = cfg(s, Json{{"action", "now"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), st);
  EXPECT_FALSE(s.exists("backups"));

  s.write("data.json", DATA);
  r = cfg(s, Json{{"action", "now"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string archive = "backups/" + today_zip();
  ASSERT_TRUE(s.exists(archive));
  EXPECT_EQ(entry_names(s.read(archive)), (std::vector<std::string>{"backup_info.json", "data.json", "users.json"}));
  st = r.json();
  EXPECT_EQ(st["count"], 1);
  EXPECT_EQ(keys(st["last"]), (std::vector<std::string>{"name", "size", "time"}));
  EXPECT_EQ(st["last"]["name"], today_zip());
  EXPECT_EQ(st["last"]["size"], fs::file_size(s.dir() / archive));
  const auto mtime =
      std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(fs::last_write_time(s.dir() / archive)));
  EXPECT_EQ(st["last"]["time"], orv::format_local(mtime, "%d-%m-%Y %H:%M"));
  EXPECT_TRUE(st["copyStatus"].is_null());  // no second folder: no copy, no status
  EXPECT_FALSE(s.exists("backup_settings.json"));

  // A forced run replaces the day's archive.
  s.write(archive, "stale");
  ASSERT_EQ(cfg(s, Json{{"action", "now"}}).status, 200);
  EXPECT_EQ(entry_names(s.read(archive)).size(), 3u);
  EXPECT_EQ(folder(s.dir() / "backups"), (std::vector<std::string>{today_zip()}));
  EXPECT_EQ(s.get("/api/backup-cfg", Server::as(s.user())).status, 403);
}

TEST(DailyArchive, PrunesToThirtyInBothFolders) {
  Server::Options o;
  o.files["data.json"] = DATA;
  for (int d = 1; d <= 30; ++d) {
    o.files["backups/" + date_name(2000, 1, d)] = "old";
    o.files["cloud/" + date_name(1999, 12, d)] = "old";
  }
  const std::vector<std::string> others = {"Orvanta_Auto_1990-01-01.zip.tmp", "Orvanta_Auto_1990-1-01.zip", "notes.txt",
                                           "orvanta_auto_1990-01-01.zip"};
  for (const auto& n : others) o.files["cloud/" + n] = "keep me";
  o.files["backups/Orvanta_Auto_1990-1-01.zip"] = "keep me";
  Server s(o);
  const fs::path cloud = s.dir() / "cloud";

  Response saved = cfg(s, Json{{"action", "save"}, {"copyDir", "  " + cloud.string() + "\t "}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["copyDir"], cloud.string());
  EXPECT_EQ(saved.json()["count"], 30);

  Response r = cfg(s, Json{{"action", "now"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> expect_backups{"Orvanta_Auto_1990-1-01.zip"}, expect_cloud = others;
  for (int d = 2; d <= 30; ++d) {
    expect_backups.push_back(date_name(2000, 1, d));
    expect_cloud.push_back(date_name(1999, 12, d));
  }
  expect_backups.push_back(today_zip());
  expect_cloud.push_back(today_zip());
  std::sort(expect_backups.begin(), expect_backups.end());
  std::sort(expect_cloud.begin(), expect_cloud.end());
  EXPECT_EQ(folder(s.dir() / "backups"), expect_backups);
  EXPECT_EQ(folder(cloud), expect_cloud);
  for (const auto& n : others) EXPECT_EQ(s.read("cloud/" + n), "keep me");

  // The copy is whole and keeps the archive's time.
  EXPECT_EQ(s.read("cloud/" + today_zip()), s.read("backups/" + today_zip()));
  // At the host's resolution: Windows keeps 100 ns ticks (under Wine the
  // Linux file beneath keeps nanoseconds).
  auto ticks = [](const fs::path& p) {
    auto t = fs::last_write_time(p);
    return windows_host() ? std::chrono::floor<std::chrono::duration<long long, std::ratio<1, 10000000>>>(t) : t;
  };
  EXPECT_EQ(ticks(cloud / today_zip()), ticks(s.dir() / "backups" / today_zip()));
  const Json st = r.json();
  EXPECT_EQ(st["count"], 30);
  EXPECT_EQ(st["last"]["name"], today_zip());
  EXPECT_EQ(keys(st["copyStatus"]), (std::vector<std::string>{"time", "ok"}));
  EXPECT_EQ(st["copyStatus"]["ok"], true);
  EXPECT_EQ(st["copyStatus"]["time"].get<std::string>().size(), 19u);
  // The archive read back sound, recorded beside the copy status.
  EXPECT_EQ(keys(st["archiveStatus"]), (std::vector<std::string>{"time", "ok"}));
  EXPECT_EQ(st["archiveStatus"]["ok"], true);
  EXPECT_EQ(orv::parse_json(s.read("backup_settings.json"))->value("copyStatus", Json()), st["copyStatus"]);
}

TEST(DailyArchive, CopyAndRunFailuresAreReported) {
  Server::Options o;
  o.files["data.json"] = DATA;
  Server s(o);
  const std::string missing = (s.dir() / "no such folder").string();
  ASSERT_EQ(cfg(s, Json{{"action", "save"}, {"copyDir", missing}}).status, 200);
  Response r = cfg(s, Json{{"action", "now"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json cs = r.json()["copyStatus"];
  EXPECT_EQ(keys(cs), (std::vector<std::string>{"time", "ok", "error"}));
  EXPECT_EQ(cs["ok"], false);
  EXPECT_EQ(cs["error"], "फोल्डर सापडला नाही: " + missing);
  EXPECT_TRUE(s.exists("backups/" + today_zip()));  // the archive itself is written

  // A copy that cannot be written is recorded with the platform's text.
  const fs::path cloud = s.dir() / "cloud";
  s.write("cloud/" + today_zip() + ".tmp/blocker", "");
  ASSERT_EQ(cfg(s, Json{{"action", "save"}, {"copyDir", cloud.string()}}).status, 200);
  cs = cfg(s, Json{{"action", "now"}}).json()["copyStatus"];
  EXPECT_EQ(cs["ok"], false);
  EXPECT_FALSE(cs["error"].get<std::string>().empty());
  EXPECT_LE(cs["error"].get<std::string>().size(), 200u);
  EXPECT_FALSE(fs::exists(cloud / today_zip()));

  // Saving the folder again clears the status.
  Response saved = cfg(s, Json{{"action", "save"}, {"copyDir", cloud.string()}});
  EXPECT_TRUE(saved.json()["copyStatus"].is_null());

  // An archive that cannot be written fails "now" with its text.
  s.write("backups/" + today_zip() + ".tmp/blocker", "");
  r = cfg(s, Json{{"action", "now"}});
  EXPECT_EQ(r.status, 500);
  ASSERT_TRUE(r.json()["error"].is_string()) << r.body;
  EXPECT_FALSE(r.json()["error"].get<std::string>().empty());
  EXPECT_LE(r.json()["error"].get<std::string>().size(), 200u);
  EXPECT_EQ(r.json().size(), 1u);
}

TEST(DailyArchive, TestActionChecksTheRequestedFolder) {
  Server s;
  const fs::path ok_dir = s.dir() / "cloud";
  fs::create_directories(ok_dir);
  const fs::path blocked = s.dir() / "blocked";
  fs::create_directories(blocked / ".orvanta_test" / "x");  // the probe cannot be written here
  s.write("plain.txt", "a file, not a folder");
  struct Case {
    Json dir;
    const char* reply;
  };
  const Case cases[] = {
      {Json(ok_dir.string()), "{\"ok\": true}"},
      {Json("  " + ok_dir.string() + "  "), "{\"ok\": true}"},
      {Json(blocked.string()), "{\"ok\": false, \"error\": \"write\"}"},
      {Json((s.dir() / "missing").string()), "{\"ok\": false, \"error\": \"notfound\"}"},
      {Json((s.dir() / "plain.txt").string()), "{\"ok\": false, \"error\": \"notfound\"}"},
      {Json(""), "{\"ok\": false, \"error\": \"notfound\"}"},
      {Json("   "), "{\"ok\": false, \"error\": \"notfound\"}"},
      {Json(nullptr), "{\"ok\": false, \"error\": \"notfound\"}"},
      {Json(false), "{\"ok\": false, \"error\": \"notfound\"}"},
      {Json(0), "{\"ok\": false, \"error\": \"notfound\"}"},
  };
  for (const auto& c : cases) {
    Response r = cfg(s, Json{{"action", "test"}, {"copyDir", c.dir}});
    EXPECT_EQ(r.status, 200) << c.dir;
    EXPECT_EQ(r.body, c.reply) << c.dir;
  }
  EXPECT_EQ(cfg(s, Json{{"action", "test"}}).body, "{\"ok\": false, \"error\": \"notfound\"}");
  // The folder is cut to 300 characters before it is tested.
  const std::string base = ok_dir.string() + "/" + std::string(120, 'a') + "/";
  const std::string cut = base + std::string(300 - base.size(), 'b');
  fs::create_directories(orv::u8path(cut));
  EXPECT_EQ(cfg(s, Json{{"action", "test"}, {"copyDir", cut + "ccc"}}).body, "{\"ok\": true}");
  EXPECT_TRUE(folder(orv::u8path(cut)).empty());   // the probe is gone again
  EXPECT_FALSE(s.exists("backup_settings.json"));  // nothing stored
}

TEST(DailyArchive, SaveKeepsOtherSettingsAndBadFilesCountAsEmpty) {
  Server::Options o;
  o.files["backup_settings.json"] =
      file_form(Json{{"extra", Json{{"k", 1}}}, {"copyDir", "old"}, {"copyStatus", Json{{"ok", true}}}});
  Server s(o);
  const std::string long_dir = std::string(310, 'd');
  Response r = cfg(s, Json{{"action", "save"}, {"copyDir", " \t" + long_dir + "  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["copyDir"], long_dir.substr(0, 300));
  EXPECT_EQ(*orv::parse_json(s.read("backup_settings.json")),
            (Json{{"extra", Json{{"k", 1}}}, {"copyDir", long_dir.substr(0, 300)}}));

  // Other actions and none change nothing.
  const std::string before = s.read("backup_settings.json");
  for (const Json& body : {Json{{"action", "other"}, {"copyDir", "x"}}, Json{{"copyDir", "x"}}, Json::object()}) {
    Response o2 = cfg(s, body);
    EXPECT_EQ(o2.status, 200);
    EXPECT_EQ(o2.json()["copyDir"], long_dir.substr(0, 300));
  }
  EXPECT_EQ(s.post("/api/backup-cfg", "", Server::as(s.admin())).status, 200);
  EXPECT_EQ(s.read("backup_settings.json"), before);

  for (const char* bad : {"[1, 2]", "not json", "\"text\""}) {
    s.write("backup_settings.json", bad);
    Json st = status(s);
    EXPECT_EQ(st["copyDir"], "") << bad;
    EXPECT_TRUE(st["copyStatus"].is_null()) << bad;
  }
  ASSERT_EQ(cfg(s, Json{{"action", "save"}, {"copyDir", "x"}}).status, 200);
  EXPECT_EQ(*orv::parse_json(s.read("backup_settings.json")), (Json{{"copyDir", "x"}}));
}

TEST(DailyArchive, UnusableBodies) {
  Server s;
  const Headers h = Server::as(s.admin());
  std::string at_limit = "{\"action\": \"save\", \"copyDir\": \"y\"}";
  at_limit.resize(100000, ' ');
  EXPECT_EQ(s.post("/api/backup-cfg", at_limit, h).status, 200);
  const std::string stored = s.read("backup_settings.json");
  const std::pair<const char*, std::string> cases[] = {
      {"one byte over the limit", at_limit + " "},
      {"not JSON", "{\"action\": "},
      {"not UTF-8", "{\"action\": \"save\", \"copyDir\": \"\xff\"}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"action\": \"save\"}"},
  };
  for (const auto& [what, body] : cases) {
    Response r = s.post("/api/backup-cfg", body, h);
    EXPECT_EQ(r.status, 400) << what;
    EXPECT_EQ(r.body, "{\"error\": \"json\"}") << what;
  }
  for (const char* not_object : {"[]", "\"save\"", "null"})
    EXPECT_EQ(s.post("/api/backup-cfg", not_object, h).status, 500) << not_object;
  EXPECT_EQ(s.read("backup_settings.json"), stored);
}

TEST(DailyArchive, WorkerWritesTheDaysArchiveAboutTwentySecondsAfterStart) {
  // Started side by side: one waiting run covers every case.
  Server::Options fresh_o;
  fresh_o.files["data.json"] = DATA;
  fresh_o.files["cloud/.keep"] = "";
  Server fresh(fresh_o);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(cfg(fresh, Json{{"action", "save"}, {"copyDir", (fresh.dir() / "cloud").string()}}).status, 200);

  Server::Options done_o;
  done_o.files["data.json"] = DATA;
  done_o.files["backups/" + today_zip()] = "written earlier today";
  Server done(done_o);

  Server empty;  // no data file

  Server::Options broken_o;
  broken_o.files["data.json"] = DATA;
  broken_o.files["backups"] = "a file where the folder belongs";
  Server broken(broken_o);

  std::this_thread::sleep_until(started + std::chrono::seconds(15));  // the other starts do not add to it
  EXPECT_FALSE(fresh.exists("backups/" + today_zip()));  // not before its time
  bool written = false;
  while (!written && std::chrono::steady_clock::now() - started < std::chrono::seconds(40)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    written = fresh.exists("backups/" + today_zip());
  }
  ASSERT_TRUE(written);
  // The 20 seconds count from the process start, a moment before `started`
  // (longer on a loaded machine): allow for it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(16));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(entry_names(fresh.read("backups/" + today_zip())).size(), 3u);
  EXPECT_TRUE(fresh.exists("cloud/" + today_zip()));
  EXPECT_EQ(done.read("backups/" + today_zip()), "written earlier today");
  EXPECT_FALSE(empty.exists("backups"));
  EXPECT_TRUE(broken.wait_output("] आपोआप बॅकअप झाला नाही: ", 5));
  EXPECT_TRUE(broken.running());
}

// A second folder with a long path never cuts the platform's reason off the
// failure text: the path gives way at its start instead.
TEST(DailyArchive, LongSecondFolderKeepsTheReasonInItsFailureText) {
  Server::Options o;
  o.files["data.json"] = DATA;
  Server s(o);
  const std::string deep = "cloud/" + std::string(150, 'd') + "/" + std::string(100, 'e');
  s.write(deep + "/" + today_zip() + ".tmp/blocker", "");  // the copy cannot be written
  ASSERT_EQ(cfg(s, Json{{"action", "save"}, {"copyDir", (s.dir() / deep).string()}}).status, 200);
  Json cs = cfg(s, Json{{"action", "now"}}).json()["copyStatus"];
  EXPECT_EQ(cs["ok"], false);
  const std::string error = cs["error"].get<std::string>();
  EXPECT_EQ(orv::char_count(error), 200u) << error;
  EXPECT_TRUE(error.starts_with("…")) << error;
  // The path as the server names it, then the platform's reason whole (its
  // words are the host's own).
  const std::string tail = std::string(40, 'e') + (windows_host() ? "\\" : "/") + today_zip() + ".tmp: ";
  const size_t at = error.find(tail);
  ASSERT_NE(at, std::string::npos) << error;
  const std::string reason = error.substr(at + tail.size());
  if (windows_host())
    EXPECT_FALSE(reason.empty()) << error;
  else
    EXPECT_EQ(reason, std::generic_category().message(EISDIR)) << error;
}

// The record of the archive's check is a side note: a settings file that
// cannot be written never stops the run or the copy to the second folder,
// and its failure is one console line.
TEST(DailyArchive, AStatusRecordThatCannotBeWrittenStopsNoCopy) {
  Server::Options o;
  o.files["data.json"] = DATA;
  o.files["backup_settings.json"] = file_form(Json{{"extra", 1}});
  o.files["backup_settings.json.tmp/blocker"] = "";  // the settings file cannot be rewritten
  o.files["cloud/.keep"] = "";
  Server s(o);
  const std::string line = "] backup_settings.json मध्ये तपासणीची नोंद लिहिता आली नाही: ";
  // The lines said so far, once `n` are there or after a few seconds.
  auto lines = [&](size_t n) {
    size_t seen = 0;
    for (int i = 0; i < 50 && seen < n; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string out = s.output();
      seen = 0;
      for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++seen;
    }
    return seen;
  };

  Response r = cfg(s, Json{{"action", "now"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["last"]["name"], today_zip());
  EXPECT_EQ(lines(1), 1u);

  // With a second folder the copy is made all the same; the run then fails
  // on the copy status, which cannot be written either.
  const fs::path cloud = s.dir() / "cloud";
  s.write("backup_settings.json", file_form(Json{{"copyDir", cloud.string()}}));
  r = cfg(s, Json{{"action", "now"}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(s.read("cloud/" + today_zip()), s.read("backups/" + today_zip()));
  EXPECT_EQ(lines(2), 2u) << s.output();
}
