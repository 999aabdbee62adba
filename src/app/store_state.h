// The in-memory data store (guarded by App::LOCK).
#pragma once

#include "base/json.h"

#include <memory>

namespace orv {

class StoreTexts;  // the store's kept written forms, owned by the store

struct StoreState {
  StoreState() = default;
  // Moved, never copied: a copy would share the kept texts of the original
  // and be written from texts that no longer match its data.
  StoreState(StoreState&&) = default;
  StoreState& operator=(StoreState&&) = default;
  StoreState(const StoreState&) = delete;
  StoreState& operator=(const StoreState&) = delete;

  // "version", "excelVersion", "data", "savedBy", "savedAt" and any other
  // members the data file held, in file order.
  Json doc = Json{{"version", 0}, {"excelVersion", 0}, {"data", nullptr}};
  // The compact text of the client data, kept in blocks between changes
  // (data.json is written from it and from data.json itself); every change
  // of doc["data"] tells it what changed. Made by
  // the store on first use (held by pointer so this state needs nothing of
  // the store's code).
  std::shared_ptr<StoreTexts> texts;
};

}  // namespace orv
