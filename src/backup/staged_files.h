// Files that are replaced together or not at all. Each is first written
// whole to its .tmp sibling (stage); only when every one of them is written
// are they renamed into place (commit). A failed write thus replaces
// nothing, and a full disk shows before the first file is replaced.
#pragma once

#include "base/fs.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace orv {

class StagedFiles {
 public:
  // Writes and syncs one whole file from what the source hands over:
  // platform::write_durable unless a test gives a writer that fails.
  using Writer = std::function<void(const fs::path&, const platform::PieceSource&)>;

  StagedFiles();
  explicit StagedFiles(Writer write);
  // Removes the .tmp of every file staged but not renamed into place.
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // Writes what `source` hands over to target.tmp. Throws std::system_error;
  // the .tmp files written so far stay until commit or the end of the batch.
  void stage(const fs::path& target, const platform::PieceSource& source);
  void stage(const fs::path& target, std::string_view bytes);

  // Renames every staged file onto its target, in the order staged. Throws
  // at the first rename that fails: `committed()` tells how many went before.
  void commit();
  std::size_t committed() const { return renamed_; }

 private:
  Writer write_;
  std::vector<fs::path> targets_;
  std::size_t renamed_ = 0;
};

}  // namespace orv
