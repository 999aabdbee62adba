// The benchmark driver behind `make bench`.
//
// It lays a large institute into a fresh program folder, starts the real
// server there on a free loopback port, and measures every figure against a
// floor measured in the same run on the same machine, so the ratios hold on
// any machine while the absolute numbers do not. Each figure is one line:
// name, measured value, floor, ratio, target, PASS or MISS. The driver
// always exits 0 when it could run at all: a missed figure is a finding,
// not a failure of the run.
//
// All traffic goes to 127.0.0.1; every loop is bounded in count and in time.
// This is a Linux tool (fork/exec, /proc), like the end-to-end harness.
#include "body_budget.h"
#include "institute.h"
#include "restore_figures.h"
#include "save_figures_extra.h"
#include "support/harness.h"

#include "base/fs.h"
#include "base/gzip.h"
#include "base/json.h"
#include "store/merge.h"
#include "store/store_texts.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvbench {

namespace {

using orvtest::Conn;
using orvtest::free_port;
using orvtest::Headers;
using orvtest::Response;
using orvtest::Server;

// ---------------------------------------------------------------- basics

double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void progress(const std::string& s) {
  std::fprintf(stderr, "  .. %s\n", s.c_str());
  std::fflush(stderr);
}

std::string read_text(const fs::path& p) {
  std::string out;
  if (!orv::read_file(p, out)) throw std::runtime_error("cannot read " + p.string());
  return out;
}

void write_text(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// ---------------------------------------------------------------- processes

// Waits for a program the driver started: its exit code, or -1 when it ran
// past `seconds` (it is killed then) or a signal ended it.
int finish(pid_t pid, double seconds) {
  if (auto code = orvtest::wait_child(pid, seconds)) return *code;
  ::kill(pid, SIGKILL);
  orvtest::wait_child(pid, 10);
  return -1;
}

// Runs a command to its end; returns its output (stdout and stderr).
std::string run_capture(const std::vector<std::string>& args, const fs::path& cwd, double seconds, int* status) {
  int p[2];
  if (::pipe(p) != 0) throw std::runtime_error("pipe");
  pid_t pid = orvtest::launch({args, cwd, -1, p[1]});
  ::close(p[1]);
  std::string out;
  char buf[4096];
  double deadline = now_s() + seconds;
  for (;;) {
    pollfd pf{p[0], POLLIN, 0};
    int left = static_cast<int>((deadline - now_s()) * 1000);
    if (left <= 0) break;
    if (::poll(&pf, 1, left) <= 0) break;
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int st = finish(pid, std::max(1.0, deadline - now_s()));
  if (status) *status = st;
  return out;
}

bool have_program(const std::string& name) {
  int st = -1;
  run_capture({"sh", "-c", "command -v " + name}, {}, 10, &st);
  return st == 0;
}

// ---------------------------------------------------------------- requests

// The headers a signed-in browser sends: its session cookie (none when
// empty), the JSON type of a body it posts, and `extra`.
Headers browser_headers(const std::string& method, const std::string& body, const std::string& cookie,
                        Headers extra) {
  if (!cookie.empty()) extra.emplace_back("Cookie", cookie);
  if (method == "POST" || !body.empty()) extra.emplace_back("Content-Type", "application/json");
  return extra;
}

// A keep-alive request on `c` as the browser sends it, for sending ahead of
// reading its reply (or again and again).
std::string request_text(const Conn& c, const std::string& method, const std::string& target,
                         const std::string& body, const std::string& cookie, Headers extra = {}) {
  return orvtest::raw_request(method, target, body, browser_headers(method, body, cookie, std::move(extra)), c.port(),
                              true);
}

// Sends that request and reads its reply.
std::optional<Response> call(Conn& c, const std::string& method, const std::string& target, const std::string& body,
                             const std::string& cookie, Headers extra = {}) {
  return c.call(method, target, body, browser_headers(method, body, cookie, std::move(extra)));
}

// ---------------------------------------------------------------- figures

enum class Kind { RatioAtMost, RatioAtLeast, AbsAtMost };

struct Figure {
  Figure(std::string n, std::string u, Kind k, double t)
      : name(std::move(n)), unit(std::move(u)), kind(k), target(t) {}

  std::string name;
  std::string unit;  // "ms", "req/s", "MB", "B", "x"
  Kind kind = Kind::RatioAtMost;
  double target = 0;
  double value = NAN;
  double floor = NAN;
  bool inverse = false;   // the ratio is floor / measured ("N times fewer")
  std::string note;

  double ratio() const {
    if (kind == Kind::AbsAtMost) return NAN;
    return inverse ? floor / value : value / floor;
  }
  bool measured() const { return std::isfinite(value) && (kind == Kind::AbsAtMost || std::isfinite(floor)); }
  bool pass() const {
    if (!measured()) return false;
    switch (kind) {
      case Kind::RatioAtMost: return ratio() <= target;
      case Kind::RatioAtLeast: return ratio() >= target;
      case Kind::AbsAtMost: return value <= target;
    }
    return false;
  }
};

std::string show(double v, const std::string& unit) {
  if (!std::isfinite(v)) return "n/a";
  if (unit == "ms") return v < 10 ? fmt::format("{:.2f} ms", v) : fmt::format("{:.1f} ms", v);
  if (unit == "req/s") return fmt::format("{:.0f} req/s", v);
  if (unit == "MB") return fmt::format("{:.1f} MB", v);
  if (unit == "B") return fmt::format("{:.0f} B", v);
  return fmt::format("{:.2f} {}", v, unit);
}

std::string target_text(const Figure& f) {
  switch (f.kind) {
    case Kind::RatioAtMost: return fmt::format("<= {:g}x", f.target);
    case Kind::RatioAtLeast: return fmt::format(">= {:g}x", f.target);
    case Kind::AbsAtMost: return fmt::format("<= {}", show(f.target, f.unit));
  }
  return "";
}

std::string figure_line(const Figure& f) {
  std::string result = f.pass() ? "PASS" : "MISS";
  std::string ratio = f.kind == Kind::AbsAtMost ? "-" : std::isfinite(f.ratio()) ? fmt::format("{:.2f}x", f.ratio()) : "n/a";
  std::string floor = f.kind == Kind::AbsAtMost ? "-" : show(f.floor, f.unit);
  std::string line = fmt::format("{:<52} {:>14} {:>14} {:>8} {:>10}  {}", f.name, show(f.value, f.unit), floor,
                                 ratio, target_text(f), result);
  if (!f.note.empty()) line += "   (" + f.note + ")";
  return line;
}

// ---------------------------------------------------------------- floors

// PBKDF2-HMAC-SHA-256 of 120000 iterations, as a sign-in computes it.
void pbkdf2_once() {
  static const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char out[32];
  const char* pw = "Admin@2468";
  PKCS5_PBKDF2_HMAC(pw, static_cast<int>(std::strlen(pw)), salt, sizeof salt, 120000, EVP_sha256(), sizeof out, out);
}

// Writes `bytes` to a temporary file in `dir`, flushes it to stable storage
// and renames it over its final name: the least a durable save does.
double write_fsync_rename(const fs::path& dir, const std::string& bytes) {
  fs::path tmp = dir / "bench_floor.json.tmp";
  fs::path dst = dir / "bench_floor.json";
  double t0 = now_s();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("open floor file");
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) throw std::runtime_error("write floor file");
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), dst.c_str()) != 0) throw std::runtime_error("rename floor file");
  return now_s() - t0;
}

