// File operations shared by every part that keeps state in the program folder.
// Every state file is written whole to name.tmp and renamed over name, so a
// crash or a failed write never leaves a half-written file under its name.
#pragma once

#include "base/platform.h"

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace orv {

namespace fs = std::filesystem;

// Path from UTF-8 text and back (the file names are Devanagari on Windows too).
fs::path u8path(std::string_view utf8);
std::string path_text(const fs::path& p);

// The sibling used while `p` is being replaced: p + ".tmp".
fs::path tmp_sibling(const fs::path& p);

// Every call below goes through the platform layer (and its fault gate);
// nothing else in the program touches the file system.

// Reads the whole file; false when it is missing or unreadable.
bool read_file(const fs::path& p, std::string& out);

// Replaces `p` whole with `bytes` through p.tmp. Throws std::system_error;
// on failure `p` keeps its previous content.
void write_file_atomic(const fs::path& p, std::string_view bytes);
// The same with the new content given as pieces written one after another.
void write_file_atomic(const fs::path& p, std::span<const std::string_view> pieces);
// The same with the content handed over in turns (see platform::PieceSource).
void write_file_atomic(const fs::path& p, const platform::PieceSource& source);
// Replaces `p` whole like write_file_atomic with a file that is readable by
// its owner only from the moment it is created (POSIX; see write_durable):
// for secrets such as the seed list.
void write_private_file_atomic(const fs::path& p, std::string_view bytes);

// Copies `from` to `to` through to.tmp, keeping the source's modification
// time, at the cost of a file copy (the bytes never wait in memory whole).
// Throws std::system_error; on failure `to` keeps its previous content.
void copy_file_atomic(const fs::path& from, const fs::path& to);

// Run on the whole, durable p.tmp before it replaces `p` (an archive is read
// back there, say): one that throws leaves `p` as it was, p.tmp removed, and
// its failure is thrown on.
using CheckBeforeReplace = std::function<void(const fs::path& tmp)>;
void write_file_atomic(const fs::path& p, std::string_view bytes, const CheckBeforeReplace& check);
void copy_file_atomic(const fs::path& from, const fs::path& to, const CheckBeforeReplace& check);

// Kind, size and modification time of what has the name `p` (see
// platform::file_info: kind `missing` when nothing has it, nothing when it
// cannot be told).
using platform::file_info;
using platform::FileInfo;
using platform::FileKind;

// Modification time as seconds since 1970, or -1 when the file is missing.
std::time_t mtime_seconds(const fs::path& p);

// Whether `p` is an existing regular file / folder (no exceptions).
bool is_regular(const fs::path& p);
bool is_dir(const fs::path& p);
// Whether anything at all has the name `p`: a file, a folder or a link, even
// one that leads nowhere (so a name it holds is never taken as free).
bool path_exists(const fs::path& p);

// The names in `folder`, ascending; none when the folder does not exist.
// An existing folder that cannot be listed throws std::system_error: a
// failed listing is never taken for an empty folder.
std::vector<std::string> folder_names(const fs::path& folder);

// Creates `folder` and the folders above it that are missing; throws
// std::system_error (platform::make_dirs).
using platform::make_dirs;

// Removes the file (or empty folder) `p`: true when removed, false when
// nothing had the name; a failure throws std::system_error, or with `ec`
// is set there instead.
using platform::remove_file;
bool remove_file(const fs::path& p, std::error_code& ec) noexcept;

// platform::replace_file with a failure set in `ec` instead of thrown.
void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) noexcept;

// Retention by name: names carry a date or stamp that sorts in time order.
// Removes from `folder` every one of `names` except the last `keep` in
// ascending name order, and never `spare` (the file just written, so a
// file that was just reported cannot be pruned away by names that sort
// after it). Failed removals are skipped silently; never throws.
void prune_names(const fs::path& folder, std::vector<std::string> names, std::size_t keep,
                 std::string_view spare = {});
// prune_names over every name in `folder` that `match` takes. A folder that
// cannot be listed prunes nothing and says so in one console line (through
// platform::notice); never throws.
void prune_matching(const fs::path& folder, const std::function<bool(std::string_view)>& match, std::size_t keep,
                    std::string_view spare = {});
// prune_matching over every name that begins with `prefix`.
void prune_by_prefix(const fs::path& folder, std::string_view prefix, std::size_t keep,
                     std::string_view spare = {});

// Removes every "*.tmp" in `folder`: what writes that failed and could not
// clean up after themselves left behind (a stamped name never comes again,
// so nothing else would replace it). Only for a moment when no write into
// the folder is under way (at start); failures are skipped.
void remove_tmp_leftovers(const fs::path& folder);

}  // namespace orv
