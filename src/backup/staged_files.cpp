#include "backup/staged_files.h"

#include "base/platform.h"

#include <system_error>

namespace orv {

StagedFiles::StagedFiles() : StagedFiles(Writer()) {}

StagedFiles::StagedFiles(Writer write) : write_(std::move(write)) {
  if (!write_)
    write_ = [](const fs::path& p, const platform::PieceSource& source) { platform::write_durable(p, source); };
}

StagedFiles::~StagedFiles() {
  for (std::size_t i = renamed_; i < targets_.size(); ++i) {
    std::error_code ec;
    remove_file(tmp_sibling(targets_[i]), ec);
  }
}

void StagedFiles::stage(const fs::path& target, const platform::PieceSource& source) {
  // Listed first, so a .tmp left half-written by a failed write goes too.
  targets_.push_back(target);
  write_(tmp_sibling(target), source);
}

void StagedFiles::stage(const fs::path& target, std::string_view bytes) {
  stage(target, [bytes](const platform::PieceSink& sink) { sink(std::span<const std::string_view>(&bytes, 1)); });
}

void StagedFiles::commit() {
  for (; renamed_ < targets_.size(); ++renamed_) platform::replace_file(tmp_sibling(targets_[renamed_]), targets_[renamed_]);
}

}  // namespace orv
