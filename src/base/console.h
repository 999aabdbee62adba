// Console output. While the server serves, every line goes through `log`,
// which only queues it: a console window that holds a selection blocks the
// printer thread alone, never a request.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace orv {

class Console {
 public:
  // Starts the printer thread (a daemon: it never keeps the process alive)
  // and takes the platform layer's notices (platform::notice) as lines.
  void start();
  // Queues one line; returns at once and never fails.
  void log(std::string line);
  // Writes a line directly (start and end messages), flushing at once.
  static void print(const std::string& line);
  // The lines still queued (all of them while no printer thread runs, as in
  // tests that drive the code in-process).
  std::vector<std::string> queued();

 private:
  void worker();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
};

}  // namespace orv
