// The program folder where Windows makes file work hard: a folder deeper
// than the old 260-character path limit, files that other programs hold open
// for a moment, and the folder-level clean-up at start.
#include "support/harness.h"
#include "support/test_support.h"

#include "base/time_forms.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace orvtest;

namespace {

const std::string JPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "a photo";
const std::string DATA =
    file_form(Json{{"version", 3}, {"excelVersion", 0}, {"data", Json{{"students", Json::array({Json{{"id", "st1"}}})}}}});

// Lays out a program folder: the executable, the seed list and `files`.
fs::path lay_program_folder(const fs::path& dir, const std::map<std::string, std::string>& files) {
  fs::create_directories(dir);
  fs::copy_file(server_binary(), dir / ("orvanta-server" + server_binary().extension().string()));
  auto put = [&](const std::string& name, const std::string& bytes) {
    fs::create_directories((dir / fs::u8path(name)).parent_path());
    std::ofstream(dir / fs::u8path(name), std::ios::binary) << bytes;
  };
  put(SEED_FILE_NAME, default_seed());
  for (const auto& [name, bytes] : files) put(name, bytes);
  return dir;
}

}  // namespace

// From a program folder whose path is over 300 characters: the snapshot
// list shows the snapshots, the archives hold the photos, old snapshots and
// daily archives are pruned, and an uploaded archive restores the photos.
// (A folder listing that failed there used to pass for an empty folder.)
TEST(LongFolder, SnapshotsArchivesPruningAndRestore) {
  const fs::path root = testsupport::fresh_dir("orvanta-long-");
  fs::path dir = root;
  while (server_path(dir).size() <= 300) dir /= "a_program_folder_deep_in_the_tree";
  std::map<std::string, std::string> files = {{"data.json", DATA}};
  for (int i = 0; i < 30; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    files["backups/manual_2020-01-01_0000" + n + ".json"] = DATA;
    files["backups/Orvanta_Auto_2020-01-" + std::string(i + 1 < 10 ? "0" : "") + std::to_string(i + 1) + ".zip"] =
        "PK old";
  }
  files["backups/before_restore_2020-01-01_000000.zip.tmp"] = "left by a failed safety archive";
  lay_program_folder(dir, files);
  for (const auto& [name, bytes] : files)
    testsupport::set_file_mtime(dir / name, testsupport::local_time_t(2020, 1, 1, 10, 0));
  Server::Options o;
  o.folder = dir;
  {
    Server s(o);
    const Headers admin = Server::as(s.admin());
    // The start cleared what a failed write had left.
    EXPECT_FALSE(s.exists("backups/before_restore_2020-01-01_000000.zip.tmp"));

    ASSERT_EQ(s.post("/api/media?sid=st1&kind=photo", JPEG, admin).status, 200);
    Response now = s.post("/api/backup-now", "", admin);
    ASSERT_EQ(now.status, 200) << now.body;
    const std::string manual = now.json()["file"];
    Response list = s.get("/api/backups", admin);
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.json().size(), 30u) << list.body;  // the oldest manual snapshot is pruned
    EXPECT_EQ(list.json()[0]["file"], manual);
    EXPECT_FALSE(s.exists("backups/manual_2020-01-01_000000.json"));

    Response zip = s.get("/api/backup-zip", admin);
    ASSERT_EQ(zip.status, 200) << zip.body;
    std::vector<std::string> names;
    for (const auto& e : testsupport::unzip(zip.body)) names.push_back(e.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "media/st1_photo.jpg"), names.end());

    Response daily = s.post_json("/api/backup-cfg", Json{{"action", "now"}}, admin);
    ASSERT_EQ(daily.status, 200) << daily.body;
    EXPECT_EQ(daily.json()["count"], 30);  // the oldest daily archive is pruned
    EXPECT_FALSE(s.exists("backups/Orvanta_Auto_2020-01-01.zip"));
    names.clear();
    for (const auto& e : testsupport::unzip(s.read("backups/Orvanta_Auto_" + orv::today_str() + ".zip")))
      names.push_back(e.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "media/st1_photo.jpg"), names.end());

    ASSERT_EQ(s.post("/api/media?sid=st1&kind=photo&del=1", "", admin).status, 200);
    Response restored = s.post("/api/restore-zip", zip.body, admin);
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.json()["media"], 1);
    EXPECT_EQ(s.read("media/st1_photo.jpg"), JPEG);
    // No listing or folder flush failed on the way.
    EXPECT_EQ(s.output().find("फोल्डरची यादी मिळाली नाही"), std::string::npos) << s.output();
    EXPECT_EQ(s.output().find("पक्का करता आला नाही"), std::string::npos) << s.output();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

