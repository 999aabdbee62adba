// The "bodies" group: what request bodies cost in memory while they arrive.
// Bodies that announce 20 MiB and send one byte must cost about nothing; a
// crowd of 300 real 20 MiB uploads at 1 MB/s each (6 GB in all, far more
// than the server lets arrive at once) must keep the server's memory within
// its body budget plus a margin, refusing the bodies beyond it with 503
// "busy", while a computer that saves and polls meanwhile is timed.
#include "body_budget.h"

#include "base/json.h"
#include "base/platform.h"
#include "http/body_limits.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvbench {

namespace {

using orv::Json;
using orvtest::Conn;
using orvtest::Server;

// 20 × 1,048,576 bytes, which is 320 pieces of PIECE bytes exactly. At RATE one upload lasts
// 20971520 / 1e6, about 21 s.
constexpr std::size_t BODY = 20971520;  // the largest JSON and workbook body
constexpr double RATE = 1e6;            // bytes a second, per upload
constexpr std::size_t PIECE = 64 * 1024;

double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// /proc counts in units of 1024 bytes while the figures use decimal megabytes: 100,000 kB gives
// 102.4 MB.
double mb(long kb) { return static_cast<double>(kb) * 1.024 / 1000.0; }

// Sorts its own copy, so the caller's samples keep their order. No samples gives NAN, which the
// note then prints.
double p99(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  // Nearest rank: 200 samples give ceil(198) - 1 = index 197. With fewer than 100 samples this is
  // the largest one.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(v.size() * 0.99)) - 1)];
}

void progress(const std::string& s) {
  std::fprintf(stderr, "  .. %s\n", s.c_str());
  std::fflush(stderr);
}

// Builds the head alone, so a caller can announce a length without ever sending that many bytes.
std::string post_head(int port, const std::string& target, const std::string& cookie, std::size_t length) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Length: {}\r\n\r\n", target, port,
                     cookie.empty() ? "" : "Cookie: " + cookie + "\r\n", length);
}

bool send_all(int fd, const char* data, std::size_t size) {
  for (std::size_t off = 0; off < size;) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The zero timeout makes this a check that never waits. A hang-up or socket error also counts as
  // readable, since poll reports those unasked.
  return ::poll(&p, 1, 0) > 0;
}

// The status and body of the reply on `fd`, read within `seconds`; status 0
// when none came whole.
std::pair<int, std::string> read_reply(int fd, double seconds) {
  std::string buf;
  const double deadline = now_s() + seconds;
  for (;;) {
    const std::size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos && buf.rfind("HTTP/1.1 ", 0) == 0) {
      const std::size_t cl = buf.find("\r\nContent-Length: ");
      // 18 is the length of the searched text, line break included, so stoul starts at the digits.
      // The cl < end test keeps a match inside the body from being taken for a header; without the
      // header the body counts as empty.
      const std::size_t length = cl != std::string::npos && cl < end ? std::stoul(buf.substr(cl + 18)) : 0;
      if (buf.size() >= end + 4 + length) return {std::stoi(buf.substr(9, 3)), buf.substr(end + 4, length)};
    }
    const double left = deadline - now_s();
    if (left <= 0) return {0, ""};
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out anew on each pass, so a reply that trickles in cannot stretch
    // the deadline. The added 1 keeps a remainder below a millisecond from becoming a zero
    // timeout.
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) return {0, ""};
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return {0, ""};
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// A computer that saves one record and polls the version, over and over, on
// two connections of its own, until stopped: the latencies of each.
class SideLoad {
 public:
  // Keeps references only: the server and the cookie string must outlive this object. Every
  // start() needs a stop() before destruction, because destroying a running std::thread terminates
  // the program.
  SideLoad(const Server& server, const std::string& cookie) : server_(server), cookie_(cookie) {}

