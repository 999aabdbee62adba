// Reads stretches of a file ahead of the one who writes them on, on a thread
// of its own, and checks each part of a stretch against the hash its bytes
// had when they were written there. The writer of data.json copies the
// blocks a save left alone this way: reading and checking one stretch runs
// while the one before it is written, so the check costs the save next to
// nothing, and no byte is handed on before it has passed.
#pragma once

#include "base/platform.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv {

class CheckedReader {
 public:
  struct Part {
    std::uint64_t size = 0;
    std::uint64_t hash = 0;  // text_hash of its bytes as written
  };
  // Parts that lie one after another in the file, from `at`.
  struct Stretch {
    std::uint64_t at = 0;
    std::vector<Part> parts;
  };
  // The bytes of a stretch, and how many of its parts, from the first, are
  // as written: all of them, unless one failed its check or the file could
  // not give them back.
  struct Read {
    std::string bytes;
    size_t good = 0;
  };

  // Opens `path` and starts reading `stretches` in order. With `check`
  // false, parts are taken as they are found (for measuring the check).
  CheckedReader(const std::filesystem::path& path, std::vector<Stretch> stretches, bool check);
  ~CheckedReader();
  CheckedReader(const CheckedReader&) = delete;
  CheckedReader& operator=(const CheckedReader&) = delete;

  // False when the file could not be opened: nothing can be read then.
  bool is_open() const { return open_; }
  // The next stretch, once read. Rethrows what reading it threw.
  Read next();
  // A buffer to read a later stretch into.
  void give_back(std::string buffer);

 private:
  Read read(size_t k, std::string buffer);
  void run();
  void stop();

  platform::FileReader file_;  // read by the reading thread alone while it runs
  bool open_;
  std::vector<Stretch> stretches_;
  bool check_;
  size_t taken_ = 0;  // stretches handed out by next()

  // Shared with the reading thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Read> ready_;
  std::vector<std::string> spare_;
  std::exception_ptr failed_;
  bool stopping_ = false;
  std::thread thread_;  // none when it could not be started: next() reads then
};

}  // namespace orv
