// A file written from pieces holds exactly their bytes in order, however many
// there are (more than one gathered write takes) and wherever empty ones sit,
// and replaces a longer file whole.
#include "base/fault_plan.h"
#include "base/fs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

// ---- the fault seam: every file-system call passes one gate that a test
// can make fail.

using platform::Fault;
using platform::FaultPlan;
using platform::FsCall;
using platform::FsCallRecord;

class FaultSeam : public ::testing::Test {
 protected:
  void SetUp() override { dir = testsupport::fresh_dir("orv_fault_seam_"); }
  void TearDown() override {
    platform::clear_fault_plan();
    platform::record_fs_calls(nullptr);
    platform::set_notice_sink(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The calls that `op` makes.
  template <class Op>
  std::vector<FsCallRecord> calls_of(Op op) {
    std::vector<FsCallRecord> calls;
    platform::record_fs_calls(&calls);
    op();
    platform::record_fs_calls(nullptr);
    return calls;
  }
  std::string content(const fs::path& p) {
    std::string out;
    return read_file(p, out) ? out : "<missing>";
  }
  fs::path dir;
};

std::string describe(const std::vector<FsCallRecord>& calls) {
  std::string out;
  for (const auto& c : calls) out += std::string(platform::fs_call_name(c.call)) + " " + c.path + "\n";
  return out;
}

// The calls of an atomic write and of an atomic copy, in order, each on the
// file it concerns; the folder's flush after the rename is the one call that
// differs between the systems (Windows makes the rename itself durable).
TEST_F(FaultSeam, RecordListsTheCallsOfAnOperation) {
  const fs::path target = dir / "data.json", tmp = tmp_sibling(target), copy = dir / "copy.json";
  write_file_atomic(target, "old");
  const std::uint64_t before = platform::fs_calls_made();
  auto calls = calls_of([&] { write_file_atomic(target, "new"); });
  EXPECT_EQ(platform::fs_calls_made() - before, calls.size());
  const std::vector<std::pair<FsCall, fs::path>> wanted = {
      {FsCall::open_write, tmp}, {FsCall::write, tmp}, {FsCall::flush, tmp}, {FsCall::close, tmp},
      {FsCall::rename, target}};
  ASSERT_GE(calls.size(), wanted.size()) << describe(calls);
  for (size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_EQ(calls[i].call, wanted[i].first) << describe(calls);
    EXPECT_EQ(calls[i].path, path_text(wanted[i].second)) << describe(calls);
  }
  for (size_t i = wanted.size(); i < calls.size(); ++i) EXPECT_EQ(calls[i].call, FsCall::flush) << describe(calls);

  // A copy opens its target before or after the copy proper, as the
  // system's copy call has it.
  calls = calls_of([&] { copy_file_atomic(target, copy); });
  std::vector<std::string> got;
  for (const auto& c : calls)
    if (c.call != FsCall::read && got.size() < 6) got.push_back(platform::fs_call_name(c.call));
  ASSERT_EQ(got.size(), 6u) << describe(calls);
  if (got[0] == "copy") std::swap(got[0], got[1]);
  EXPECT_EQ(got, (std::vector<std::string>{"open_write", "copy", "other", "flush", "close", "rename"}))
      << describe(calls);

  calls = calls_of([&] {
    EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"copy.json", "data.json"}));
    std::string bytes;
    EXPECT_TRUE(read_file(target, bytes));
    make_dirs(dir / "a" / "b");
    EXPECT_TRUE(remove_file(copy));
  });
  std::vector<FsCall> kinds;
  for (const auto& c : calls)
    if (kinds.empty() || kinds.back() != c.call) kinds.push_back(c.call);
  EXPECT_EQ(kinds, (std::vector<FsCall>{FsCall::list, FsCall::read, FsCall::make_dir, FsCall::remove}))
      << describe(calls);
}

