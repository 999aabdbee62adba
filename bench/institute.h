// A deterministic large institute for the benchmarks: the same seed gives
// the same bytes on every machine, so figures of different runs compare.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvbench {

namespace fs = std::filesystem;
using orv::Json;

struct InstituteSize {
  int students = 5000;
  int followups = 50000;
  int payments = 10000;
  int batches = 40;
  int courses = 30;
  int media_files = 200;
  std::size_t media_bytes = 150 * 1024;
  std::uintmax_t audit_current_bytes = 8388608 - 262144;  // stays below the rotation size while the bench appends
  std::uintmax_t audit_old_bytes = 8388608 + 2048;        // an old file is one that crossed the rotation size
};

// A small fast generator (splitmix64): deterministic across platforms.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. n-1
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  template <class C>
  const auto& pick(const C& c) {
    return c[static_cast<std::size_t>(below(static_cast<int>(std::size(c))))];
  }

 private:
  std::uint64_t s_;
};

// The whole store as the server keeps it in data.json:
// {"version", "excelVersion", "data", "savedBy", "savedAt"}.
Json make_store(const InstituteSize& size);

// Writes data.json (file form, through the project's own writer), the media
// folder, audit.jsonl and audit_old.jsonl into `dir`.
void write_institute(const fs::path& dir, const InstituteSize& size);

// A change set of `records` records for round `round`: edits of existing
// follow-up calls and students and new follow-up calls (marked "_new"),
// as a telecaller's computer sends after a few calls.
Json make_change_set(const InstituteSize& size, int round, int records);

// A 150 KB-ish JPEG-looking file: FF D8 start, JFIF head, random scan data, FF D9 end.
std::string jpeg_like(Rng& rng, std::size_t bytes);

// "STU0001", "FOL00001", ...
std::string student_id(int n);
std::string followup_id(int n);

}  // namespace orvbench
