// A folder that cannot be listed is never taken for an empty one: the
// archives fail with the reason (the daily archive records it too), the
// snapshot list fails, and a pruning that cannot list says so and goes on.
#include "backup/archive.h"
#include "backup/daily_archive.h"
#include "backup/snapshots.h"
#include "base/fault_plan.h"
#include "base/fs.h"
#include "base/time_forms.h"
#include "store/daily_copy.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orv {
namespace {

using platform::Fault;
using platform::FsCall;

class ListingFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file_atomic(app.DATA_FILE, "{\"version\": 1, \"data\": {\"students\": []}}");
    make_dirs(app.MEDIA_DIR);
    write_file_atomic(app.MEDIA_DIR / "st1_photo.jpg", "\xFF\xD8 photo");
    platform::set_notice_sink([this](const std::string& text) { notices.push_back(text); });
  }
  void TearDown() override {
    platform::clear_fault_plan();
    platform::set_notice_sink(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Runs `op` with the first listing of `folder` that it makes failing
  // (found in a run of its own); the failure it throws, "" when none.
  std::string with_listing_failing(const fs::path& folder, const std::function<void()>& op) {
    std::vector<platform::FsCallRecord> calls;
    platform::record_fs_calls(&calls);
    op();
    platform::record_fs_calls(nullptr);
    size_t nth = 0;
    while (nth < calls.size() && !(calls[nth].call == FsCall::list && calls[nth].path == path_text(folder))) ++nth;
    if (nth == calls.size()) {
      ADD_FAILURE() << "no listing of " << path_text(folder);
      return "";
    }
    notices.clear();
    platform::set_fault_plan({nth + 1, Fault::io_error, false});
    try {
      op();
    } catch (const std::system_error& e) {
      platform::clear_fault_plan();
      EXPECT_TRUE(e.code() == std::errc::io_error) << e.what();
      return e.what();
    }
    platform::clear_fault_plan();
    return "";
  }

  fs::path dir = testsupport::fresh_dir("orv_listing_test_");
  App app{dir};
  std::vector<std::string> notices;
};

TEST_F(ListingFailure, ArchivesFailWithTheReason) {
  const std::string failure = with_listing_failing(app.MEDIA_DIR, [&] { build_backup_zip(app); });
  EXPECT_NE(failure.find(path_text(app.MEDIA_DIR)), std::string::npos) << failure;

  // The daily archive: thrown on (the worker's console line, "now"'s 500)
  // and recorded as the archive status; no archive is written.
  write_json(app.BACKUP_CFG, Json::object());
  const fs::path today = app.BACKUP_DIR / u8path("Orvanta_Auto_" + today_str() + ".zip");
  EXPECT_NE(with_listing_failing(app.MEDIA_DIR, [&] { auto_zip_backup(app, true); }), "");
  const Json status = backup_cfg(app)["archiveStatus"];
  EXPECT_EQ(status["ok"], false) << status;
  EXPECT_NE(status.value("error", "").find(path_text(app.MEDIA_DIR)), std::string::npos) << status;
  EXPECT_TRUE(path_exists(today));  // the earlier, sound run's archive stays
}

TEST_F(ListingFailure, SnapshotListFailsPruningSaysSo) {
  make_dirs(app.BACKUP_DIR);
  EXPECT_NE(with_listing_failing(app.BACKUP_DIR, [&] { list_backups(app); }), "");

  // The daily copy is made; only its pruning cannot list, and says so.
  const fs::path copy = app.BACKUP_DIR / u8path("data_" + today_str() + ".json");
  EXPECT_EQ(with_listing_failing(app.BACKUP_DIR,
                                 [&] {
                                   for (int n = 1000; n <= 1060; ++n)
                                     write_file_atomic(app.BACKUP_DIR / u8path("data_" + std::to_string(n) + ".json"), "{}");
                                   std::error_code ec;
                                   remove_file(copy, ec);
                                   backup_today(app);
                                 }),
            "");
  EXPECT_TRUE(path_exists(copy));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find(path_text(app.BACKUP_DIR)), std::string::npos) << notices[0];
  EXPECT_EQ(folder_names(app.BACKUP_DIR).size(), 62u);  // nothing pruned
}

}  // namespace
}  // namespace orv
