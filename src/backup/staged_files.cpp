#include "backup/staged_files.h"

#include "base/parallel.h"
#include "base/platform.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace orv {

fs::path staged_sibling(const fs::path& target) {
  fs::path p = target;
  p += std::string(STAGED_SUFFIX);
  return p;
}

fs::path set_aside_sibling(const fs::path& target) {
  fs::path p = target;
  p += std::string(SET_ASIDE_SUFFIX);
  return p;
}

StagedFiles::StagedFiles() : StagedFiles(Writer()) {}

StagedFiles::StagedFiles(Writer write) : write_(std::move(write)) {
  if (!write_)
    write_ = [](const fs::path& p, const platform::PieceSource& source) { platform::write_durable(p, source); };
}

StagedFiles::~StagedFiles() {
  for (std::size_t i = renamed_; i < targets_.size(); ++i) {
    std::error_code ec;
    remove_file(staged_sibling(targets_[i]), ec);
  }
  free_old_files();
}

std::size_t StagedFiles::stage(const fs::path& target, const platform::PieceSource& source) {
  // Listed first, so a staging file left half-written by a failed write goes too.
  targets_.push_back(target);
  write_(staged_sibling(target), source);
  return targets_.size() - 1;
}

std::size_t StagedFiles::stage(const fs::path& target, std::string_view bytes) {
  return stage(target, [bytes](const platform::PieceSink& sink) { sink(std::span<const std::string_view>(&bytes, 1)); });
}

void StagedFiles::stage_all(std::span<const std::pair<fs::path, std::string_view>> files, unsigned threads) {
  const std::size_t first = targets_.size();
  for (const auto& f : files) targets_.push_back(f.first);
  parallel_for(files.size(), threads, [&](std::size_t i) {
    const std::string_view bytes = files[i].second;
    write_(staged_sibling(targets_[first + i]),
           [bytes](const platform::PieceSink& sink) { sink(std::span<const std::string_view>(&bytes, 1)); });
  });
}

void StagedFiles::restage(std::size_t place, const platform::PieceSource& source) {
  write_(staged_sibling(targets_.at(place)), source);
}

void StagedFiles::keep_old_files() {
  for (std::size_t i = renamed_; i < targets_.size(); ++i) {
    const fs::path old = set_aside_sibling(targets_[i]);
    std::error_code ec;
    remove_file(old, ec);
    link_file(targets_[i], old, ec);  // fails when the target does not exist
    if (!ec) set_aside_.push_back(old);
  }
}

void StagedFiles::commit() {
  std::vector<fs::path> folders;  // every folder renamed into, once
  auto sync_folders = [&] {
    for (const fs::path& dir : folders) platform::sync_folder(dir);
  };
  try {
    for (; renamed_ < targets_.size(); ++renamed_) {
      const fs::path& target = targets_[renamed_];
      platform::replace_file_unsynced(staged_sibling(target), target);
      fs::path dir = target.parent_path();
      if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(std::move(dir));
    }
  } catch (...) {
    // What was renamed stays renamed: made durable as far as it goes.
    try {
      sync_folders();
    } catch (...) {
    }
    throw;
  }
  sync_folders();
}

void StagedFiles::set_aside(const fs::path& path) {
  const fs::path old = set_aside_sibling(path);
  try {
    platform::replace_file_unsynced(path, old);
    set_aside_.push_back(old);
  } catch (const std::system_error&) {
    std::error_code ec;
    remove_file(path, ec);
  }
}

void StagedFiles::free_old_files() {
  for (const fs::path& old : set_aside_) {
    std::error_code ec;
    remove_file(old, ec);
  }
  set_aside_.clear();
}

void StagedFiles::sweep_leftovers(const fs::path& dir) {
  for (const std::string& name : folder_names(dir)) {
    if (!name.ends_with(STAGED_SUFFIX) && !name.ends_with(SET_ASIDE_SUFFIX)) continue;
    std::error_code ec;
    remove_file(dir / u8path(name), ec);
  }
}

}  // namespace orv
