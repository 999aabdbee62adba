// Snapshots in-process: the name pattern, free names shared by several
// extensions, and a restore whose safety snapshot cannot be written.
#include "backup/snapshots.h"

#include "base/fs.h"
#include "base/http_types.h"
#include "base/json.h"
#include "base/time_forms.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <thread>

namespace orv {
namespace {

fs::path fresh_dir() { return testsupport::fresh_dir("orv_snap_test_"); }

class SnapUnit : public ::testing::Test {
 protected:
  fs::path dir = fresh_dir();
  App app{dir};

  ~SnapUnit() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(SnapName, Pattern) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {
      {"data_2025-03-07.json", true},
      {"manual_2025-03-07_140509.json", true},
      {"manual_2025-03-07_140509_2.json", true},
      {"before_restore_2025-03-07_140509.json", true},
      {"data_-.json", true},
      {"data_.json", false},
      {"data.json", false},
      {"data_abc.json", false},
      {"data_2025-03-07.json.tmp", false},
      {"data_2025-03-07.jsonx", false},
      {"data_2025-03-07.json\n", false},
      {"data_2025-03-07.JSON", false},
      {"Data_2025-03-07.json", false},
      {"before_2025-03-07.json", false},
      {"before_restore_2025-03-07_140509.zip", false},
      {"../data_1.json", false},
      {"data_1/../1.json", false},
      {"backups/data_1.json", false},
      {"data_1\\1.json", false},
      {"data_1 .json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_snapshot_name(c.name), c.ok) << c.name;
}

TEST_F(SnapUnit, FreeNameCoversEveryExtension) {
  fs::create_directories(app.BACKUP_DIR);
  write_file_atomic(app.BACKUP_DIR / "before_restore_S.zip", "z");
  write_file_atomic(app.BACKUP_DIR / "before_restore_S_2.json", "j");
  EXPECT_EQ(unique_backup_stem(app, "before_restore_", "S", {".json", ".zip"}), "before_restore_S_3");
  EXPECT_EQ(unique_backup_name(app, "before_restore_", "S", ".json"), "before_restore_S.json");
  EXPECT_EQ(unique_backup_name(app, "before_restore_", "S", ".zip"), "before_restore_S_2.zip");
  EXPECT_EQ(unique_backup_name(app, "manual_", "T", ".json"), "manual_T.json");

  // A safety snapshot never pairs with another restore's safety archive.
  app.STORE.doc = Json{{"version", 3}, {"data", nullptr}};
  EXPECT_EQ(write_safety_snapshot(app, "S"), "before_restore_S_3.json");
  EXPECT_EQ(write_safety_snapshot(app, "S"), "before_restore_S_4.json");
  std::string bytes;
  ASSERT_TRUE(read_file(app.BACKUP_DIR / "before_restore_S_3.json", bytes));
  EXPECT_EQ(bytes, to_file_form(app.STORE.doc));
  ASSERT_TRUE(read_file(app.BACKUP_DIR / "before_restore_S_2.json", bytes));
  EXPECT_EQ(bytes, "j");
}

TEST_F(SnapUnit, FailedSafetySnapshotLeavesTheStoreAlone) {
  const Json doc = Json::parse(R"({"version": 4, "excelVersion": 0, "data": {"students": [1]}})");
  app.STORE.doc = doc;
  fs::create_directories(app.BACKUP_DIR);
  write_file_atomic(app.BACKUP_DIR / "data_2020-01-01.json", R"({"data": {"students": [1, 2, 3]}})");
  // A folder where the safety snapshot's temporary file must go, for every
  // stamp the restore below can take.
  const std::time_t now = std::time(nullptr);
  for (int i = 0; i < 30; ++i)
    fs::create_directories(app.BACKUP_DIR / ("before_restore_" + format_local(now + i, "%Y-%m-%d_%H%M%S") + ".json.tmp"));

  Request req;
  req.method = "POST";
  req.peer_ip = "10.0.0.5";
  req.read_body = [](size_t) { return std::string(R"({"file": "data_2020-01-01.json"})"); };
  EXPECT_ANY_THROW(api_restore(app, req, {"", "admin", "POST"}));
  EXPECT_EQ(app.STORE.doc, doc);
  EXPECT_FALSE(fs::exists(app.DATA_FILE));
  EXPECT_FALSE(fs::exists(app.AUDIT_FILE));
}

// The listing's memo keys on the modification time at the file system's full
// resolution: a snapshot rewritten with the same size within the same second
// is read again, on every host.
TEST_F(SnapUnit, ListingReadsAFileRewrittenWithinTheSameSecond) {
  using namespace std::chrono;
  fs::create_directories(app.BACKUP_DIR);
  const fs::path file = app.BACKUP_DIR / "manual_2020-01-01_000000.json";
  // Starts just after a second begins, so both writes fall in one second.
  auto now = system_clock::now();
  std::this_thread::sleep_until(ceil<seconds>(now) + milliseconds(50));
  write_file_atomic(file, R"({"data": {"students": [1]}})");
  ASSERT_EQ(list_backups(app).at(0).at("students"), 1);
  std::this_thread::sleep_for(milliseconds(400));
  // The same size, other content.
  write_file_atomic(file, R"({"data": {"payments": [1]}})");
  EXPECT_EQ(list_backups(app).at(0).at("payments"), 1) << "the memo served the file as it was";
}

}  // namespace
}  // namespace orv
