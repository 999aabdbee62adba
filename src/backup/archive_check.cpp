/*
 * Compares an archive with the list of entries its writer kept, stopping at the first difference:
 * archive_fault turns it into a text, check_archive throws that text, and check_archive_file
 * applies the same comparison to bytes read from disk, deleting the file on a fault.
 */
#include "backup/archive_check.h"

#include <fmt/format.h>

#include <system_error>

namespace orv {

std::string archive_fault(std::string_view bytes, const std::vector<ZipWritten>& written) {
  try {
    ZipReader z(bytes);
    const std::vector<ZipEntry>& entries = z.entries();
    if (entries.size() != written.size())
      return fmt::format("holds {} entries, {} were written", entries.size(), written.size());
    // The counts are equal here, so one index serves both lists; the same entries in another order
    // are a fault.
    for (size_t i = 0; i < entries.size(); ++i) {
      const ZipEntry& e = entries[i];
      const ZipWritten& w = written[i];
      if (e.name != w.name) return fmt::format("entry {} is \"{}\", \"{}\" was written", i + 1, e.name, w.name);
      if (e.size != w.size) return fmt::format("{}: declares {} bytes, {} were written", e.name, e.size, w.size);
      // read() inflates the whole entry and compares it with the header's
      // size and checksum; the bytes are then compared with what was given.
      const std::string got = z.read(e);
      const std::uint32_t crc = crc32_of(got);
      if (got.size() != w.size || crc != w.crc)
        return fmt::format("{}: reads back as {} bytes with CRC {:08x}, {} bytes with CRC {:08x} were written", e.name,
                           got.size(), crc, w.size, w.crc);
    }
    return "";
  } catch (const ZipError& e) {
    // Covers the constructor as well as read(), so an unreadable archive becomes a reason too;
    // other exceptions pass through.
    return e.what();
  }
}

void check_archive(std::string_view bytes, const std::vector<ZipWritten>& written) {
  std::string fault = archive_fault(bytes, written);
  if (!fault.empty()) throw ArchiveFault("archive check: " + fault);
}

void check_archive_file(App& app, const fs::path& p, const std::vector<ZipWritten>& written,
                        const fs::path& original, const fs::path& named) {
  // Called before the first read, so a change it makes to the file is seen by the check.
  if (app.archive_written) app.archive_written(p);
  std::string fault;
  std::string bytes, source;
  if (!read_file(p, bytes)) {
    fault = "cannot be read back";
  } else if (!original.empty() && (!read_file(original, source) || source != bytes)) {
    fault = "differs from " + path_text(original.filename());
  } else {
    fault = archive_fault(bytes, written);
  }
  if (fault.empty()) return;
  std::error_code ec;
  // The result in ec is not looked at: the fault is thrown whether or not the removal worked.
  remove_file(p, ec);
  throw ArchiveFault(fmt::format("archive check: {}: {}", path_text((named.empty() ? p : named).filename()), fault));
}

}  // namespace orv
