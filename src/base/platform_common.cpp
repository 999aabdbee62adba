// The parts of the platform layer that are the same on every system.
#include "base/platform.h"

#include <mutex>

namespace orv::platform {

namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& notice_sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

}  // namespace

void set_notice_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> g(sink_mutex());
  notice_sink() = std::move(sink);
}

void notice(const std::string& text) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> g(sink_mutex());
    sink = notice_sink();
  }
  if (!sink) return;
  try {
    sink(text);
  } catch (...) {
    // A report that cannot be made is dropped; the caller goes on.
  }
}

}  // namespace orv::platform
