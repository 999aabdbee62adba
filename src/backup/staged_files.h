// Files that are replaced together or not at all. Each is first written
// whole to its staging file (stage); only when every one of them is written
// are they renamed into place (commit). A failed write thus replaces
// nothing, and a full disk shows before the first file is replaced.
//
// The staging file is the target's name + STAGED_SUFFIX, a name that no
// other writer uses: the staging runs without LOCK, beside saves and
// uploads that write their own name.tmp under it, so neither can write into
// the other's file or rename it away.
//
// The commit is decided by its journal: before the first rename the whole
// batch (every target and every file it removes) is written durably to a
// journal file, and that file goes once the batch's renames are durable. A
// process that ends in between leaves the journal, and finish_pending
// completes the batch at the next start, so the files never stay part
// restored and part not. A batch that fails with an error instead of ending
// the process keeps what it renamed (its caller follows that in memory) and
// drops its journal.
//
// The files a batch replaces or removes are freed only after the commit,
// through a second name (the target's name + SET_ASIDE_SUFFIX): freeing a
// file can cost as much as a sync (a file system that discards freed blocks
// does so at its next journal commit), and thousands of them would
// otherwise be paid for inside the commit, which runs under LOCK.
#pragma once

#include "base/fs.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

inline constexpr std::string_view STAGED_SUFFIX = ".restore.tmp";
inline constexpr std::string_view SET_ASIDE_SUFFIX = ".restore.old";

// target + STAGED_SUFFIX, target + SET_ASIDE_SUFFIX.
fs::path staged_sibling(const fs::path& target);
fs::path set_aside_sibling(const fs::path& target);

class StagedFiles {
 public:
  // Writes and syncs one whole file from what the source hands over:
  // platform::write_durable unless a test gives a writer that fails. It may
  // be called from several threads at once (stage_all).
  using Writer = std::function<void(const fs::path&, const platform::PieceSource&)>;

  StagedFiles();
  explicit StagedFiles(Writer write);
  // Removes the staging file of every file staged but not renamed into
  // place, and frees what was set aside (free_old_files).
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // Writes what `source` hands over to the target's staging file and returns
  // the file's place in the batch. Throws std::system_error; the staging
  // files written so far stay until commit or the end of the batch.
  std::size_t stage(const fs::path& target, const platform::PieceSource& source);
  std::size_t stage(const fs::path& target, std::string_view bytes);
  // Stages every (target, bytes) of `files`, on up to `threads` threads at
  // once (the writes are mostly waiting for the disk to sync). The first
  // failure is thrown once the writes under way have ended.
  void stage_all(std::span<const std::pair<fs::path, std::string_view>> files, unsigned threads);
  // Writes the staged file at `place` again (its content went stale before
  // the commit).
  void restage(std::size_t place, const platform::PieceSource& source);

  // Gives every staged target that exists its set-aside name as a second
  // name (a hard link), so the commit's rename over it frees nothing. A
  // link that cannot be made is passed over: that rename frees the file.
  void keep_old_files();

  // Makes the commit remove `path` (a file the new set leaves out).
  void remove_at_commit(const fs::path& path);

  // Writes the batch to `journal`, removes every file of remove_at_commit
  // (set aside, see set_aside), renames every staged file onto its target
  // in the order staged, makes all of it durable, each folder once, and
  // removes the journal. Throws when the journal cannot be written (nothing
  // changed then) and at the first rename that fails: `committed()` tells
  // how many renames went before.
  void commit(const fs::path& journal);
  std::size_t committed() const { return renamed_; }

  // Completes the batch that `journal` records, when a process ended in the
  // middle of its commit, and removes the journal: the files it removes go,
  // the staged files still there are renamed onto their targets. Returns
  // how many files it renamed or removed (0 without a journal, or when the
  // batch had already reached its end). Throws std::system_error when the
  // journal cannot be read, a name's state cannot be told or a rename fails
  // (the journal then stays for the next try) and std::runtime_error for a
  // journal that is damaged.
  // Only while no batch is under way in the journal's folder.
  static std::size_t finish_pending(const fs::path& journal);
  // Removes a journal that a failed batch of this process could not
  // remove, before the next batch stages its files. Throws
  // std::system_error when it stays.
  static void drop_journal(const fs::path& journal);
  // Removes every set-aside name: where the old files are freed. Failures
  // are ignored (sweep_leftovers takes what stays, at the next batch or start).
  void free_old_files();

  // Removes the staging and set-aside files in `dir` that a batch left when
  // the process ended before the batch did. Only while no batch is under
  // way there.
  static void sweep_leftovers(const fs::path& dir);

 private:
  // Removes `path` from its place by renaming it to its set-aside name, or
  // else by removing it; a removal that fails is ignored.
  void set_aside(const fs::path& path);

  Writer write_;
  std::vector<fs::path> targets_;
  std::size_t renamed_ = 0;
  std::vector<fs::path> removals_;   // files the commit removes
  std::vector<fs::path> set_aside_;  // set-aside names to remove
};

}  // namespace orv
