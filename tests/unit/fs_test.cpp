// A file written from pieces holds exactly their bytes in order, however many
// there are (more than one gathered write takes) and wherever empty ones sit,
// and replaces a longer file whole.
#include "base/fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orv {
namespace {

TEST(AtomicWrite, PiecesInOrder) {
  const fs::path dir =
      fs::temp_directory_path() / ("orv_fs_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const fs::path target = dir / "data.json";
  write_file_atomic(target, std::string(100000, 'x'));

  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back(i % 7 == 3 ? std::string() : "piece " + std::to_string(i) + ";");
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string want;
  for (const auto& t : texts) want += t;
  write_file_atomic(target, pieces);

  std::string got;
  ASSERT_TRUE(read_file(target, got));
  EXPECT_TRUE(got == want);
  EXPECT_FALSE(fs::exists(tmp_sibling(target)));

  write_file_atomic(target, std::vector<std::string_view>{});
  ASSERT_TRUE(read_file(target, got));
  EXPECT_EQ(got, "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orv
