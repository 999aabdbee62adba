// Save figures beyond the single save: many computers saving at once, and
// what checking the blocks copied from data.json costs a save. They measure
// with the driver's own save and floor helpers, lent through SaveBench, so
// they time exactly what the other save figures time.
#pragma once

#include "institute.h"
#include "support/harness.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvbench {

struct SaveBench {
  fs::path prog;             // the program folder the server runs in
  fs::path unchecked_server;  // the bench-only build whose saves copy blocks unchecked
  InstituteSize size;
  std::function<int()> port;
  // One save of a 10-record change set of round `round` on `c`, in ms.
  std::function<double(orvtest::Conn&, int round)> timed_save;
  // `bytes` written to a file in `dir`, fsync'd and renamed over it, in s.
  std::function<double(const fs::path& dir, const std::string& bytes)> write_fsync_rename;
  // Stops the server, starts it again on the same folder, signs in again.
  std::function<void()> restart;
  // The driver's clock (seconds) and median.
  std::function<double()> now_s;
  std::function<double(std::vector<double>)> median;
};

// One figure line's content, for the driver to print.
struct ExtraFigure {
  std::string name;
  std::string unit;  // "ms" or "saves/s"
  bool at_least = false;  // target is a lowest ratio (else a highest)
  double target = 0;
  double value = NAN;
  double floor = NAN;
  std::string note;
};

// 32 connections saving at once, saves per second, against the whole-file
// writes + fsync + rename of the same data.json that fit in a second.
ExtraFigure concurrent_savers_figure(const SaveBench& b);

// The save's median with its copied blocks checked, against the same save
// by the bench-only build that copies them unchecked.
ExtraFigure block_check_figure(const SaveBench& b);

}  // namespace orvbench