namespace {

// The helper that holds a file open under Wine, beside the Windows server.
fs::path holder_binary() { return server_binary().parent_path() / "orvanta-holder.exe"; }

// A run of the holder on one file: open once it said "held", released when
// told (or when it ends).
class Hold {
 public:
  explicit Hold(const fs::path& file) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Launch what;
    if (const char* launcher = std::getenv("ORVANTA_LAUNCHER")) what.args.push_back(launcher);
    what.args.push_back(holder_binary().string());
    what.args.push_back(server_path(file));
    what.in_fd = in[0];
    what.out_fd = out[1];
    pid_ = launch(what);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Hold() {
    release();
    wait_child(pid_, 30);
    ::close(from_);
  }
  // Waits until the holder has the file open.
  bool held() {
    std::string text;
    char buf[256];
    while (text.find("held") == std::string::npos) {
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void release() {
    if (to_ < 0) return;
    [[maybe_unused]] ssize_t n = ::write(to_, "\n", 1);
    ::close(to_);
    to_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

}  // namespace

// A save while another program holds the file for a moment (a scanner, an
// indexer) waits the hold out: 200, and the change is in the file. A hold
// longer than the wait gives the save's 500 and leaves the file whole.
TEST(HeldFiles, BriefHoldsAreWaitedOutLongOnesFail) {
  if (!windows_host()) GTEST_SKIP() << "Windows only: POSIX files can be replaced while open";
  ASSERT_TRUE(fs::exists(holder_binary())) << holder_binary();
  Server::Options o;
  o.files["data.json"] = DATA;
  o.files["media/st1_photo.jpg"] = JPEG;
  Server s(o);
  const Headers admin = Server::as(s.admin());
  ASSERT_EQ(s.post_json("/api/users",
                        Json{{"action", "save"}, {"username", "priya"}, {"password", "Pass@123"}, {"name", "प्रिया"},
                             {"role", "user"}},
                        admin)
                .status,
            200);

  struct Case {
    std::string file;
    std::function<Response(int)> save;  // the n-th change of the file
    std::function<bool(int)> holds;     // whether the file holds the n-th change
  };
  const Case cases[] = {
      {"data.json",
       [&](int n) {
         return s.post_json("/api/data",
                            Json{{"ops", Json{{"students", Json{{"up", Json::array({Json{{"id", "st1"}, {"n", n}}})}}}}}},
                            admin);
       },
       [&](int n) { return s.read("data.json").find("\"n\": " + std::to_string(n)) != std::string::npos; }},
      {"users.json",
       [&](int n) {
         return s.post_json("/api/users",
                            Json{{"action", "save"}, {"username", "priya"}, {"name", "प्रिया " + std::to_string(n)},
                                 {"role", "user"}},
                            admin);
       },
       [&](int n) { return s.read("users.json").find("प्रिया " + std::to_string(n)) != std::string::npos; }},
      {"media/st1_photo.jpg",
       [&](int n) { return s.post("/api/media?sid=st1&kind=photo", JPEG + std::to_string(n), admin); },
       [&](int n) { return s.read("media/st1_photo.jpg") == JPEG + std::to_string(n); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    {
      // Held for a moment: the save is still waiting when the hold ends, and
      // then goes through.
      Hold hold(s.dir() / fs::u8path(c.file));
      ASSERT_TRUE(hold.held());
      ++n;
      auto saving = std::async(std::launch::async, [&, n] { return c.save(n); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(saving.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      hold.release();
      Response r = saving.get();
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(c.holds(n));
    }
    {
      // Held for longer than the wait: the save fails with its 500 while the
      // file is still held, and the file keeps the change before.
      Hold hold(s.dir() / fs::u8path(c.file));
      ASSERT_TRUE(hold.held());
      const std::string before = s.read(c.file);
      auto saving = std::async(std::launch::async, [&, n] { return c.save(n + 1); });
      const bool answered = saving.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      hold.release();
      EXPECT_TRUE(answered) << "no reply while the file was held";
      Response r = saving.get();
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_TRUE(s.read(c.file) == before);
      EXPECT_TRUE(c.holds(n));
      EXPECT_FALSE(s.exists(c.file + ".tmp"));
    }
  }
}
