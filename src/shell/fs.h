// File operations shared by every part that keeps state in the program folder.
// Every state file is written whole to name.tmp and renamed over name, so a
// crash or a failed write never leaves a half-written file under its name.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <span>
#include <string_view>

namespace orv {

namespace fs = std::filesystem;

// Path from UTF-8 text and back (the file names are Devanagari on Windows too).
fs::path u8path(std::string_view utf8);
std::string path_text(const fs::path& p);

// The sibling used while `p` is being replaced: p + ".tmp".
fs::path tmp_sibling(const fs::path& p);

// Reads the whole file; false when it is missing or unreadable.
bool read_file(const fs::path& p, std::string& out);

// Replaces `p` whole with `bytes` through p.tmp. Throws std::system_error;
// on failure `p` keeps its previous content.
void write_file_atomic(const fs::path& p, std::string_view bytes);
// The same with the new content given as pieces written one after another.
void write_file_atomic(const fs::path& p, std::span<const std::string_view> pieces);

// Copies `from` to `to` through to.tmp, keeping the source's modification
// time, at the cost of a file copy (the bytes never wait in memory whole).
// Throws std::system_error; on failure `to` keeps its previous content.
void copy_file_atomic(const fs::path& from, const fs::path& to);

// Modification time as seconds since 1970, or -1 when the file is missing.
std::time_t mtime_seconds(const fs::path& p);

// Whether `p` is an existing regular file / folder (no exceptions).
bool is_regular(const fs::path& p);
bool is_dir(const fs::path& p);

}  // namespace orv
