// The "restore" group: an upload restore of an archive that holds 20,000
// media files, timed whole, while one connection polls /api/version on a
// fixed schedule. Each poll's wait is counted from the moment it was due,
// not from when it could be sent, so a poll held up behind the restore
// counts once for every turn it missed (a stall of 16 s weighs as the 1,600
// polls that other computers would have made in it).
#include "restore_figures.h"

#include "support/harness.h"

#include "base/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvbench {

namespace {

namespace fs = std::filesystem;
using orvtest::Conn;
using orvtest::Response;
using orvtest::Server;

constexpr double POLL_EVERY_S = 0.01;
constexpr int ROUNDS = 3;

double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? NAN : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The media file of index i: a JPEG mark and a few bytes that differ per file.
std::string media_name(size_t i) { return fmt::format("st{}_{}.jpg", i / 3 + 1, i % 3 == 0 ? "photo" : i % 3 == 1 ? "sign" : "seal"); }
std::string media_bytes(size_t i) { return std::string("\xFF\xD8\xFF\xE0", 4) + fmt::format("picture {:08d} ", i) + std::string(40, 'x'); }

void write_plain(const fs::path& p, const std::string& bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + p.string());
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + p.string());
}

// The least a durable restore of these files does: each written to its .tmp,
// flushed to stable storage and renamed onto its name, one after another,
// and the folder flushed once at the end.
double floor_ms(const fs::path& dir, size_t media) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const double t0 = now_s();
  for (size_t i = 0; i < media; ++i) {
    const fs::path to = dir / media_name(i), tmp = dir / (media_name(i) + ".tmp");
    const std::string bytes = media_bytes(i);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      throw std::runtime_error("floor: cannot write " + tmp.string());
    ::close(fd);
    if (::rename(tmp.c_str(), to.c_str()) != 0) throw std::runtime_error("floor: cannot rename " + tmp.string());
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) ::fsync(dfd), ::close(dfd);
  const double ms = (now_s() - t0) * 1000;
  fs::remove_all(dir);
  return ms;
}

}  // namespace

RestoreRun measure_restore(const fs::path& work, const fs::path& server_bin, size_t media) {
  const fs::path prog = work / "restore";
  fs::remove_all(prog);
  fs::create_directories(prog / "media");
  fs::copy_file(server_bin, prog / "orvanta-server");
  write_plain(prog / orvtest::SEED_FILE_NAME, orvtest::default_seed());
  for (size_t i = 0; i < media; ++i) write_plain(prog / "media" / media_name(i), media_bytes(i));

  Server::Options o;
  o.folder = prog;
  Server server(std::move(o));
  const std::string cookie = server.login("admin", orvtest::ADMIN_PW);
  if (cookie.empty()) throw std::runtime_error("sign-in refused");
  const orvtest::Headers as_admin = Server::as(cookie);
  Response init = server.post_json(
      "/api/data", orv::Json{{"init", true}, {"data", orv::Json{{"students", orv::Json::array({orv::Json{{"id", "st1"}}})}}}},
      as_admin);
  if (init.status != 200) throw std::runtime_error(fmt::format("hand-over: {}", init.status));
  Response archive = server.get("/api/backup-zip", as_admin);
  if (archive.status != 200) throw std::runtime_error(fmt::format("GET /api/backup-zip: {}", archive.status));

  RestoreRun run;
  std::vector<double> totals, floors, waits;
  for (int round = 0; round < ROUNDS; ++round) {
    std::atomic<bool> done{false};
    std::vector<std::pair<double, double>> round_waits;  // when due, how long it waited (ms)
    std::string poll_error;
    Conn poll(server.port());
    std::thread poller([&] {
      const double start = now_s();
      for (long i = 0; !done; ++i) {
        const double due = start + static_cast<double>(i) * POLL_EVERY_S;
        const double wait = due - now_s();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        auto r = poll.call("GET", "/api/version", "", as_admin);
        if (!r || r->status != 200) {
          poll_error = "GET /api/version failed during the restore";
          return;
        }
        round_waits.emplace_back(due, (now_s() - due) * 1000);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double t0 = now_s();
    Conn c(server.port());
    auto r = c.call("POST", "/api/restore-zip", archive.body, as_admin, 300);
    const double total = (now_s() - t0) * 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    poller.join();
    if (!r || r->status != 200) throw std::runtime_error(fmt::format("POST /api/restore-zip: {}", r ? r->status : 0));
    if (r->json().value("media", 0) != static_cast<int>(media)) throw std::runtime_error("the restore took too few media");
    if (!poll_error.empty()) throw std::runtime_error(poll_error);
    totals.push_back(total);
    // The polls that fell due while the restore ran.
    for (const auto& [due, wait] : round_waits)
      if (due >= t0 && due <= t0 + total / 1000) waits.push_back(wait);
    floors.push_back(floor_ms(work / "restore-floor", media));
  }
  std::sort(waits.begin(), waits.end());
  run.restore_ms = median(totals);
  run.floor_ms = median(floors);
  run.poll_p99_ms = waits.empty() ? NAN : waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
  run.poll_note = fmt::format("{} polls due every {:g} ms, each counted from when it was due; longest {:.0f} ms",
                              waits.size(), POLL_EVERY_S * 1000, waits.empty() ? NAN : waits.back());
  run.restore_note = fmt::format("{:.1f} MB archive, median of {}; floor: the media files written, fsync'd and "
                                 "renamed one by one",
                                 archive.body.size() / 1e6, ROUNDS);
  server.interrupt();
  server.kill_now();
  fs::remove_all(prog);
  return run;
}

}  // namespace orvbench
