/*
 * Builds ZIP archives in memory and reads them back through libzip, turning the library's failures
 * into ZipError. On the writing side, entries are only registered as they are added; compression
 * and output happen when the archive is closed, so their bytes stay held until then, and a
 * finished writer takes no more entries. On the reading side, the listing is taken once at
 * opening, and each entry is later unpacked by its index against the size recorded in that
 * listing.
 */
#include "backup/zip_io.h"

#include "base/platform.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace orv {

namespace {

// Copies the message before zip_error_fini, because the text belongs to the error object. The
// object is finalised here, so a caller uses this once, as its last use of err.
std::string error_text(zip_error_t* err) {
  std::string text = zip_error_strerror(err);
  zip_error_fini(err);
  return text;
}

// Takes the calendar year and a month from 1 to 12, and shifts both to what std::tm counts from.
// With tm_isdst at -1, mktime works out itself whether daylight saving applies at that moment.
std::time_t local_moment(int year, int mon, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

std::uint32_t crc32_of(std::string_view bytes) {
  uLong crc = crc32(0, nullptr, 0);
  // zlib takes at most 4 GiB minus one per call.
  while (!bytes.empty()) {
    // Pieces of 1 GiB also fit zlib's 32-bit length: 2.5 GiB takes three rounds of 1, 1 and 0.5
    // GiB, each continuing the previous checksum. Empty input skips the loop and gives 0.
    const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

std::time_t zip_time(std::time_t t) {
  const std::tm tm = platform::local_time(t);
  // tm_year counts from 1900, so 80 is 1980 and 207 is 2107.
  if (tm.tm_year < 80) return local_moment(1980, 1, 1, 0, 0, 0);
  if (tm.tm_year > 207) return local_moment(2107, 12, 31, 23, 59, 58);
  return t;
}

// ---- writer ----

ZipWriter::ZipWriter() {
  zip_error_t err;
  zip_error_init(&err);
  src_ = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src_) throw ZipError("zip: " + error_text(&err));
  za_ = zip_open_from_source(src_, ZIP_TRUNCATE, &err);
  if (!za_) {
    // A failed open does not take over the source, so it is still ours to free.
    zip_source_free(src_);
    src_ = nullptr;
    throw ZipError("zip: " + error_text(&err));
  }
  zip_error_fini(&err);
  // The archive owns the source now; one more reference keeps the written
  // bytes readable after zip_close.
  zip_source_keep(src_);
}

ZipWriter::~ZipWriter() {
  if (za_) zip_discard(za_);
  if (src_) zip_source_free(src_);
}

void ZipWriter::add(const std::string& name, std::string bytes, bool deflate, std::time_t mtime) {
  if (!za_) throw ZipError("zip: archive already finished");
  // The source made below points into this string without copying it. A deque's push_back leaves
  // earlier elements where they are, whereas a growing vector would move them and break the
  // pointers of short strings stored inline.
  data_.push_back(std::move(bytes));
  const std::string& d = data_.back();
  zip_source_t* s = zip_source_buffer(za_, d.data(), d.size(), 0);
  if (!s) throw ZipError(std::string("zip: ") + zip_strerror(za_));
  zip_int64_t idx = zip_file_add(za_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // Only a successful zip_file_add hands the source to the archive.
    zip_source_free(s);
    throw ZipError(std::string("zip: ") + zip_strerror(za_));
  }
  written_.push_back(ZipWritten{name, d.size(), crc32_of(d)});
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za_, i, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, deflate ? 6 : 0) < 0 ||
      zip_file_set_mtime(za_, i, zip_time(mtime), 0) < 0)
    throw ZipError(std::string("zip: ") + zip_strerror(za_));
}

std::string ZipWriter::finish() {
  if (!za_) throw ZipError("zip: archive already finished");
  if (zip_close(za_) < 0) {
    std::string text = zip_strerror(za_);
    // A failed zip_close leaves the archive open, so it is discarded here; the null pointer then
    // keeps the destructor from discarding it again.
    zip_discard(za_);
    za_ = nullptr;
    throw ZipError("zip: " + text);
  }
  za_ = nullptr;
  // The entry bytes were needed up to zip_close, which has now read them.
  data_.clear();

  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src_, &st) < 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(src_) < 0)
    throw ZipError(std::string("zip: ") + zip_error_strerror(zip_source_error(src_)));
  out.resize(static_cast<size_t>(st.size));
  size_t got = 0;
  while (got < out.size()) {
    zip_int64_t n = zip_source_read(src_, out.data() + got, out.size() - got);
    // An error or early end just stops the loop; the length check after the source is released
    // reports both.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  zip_source_close(src_);
  zip_source_free(src_);
  src_ = nullptr;
  if (got != out.size()) throw ZipError("zip: archive could not be read back");
  return out;
}

// ---- reader ----

ZipReader::ZipReader(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) throw ZipError("zip: " + error_text(&err));
  za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za_) {
    zip_source_free(src);
    throw ZipError("zip: " + error_text(&err));
  }
  zip_error_fini(&err);

  const zip_int64_t n = zip_get_num_entries(za_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) < 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE))
      throw ZipError(std::string("zip: ") + zip_strerror(za_));
    entries_.push_back(ZipEntry{static_cast<std::uint64_t>(i), st.name, st.size});
  }
}

ZipReader::~ZipReader() {
  // Discarding closes the archive without writing anything, and releases the source it owns.
  if (za_) zip_discard(za_);
}

std::string ZipReader::read(const ZipEntry& entry) {
  zip_file_t* f = zip_fopen_index(za_, entry.index, 0);
  if (!f) throw ZipError("zip: " + entry.name + ": " + zip_strerror(za_));
  // Closes the entry before throwing. The library's message has already been copied into `why` by
  // then, so closing cannot invalidate it.
  auto fail = [&](const std::string& why) {
    zip_fclose(f);
    throw ZipError("zip: " + entry.name + ": " + why);
  };
  std::string out;
  // Grown as data arrives rather than sized from the header, so a header
  // that overstates the size costs no memory beyond the real data.
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() == entry.size) {
        // All declared bytes are in: the next read must report the end,
        // which is also where the checksum is compared.
        char extra;
        zip_int64_t n = zip_fread(f, &extra, 1);
        if (n < 0) fail(zip_file_strerror(f));
        if (n > 0) fail("more data than its header declares");
        break;
      }
      const std::uint64_t remaining = entry.size - out.size();
      // Doubles the buffer, with a first step of at most 1 MiB and never past the declared size: a
      // 5 MiB entry grows through 1, 2, 4 and 5 MiB.
      const std::uint64_t step = std::min<std::uint64_t>(remaining, std::max<std::uint64_t>(out.size(), 1u << 20));
      out.resize(out.size() + static_cast<size_t>(step));
    }
    zip_int64_t n = zip_fread(f, out.data() + got, out.size() - got);
    if (n < 0) fail(zip_file_strerror(f));
    if (n == 0) fail("less data than its header declares");
    got += static_cast<size_t>(n);
  }
  if (zip_fclose(f) != 0) throw ZipError("zip: " + entry.name + ": cannot be read");
  return out;
}

}  // namespace orv
