#include "base/console.h"

#include "base/platform.h"

#include <thread>

namespace orv {

void Console::start() {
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