// Copies `from` to `to` in chunks of 1 MiB and flushes it to stable storage:
// what the daily copy costs at least.
double copy_fsync(const fs::path& from, const fs::path& to) {
  double t0 = now_s();
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) throw std::runtime_error("open copy floor files");
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) throw std::runtime_error("read copy floor file");
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w <= 0) throw std::runtime_error("write copy floor file");
      done += w;
    }
  }
  ::fsync(out);
  ::close(out);
  ::close(in);
  return now_s() - t0;
}

// The name of today's daily copy, as the server forms it.
std::string today_copy_name() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char name[64];
  std::strftime(name, sizeof name, "data_%Y-%m-%d.json", &tm);
  return name;
}

// Drops the page cache of `p` (its pages are written out first, so they can
// go), so the next read comes from the disk; returns the share of its pages
// still cached afterwards (0 when all went). Only this file's pages go: the
// machine is shared, and its whole cache is not ours to drop.
double drop_cache(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + p.string());
  ::fsync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  struct stat st {};
  double left = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const long page = ::sysconf(_SC_PAGESIZE);
      const size_t pages = (static_cast<size_t>(st.st_size) + page - 1) / page;
      std::vector<unsigned char> in(pages);
      if (::mincore(map, static_cast<size_t>(st.st_size), in.data()) == 0) {
        size_t cached = 0;
        for (unsigned char b : in) cached += b & 1;
        left = static_cast<double>(cached) / pages;
      }
      ::munmap(map, static_cast<size_t>(st.st_size));
    }
  }
  ::close(fd);
  return left;
}

// A loopback server that does the least a server can for a whole-data read:
// on every request head it writes one reply prepared in memory (head and
// body in one buffer, one blocking send of it all), one thread per
// connection, with TCP_NODELAY like the server. What it measures is the
// cost of moving the bytes through the socket.
class MemoryServer {
 public:
  explicit MemoryServer(std::string reply) : reply_(std::move(reply)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("the memory floor server cannot listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~MemoryServer() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> hold(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string in;
    char buf[8192];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, end + 4);
      for (size_t off = 0; off < reply_.size();) {
        ssize_t n = ::send(fd, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
  }

  std::string reply_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

// A reply with the head fields a browser reads and `body`.
std::string prepared_reply(const std::string& body, bool gzipped) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n";
  if (gzipped) head += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
  return head + "\r\n" + body;
}

bool have_nginx();

// nginx serving `files` (name, bytes) from a folder of its own on a free
// loopback port, with its usual defaults; a name ending in ".gz" is served
// as gzip-compressed JSON (the header a server that compresses sends). It
// stops with this object.
class Nginx {
 public:
  Nginx(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) : dir_(dir) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "www");
    std::string locations;
    for (const auto& [name, bytes] : files) {
      write_text(dir_ / "www" / name, bytes);
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0)
        locations += fmt::format("  location = /{} {{ add_header Content-Encoding gzip; }}\n", name);
    }
    port_ = free_port();
    std::string conf;
    if (::geteuid() == 0) conf += "user root;\n";
    conf += fmt::format(
        "worker_processes auto;\npid {0}/nginx.pid;\nerror_log {0}/error.log warn;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n access_log off;\n keepalive_requests 1000000;\n keepalive_timeout 65;\n"
        " client_body_temp_path {0}/body;\n proxy_temp_path {0}/proxy;\n fastcgi_temp_path {0}/fastcgi;\n"
        " uwsgi_temp_path {0}/uwsgi;\n scgi_temp_path {0}/scgi;\n default_type application/json;\n"
        " server {{\n  listen 127.0.0.1:{1};\n  root {0}/www;\n  location / {{ }}\n{2} }}\n}}\n",
        dir_.string(), port_, locations);
    write_text(dir_ / "nginx.conf", conf);
    std::string bin = have_program("nginx") ? "nginx" : "/usr/sbin/nginx";
    pid_ = orvtest::launch(
        {{bin, "-e", (dir_ / "error.log").string(), "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string(), "-g",
          "daemon off;"},
         dir_});
    bool up = false;
    const auto& [probe_name, probe_bytes] = files.front();
    for (int i = 0; i < 100 && !up; ++i) {
      try {
        Conn probe(port_);
        auto pr = call(probe, "GET", "/" + probe_name, "", "");
        up = pr && pr->status == 200 && pr->body == probe_bytes;
      } catch (...) {
      }
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
      std::string log = fs::exists(dir_ / "error.log") ? read_text(dir_ / "error.log").substr(0, 300) : "";
      stop();
      throw std::runtime_error("nginx did not serve: " + log);
    }
  }
  ~Nginx() { stop(); }
  int port() const { return port_; }
  std::string url(const std::string& name) const { return fmt::format("http://127.0.0.1:{}/{}", port_, name); }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);
    finish(pid_, 10);
    pid_ = -1;
  }
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

bool have_nginx() { return have_program("nginx") || fs::exists("/usr/sbin/nginx"); }

// ---------------------------------------------------------------- the run

struct Bench {
  fs::path work, prog, server_bin, parse_floor_bin;
  fs::path simdjson_floor_bin;  // empty when libsimdjson-dev was not there to build it
  InstituteSize size;
  std::unique_ptr<Server> server;
  std::string cookie;
  std::vector<Figure> figures;
  std::vector<std::string> notes;
  int wrk_threads = 2;
  std::vector<std::string> only;  // groups to run (--only audit,save); empty: all

  bool want(const std::string& group) const {
    return only.empty() || std::find(only.begin(), only.end(), group) != only.end();
  }

  int port() const { return server->port(); }

  std::string login() {
    std::string session = server->login("admin", orvtest::ADMIN_PW);
    if (session.empty()) throw std::runtime_error("sign-in refused");
    return session;
  }

  // Stops the server as its window's Ctrl+C does (killing it after 10 s).
  void stop_server() {
    server->interrupt();
    server->kill_now();
  }

  void add(Figure f) {
    std::printf("%s\n", figure_line(f).c_str());
    std::fflush(stdout);
    figures.push_back(std::move(f));
  }

  // Runs one figure; a failure inside it (an endpoint that is not there
  // yet, a server that went away) makes that figure a MISS with the reason.
  void figure(Figure f, const std::function<void(Figure&)>& body) {
    progress(f.name);
    try {
      body(f);
    } catch (const std::exception& e) {
      if (f.note.empty()) f.note = e.what();
    }
    add(std::move(f));
  }

