// Shared by the fuzz entries: the check that turns a broken guarantee into a
// failure, and scratch folders for the entries that need files.
//
// Every entry is a plain function of the input bytes. The libFuzzer driver
// (fuzz_target.cpp) aborts on a Violation or any other escaping exception, so
// the fuzzer records the input; the unit test fuzz_regressions_test.cpp
// replays the stored inputs through the same functions.
#pragma once

#include "base/fs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace orv::fuzz {

// A guarantee of the code under test did not hold for this input.
struct Violation : std::logic_error {
  using std::logic_error::logic_error;
};

#define FUZZ_CHECK(cond, what)                                                                       \
  do {                                                                                               \
    if (!(cond))                                                                                     \
      throw ::orv::fuzz::Violation(std::string(__FILE__) + ":" + std::to_string(__LINE__) + ": " + \
                                   std::string(what));                                               \
  } while (0)

// A folder of its own for this process, emptied on each call and removed at
// exit. It lies in ORV_FUZZ_TMP when that is set, else in /dev/shm when that
// exists (no disk flushes per run), else in the system's temporary folder.
inline fs::path scratch_dir(const std::string& name) {
  struct Holder {
    fs::path path;
    ~Holder() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  };
  static std::map<std::string, Holder> dirs;
  Holder& h = dirs[name];
  if (h.path.empty()) {
    fs::path root;
    if (const char* env = std::getenv("ORV_FUZZ_TMP"); env && *env) root = env;
    else if (is_dir("/dev/shm")) root = "/dev/shm";
    else root = fs::temp_directory_path();
    std::random_device rd;
    h.path = root / ("orv-fuzz-" + name + "-" + std::to_string(rd()) + std::to_string(rd()));
  }
  std::error_code ec;
  fs::remove_all(h.path, ec);
  fs::create_directories(h.path);
  return h.path;
}

// Plain writes for laying fixtures (no flush to disk: scratch files only).
inline void put_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot lay fixture " + path_text(p));
}

// Every regular file under `dir` by its '/'-separated relative path.
inline std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).generic_string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
      continue;
    }
    std::string bytes;
    read_file(e.path(), bytes);
    out[rel] = std::move(bytes);
  }
  return out;
}

}  // namespace orv::fuzz
