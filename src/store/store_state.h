// The in-memory data store (guarded by App::LOCK).
#pragma once

#include "store/json.h"

namespace orv {

struct StoreState {
  // "version", "excelVersion", "data", "savedBy", "savedAt" and any other
  // members the data file held, in file order.
  Json doc = Json{{"version", 0}, {"excelVersion", 0}, {"data", nullptr}};
};

}  // namespace orv