  void start() {
    stop_ = false;
    saver_ = std::thread([this] { saves(); });
    poller_ = std::thread([this] { polls(); });
  }
  void stop() {
    stop_ = true;
    saver_.join();
    poller_.join();
  }
  // Each vector is filled by one thread without a lock, so read them, and `refused`, only after
  // stop() has joined both threads.
  std::vector<double> save_ms, poll_ms;
  int refused = 0;  // saves refused (503 busy or any other failure)

 private:
  orvtest::Headers headers() const {
    return {{"Cookie", cookie_}, {"Content-Type", "application/json"}, {"Accept-Encoding", "gzip"}};
  }
  void saves() {
    auto c = std::make_unique<Conn>(server_.port());
    // The round number goes into the name, so each save changes the same record again instead of
    // repeating what is stored. There is no pause between saves.
    for (int round = 0; !stop_; ++round) {
      const std::string body = orv::to_compact(
          Json{{"ops", {{"students", {{"up", Json::array({{{"id", "BODYBENCH1"}, {"name", fmt::format("R{}", round)}}})}}}}}});
      const double t0 = now_s();
      auto r = c->call("POST", "/api/data", body, headers());
      const double ms = (now_s() - t0) * 1000;
      if (r && r->status == 200) {
        save_ms.push_back(ms);
      } else {
        ++refused;
        c = std::make_unique<Conn>(server_.port());  // a refusal closes the connection
      }
    }
  }
  void polls() {
    Conn c(server_.port());
    while (!stop_) {
      const double t0 = now_s();
      auto r = c.call("GET", "/api/version", "", headers());
      // The first failed poll ends this thread; the latencies gathered until then stay in poll_ms.
      if (!r || r->status != 200) return;
      poll_ms.push_back((now_s() - t0) * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const Server& server_;
  const std::string& cookie_;
  std::atomic<bool> stop_{false};
  std::thread saver_, poller_;
};

BodyFigure announced_figure(const Server& server) {
  BodyFigure f{"VmRSS growth, 100 bodies announcing 20 MiB, 1 byte sent", "MB", NAN, 30, ""};
  progress(f.name);
  const long before = server.status_kb("VmRSS:");
  std::vector<int> fds;
  // The brace is the single body byte sent; the server is left waiting for the other 20,971,519.
  const std::string head = post_head(server.port(), "/api/login", "", BODY) + "{";
  for (int i = 0; i < 100; ++i) {
    int fd = orvtest::connect_to(server.port());
    if (fd < 0 || !send_all(fd, head.data(), head.size())) {
      f.note = "could not connect";
      break;
    }
    fds.push_back(fd);
  }
  // Gives the server time to take in all the heads and reserve whatever it reserves before its
  // memory is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long during = server.status_kb("VmRSS:");
  // A failed connection leaves the value NAN, so growth from fewer than 100 bodies is never
  // reported as the figure. The target of 30 MB allows 0.3 MB for each.
  if (f.note.empty()) {
    f.value = mb(during - before);
    f.note = fmt::format("VmRSS {:.1f} MB before, {:.1f} MB with them; {:.0f} MB announced", mb(before), mb(during),
                         100 * BODY / 1e6);
  }
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return f;
}

BodyFigure crowd_figure(const Server& server, const std::string& cookie) {
  // Worked out from this machine's memory and this process's environment, so the target fits a
  // server running with the same ones.
  const std::size_t budget = orv::body_budget_for(orv::platform::physical_memory(), std::getenv(orv::BODY_BUDGET_ENV));
  const double budget_mb = static_cast<double>(budget) / 1e6;
  BodyFigure f{"VmRSS peak, 300 uploads of 20 MiB at 1 MB/s each", "MB", NAN, budget_mb + 150, ""};
  progress(f.name);
  const std::string user = server.login("telecaller1", orvtest::TELE_PW);
  if (user.empty()) {
    f.note = "sign-in refused";
    return f;
  }

  progress("  a save and a poll alone, 5 s");
  SideLoad alone(server, cookie);
  alone.start();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // Joins both threads before the crowd starts, so the baseline latencies hold no request made
  // under load.
  alone.stop();

  std::atomic<bool> sampling{true};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      // Only this thread writes `peak`, so a separate load and store lose nothing. A spike shorter
      // than the 50 ms between samples can slip by; the VmHWM in the note is the kernel's own
      // high-water mark, over the server's whole life.
      peak = std::max(peak.load(), server.status_kb("VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  SideLoad side(server, cookie);
  side.start();

  progress("  300 uploads, about 21 s");
  // One read-only buffer shared by all 300 threads, so the driver does not hold 6 GB of bodies
  // itself. Its content is no workbook, so an upload that is read whole ends in 400 "not xlsx".
  static const std::string piece(PIECE, 'x');
  const std::string head = post_head(server.port(), "/api/excel", user, BODY);
  std::mutex mu;
  int whole = 0, busy = 0, other = 0;
  std::string other_seen;
  std::vector<std::thread> uploads;
  const double t0 = now_s();
  for (int i = 0; i < 300; ++i)
    uploads.emplace_back([&] {
      int fd = orvtest::connect_to(server.port());
      bool sent = fd >= 0 && send_all(fd, head.data(), head.size());
      const double start = now_s();
      for (std::size_t off = 0; sent && off < BODY; off += PIECE) {
        if (readable_now(fd)) break;  // refused before the end: the reply is there
        // Due times count from the start of the upload, not from the previous piece, so a late
        // send is caught up: the piece at offset 655,360 is due 0.655 s in, however long the ones
        // before it took.
        const double due = start + static_cast<double>(off) / RATE;
        const double wait = due - now_s();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        sent = send_all(fd, piece.data(), std::min(PIECE, BODY - off));
      }
      // Read even when sending failed, since the server may have answered 503 and closed while a
      // piece was under way.
      auto [status, body] = fd >= 0 ? read_reply(fd, 30) : std::pair<int, std::string>{0, ""};
      if (fd >= 0) ::close(fd);
      // Guards the three counters and other_seen, which the upload threads share.
      std::lock_guard<std::mutex> g(mu);
      // Status and body must both match exactly. Anything else, a missing reply (status 0)
      // included, counts as other, and only the first of those is kept for the note.
      if (status == 400 && body == "{\"error\": \"not xlsx\"}")
        ++whole;
      else if (status == 503 && body == "{\"error\": \"busy\"}")
        ++busy;
      else if (++other == 1)
        other_seen = fmt::format("{} {}", status, body.substr(0, 60));
    });
  for (auto& t : uploads) t.join();
  const double took = now_s() - t0;
  // The side load runs until the last upload has ended, and the sampler outlasts both, so the peak
  // covers the whole crowd. After these joins the results can be read without the lock.
  side.stop();
  sampling = false;
  sampler.join();

  f.value = mb(peak);
  f.note = fmt::format(
      "budget {:.0f} MB; {} read whole, {} refused 503 busy{} in {:.1f} s; meanwhile save p99 {:.1f} ms "
      "(alone {:.1f} ms; {} saves, {} refused), poll p99 {:.1f} ms (alone {:.1f} ms); VmHWM {:.1f} MB",
      budget_mb, whole, busy, other ? fmt::format(", {} other (first: {})", other, other_seen) : "", took,
      p99(side.save_ms), p99(alone.save_ms), side.save_ms.size(), side.refused, p99(side.poll_ms), p99(alone.poll_ms),
      mb(server.status_kb("VmHWM:")));
  return f;
}

}  // namespace

void body_budget_figures(const Server& server, const std::string& cookie, const std::function<void(BodyFigure)>& add) {
  // Goes first, so its starting VmRSS is read before the crowd has made the server's memory grow.
  add(announced_figure(server));
  add(crowd_figure(server, cookie));
}

}  // namespace orvbench
