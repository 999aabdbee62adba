// The in-memory data store (guarded by App::LOCK).
#pragma once

#include "shell/gzip.h"
#include "store/json.h"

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
  // Its compressed form, made on first use by a client that accepts gzip
  // (outside LOCK) and shared until the data changes.
  std::shared_ptr<const LazyDeflate> data_deflate;
};

}  // namespace orv
