// All fuzz entries by name, for the regression replay.
#pragma once

#include "entry_audit_query.h"
#include "entry_http_request.h"
#include "entry_json_roundtrip.h"
#include "entry_merge.h"
#include "entry_restore.h"
#include "entry_zip_read.h"

namespace orv::fuzz {

struct Entry {
  const char* name;  // also the folder name under corpus/ and regressions/
  void (*run)(std::string_view input);
};

inline constexpr Entry ENTRIES[] = {
    {"http_request", http_request}, {"json_roundtrip", json_roundtrip}, {"merge", merge},
    {"audit_query", audit_query},   {"zip_read", zip_read},             {"restore", restore},
};

}  // namespace orv::fuzz
