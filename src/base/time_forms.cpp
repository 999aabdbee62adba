/*
 * Turns clock readings into text or seconds; the three stamp functions differ only in the format
 * they hand to format_local.
 */
#include "base/time_forms.h"

#include "base/platform.h"

#include <chrono>

namespace orv {

std::string format_local(std::time_t t, const char* format) {
  std::tm tm = platform::local_time(t);
  char buf[64];
  // strftime returns 0 when the result and its terminator do not fit in buf, which makes the text
  // empty.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string now_str() { return format_local(std::time(nullptr), "%Y-%m-%d %H:%M:%S"); }
std::string backup_stamp() { return format_local(std::time(nullptr), "%Y-%m-%d_%H%M%S"); }
std::string today_str() { return format_local(std::time(nullptr), "%Y-%m-%d"); }

double epoch_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace orv
