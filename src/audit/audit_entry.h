// One entry of the audit log as the parts that audit make it, before
// write_audit adds the time, the user and the address.
#pragma once

#include "base/json.h"

#include <string>
#include <string_view>
#include <utility>

namespace orv {

// {"a": action, "c": area (a collection, "user", "data", "settings"),
//  "id": what it names, "n": its label}, members in that order.
inline Json audit_entry(std::string_view action, std::string_view area, Json id, std::string label) {
  Json e = Json::object();
  e["a"] = action;
  e["c"] = area;
  e["id"] = std::move(id);
  e["n"] = std::move(label);
  return e;
}

}  // namespace orv