// Failing each call of an atomic write in turn, with each error: the write
// throws that error, the target keeps its old bytes and no .tmp stays. Only
// the folder's flush after the rename does not fail the write (the file is
// in place by then): it is said on the console instead.
TEST_F(FaultSeam, EachCallOfAnAtomicWriteFailsWithEachError) {
  const fs::path target = dir / "users.json";
  write_file_atomic(target, "old");
  const auto calls = calls_of([&] { write_file_atomic(target, "new"); });
  write_file_atomic(target, "old");
  std::vector<std::string> notices;
  platform::set_notice_sink([&](const std::string& text) { notices.push_back(text); });
  const std::pair<Fault, std::errc> faults[] = {{Fault::no_space, std::errc::no_space_on_device},
                                                {Fault::io_error, std::errc::io_error}};
  for (size_t i = 0; i < calls.size(); ++i) {
    for (const auto& [fault, errc] : faults) {
      SCOPED_TRACE(std::string(platform::fs_call_name(calls[i].call)) + " #" + std::to_string(i + 1));
      notices.clear();
      platform::set_fault_plan({i + 1, fault, false});
      if (calls[i].call == FsCall::flush && i + 1 == calls.size()) {
        EXPECT_NO_THROW(write_file_atomic(target, "new"));
        EXPECT_EQ(content(target), "new");
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find(path_text(dir)), std::string::npos) << notices[0];
        write_file_atomic(target, "old");
      } else {
        try {
          write_file_atomic(target, "new");
          ADD_FAILURE() << "the write did not fail";
        } catch (const std::system_error& e) {
          EXPECT_TRUE(e.code() == errc) << e.what();
          EXPECT_TRUE(e.code() == platform::fault_error(fault, calls[i].call)) << e.what();
        }
        EXPECT_EQ(content(target), "old");
        EXPECT_TRUE(notices.empty());
      }
      EXPECT_FALSE(path_exists(tmp_sibling(target)));
      platform::clear_fault_plan();
    }
  }
  // Access denied where nothing waits for a hold to end (the write itself).
  platform::set_fault_plan({2, Fault::access_denied, false});
  try {
    write_file_atomic(target, "new");
    ADD_FAILURE() << "the write did not fail";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(e.code() == std::errc::permission_denied) << e.what();
  }
  EXPECT_EQ(content(target), "old");
}

// A plan fails one call, or with `persistent` every call from it on.
TEST_F(FaultSeam, OnceOrFromThenOn) {
  const fs::path a = dir / "a.json", b = dir / "b.json";
  platform::set_fault_plan({1, Fault::io_error, false});
  EXPECT_THROW(write_file_atomic(a, "1"), std::system_error);
  EXPECT_NO_THROW(write_file_atomic(a, "2"));
  EXPECT_EQ(content(a), "2");

  // From the flush on: the clean-up's removal fails too, and the .tmp
  // stays until the next write of the file.
  platform::set_fault_plan({3, Fault::no_space, true});
  EXPECT_THROW(write_file_atomic(a, "3"), std::system_error);
  EXPECT_THROW(write_file_atomic(b, "3"), std::system_error);
  EXPECT_THROW(folder_names(dir), std::system_error);
  EXPECT_EQ(content(a), "<missing>");  // the reads fail too
  platform::clear_fault_plan();
  EXPECT_EQ(content(a), "2");
  EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"a.json", "a.json.tmp"}));
  write_file_atomic(a, "4");
  EXPECT_EQ(folder_names(dir), std::vector<std::string>{"a.json"});
}

