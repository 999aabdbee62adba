// The in-memory data store (guarded by App::LOCK).
#pragma once

#include "store/json.h"
#include "store/store_texts.h"

namespace orv {

struct StoreState {
  // "version", "excelVersion", "data", "savedBy", "savedAt" and any other
  // members the data file held, in file order.
  Json doc = Json{{"version", 0}, {"excelVersion", 0}, {"data", nullptr}};
  // The written forms of doc and of its client data, kept in blocks between
  // changes; every change of doc["data"] tells them what changed.
  StoreTexts texts;
};

}  // namespace orv
