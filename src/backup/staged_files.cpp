#include "backup/staged_files.h"

#include "base/json.h"
#include "base/parallel.h"
#include "base/platform.h"

#include <algorithm>
#include <stdexcept>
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

namespace {

// A journal names its files relative to its own folder, segment by segment
// joined by "/", so it reads the same on every host.
std::string journal_name(const fs::path& file, const fs::path& folder) {
  std::string out;
  for (const fs::path& part : file.lexically_relative(folder)) {
    if (!out.empty()) out += '/';
    out += path_text(part);
  }
  return out;
}

// The file a journal's name stands for; a name that could lead out of the
// folder (or that this program never writes) is a damaged journal.
fs::path journal_file(const fs::path& folder, const Json& name) {
  if (!name.is_string()) throw std::runtime_error("damaged");
  const std::string& text = name.get_ref<const std::string&>();
  fs::path out = folder;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = std::min(text.find('/', from), text.size());
    const std::string_view part = std::string_view(text).substr(from, slash - from);
    if (part.empty() || part == "." || part == ".." || part.find_first_of(std::string_view("\\:\0", 3)) != part.npos)
      throw std::runtime_error("damaged");
    out /= u8path(part);
    if (slash == text.size()) return out;
    from = slash + 1;
  }
}

// Whether something has the name `p`. A name whose state cannot be told is
// thrown, never taken for a free one: completing a batch on a wrong guess
// would rename or keep the wrong files.
bool present(const fs::path& p) {
  const auto info = file_info(p, false);
  if (!info) throw std::system_error(std::make_error_code(std::errc::io_error), path_text(p));
  return info->kind != FileKind::missing;
}

void sync_each(const std::vector<fs::path>& folders) {
  for (const fs::path& dir : folders) platform::sync_folder(dir);
}

void note_folder(std::vector<fs::path>& folders, const fs::path& file) {
  fs::path dir = file.parent_path();
  if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(std::move(dir));
}

}  // namespace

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

void StagedFiles::remove_at_commit(const fs::path& path) { removals_.push_back(path); }

void StagedFiles::commit(const fs::path& journal) {
  const fs::path folder = journal.parent_path();
  {
    Json record = {{"renames", Json::array()}, {"removals", Json::array()}};
    for (std::size_t i = renamed_; i < targets_.size(); ++i) record["renames"].push_back(journal_name(targets_[i], folder));
    for (const fs::path& p : removals_) record["removals"].push_back(journal_name(p, folder));
    write_file_atomic(journal, to_compact(record));
  }
  // The removals come before the renames: while a staged file is still
  // there, finish_pending knows that the batch has not reached its end.
  std::vector<fs::path> folders;  // every folder renamed into or removed from, once
  try {
    for (const fs::path& p : removals_) {
      set_aside(p);
      note_folder(folders, p);
    }
    removals_.clear();
    for (; renamed_ < targets_.size(); ++renamed_) {
      const fs::path& target = targets_[renamed_];
      platform::replace_file_unsynced(staged_sibling(target), target);
      note_folder(folders, target);
    }
  } catch (...) {
    // What was renamed stays renamed, made durable as far as it goes; the
    // journal goes, so no later start renames the rest.
    try {
      sync_each(folders);
    } catch (...) {
    }
    std::error_code ec;
    remove_file(journal, ec);
    throw;
  }
  sync_each(folders);
  // A journal that stays names only files that are gone (every staged file
  // was renamed): finish_pending passes over it, the next batch removes it.
  std::error_code ec;
  if (remove_file(journal, ec) && !ec) {
    try {
      platform::sync_folder(folder);
    } catch (const std::system_error&) {
    }
  }
}

std::size_t StagedFiles::finish_pending(const fs::path& journal) {
  std::string text;
  if (!present(journal)) return 0;
  if (!read_file(journal, text))
    throw std::system_error(std::make_error_code(std::errc::io_error), path_text(journal));
  const fs::path folder = journal.parent_path();
  std::vector<fs::path> renames, removals;
  try {
    const std::optional<Json> record = parse_json(text);
    if (!record || !record->is_object()) throw std::runtime_error("damaged");
    auto take = [&](const char* list, std::vector<fs::path>& into) {
      auto it = record->find(list);
      if (it == record->end() || !it->is_array()) throw std::runtime_error("damaged");
      for (const Json& name : *it) into.push_back(journal_file(folder, name));
    };
    take("renames", renames);
    take("removals", removals);
  } catch (const std::runtime_error&) {
    throw std::runtime_error(path_text(journal) + " खराब झाली आहे");
  }
  std::size_t done = 0;
  std::vector<fs::path> folders;
  const bool open = std::any_of(renames.begin(), renames.end(),
                                [](const fs::path& t) { return present(staged_sibling(t)); });
  if (open) {
    for (const fs::path& p : removals) {
      std::error_code ec;  // a removal that fails is passed over, as in the commit
      if (remove_file(p, ec) && !ec) ++done;
      note_folder(folders, p);
    }
    for (const fs::path& target : renames) {
      if (!present(staged_sibling(target))) continue;  // renamed before the process ended
      platform::replace_file_unsynced(staged_sibling(target), target);
      note_folder(folders, target);
      ++done;
    }
    sync_each(folders);
  }
  drop_journal(journal);
  return done;
}

void StagedFiles::drop_journal(const fs::path& journal) {
  if (remove_file(journal)) platform::sync_folder(journal.parent_path());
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
