// ZIP archives built and read wholly in memory.
//
// The writer takes each entry's bytes, its compression (deflate at level 6 or
// stored) and its time, and hands back the finished archive. The reader
// opens archive bytes in place (they are not copied and must outlive it),
// lists the entries with the sizes their headers declare, and reads an entry
// only when its data inflates to exactly that size and its checksum matches,
// so the declared sizes are a bound the caller can check before reading.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct zip;
struct zip_source;

namespace orv {

// One entry as the writer was given it: what a finished archive must read
// back as.
struct ZipWritten {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;  // CRC-32 of the entry's bytes
};

// Any failure to build or read an archive.
struct ZipError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An entry time that a ZIP header can carry: times before 1980-01-01 00:00
// local become that moment, times after 2107-12-31 23:59:58 local become that.
std::time_t zip_time(std::time_t t);

// The CRC-32 that ZIP headers carry.
std::uint32_t crc32_of(std::string_view bytes);

class ZipWriter {
 public:
  ZipWriter();
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds the entry `name` (UTF-8, '/' between folders) holding `bytes`,
  // deflated at level 6 when `deflate`, stored otherwise, with time `mtime`.
  void add(const std::string& name, std::string bytes, bool deflate, std::time_t mtime);
  // The complete archive. The writer is finished afterwards.
  std::string finish();
  // Every entry added so far, in archive order.
  const std::vector<ZipWritten>& written() const { return written_; }

 private:
  zip_source* src_ = nullptr;
  zip* za_ = nullptr;
  std::deque<std::string> data_;  // entry bytes, kept in place until finish()
  std::vector<ZipWritten> written_;
};

struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;        // the raw name bytes of the archive
  std::uint64_t size = 0;  // the uncompressed size its header declares
};

class ZipReader {
 public:
  // Throws ZipError when `bytes` is not a readable archive.
  explicit ZipReader(std::string_view bytes);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Every entry in archive order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The entry's bytes. Throws ZipError when the entry cannot be opened
  // (encrypted, unknown compression), its data is damaged, its checksum
  // does not match, or it inflates to more or fewer bytes than declared.
  std::string read(const ZipEntry& entry);

 private:
  zip* za_ = nullptr;
  std::vector<ZipEntry> entries_;
};

}  // namespace orv