  void lay_out() {
    progress("generating the large institute in " + prog.string());
    fs::remove_all(prog);
    write_institute(prog, size);
    fs::copy_file(server_bin, prog / "orvanta-server");
    write_text(prog / orvtest::SEED_FILE_NAME, orvtest::default_seed());
    // The day's archive already exists, so the background worker's run 20 s
    // after each start finds it and builds nothing in the middle of a figure.
    fs::create_directories(prog / "backups");
    for (int d = 0; d < 2; ++d) {
      std::time_t t = std::time(nullptr) + d * 86400;
      std::tm tm{};
      ::localtime_r(&t, &tm);
      char name[64];
      std::strftime(name, sizeof name, "Orvanta_Auto_%Y-%m-%d.zip", &tm);
      write_text(prog / "backups" / name, "");
    }
    auto bytes = fs::file_size(prog / "data.json");
    notes.push_back(fmt::format("data.json {:.1f} MB; {} students, {} follow-up calls, {} fee receipts, {} batches, "
                                "{} courses; {} media files of {} KB; audit {:.1f} + {:.1f} MiB",
                                bytes / 1e6, size.students, size.followups, size.payments, size.batches, size.courses,
                                size.media_files, size.media_bytes / 1024,
                                fs::file_size(prog / "audit.jsonl") / 1048576.0,
                                fs::file_size(prog / "audit_old.jsonl") / 1048576.0));
  }

  // ------------------------------------------------------------ audit

  void audit_figures() {
    figure({"audit query, limit 300, no filter (median)", "ms", Kind::AbsAtMost, 20}, [&](Figure& f) {
      std::vector<double> t;
      Conn c(port());
      double until = now_s() + 10;
      for (int i = 0; i < 15 && now_s() < until; ++i) {
        double t0 = now_s();
        auto r = call(c, "GET", "/api/audit?limit=300", "", cookie);
        if (!r || r->status != 200) throw std::runtime_error("GET /api/audit failed");
        t.push_back((now_s() - t0) * 1000);
        if (i == 0) {
          auto v = orv::parse_json(r->body);
          if (!v || !v->is_array() || v->size() != 300) throw std::runtime_error("reply is not 300 entries");
        }
      }
      f.value = median(t);
    });

    const std::string no_match = "/api/audit?limit=300&q=zqxj-nomatch";
    auto scan = [&](Conn& c) {
      double t0 = now_s();
      auto r = call(c, "GET", no_match, "", cookie);
      if (!r || r->status != 200) throw std::runtime_error("GET /api/audit failed");
      if (r->body != "[]") throw std::runtime_error("the search matched something");
      return (now_s() - t0) * 1000;
    };
    auto read_both = [&] {
      double f0 = now_s();
      std::string a = read_text(prog / "audit.jsonl");
      std::string b = read_text(prog / "audit_old.jsonl");
      return (now_s() - f0) * 1000;
    };
    figure({"audit query, q matching nothing (full scan, median)", "ms", Kind::RatioAtMost, 2}, [&](Figure& f) {
      std::vector<double> t, fl;
      Conn c(port());
      scan(c);  // the files in the page cache
      double until = now_s() + 30;
      for (int i = 0; i < 9 && now_s() < until; ++i) {
        t.push_back(scan(c));
        fl.push_back(read_both());
      }
      f.value = median(t);
      f.floor = median(fl);
      f.note = "floor: reading both files forward, from the page cache";
    });

    figure({"audit query, q matching nothing, cold cache (median)", "ms", Kind::RatioAtMost, 2}, [&](Figure& f) {
      std::vector<double> t, fl;
      double left = 0;
      auto drop = [&] {
        left = std::max({left, drop_cache(prog / "audit.jsonl"), drop_cache(prog / "audit_old.jsonl")});
      };
      Conn c(port());
      double until = now_s() + 60;
      for (int i = 0; i < 7 && now_s() < until; ++i) {
        drop();
        t.push_back(scan(c));
        drop();
        fl.push_back(read_both());
      }
      f.value = median(t);
      f.floor = median(fl);
      f.note = fmt::format("floor: reading both files forward; before each, both files' pages dropped from the cache "
                           "(at most {:.0f}% stayed)",
                           left * 100);
    });
  }

  // ------------------------------------------------------------ sign-in

  void signin_figures() {
    const std::string body = orv::to_compact(Json{{"username", "admin"}, {"password", orvtest::ADMIN_PW}});
    figure({"sign-in (median)", "ms", Kind::RatioAtMost, 1.2}, [&](Figure& f) {
      std::vector<double> t, fl;
      double until = now_s() + 20;
      // Measured and floor alternate, and swap order every round, so a
      // machine that speeds up or slows down meanwhile weighs on both alike.
      for (int i = 0; i < 15 && now_s() < until; ++i) {
        auto ours = [&] {
          Conn c(port());
          double t0 = now_s();
          auto r = call(c, "POST", "/api/login", body, "");
          if (!r || r->status != 200) throw std::runtime_error("sign-in refused");
          t.push_back((now_s() - t0) * 1000);
        };
        auto floor = [&] {
          double f0 = now_s();
          pbkdf2_once();
          fl.push_back((now_s() - f0) * 1000);
        };
        if (i % 2) {
          floor();
          ours();
        } else {
          ours();
          floor();
        }
      }
      f.value = median(t);
      f.floor = median(fl);
      f.note = "floor: one PBKDF2-HMAC-SHA-256, 120000 iterations";
    });

    figure({"8 sign-ins at once (median wall time)", "ms", Kind::RatioAtMost, 1.3}, [&](Figure& f) {
      std::vector<double> t, fl;
      double until = now_s() + 30;
      for (int round = 0; round < 9 && now_s() < until; ++round) {
        std::vector<std::unique_ptr<Conn>> conns;
        for (int i = 0; i < 8; ++i) conns.push_back(std::make_unique<Conn>(port()));
        // Both sides start from threads that sleep on one gate, so neither
        // has its threads already running on cores when the clock starts.
        std::atomic<int> ok{0};
        std::promise<void> go;
        std::shared_future<void> gate = go.get_future().share();
        std::vector<std::thread> th;
        for (int i = 0; i < 8; ++i)
          th.emplace_back([&, i] {
            gate.wait();
            auto r = call(*conns[static_cast<size_t>(i)], "POST", "/api/login", body, "");
            if (r && r->status == 200) ++ok;
          });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        double t0 = now_s();
        go.set_value();
        for (auto& x : th) x.join();
        t.push_back((now_s() - t0) * 1000);
        if (ok != 8) throw std::runtime_error("a sign-in was refused");

        std::vector<std::thread> ph;
        std::promise<void> pgo;
        std::shared_future<void> pgate = pgo.get_future().share();
        for (int i = 0; i < 8; ++i)
          ph.emplace_back([&] {
            pgate.wait();
            pbkdf2_once();
          });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        double f0 = now_s();
        pgo.set_value();
        for (auto& x : ph) x.join();
        fl.push_back((now_s() - f0) * 1000);
      }
      f.value = median(t);
      f.floor = median(fl);
      f.note = "floor: 8 PBKDF2 in 8 threads";
    });
  }

