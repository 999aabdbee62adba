// The audit log: one compact JSON entry per line in "audit.jsonl", appended and
// never rewritten. When the file has grown past AUDIT_ROTATE_BYTES the next
// append first renames it over "audit_old.jsonl" (at most one old file).
// Administrators search and page the log through "/api/audit".
#pragma once

#include "app/app.h"
#include "base/http_types.h"
#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// A current file of more than this many bytes is set aside before the next
// append; a file of exactly this size is not.
inline constexpr std::uintmax_t AUDIT_ROTATE_BYTES = 8388608;

// Appends `entries` (an array of objects with "a", "c", "id", "n" and perhaps
// "ch") to the current audit file, each with "t" (one time stamp for the whole
// call), "u" = user and "ip" = ip added after its own members. One call's
// lines are written together under app.LOCK and always land in one file.
// An empty list touches no file. Never throws: a failure becomes the console
// line "  audit लिहिता आला नाही: {}" and the caller goes on.
void write_audit(App& app, const Json& entries, const std::string& user, const std::string& ip);

// The append of write_audit, handing back the console lines of its failures
// (empty when everything was written) instead of queueing them. Never throws.
std::vector<std::string> append_audit(App& app, const Json& entries, const std::string& user,
                                      const std::string& ip);

// The stored entries, newest first, each with "_i" (its position) added at
// the end. Positions count the lines of the current file from its last line
// back, then those of the old file, that hold a JSON object; other lines are
// passed over. Entries below position `before`, entries whose "u" is not
// exactly `user` (when not empty) and entries whose compact text, lower-cased,
// does not hold `q` trimmed and lower-cased (when not empty) are skipped.
// Stops once the result holds `limit` entries (so a limit of 0 or below
// returns at most one). Takes no lock; unreadable files are passed over.
Json read_audit(const App& app, long long limit = 300, const std::string& q = "",
                const std::string& user = "", std::optional<long long> before = std::nullopt);

// "/api/audit" (any method): query parameters "limit" (default 300, at most
// 2000), "before", "q" and "user"; replies 200 with read_audit's result.
// A "limit" that is not a whole decimal number raises HttpFailure.
Reply api_audit(App& app, Request& req, const Caller& caller);

}  // namespace orv