// A short write leaves the first half of the bytes in the .tmp and fails
// with no space: the target keeps its old bytes and the .tmp goes; so for a
// copy and an append (whose next line then starts on a line of its own).
TEST_F(FaultSeam, HalfWriteLeavesTheTargetWhole) {
  const fs::path target = dir / "data.json", copy = dir / "data_2025-03-07.json";
  const std::string old_text(10000, 'o'), new_text(20000, 'n');
  write_file_atomic(target, old_text);
  write_file_atomic(copy, "older copy");
  // The call's place is found in a run of its own, which `reset` undoes.
  auto expect_half = [&](const std::function<void()>& op, FsCall call, const std::function<void()>& reset) {
    const auto calls = calls_of(op);
    reset();
    size_t nth = 0;
    while (nth < calls.size() && calls[nth].call != call) ++nth;
    ASSERT_LT(nth, calls.size()) << describe(calls);
    platform::set_fault_plan({nth + 1, Fault::half_write, false});
    try {
      op();
      ADD_FAILURE() << "no failure";
    } catch (const std::system_error& e) {
      EXPECT_TRUE(e.code() == std::errc::no_space_on_device) << e.what();
    }
  };
  expect_half([&] { write_file_atomic(target, new_text); }, FsCall::write,
              [&] { write_file_atomic(target, old_text); });
  EXPECT_TRUE(content(target) == old_text);
  EXPECT_FALSE(path_exists(tmp_sibling(target)));

  expect_half([&] { copy_file_atomic(target, copy); }, FsCall::copy, [&] { write_file_atomic(copy, "older copy"); });
  EXPECT_EQ(content(copy), "older copy");
  EXPECT_FALSE(path_exists(tmp_sibling(copy)));

  // Straight into a file, a short write is seen as it is.
  const fs::path log = dir / "audit.jsonl";
  expect_half([&] { platform::append_file(log, "line 2\n"); }, FsCall::write,
              [&] { write_file_atomic(log, "line 1\n"); });
  EXPECT_EQ(content(log), "line 1\nlin");
}

// A listing that fails is a failure, never an empty folder; a missing
// folder is an empty listing. A pruning that cannot list removes nothing
// and says so once.
TEST_F(FaultSeam, FailedListingIsNeverAnEmptyFolder) {
  write_file_atomic(dir / "manual_1.json", "1");
  write_file_atomic(dir / "manual_2.json", "2");
  EXPECT_TRUE(folder_names(dir / "missing").empty());
  EXPECT_THROW(folder_names(dir / "manual_1.json"), std::system_error);  // a file, not a folder

  platform::set_fault_plan({1, Fault::io_error, false});
  try {
    folder_names(dir);
    ADD_FAILURE() << "the listing did not fail";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(e.code() == std::errc::io_error) << e.what();
    EXPECT_NE(std::string(e.what()).find(path_text(dir)), std::string::npos) << e.what();
  }

  std::vector<std::string> notices;
  platform::set_notice_sink([&](const std::string& text) { notices.push_back(text); });
  platform::set_fault_plan({1, Fault::io_error, false});
  prune_by_prefix(dir, "manual_", 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find(path_text(dir)), std::string::npos) << notices[0];
  EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"manual_1.json", "manual_2.json"}));
  prune_by_prefix(dir, "manual_", 1);
  EXPECT_EQ(folder_names(dir), std::vector<std::string>{"manual_2.json"});
  EXPECT_EQ(notices.size(), 1u);
}

// A crash ends the process on the spot: a write cut off before its rename
// leaves the target whole (and its .tmp, which the next start clears).
TEST_F(FaultSeam, CrashEndsTheProcessThere) {
  // The death test's child may be a new process that runs this test again
  // up to the statement (Windows): it finds the folder through the
  // environment.
  static const char* VAR = "ORV_FAULT_SEAM_CRASH_DIR";
  fs::path shared;
  if (const char* given = std::getenv(VAR)) {
    shared = u8path(given);
  } else {
    shared = testsupport::fresh_dir("orv_fault_crash_");
    static std::string assignment;  // putenv keeps the text itself
    assignment = std::string(VAR) + "=" + path_text(shared);
    putenv(assignment.data());
  }
  const fs::path target = shared / "data.json";
  write_file_atomic(target, "old");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::set_fault_plan({5, Fault::crash, false});  // the rename
        write_file_atomic(target, "new");
        std::exit(0);
      },
      [](int status) { return status != 0; }, "");
  EXPECT_EQ(content(target), "old");
  EXPECT_EQ(content(tmp_sibling(target)), "new");
  remove_tmp_leftovers(shared);
  EXPECT_EQ(folder_names(shared), std::vector<std::string>{"data.json"});
  std::error_code ec;
  fs::remove_all(shared, ec);
  static std::string cleared;
  cleared = std::string(VAR) + "=";
  putenv(cleared.data());
}

}  // namespace
}  // namespace orv