  // ------------------------------------------------------------ whole-data reads

  struct WrkRun {
    double rps = 0;
    double requests = 0;
    double bytes = 0;  // heads included, and the part of the replies in flight at the end
  };

  // wrk against `url` with `conns` keep-alive connections (and as many
  // threads, up to wrk_threads) for `seconds`, sending `headers`.
  WrkRun wrk(const std::string& url, int conns, const Headers& headers, int seconds) {
    std::vector<std::string> args{"wrk", "-t", std::to_string(std::min(conns, wrk_threads)), "-c",
                                  std::to_string(conns), "-d", std::to_string(seconds) + "s", "--timeout", "60s"};
    for (const auto& [name, value] : headers) args.insert(args.end(), {"-H", name + ": " + value});
    args.push_back(url);
    int st = -1;
    std::string out = run_capture(args, work, seconds + 90, &st);
    auto pos = out.find("Requests/sec:");
    if (st != 0 || pos == std::string::npos) throw std::runtime_error("wrk failed: " + out.substr(0, 300));
    if (out.find("Non-2xx") != std::string::npos) throw std::runtime_error("wrk saw non-2xx replies");
    if (out.find("Socket errors") != std::string::npos) throw std::runtime_error("wrk saw socket errors");
    WrkRun r;
    r.rps = std::atof(out.c_str() + pos + 13);
    // "  1234 requests in 4.00s, 1.92GB read"
    auto in = out.find(" requests in ");
    auto read = out.find(" read", in);
    auto comma = out.rfind(", ", read);
    if (in != std::string::npos && read != std::string::npos && comma != std::string::npos && comma > in) {
      size_t line = out.rfind('\n', in);
      double requests = std::atof(out.c_str() + (line == std::string::npos ? 0 : line + 1));
      std::string amount = out.substr(comma + 2, read - comma - 2);
      double bytes = std::atof(amount.c_str());
      for (const char* unit : {"KB", "MB", "GB", "TB"})
        if (amount.find(unit) != std::string::npos) {
          bytes *= std::pow(1024.0, 1 + (std::string("KMGT").find(unit[0])));
          break;
        }
      r.requests = requests;
      r.bytes = bytes;
    }
    return r;
  }

  // The best of `rounds` wrk runs against each of `urls` in turn (taking
  // turns, so a machine that speeds up or slows down meanwhile weighs on
  // all alike), each long enough for some 30 replies per connection (3 to
  // 12 s). A run whose replies are not `reply_bytes` long fails: wrk counts
  // the bytes of the replies still in flight at its end too, so the bytes
  // it read lie between that many replies and as many again as there are
  // connections (less what wrk rounds off in its figure).
  std::vector<double> best_rps(const std::vector<std::pair<std::string, Headers>>& urls, int conns, size_t reply_bytes,
                               int rounds = 3) {
    const int seconds = static_cast<int>(std::clamp(reply_bytes * 30.0 * conns / 1.5e9, 3.0, 12.0));
    std::vector<double> best(urls.size(), 0);
    for (int round = 0; round < rounds; ++round)
      for (size_t i = 0; i < urls.size(); ++i) {
        WrkRun r = wrk(urls[i].first, conns, urls[i].second, seconds);
        const double reply = static_cast<double>(reply_bytes), slack = 0.01 * r.bytes + 1024;
        if (r.requests > 0 && (r.bytes + slack < r.requests * reply || r.bytes - slack > (r.requests + conns) * reply))
          throw std::runtime_error(fmt::format("{}: {:.0f} bytes in {:.0f} replies of {} bytes", urls[i].first,
                                               r.bytes, r.requests, reply_bytes));
        best[i] = std::max(best[i], r.rps);
      }
    return best;
  }

  std::string ours(const std::string& target) const { return fmt::format("http://127.0.0.1:{}{}", port(), target); }
  std::string memory_url(const MemoryServer& m) const { return fmt::format("http://127.0.0.1:{}/", m.port()); }

  // The whole data as GET /api/data gives it now, plain or compressed.
  std::string data_reply(bool gzip) {
    Conn c(port());
    Headers h;
    if (gzip) h.emplace_back("Accept-Encoding", "gzip");
    auto r = call(c, "GET", "/api/data", "", cookie, h);
    if (!r || r->status != 200) throw std::runtime_error("GET /api/data failed");
    if (gzip != (r->header("Content-Encoding") == "gzip")) throw std::runtime_error("GET /api/data: wrong coding");
    if (!gzip) {
      auto v = orv::parse_json(r->body);
      if (!v || !v->is_object() || !(*v)["data"].is_object() || (*v)["data"]["students"].size() < 100)
        throw std::runtime_error("GET /api/data gave no data");
    }
    return r->body;
  }

  // Plain whole-data reads: 8 connections against a server writing the same
  // bytes from memory and against nginx serving them as a file; one
  // connection against nginx. Times are per request, from wrk's rate.
  void data_figures() {
    Figure mem{"GET /api/data, 8 connections, per request", "ms", Kind::RatioAtMost, 1.2};
    Figure n8{"GET /api/data, 8 connections, vs nginx", "ms", Kind::RatioAtMost, 1.2};
    Figure n1{"GET /api/data, 1 connection, vs nginx", "ms", Kind::RatioAtMost, 1.0};
    progress(mem.name);
    try {
      if (!have_program("wrk")) throw std::runtime_error("wrk is not installed");
      const std::string body = data_reply(false);
      const size_t reply = prepared_reply(body, false).size();
      const Headers as_browser{{"Cookie", cookie}};
      MemoryServer m(prepared_reply(body, false));
      auto best = best_rps({{ours("/api/data"), as_browser}, {memory_url(m), {}}}, 8, reply);
      mem.value = 8000 / best[0];
      mem.floor = 8000 / best[1];
      mem.note = fmt::format("{:.1f} MB reply; floor: the same reply written from memory, 8 wrk connections, best of 3",
                             body.size() / 1e6);
      if (!have_nginx()) throw std::runtime_error("nginx is not installed");
      Nginx nx(work / "nginx", {{"data.json", body}});
      progress(n8.name);
      best = best_rps({{ours("/api/data"), as_browser}, {nx.url("data.json"), {}}}, 8, reply);
      n8.value = 8000 / best[0];
      n8.floor = 8000 / best[1];
      n8.note = "floor: nginx serving the same bytes as a file, same wrk command, best of 3";
      progress(n1.name);
      best = best_rps({{ours("/api/data"), as_browser}, {nx.url("data.json"), {}}}, 1, reply);
      n1.value = 1000 / best[0];
      n1.floor = 1000 / best[1];
      n1.note = "floor: nginx serving the same bytes as a file, one wrk connection, best of 3";
    } catch (const std::exception& e) {
      for (Figure* f : {&mem, &n8, &n1})
        if (f->note.empty() || !f->measured()) f->note = e.what();
    }
    add(mem);
    add(n8);
    add(n1);
  }

