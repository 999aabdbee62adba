// Reading an archive back before it counts as a backup.
//
// Every archive the server makes is compared with what was put into it: the
// same entries in the same order, each of which inflates to exactly the
// bytes it was given (size and CRC-32). An archive on disk is checked as it
// reads back from the file just written, so bytes damaged on their way to
// the file are found before anyone relies on the archive.
#pragma once

#include "backup/zip_io.h"
#include "app/app.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// An archive that does not read back as written; what() says why.
struct ArchiveFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "" when `bytes` read back as `written`; otherwise the reason.
std::string archive_fault(std::string_view bytes, const std::vector<ZipWritten>& written);

// The entries of the archive `bytes` as its writer listed them, each read
// whole (the reader compares its checksum): what a copy of it must read
// back as. Throws ZipError when the archive or an entry cannot be read.
std::vector<ZipWritten> archive_entries(std::string_view bytes);

// Throws ArchiveFault with the reason when archive_fault finds one.
void check_archive(std::string_view bytes, const std::vector<ZipWritten>& written);

// Reads the archive file `p` back and checks it. When `original` is given,
// the file must also hold the same bytes as that file (a copy of it). On a
// fault `p` is removed, so that nothing damaged stays under an archive's
// name, and ArchiveFault is thrown with a reason that names the archive
// (`named`: the name the file is written for, when `p` is its .tmp).
void check_archive_file(App& app, const fs::path& p, const std::vector<ZipWritten>& written,
                        const fs::path& original = {}, const fs::path& named = {});

}  // namespace orv
