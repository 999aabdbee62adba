// A file written from pieces holds exactly their bytes in order, however many
// there are (more than one gathered write takes) and wherever empty ones sit,
// and replaces a longer file whole.
#include "base/fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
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

// A copy holds the source's bytes and modification time, replaces an older
// target and a left-over temporary file, and a failed one leaves the target
// as it was.
TEST(AtomicWrite, CopyKeepsBytesAndTime) {
  const fs::path dir =
      fs::temp_directory_path() / ("orv_fs_copy_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const fs::path from = dir / "data.json", to = dir / "copy.json";
  std::string bytes;
  for (int i = 0; bytes.size() < 3'000'000; ++i) bytes += "record " + std::to_string(i * 7919) + "\n";
  write_file_atomic(from, bytes);
  const auto stamp = fs::last_write_time(from) - std::chrono::hours(24 * 400);
  fs::last_write_time(from, stamp);
  write_file_atomic(to, std::string(5'000'000, 'o'));
  write_file_atomic(tmp_sibling(to), "left over");

  copy_file_atomic(from, to);
  std::string got;
  ASSERT_TRUE(read_file(to, got));
  EXPECT_TRUE(got == bytes);
  EXPECT_EQ(fs::last_write_time(to), stamp);
  EXPECT_FALSE(fs::exists(tmp_sibling(to)));

  EXPECT_THROW(copy_file_atomic(dir / "missing.json", to), std::system_error);
  ASSERT_TRUE(read_file(to, got));
  EXPECT_TRUE(got == bytes);
  EXPECT_FALSE(fs::exists(tmp_sibling(to)));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orv