  // ------------------------------------------------------------ version poll (wrk vs nginx)

  void version_figure() {
    figure({"GET /api/version, 64 keep-alive connections (wrk)", "req/s", Kind::RatioAtLeast, 0.5}, [&](Figure& f) {
      if (!have_program("wrk")) throw std::runtime_error("wrk is not installed");
      if (!have_nginx()) throw std::runtime_error("nginx is not installed");
      Conn c(port());
      auto r = call(c, "GET", "/api/version", "", cookie);
      if (!r || r->status != 200) throw std::runtime_error("GET /api/version failed");
      Nginx nx(work / "nginx", {{"version.json", r->body}});
      double a = 0, b = 0;
      for (int round = 0; round < 2; ++round) {
        a = std::max(a, wrk(ours("/api/version"), 64, {{"Cookie", cookie}}, 4).rps);
        b = std::max(b, wrk(nx.url("version.json"), 64, {{"Cookie", cookie}}, 4).rps);
      }
      f.value = a;
      f.floor = b;
      f.note = fmt::format("{} B reply; floor: nginx, same file size, same wrk command (-t{} -c64 -d4s), best of 2",
                           r->body.size(), wrk_threads);
    });
  }

  // ------------------------------------------------------------ saves

  void save_figure() {
    figure({"save of a 10-record change set (median)", "ms", Kind::RatioAtMost, 3}, [&](Figure& f) {
      Conn c(port());
      auto save = [&](int round) { return timed_save(c, round); };
      save(0);  // the day's first save also takes the daily copy; not part of the figure
      std::vector<double> t, fl;
      double until = now_s() + 60;
      for (int round = 1; round <= 11 && now_s() < until; ++round) {
        t.push_back(save(round));
        std::string bytes = read_text(prog / "data.json");
        fl.push_back(write_fsync_rename(prog, bytes) * 1000);
      }
      fs::remove(prog / "bench_floor.json");
      f.value = median(t);
      f.floor = median(fl);
      f.note = "floor: the same data.json bytes written, fsync'd and renamed";
    });
  }

  // One save of a 10-record change set on `c`, in milliseconds.
  double timed_save(Conn& c, int round) {
    std::string body = orv::to_compact(make_change_set(size, round, 10));
    double t0 = now_s();
    auto r = call(c, "POST", "/api/data", body, cookie);
    double dt = now_s() - t0;
    if (!r || r->status != 200) throw std::runtime_error(fmt::format("save refused ({})", r ? r->status : 0));
    if (r->body.size() < 1000000) throw std::runtime_error("save reply without the whole data");
    return dt * 1000;
  }

  void restart() {
    stop_server();
    server->restart();
    cookie = login();
  }

  // The saves that used to do more than the others: the first after a start
  // and the first of a day (which copies data.json before writing it).
  void first_save_figures() {
    const fs::path today = prog / "backups" / today_copy_name();
    figure({"first save after a start (median of 5 starts)", "ms", Kind::RatioAtMost, 3}, [&](Figure& f) {
      if (!fs::exists(today)) {
        Conn c(port());
        timed_save(c, 199);
      }
      std::vector<double> t, fl;
      for (int round = 0; round < 5; ++round) {
        restart();
        Conn c(port());
        t.push_back(timed_save(c, 200 + round));
        fl.push_back(write_fsync_rename(prog, read_text(prog / "data.json")) * 1000);
      }
      fs::remove(prog / "bench_floor.json");
      f.value = median(t);
      f.floor = median(fl);
      f.note = "floor: the same data.json bytes written, fsync'd and renamed";
    });
    figure({"first save of a day, today's copy missing (median)", "ms", Kind::RatioAtMost, 3}, [&](Figure& f) {
      std::vector<double> t, fl;
      Conn c(port());
      timed_save(c, 209);
      for (int round = 0; round < 5; ++round) {
        fs::remove(today);
        t.push_back(timed_save(c, 210 + round));
        if (!fs::exists(today)) throw std::runtime_error("the save took no daily copy");
        double w = write_fsync_rename(prog, read_text(prog / "data.json"));
        double cp = copy_fsync(prog / "data.json", prog / "bench_copy.json");
        fl.push_back((w + cp) * 1000);
      }
      fs::remove(prog / "bench_floor.json");
      fs::remove(prog / "bench_copy.json");
      f.value = median(t);
      f.floor = median(fl);
      f.note = "floor: data.json written, fsync'd, renamed + one fsync'd chunked copy of it";
    });
  }

  // ------------------------------------------------------------ resident memory over many saves

