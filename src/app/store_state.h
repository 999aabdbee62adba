// The in-memory data store (guarded by App::LOCK).
#pragma once

#include "base/json.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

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

struct PendingSave;  // a save waiting for its batch (store/data_store.cpp)

// Saves that arrive while a batch of saves is being merged and written wait
// here for the next batch, which merges them one after another under LOCK
// and writes data.json once for all of them. Its lock is taken only for
// moments, never while waiting for LOCK.
struct SaveQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PendingSave*> waiting;  // in order of arrival
  bool running = false;               // a batch is being merged and written
};

}  // namespace orv
