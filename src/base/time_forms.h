// Every date and time form the system writes. All are the host's local time,
// zero-padded, 24-hour clock; the year-first forms sort as text in time order.
#pragma once

#include <ctime>
#include <string>

namespace orv {

// "%Y-%m-%d %H:%M:%S": account "created", "savedAt", audit "t", console lines.
std::string now_str();
// "%Y-%m-%d_%H%M%S": names of manual and safety snapshots and archives.
std::string backup_stamp();
// "%Y-%m-%d": names of daily copies and daily archives.
std::string today_str();
// `t` in local time in the strftime form `format`.
std::string format_local(std::time_t t, const char* format);
// Seconds since 1970 (UTC), with a fraction.
double epoch_now();

}  // namespace orv