  void memory_after_saves_figure() {
    figure({"VmRSS after 300 saves with whole-data reads between", "MB", Kind::RatioAtMost, 5}, [&](Figure& f) {
      restart();
      const long at_start = server->status_kb("VmRSS:");
      std::vector<std::string> marks;
      double until = now_s() + 400;
      int saves = 0;
      for (int i = 1; i <= 300 && now_s() < until; ++i) {
        // A fresh connection each time, as computers come and go: each one
        // is served by a thread of its own.
        Conn c(port());
        timed_save(c, 1000 + i);
        auto plain = call(c, "GET", "/api/data", "", cookie);
        auto gz = call(c, "GET", "/api/data", "", cookie, {{"Accept-Encoding", "gzip"}});
        if (!plain || !gz || plain->status != 200 || gz->status != 200) throw std::runtime_error("GET /api/data failed");
        saves = i;
        if (i == 1 || i == 50 || i == 150) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          marks.push_back(fmt::format("{}: {:.1f} MB", i, server->status_kb("VmRSS:") * 1.024 / 1000.0));
        }
      }
      if (saves < 300) throw std::runtime_error(fmt::format("only {} saves in the time allowed", saves));
      // The compression started after the last save ends; nothing is in flight.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      f.value = server->status_kb("VmRSS:") * 1.024 / 1000.0;
      f.floor = static_cast<double>(fs::file_size(prog / "data.json")) / 1e6;
      f.note = fmt::format("floor: size of data.json; VmRSS after start {:.1f} MB, after save {}",
                           at_start * 1.024 / 1000.0, fmt::join(marks, ", "));
    });
  }

  // ------------------------------------------------------------ renumbering

  // A change set of 20,000 new follow-up calls whose ids `id_of` gives.
  std::string new_followups_body(const std::function<std::string(int)>& id_of, int round) {
    Json up = Json::array();
    for (int k = 0; k < 20000; ++k)
      up.push_back({{"id", id_of(k)},
                    {"_new", true},
                    {"studentId", student_id(1 + k % size.students)},
                    {"studentName", "विद्यार्थी"},
                    {"callDate", "2025-04-01"},
                    {"response", "Interested"},
                    {"note", fmt::format("फेरी {} कॉल {}", round, k)},
                    {"by", "admin"}});
    return orv::to_compact(Json{{"ops", {{"followups", {{"up", std::move(up)}}}}}});
  }

  void renumber_figure() {
    figure({"20,000 new records clashing with one id vs distinct ids", "ms", Kind::RatioAtMost, 2}, [&](Figure& f) {
      Conn c(port());
      auto post = [&](const std::string& body, bool clashing) {
        double t0 = now_s();
        auto r = call(c, "POST", "/api/data", body, cookie);
        double dt = now_s() - t0;
        if (!r || r->status != 200) throw std::runtime_error(fmt::format("save refused ({})", r ? r->status : 0));
        const std::string clash_remap = "\"remap\": {\"" + followup_id(1) + "\": ";
        if (clashing != (r->body.find(clash_remap) != std::string::npos))
          throw std::runtime_error("the remap is not what the change set asks for");
        return dt * 1000;
      };
      std::vector<double> t, fl;
      for (int round = 0; round < 4; ++round) {
        std::string clash = new_followups_body([&](int) { return followup_id(1); }, round);
        std::string distinct = new_followups_body([&](int k) { return fmt::format("FOLX{}_{}", round, k); }, round);
        // Each save adds 20,000 records, so the two kinds take turns going first.
        if (round % 2) {
          fl.push_back(post(distinct, false));
          t.push_back(post(clash, true));
        } else {
          t.push_back(post(clash, true));
          fl.push_back(post(distinct, false));
        }
      }
      f.value = median(t);
      f.floor = median(fl);
      f.note = "floor: the same change set with distinct ids that clash with nothing";
    });
  }

  // The steps of a save, each timed alone in this process with the
  // server's own code, and the heap that the parsed store takes: where a
  // save or the resident memory goes, for whoever works on a miss.
  void save_breakdown() {
    progress("save steps, one at a time, in this process");
    try {
      std::string bytes = read_text(prog / "data.json");
      size_t heap0 = mallinfo2().uordblks;
      double t0 = now_s();
      auto parsed = orv::parse_json(bytes);
      double t_parse = now_s() - t0;
      if (!parsed) throw std::runtime_error("data.json does not parse");
      size_t heap1 = mallinfo2().uordblks;
      Json& store = *parsed;
      const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);

      // What a start does: the compact text of every block, its compression,
      // and the check that the data file holds the file form of each block.
      orv::StoreTexts texts;
      t0 = now_s();
      texts.make_all(store["data"], threads);
      double t_first = now_s() - t0;
      t0 = now_s();
      orv::deflate_all(texts.compact(store["data"], threads).deflated);
      double t_first_deflate = now_s() - t0;
      size_t compact_size = texts.compact(store["data"], threads).size();
      const fs::path steps_file = prog / "bench_steps.json";
      fs::copy_file(prog / "data.json", steps_file, fs::copy_options::overwrite_existing);
      t0 = now_s();
      texts.adopt_data_file(store, steps_file, threads);
      double t_adopt = now_s() - t0;

      // What every later save does.
      Json ops = make_change_set(size, 500, 10)["ops"];
      t0 = now_s();
      auto merged = orv::apply_ops(store["data"], ops, true);
      double t_merge = now_s() - t0;
      t0 = now_s();
      texts.merged(merged);
      texts.make_all(store["data"], threads);
      const orv::TextPieces& compact = texts.compact(store["data"], threads);
      double t_texts = now_s() - t0;
      t0 = now_s();
      texts.write_data_file(store, steps_file, threads);
      double t_write = now_s() - t0;
      fs::remove(steps_file);
      t0 = now_s();
      orv::deflate_all(compact.deflated);
      double t_deflate = now_s() - t0;
      notes.push_back(fmt::format(
          "save steps: apply_ops {:.1f} ms ({} audit entries); texts after the merge {:.1f} ms, their compression "
          "{:.1f} ms; data file written {:.1f} ms. At start: the compact text {:.1f} ms, its compression "
          "{:.1f} ms, the data file's blocks checked {:.1f} ms; parse_json {:.1f} ms ({} threads for the texts)",
          t_merge * 1000, merged.entries.size(), t_texts * 1000, t_deflate * 1000, t_write * 1000,
          t_first * 1000, t_first_deflate * 1000, t_adopt * 1000, t_parse * 1000, threads));
      notes.push_back(fmt::format("parsed store on the heap: {:.1f} MB ({:.2f}x data.json); its compact text {:.1f} MB",
                                  (heap1 - heap0) / 1e6, static_cast<double>(heap1 - heap0) / bytes.size(),
                                  compact_size / 1e6));
    } catch (const std::exception& e) {
      notes.push_back(std::string("save steps: ") + e.what());
    }
  }

  // ------------------------------------------------------------ backup archive

  void backup_figure() {
    figure({"backup archive download, large institute + media", "ms", Kind::RatioAtMost, 1.5}, [&](Figure& f) {
      if (!have_program("zip")) throw std::runtime_error("zip is not installed");
      fs::path out = work / "floor.zip";
      fs::path stored = work / "floor-stored.zip";
      std::vector<double> t, fl, fl_stored;
      double until = now_s() + 60;
      size_t archive = 0;
      for (int round = 0; round < 3 && now_s() < until; ++round) {
        Conn c(port());
        double t0 = now_s();
        auto r = call(c, "GET", "/api/backup-zip", "", cookie);
        double dt = now_s() - t0;
        if (!r || r->status != 200) throw std::runtime_error(fmt::format("GET /api/backup-zip: {}", r ? r->status : 0));
        if (r->body.size() < 4 || r->body.compare(0, 2, "PK") != 0) throw std::runtime_error("not a ZIP archive");
        archive = r->body.size();
        t.push_back(dt * 1000);

        std::vector<std::string> files{"data.json", "users.json"};
        if (fs::exists(prog / "branding.json")) files.push_back("branding.json");
        if (fs::exists(prog / "logo.png")) files.push_back("logo.png");
        files.push_back("media");
        auto zip = [&](const fs::path& to, bool store_jpg) {
          fs::remove(to);
          std::vector<std::string> args{"zip", "-6", "-r", "-q"};
          if (store_jpg) args.insert(args.end(), {"-n", ".jpg"});
          args.push_back(to.string());
          args.insert(args.end(), files.begin(), files.end());
          int st = -1;
          double z0 = now_s();
          std::string o = run_capture(args, prog, 60, &st);
          double dz = now_s() - z0;
          if (st != 0) throw std::runtime_error("zip failed: " + o.substr(0, 200));
          return dz * 1000;
        };
        fl.push_back(zip(out, false));
        fl_stored.push_back(zip(stored, true));
      }
      f.value = median(t);
      f.floor = median(fl);
      f.note = fmt::format("{:.1f} MB archive; floor: zip -6 -r; zip storing media (-n .jpg, the server's work): {}",
                           archive / 1e6, show(median(fl_stored), "ms"));
      fs::remove(out);
      fs::remove(stored);
    });
  }

  // ------------------------------------------------------------ upload restore (bench/restore_figures.cpp)

  void restore_figures() {
    Figure poll{"GET /api/version p99 during a 20,000-media restore", "ms", Kind::AbsAtMost, 2000};
    Figure total{"restore of a 20,000-media archive", "ms", Kind::RatioAtMost, 1.5};
    progress(total.name);
    try {
      const RestoreRun r = measure_restore(work, server_bin);
      poll.value = r.poll_p99_ms, poll.note = r.poll_note;
      total.value = r.restore_ms, total.floor = r.floor_ms, total.note = r.restore_note;
    } catch (const std::exception& e) {
      poll.note = total.note = e.what();
    }
    add(poll);
    add(total);
  }

  // ------------------------------------------------------------ compressed replies

  void compressed_figures() {
    Figure bytes{"GET /api/data bytes on the wire, gzip", "MB", Kind::RatioAtLeast, 5};
    bytes.inverse = true;
    Figure time{"20 gzip GETs after a save vs 20 plain ones", "ms", Kind::RatioAtMost, 1.2};
    progress(bytes.name);
    try {
      Conn c(port());
      auto plain = call(c, "GET", "/api/data", "", cookie);
      auto gz = call(c, "GET", "/api/data", "", cookie, {{"Accept-Encoding", "gzip"}});
      if (!plain || !gz || plain->status != 200 || gz->status != 200) throw std::runtime_error("GET /api/data failed");
      if (gz->header("Content-Encoding") != "gzip")
        throw std::runtime_error("the reply to Accept-Encoding: gzip is not compressed");
      bytes.value = static_cast<double>(gz->wire_bytes) / 1e6;
      bytes.floor = static_cast<double>(plain->wire_bytes) / 1e6;
      bytes.note = "floor: the same GET without Accept-Encoding; ratio: times fewer bytes";
      auto twenty = [&](bool gzip, int round) {
        Conn s(port());
        auto r = call(s, "POST", "/api/data", orv::to_compact(make_change_set(size, 100 + round, 10)), cookie);
        if (!r || r->status != 200) throw std::runtime_error("save refused");
        std::vector<std::unique_ptr<Conn>> conns;
        for (int i = 0; i < 20; ++i) conns.push_back(std::make_unique<Conn>(port()));
        std::vector<std::thread> th;
        std::atomic<int> ok{0};
        double t0 = now_s();
        for (int i = 0; i < 20; ++i)
          th.emplace_back([&, i] {
            Headers h;
            if (gzip) h.emplace_back("Accept-Encoding", "gzip");
            auto x = call(*conns[static_cast<size_t>(i)], "GET", "/api/data", "", cookie, h);
            if (x && x->status == 200) ++ok;
          });
        for (auto& x : th) x.join();
        if (ok != 20) throw std::runtime_error("a GET failed");
        return (now_s() - t0) * 1000;
      };
      std::vector<double> g, p;
      for (int round = 0; round < 3; ++round) {
        g.push_back(twenty(true, 2 * round));
        p.push_back(twenty(false, 2 * round + 1));
      }
      time.value = median(g);
      time.floor = median(p);
      time.note = "each batch of 20 right after its own save";
    } catch (const std::exception& e) {
      if (bytes.note.empty()) bytes.note = e.what();
      if (time.note.empty()) time.note = e.what();
    }
    add(bytes);
    add(time);
    compressed_read_figure();
  }

  // The read every computer makes after a save, compressed, from 8
  // connections at once: against nginx serving the very bytes of the reply
  // from a file with the header of a compressed reply.
  void compressed_read_figure() {
    figure({"GET /api/data gzip, 8 connections, vs nginx", "req/s", Kind::RatioAtLeast, 0.8}, [&](Figure& f) {
      if (!have_program("wrk")) throw std::runtime_error("wrk is not installed");
      if (!have_nginx()) throw std::runtime_error("nginx is not installed");
      const std::string body = data_reply(true);
      const size_t reply = prepared_reply(body, true).size();
      Nginx nx(work / "nginx", {{"data.gz", body}});
      MemoryServer m(prepared_reply(body, true));
      auto best = best_rps({{ours("/api/data"), {{"Cookie", cookie}, {"Accept-Encoding", "gzip"}}},
                            {nx.url("data.gz"), {{"Accept-Encoding", "gzip"}}},
                            {memory_url(m), {}}},
                           8, reply);
      f.value = best[0];
      f.floor = best[1];
      f.note = fmt::format("{:.2f} MB reply; floor: nginx serving its bytes as a file, same wrk command, best of 3; "
                           "written from memory: {:.0f} req/s ({:.2f}x)",
                           body.size() / 1e6, best[2], best[0] / best[2]);
    });
  }

  // ------------------------------------------------------------ start-up and memory

  // Runs a floor program on data.json: its time in ms, or an exception when
  // it fails.
  double time_floor(const std::vector<std::string>& args, const char* what) {
    const double t0 = now_s();
    const int code = finish(orvtest::launch({args, prog}), 120);
    const double ms = (now_s() - t0) * 1000;
    if (code != 0) throw std::runtime_error(std::string(what) + " failed on data.json");
    return ms;
  }

  void start_and_memory_figures() {
    Figure st{"start-up with the large institute (to the banner)", "ms", Kind::RatioAtMost, 2};
    // The same start-up against two readers of the same data.json that build
    // nothing the server needs after them: simdjson's DOM parser, and the
    // json.load that is most of a start of a Python server holding this data.
    Figure sj{"start-up against simdjson's parse of data.json", "ms", Kind::RatioAtMost, 2.5};
    Figure py{"start-up against Python's json.load of data.json", "ms", Kind::RatioAtMost, 0.7};
    Figure mem{"peak RSS, large institute + 20 GET /api/data in flight", "MB", Kind::RatioAtMost, 6};
    const std::string data = (prog / "data.json").string();
    const bool have_python = have_program("python3");
    progress(st.name);
    try {
      // Three rounds, each timing every floor and one start, so that the
      // load of a shared machine falls on all of them alike.
      std::vector<double> t, fl, sjs, pys;
      for (int round = 0; round < 3; ++round) {
        stop_server();
        fl.push_back(time_floor({parse_floor_bin.string(), data}, "the parse floor program"));
        if (!simdjson_floor_bin.empty())
          sjs.push_back(time_floor({simdjson_floor_bin.string(), data}, "the simdjson floor program"));
        if (have_python)
          pys.push_back(time_floor(
              {"python3", "-c", "import json, sys; json.load(open(sys.argv[1], encoding='utf-8'))", data},
              "python3's json.load"));
        server->restart();
        t.push_back(server->start_seconds() * 1000);
      }
      st.value = sj.value = py.value = median(t);
      st.floor = median(fl);
      st.note = "floor: a program that reads data.json and runs parse_json on it";
      if (!sjs.empty()) {
        sj.floor = *std::min_element(sjs.begin(), sjs.end());
        sj.note = "floor: bench/simdjson_floor reading and parsing data.json, best of 3";
      } else {
        sj.note = "not measured: bench/simdjson_floor is built only where libsimdjson-dev is installed";
      }
      if (!pys.empty()) {
        py.floor = *std::min_element(pys.begin(), pys.end());
        py.note = "floor: python3 -c 'json.load(open(data.json))', best of 3";
      } else {
        py.note = "not measured: no python3";
      }
    } catch (const std::exception& e) {
      st.note = sj.note = py.note = e.what();
    }
    add(st);
    add(sj);
    add(py);

    progress(mem.name);
    try {
      long at_start = server->status_kb("VmHWM:");
      cookie = login();
      std::vector<std::unique_ptr<Conn>> conns;
      for (int i = 0; i < 20; ++i) conns.push_back(std::make_unique<Conn>(port()));
      // Every request is sent before any reply is read, so all 20 are in
      // flight in the server at once.
      for (auto& c : conns)
        if (!c->send(request_text(*c, "GET", "/api/data", "", cookie))) throw std::runtime_error("send failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      long during = server->status_kb("VmRSS:");
      std::atomic<int> ok{0};
      std::vector<std::thread> th;
      for (auto& c : conns)
        th.emplace_back([&, cp = c.get()] {
          Response r;
          if (cp->read_into(r, false, 120) && r.status == 200) ++ok;
        });
      for (auto& x : th) x.join();
      if (ok != 20) throw std::runtime_error("a GET failed");
      long hwm = server->status_kb("VmHWM:");
      double data_mb = static_cast<double>(fs::file_size(prog / "data.json")) / 1e6;
      mem.value = hwm / 1000.0 * 1.024;
      mem.floor = data_mb;
      mem.note = fmt::format("floor: size of data.json; VmHWM after start {:.1f} MB, VmRSS with 20 in flight {:.1f} MB",
                             at_start * 1.024 / 1000.0, during * 1.024 / 1000.0);
    } catch (const std::exception& e) {
      mem.note = e.what();
    }
    add(mem);
  }

  void run() {
    lay_out();
    progress("starting the server (first start seeds the accounts)");
    Server::Options o;
    o.folder = prog;
    o.console_pipe = true;  // the start-up figure reads the banner's arrival
    server = std::make_unique<Server>(std::move(o));
    cookie = login();

    std::printf("%-52s %14s %14s %8s %10s  %s\n", "figure", "measured", "floor", "ratio", "target", "result");
    std::fflush(stdout);
    if (want("audit")) audit_figures();
    if (want("signin")) signin_figures();
    if (want("data")) data_figures();
    if (want("version")) version_figure();
    if (want("save")) save_figure();
    if (want("savers") || want("blockcheck")) {
      SaveBench extra{prog, server_bin.parent_path() / "orvanta-server-unchecked", size, [this] { return port(); },
                      [this](Conn& c, int round) { return timed_save(c, round); }, write_fsync_rename,
                      [this] { restart(); }, now_s, median};
      auto show = [&](ExtraFigure x) {
        Figure f{x.name, x.unit, x.at_least ? Kind::RatioAtLeast : Kind::RatioAtMost, x.target};
        f.value = x.value;
        f.floor = x.floor;
        f.note = x.note;
        add(std::move(f));
      };
      if (want("savers")) show(concurrent_savers_figure(extra));
      if (want("blockcheck")) show(block_check_figure(extra));
    }
    if (want("backup")) backup_figure();
    if (want("gzip")) compressed_figures();
    if (want("start")) start_and_memory_figures();
    if (want("first")) first_save_figures();
    if (want("memory")) memory_after_saves_figure();
    if (want("bodies"))
      body_budget_figures(*server, cookie, [&](BodyFigure b) {
        Figure f(b.name, b.unit, Kind::AbsAtMost, b.target);
        f.value = b.value;
        f.note = b.note;
        add(std::move(f));
      });
    // Last: it adds 80,000 records to the institute.
    if (want("renumber")) renumber_figure();
    stop_server();
    if (want("restore")) restore_figures();
    if (want("steps")) save_breakdown();

    int pass = 0, miss = 0;
    for (const auto& f : figures) (f.pass() ? pass : miss)++;
    std::printf("\n");
    for (const auto& n : notes) std::printf("  %s\n", n.c_str());
    std::printf("  %d PASS, %d MISS\n", pass, miss);
  }
};

}  // namespace

}  // namespace orvbench

