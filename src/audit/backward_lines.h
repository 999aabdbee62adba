// Reading a text file's lines from the last to the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include "base/platform.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Hands out the lines of a file from the last to the first, reading the file
// backwards in blocks, so a query that fills its result early reads only the
// file's end. Only the bytes present when the file was opened are read; a
// line being appended meanwhile is simply not seen.
//
// The blocks start small and double up to LARGEST_BLOCK (a size whose bytes
// stay in the processor's cache while they are looked at), and the system is
// asked to fetch the part of the file before them ahead of the reads, in
// windows that double up to LARGEST_AHEAD: it reads ahead only forwards by
// itself, so a file read backwards from the disk in blocks would wait for
// the disk block by block.
class BackwardLines {
 public:
  // The first block read; each next one is twice as large, up to LARGEST_BLOCK.
  static constexpr size_t READ_BLOCK = 65536;
  static constexpr size_t LARGEST_BLOCK = 256 * 1024;
  static constexpr size_t FIRST_AHEAD = 128 * 1024;
  static constexpr size_t LARGEST_AHEAD = 4 * 1024 * 1024;

  // Opens `p`; a file that is missing or cannot be read has no lines.
  explicit BackwardLines(const std::filesystem::path& p);

  // From now on only the lines that hold one of `bytes` (one to three bytes,
  // none of them LF) are handed out: each block is searched for them alone,
  // and the lines between are passed over without being split.
  void mark(std::string_view bytes);

  // The next line without its LF (a CR before the LF is kept), or false once
  // the first line has been handed out or the file cannot be read further.
  // The view is valid until the next call.
  bool next(std::string_view& line);

  // The file's size when it was opened (0 when it could not be).
  std::uintmax_t size() const { return size_; }
  // Where the line last handed out begins in the file.
  std::uint64_t offset() const { return line_at_; }

  // The file's bytes [from, to), which must lie within the part read so far:
  // a view into the buffer while it still holds them, else read again into
  // `scratch`. False when the file cannot be read there.
  bool bytes(std::uint64_t from, std::uint64_t to, std::string& scratch, std::string_view& out);

 private:
  // Reads the block before buf_ in front of buf_[0, keep), which moves
  // behind it with its marks; the rest of the buffer is dropped. False at a
  // read failure, which ends the file.
  bool read_before(size_t keep);
  void find_breaks(size_t to);
  void find_marks(size_t to);
  bool next_marked(std::string_view& line);

  std::filesystem::path path_;
  platform::FileReader in_;
  std::uintmax_t size_ = 0;
  std::uintmax_t unread_ = 0;     // bytes of the file before buf_ not read yet
  std::unique_ptr<char[]> buf_;  // buf_[0, end_) is read but not handed out
  size_t cap_ = 0;               // bytes allocated at buf_
  size_t end_ = 0;
  size_t held_ = 0;              // buf_[0, held_) holds the file from unread_ on
  size_t block_ = READ_BLOCK;    // the size of the next block
  std::uintmax_t asked_ = 0;     // the file from here on has been asked for ahead
  size_t ahead_ = FIRST_AHEAD;   // the size of the next window asked for
  std::uint64_t line_at_ = 0;
  std::vector<size_t> breaks_;  // positions of the LFs in buf_[0, end_)
  std::string marking_;         // the marked bytes
  std::vector<size_t> marks_;   // positions of marked bytes in buf_[0, end_), ascending
  bool done_ = true;
};

}  // namespace orv
