// Replays the stored fuzz inputs through the same entry functions the fuzz
// targets run: every input that once broke a guarantee
// (tests/fuzz/regressions/<entry>/) and every seed (tests/fuzz/corpus/<entry>/).
// An entry throws a Violation when a guarantee does not hold; here that, or
// any other exception escaping it, fails the test with the file's name.
#include "../fuzz/entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path fuzz_dir() { return fs::path(__FILE__).parent_path().parent_path() / "fuzz"; }

std::vector<fs::path> inputs(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  return files;
}

// Runs every input of `dir` through `entry`; returns how many there were.
size_t replay(const orv::fuzz::Entry& entry, const fs::path& dir) {
  const auto files = inputs(dir);
  for (const fs::path& file : files) {
    std::string bytes;
    if (!orv::read_file(file, bytes)) {
      ADD_FAILURE() << "cannot read " << file.string();
      continue;
    }
    try {
      entry.run(bytes);
    } catch (const orv::fuzz::Violation& v) {
      ADD_FAILURE() << file.string() << ": " << v.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << file.string() << ": exception escaped: " << e.what();
    }
  }
  return files.size();
}

class FuzzRegressions : public ::testing::TestWithParam<orv::fuzz::Entry> {};

TEST_P(FuzzRegressions, StoredInputsKeepEveryGuarantee) {
  const orv::fuzz::Entry& entry = GetParam();
  replay(entry, fuzz_dir() / "regressions" / entry.name);
  // The seeds are there for every entry, so this test always runs something.
  EXPECT_GT(replay(entry, fuzz_dir() / "corpus" / entry.name), 0u) << "no seeds for " << entry.name;
}

INSTANTIATE_TEST_SUITE_P(Entries, FuzzRegressions, ::testing::ValuesIn(orv::fuzz::ENTRIES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
