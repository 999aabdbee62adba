// Reading a text file's lines from the last to the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include "base/platform.h"

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace orv {

// Hands out the lines of a file from the last to the first, reading the file
// backwards in blocks, so a query that fills its result early reads only the
// file's end. Only the bytes present when the file was opened are read; a
// line being appended meanwhile is simply not seen.
class BackwardLines {
 public:
  // The file is read in blocks of this size.
  static constexpr size_t READ_BLOCK = 65536;

  // Opens `p`; a file that is missing or cannot be read has no lines.
  explicit BackwardLines(const std::filesystem::path& p);

  // The next line without its LF (a CR before the LF is kept), or false once
  // the first line has been handed out or the file cannot be read further.
  // The view is valid until the next call.
  bool next(std::string_view& line);

 private:
  platform::FileReader in_;
  std::uintmax_t unread_ = 0;     // bytes of the file before buf_ not read yet
  std::unique_ptr<char[]> buf_;  // buf_[0, end_) is read but not handed out
  size_t cap_ = 0;               // bytes allocated at buf_
  size_t end_ = 0;
  std::vector<size_t> breaks_;  // positions of the LFs in buf_[0, end_)
  bool done_ = true;
};


}  // namespace orv