int main(int argc, char** argv) {
  using namespace orvbench;
  ::signal(SIGPIPE, SIG_IGN);
  Bench b;
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (!opt.count("--server") || !opt.count("--parse-floor") || !opt.count("--work")) {
    std::fprintf(stderr, "usage: %s --server BIN --parse-floor BIN --work DIR [--students N] [--scale K]\n"
                 "          [--simdjson-floor BIN] [--generate-only 1]\n"
                 "          [--only audit,signin,data,version,save,savers,blockcheck,backup,gzip,start,first,memory,bodies,renumber,restore,steps]\n",
                 argv[0]);
    return 2;
  }
  b.server_bin = fs::absolute(opt["--server"]);
  b.parse_floor_bin = fs::absolute(opt["--parse-floor"]);
  if (opt.count("--simdjson-floor")) b.simdjson_floor_bin = fs::absolute(opt["--simdjson-floor"]);
  b.work = fs::absolute(opt["--work"]);
  b.prog = b.work / "institute";
  if (opt.count("--students")) {
    // A smaller institute for trying the driver out; the figures are meant
    // for the full size.
    int n = std::max(100, std::atoi(opt["--students"].c_str()));
    b.size.followups = b.size.followups * n / b.size.students;
    b.size.payments = b.size.payments * n / b.size.students;
    b.size.students = n;
  }
  if (opt.count("--scale")) {
    // The institute K times as large (its students, calls and receipts): the
    // ratios of the save, the reads and the start are meant to hold.
    int k = std::max(1, std::atoi(opt["--scale"].c_str()));
    b.size.students *= k;
    b.size.followups *= k;
    b.size.payments *= k;
  }
  if (opt.count("--only")) {
    std::stringstream groups(opt["--only"]);
    for (std::string g; std::getline(groups, g, ',');) b.only.push_back(g);
  }
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  b.wrk_threads = static_cast<int>(std::min(8u, std::max(2u, cores / 2)));
  try {
    if (opt.count("--generate-only")) {
      // Lays the institute out and stops: a folder to profile the server in.
      b.lay_out();
      for (const auto& n : b.notes) std::printf("%s\n", n.c_str());
      return 0;
    }
    b.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench could not run: %s\n", e.what());
    if (b.server) std::fprintf(stderr, "server output:\n%s\n", b.server->output().c_str());
    return 1;
  }
  return 0;
}
