// Memo of snapshot summaries by (file name, modification time, size).
#pragma once

#include "base/json.h"

#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace orv {

struct SnapshotCache {
  std::mutex mu;
  std::map<std::tuple<std::string, long long, unsigned long long>, Json> entries;
};

}  // namespace orv
