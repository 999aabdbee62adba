#include "base/console.h"

#include "base/platform.h"
#include "base/text.h"
#include "base/time_forms.h"

#include <thread>

namespace orv {

void Console::start() {
  // What the platform layer cannot tell a caller (a folder that could not
  // be flushed, a pruning that could not list) becomes an event line here.
  platform::set_notice_sink([this](const std::string& text) { log("  [" + now_str() + "] " + console_safe(text)); });
  std::thread([this] { worker(); }).detach();
}

void Console::log(std::string line) {
  try {
    {
      std::lock_guard<std::mutex> g(mu_);
      queue_.push_back(std::move(line));
    }
    cv_.notify_one();
  } catch (...) {
    // Out of memory while queueing: the line is dropped, the caller goes on.
  }
}

std::vector<std::string> Console::queued() {
  std::lock_guard<std::mutex> g(mu_);
  return {queue_.begin(), queue_.end()};
}

void Console::print(const std::string& line) { platform::write_stdout(line + "\n"); }

void Console::worker() {
  for (;;) {
    std::string line;
    {
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait(g, [this] { return !queue_.empty(); });
      line = std::move(queue_.front());
      queue_.pop_front();
    }
    print(line);  // a failed write drops the line; stdio never throws
  }
}

}  // namespace orv
