// The in-memory data store (guarded by App::LOCK).
#pragma once

#include "shell/gzip.h"
#include "store/json.h"

#include <cstddef>
#include <memory>
#include <string>

namespace orv {

struct StoreState {
  // "version", "excelVersion", "data", "savedBy", "savedAt" and any other
  // members the data file held, in file order.
  Json doc = Json{{"version", 0}, {"excelVersion", 0}, {"data", nullptr}};
  // Compact text of doc["data"], made once per change of the data and shared
  // by every reply that carries it; null when it must be made afresh.
  std::shared_ptr<const std::string> data_text;
  // Its compressed form, made (outside LOCK) in the background right after a
  // change, or else on first use by a client that accepts gzip, and shared
  // until the data changes.
  std::shared_ptr<const LazyDeflate> data_deflate;
  // Sizes of the last file form of doc and the last compact text of the
  // data (0: none yet), so the next ones are reserved whole at once.
  size_t file_form_size = 0;
  size_t data_text_size = 0;
  // Where the file form of doc is made for each write of data.json; kept
  // between writes so its memory is reused.
  std::string file_buffer;
};

}  // namespace orv
