#include "save_figures_extra.h"

#include "base/fs.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvbench {

namespace {

// Runs `measure` into `f`; a failure makes the figure a miss with its reason.
ExtraFigure measured(ExtraFigure f, const std::function<void(ExtraFigure&)>& measure) {
  std::fprintf(stderr, "  .. %s\n", f.name.c_str());
  try {
    measure(f);
  } catch (const std::exception& e) {
    f.note = e.what();
  }
  return f;
}

std::string data_file_bytes(const SaveBench& b) {
  std::string bytes;
  if (!orv::read_file(b.prog / "data.json", bytes)) throw std::runtime_error("cannot read data.json");
  return bytes;
}

// Whole-file writes + fsync + rename of `bytes` per second, one after
// another, over about `seconds`.
double writes_per_second(const SaveBench& b, const std::string& bytes, double seconds) {
  double spent = 0;
  int n = 0;
  while (spent < seconds && n < 1000) {
    spent += b.write_fsync_rename(b.prog, bytes);
    ++n;
  }
  return n / spent;
}

}  // namespace

ExtraFigure concurrent_savers_figure(const SaveBench& b) {
  return measured({"32 computers saving at once (saves per second)", "saves/s", true, 0.8}, [&](ExtraFigure& f) {
    constexpr int CLIENTS = 32, SAVES_EACH = 8;
    // The floor is taken before and after, as the machine's load moves.
    const double floor_before = writes_per_second(b, data_file_bytes(b), 2);

    std::vector<std::unique_ptr<orvtest::Conn>> conns;
    for (int i = 0; i < CLIENTS; ++i) conns.push_back(std::make_unique<orvtest::Conn>(b.port()));
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    std::atomic<int> saved{0};
    std::mutex failed_mu;
    std::string failed;
    std::vector<double> times;
    std::vector<std::thread> th;
    for (int i = 0; i < CLIENTS; ++i)
      th.emplace_back([&, i] {
        gate.wait();
        for (int k = 0; k < SAVES_EACH; ++k) {
          try {
            double ms = b.timed_save(*conns[static_cast<size_t>(i)], 20000 + i * SAVES_EACH + k);
            std::lock_guard<std::mutex> g(failed_mu);
            times.push_back(ms);
            ++saved;
          } catch (const std::exception& e) {
            std::lock_guard<std::mutex> g(failed_mu);
            failed = e.what();
            return;
          }
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double t0 = b.now_s();
    go.set_value();
    for (auto& t : th) t.join();
    const double wall = b.now_s() - t0;
    if (!failed.empty()) throw std::runtime_error("a save failed: " + failed);

    const double floor_after = writes_per_second(b, data_file_bytes(b), 2);
    std::error_code ec;
    fs::remove(b.prog / "bench_floor.json", ec);
    f.value = saved / wall;
    f.floor = (floor_before + floor_after) / 2;
    f.note = fmt::format(
        "{} saves in {:.1f} s, each {:.0f} ms median; floor: data.json written, fsync'd and renamed, one after "
        "another ({:.1f} and {:.1f}/s before and after)",
        saved.load(), wall, b.median(times), floor_before, floor_after);
  });
}

ExtraFigure block_check_figure(const SaveBench& b) {
  return measured({"save, copied blocks checked vs unchecked (median)", "ms", false, 1.05}, [&](ExtraFigure& f) {
    if (!fs::exists(b.unchecked_server))
      throw std::runtime_error("no unchecked build at " + b.unchecked_server.string());
    const fs::path exe = b.prog / "orvanta-server";
    const fs::path checked = b.prog / "orvanta-server.checked";
    fs::copy_file(exe, checked, fs::copy_options::overwrite_existing);
    // The running executable is replaced by a rename, never written into.
    auto run_with = [&](const fs::path& bin) {
      const fs::path next = b.prog / "orvanta-server.next";
      fs::copy_file(bin, next, fs::copy_options::overwrite_existing);
      fs::rename(next, exe);
      b.restart();
    };
    std::vector<double> with, without;
    int round = 30000;
    try {
      // The builds take short turns in the order ABBA, so a machine that
      // speeds up or slows down (a shared one does, by far more than the
      // check costs) weighs on both alike.
      for (int turn = 0; turn < 16; ++turn) {
        const bool unchecked = (turn % 4 == 1 || turn % 4 == 2);
        run_with(unchecked ? b.unchecked_server : checked);
        orvtest::Conn c(b.port());
        b.timed_save(c, round++);  // the first save after a start: not counted
        for (int i = 0; i < 10; ++i) (unchecked ? without : with).push_back(b.timed_save(c, round++));
      }
    } catch (...) {
      run_with(checked);
      throw;
    }
    run_with(checked);
    fs::remove(checked);
    f.value = b.median(with);
    f.floor = b.median(without);
    f.note = fmt::format("{} + {} saves, the two builds taking turns; floor: the bench-only build that copies the "
                         "unchanged blocks of data.json without checking them",
                         with.size(), without.size());
  });
}

}  // namespace orvbench
