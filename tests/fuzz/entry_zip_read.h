// The in-memory ZIP reader on arbitrary bytes: it opens or refuses with
// ZipError, and an entry it reads holds exactly the size its header declares
// (the bound the upload restore checks before reading). Nothing else may
// escape, whatever the bytes.
#pragma once

#include "backup/zip_io.h"
#include "common.h"

#include <string>
#include <string_view>

namespace orv::fuzz {

inline void zip_read(std::string_view input) {
  try {
    ZipReader z(input);
    for (const ZipEntry& e : z.entries()) {
      try {
        std::string bytes = z.read(e);
        FUZZ_CHECK(bytes.size() == e.size, "entry " + e.name + " read " + std::to_string(bytes.size()) +
                                               " bytes, header declares " + std::to_string(e.size));
      } catch (const ZipError&) {
      }
    }
  } catch (const ZipError&) {
  }
}

}  // namespace orv::fuzz
