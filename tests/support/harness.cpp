/*
 * Runs a server binary as a child process and speaks HTTP/1.1 to it over loopback. Constructing a
 * Server prepares its folder, writes the given files, settles the port and starts the process
 * through launch(); start() then watches the console text for the banner, unless told not to wait.
 * Requests are built by raw_request(), sent through a Conn and parsed out of its buffer by
 * read_into(). Once wait_child() has reaped the server, its result stays in status_, which
 * running(), wait_exit() and kill_now() consult, so a reaped pid is neither waited for nor
 * signalled again.
 */
#include "support/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvtest {

namespace {

// Seconds on the monotonic clock: only differences mean anything, and a change of the system time
// cannot stretch or cut a deadline.
double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Header names compare without regard to case. The casts matter: std::tolower is undefined for a
// negative char.
bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

fs::path make_temp_dir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path p = base / ("orvanta-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                         std::to_string(rd() % 100000));
    // create_directory returns false when the name already exists, and the loop then tries another
    // one; other errors throw.
    if (fs::create_directory(p)) return p;
  }
}

}  // namespace

// An ORVANTA_SERVER that is set but empty counts as unset and gives the path built in at compile
// time.
fs::path server_binary() {
  const char* chosen = std::getenv("ORVANTA_SERVER");
  return chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : fs::path(ORVANTA_SERVER_BIN);
}

namespace {

// The program that starts the server binary; empty: it is run directly.
std::string launcher() {
  const char* chosen = std::getenv("ORVANTA_LAUNCHER");
  return chosen != nullptr ? chosen : "";
}

// The server prints its banner's last rule right before it serves.
const std::string RULE(62, '=');
// Must stay below RULE: globals of one source file are initialised in the order they are defined.
const std::string BANNER_START = RULE + "\n  आवृत्ती";
const std::string BANNER_END = "backups\\\n" + RULE + "\n";

// The end is searched from the start's position on, so matching text before the banner does not
// count. Expects LF line ends, hence the lf() in its callers.
bool banner_ended(std::string_view lf_output) {
  size_t start = lf_output.find(BANNER_START);
  return start != std::string::npos && lf_output.find(BANNER_END, start) != std::string::npos;
}

}  // namespace

// The console of a server started with console_pipe: a thread reads the
// pipe and stamps the moment the banner's end arrives.
struct Server::PipedConsole {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  // The now_s() reading at which the whole banner was in; 0 means not yet.
  double banner_at = 0;
  // Set when the pipe reaches its end or fails, so that a waiter does not sit out its time-out
  // after the server has died.
  bool ended = false;
  std::thread reader;  // last: it starts once everything it uses is made

  // The reader thread takes over fd and closes it when the pipe ends.
  explicit PipedConsole(int fd) : reader([this, fd] { read_all(fd); }) {}
  // The join returns only after the pipe's end, so whoever holds the write end must be gone first;
  // otherwise this blocks.
  ~PipedConsole() { reader.join(); }

  void read_all(int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      // Taken before the lock and the search, so neither adds to the measured start-up time.
      double t = now_s();
      std::lock_guard<std::mutex> g(mu);
      text.append(buf, static_cast<size_t>(n));
      // The whole text is searched again after each read because the banner may arrive in pieces.
      // Once banner_at is set the search is skipped.
      if (banner_at <= 0 && banner_ended(lf(text))) {
        banner_at = t;
        cv.notify_all();
      }
      // A long run's console stays bounded; its start is what tests read.
      if (banner_at > 0 && text.size() > (1u << 20)) text.erase(0, text.size() - (1u << 19));
    }
    ::close(fd);
    // Changed under the lock so that a waiter between testing its condition and going to sleep
    // cannot miss the notification.
    std::lock_guard<std::mutex> g(mu);
    ended = true;
    cv.notify_all();
  }
};

// Decided once per process; a later change of ORVANTA_SERVER has no effect here.
bool windows_host() {
  static const bool windows = server_binary().extension() == ".exe";
  return windows;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The first match wins when a header is repeated.
std::string Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return "";
}

// Tells an empty header from an absent one, which header() cannot.
bool Response::has_header(const std::string& name) const {
  for (const auto& h : headers)
    if (iequal(h.first, name)) return true;
  return false;
}

Json Response::json() const {
  auto v = orv::parse_json(body);
  if (!v) throw std::runtime_error("reply is not JSON: " + body.substr(0, 200));
  return *v;
}

// Everything that allocates is done before the fork: this process may have other threads, such as
// a console reader, and a lock one of them held would stay locked in the child. argv points into
// the local args, which therefore must not change after it is filled.
pid_t launch(const Launch& what) {
  std::vector<std::string> args = what.args;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = what.cwd.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(what.in_fd >= 0 ? what.in_fd : devnull, 0);
    int out = what.out_fd >= 0 ? what.out_fd : devnull;
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Comes after the dup2 calls, since their sources are usually among the descriptors closed
    // here.
    for (int fd = 3; fd < 4096; ++fd) ::close(fd);
    // The parent learns of a failed chdir or exec only through the exit codes 126 and 127. _exit
    // keeps the child from running the parent's exit handlers or flushing its copied buffers.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

// Polls without blocking, every 200 microseconds. A result means the child has been reaped, so
// asking again for the same pid gives -1; callers have to keep the answer.
std::optional<int> wait_child(pid_t pid, double seconds) {
  double deadline = now_s() + seconds;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r < 0) return -1;
    // Tested after waitpid, so `seconds` of 0 still makes one check.
    if (now_s() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

namespace {
// The lowest port the kernel hands to outgoing connections (32768 unless
// the machine says otherwise).
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // The floor of 2048 keeps the range in free_port() from being empty: it starts at 1024 or higher
  // and ends below this value.
  if (in >> low && low > 2048) return low;
  return 32768;
}

// Only a probe: the port is released again at once and nothing reserves it.
bool can_bind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

// A port the kernel hands out for bind(0) is in the range it also gives to
// every outgoing connection, so between its release and the server's bind
// a client of a test running beside this one could take it (a server then
// ends with "address in use"). Ports are drawn below that range instead,
// where only listeners live, starting at a random place per process.
int free_port() {
  static std::mutex mu;
  // Kept between calls, so successive calls move on to other ports instead of offering the last
  // one again; -1 until the first call picks the start.
  static int next = -1;
  const int high = ephemeral_low();
  // With high at 32768, low is 16768 and the ports tried are 16768 to 32767.
  const int low = std::max(1024, high - 16000);
  std::lock_guard<std::mutex> g(mu);
  if (next < 0) next = low + static_cast<int>(std::random_device{}() % static_cast<unsigned>(high - low));
  for (int tried = 0; tried < high - low; ++tried) {
    const int port = next;
    // Wraps at the top: after 32767 comes 16768 in that example.
    next = next + 1 < high ? next + 1 : low;
    if (can_bind(port)) return port;
  }
  throw std::runtime_error("no free port below " + std::to_string(high));
}

// The caller's headers go first and as given; a default is added only where the caller did not
// name that header, so a test can send an odd or wrong value on purpose.
std::string raw_request(const std::string& method, const std::string& target, const std::string& body,
                        const Headers& headers, int port, bool keep_alive) {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  bool host = false, conn = false, length = false;
  for (const auto& [k, v] : headers) {
    if (iequal(k, "Host")) host = true;
    if (iequal(k, "Connection")) conn = true;
    if (iequal(k, "Content-Length") || iequal(k, "Transfer-Encoding")) length = true;
    r += k + ": " + v + "\r\n";
  }
  if (!host) r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!conn && !keep_alive) r += "Connection: close\r\n";
  // A POST with an empty body still gets "Content-Length: 0"; a GET without a body gets none. A
  // given Transfer-Encoding also suppresses it.
  if (!length && (!body.empty() || method == "POST")) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

Server::Server() : Server(Options{}) {}

Server::Server(Options opts) : opts_(std::move(opts)) {
  fs::path binary = server_binary();
  exe_name_ = "orvanta-server" + binary.extension().string();
  if (opts_.folder.empty()) {
    dir_ = make_temp_dir();
    own_dir_ = true;
    fs::copy_file(binary, dir_ / exe_name_);
    if (!opts_.files.count(SEED_FILE_NAME)) opts_.files[SEED_FILE_NAME] = default_seed();
  } else {
    dir_ = opts_.folder;
  }
  // An empty seed text means no seed file is written at all. The files must be in place before
  // start() runs the server.
  for (const auto& [name, bytes] : opts_.files)
    if (!(name == SEED_FILE_NAME && bytes.empty())) write(name, bytes);
  port_ = opts_.port != 0 ? opts_.port : free_port();
  start();
}

// The order matters: the process must be dead before piped_ is reset, whose reader joins only at
// the pipe's end, and before the folder is removed. The error code keeps remove_all from throwing
// in a destructor.
Server::~Server() {
  kill_now();
  piped_.reset();
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  std::error_code ec;
  if (own_dir_) fs::remove_all(dir_, ec);
}

namespace {
// Closes its descriptor on every way out, exceptions included. Setting fd to -1 hands the
// descriptor over to someone else.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

// The new process is not recorded in pid_ or status_: the caller has to wait for it. Output is
// appended, so earlier text in the file survives.
pid_t Server::spawn(const std::vector<std::string>& args, const fs::path& out, bool stdin_pipe, int* stdin_fd) {
  Fd output{::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
  if (output.fd < 0) throw std::runtime_error("cannot open " + out.string());
  return launch_server(args, output.fd, stdin_pipe, stdin_fd);
}

pid_t Server::launch_server(const std::vector<std::string>& args, int out_fd, bool stdin_pipe, int* stdin_fd) {
  int pipefd[2] = {-1, -1};
  // Without stdin_pipe both ends stay -1, and launch() then gives the child /dev/null.
  if (stdin_pipe && ::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // This process's copy of the read end closes on return; the write end passes to the caller
  // through stdin_fd.
  Fd input{pipefd[0]}, keep{pipefd[1]};
  Launch what;
  // The launcher execs the server in its own place: the pid stays the
  // server's, for signals and the exit status.
  if (!launcher().empty()) what.args.push_back(launcher());
  what.args.push_back((dir_ / exe_name_).string());
  what.args.insert(what.args.end(), args.begin(), args.end());
  what.in_fd = input.fd;
  what.out_fd = out_fd;
  pid_t pid = launch(what);
  if (stdin_pipe) {
    *stdin_fd = keep.fd;
    keep.fd = -1;
  }
  return pid;
}

// Expects the previous process, if there was one, to have ended: restart() kills it first. State
// left from that run is cleared before the new one begins.
void Server::start() {
  status_.reset();
  std::vector<std::string> args = opts_.args.empty() ? std::vector<std::string>{std::to_string(port_)} : opts_.args;
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  piped_.reset();  // the previous process has ended: its pipe is at its end
  start_seconds_ = 0;
  // A restart appends to the same console file: only what this start
  // printed says that it is ready.
  const size_t printed_before = opts_.console_pipe ? 0 : output().size();
  const double t0 = now_s();
  if (opts_.console_pipe) {
    int console[2];
    if (::pipe2(console, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The write end has to close here once the child has its copy; if it stayed open, the reader
    // would never see the pipe's end.
    Fd read_end{console[0]}, write_end{console[1]};
    pid_ = launch_server(args, write_end.fd, opts_.stdin_pipe, &stdin_fd_);
    piped_ = std::make_unique<PipedConsole>(read_end.fd);
    read_end.fd = -1;  // the reader closes it
  } else {
    pid_ = spawn(args, dir_ / "console.txt", opts_.stdin_pipe, &stdin_fd_);
  }
  if (!opts_.wait_ready) return;
  if (piped_) {
    std::unique_lock<std::mutex> g(piped_->mu);
    piped_->cv.wait_for(g, std::chrono::seconds(60), [this] { return piped_->banner_at > 0 || piped_->ended; });
    if (piped_->banner_at > 0) {
      start_seconds_ = piped_->banner_at - t0;
      return;
    }
    // output() locks the same mutex, and the reader needs it to drain the pipe, so it must be free
    // before either is waited on.
    g.unlock();
    kill_now();
    throw std::runtime_error("server did not start: " + output());
  }
  double deadline = now_s() + 20;
  while (now_s() < deadline) {
    const std::string printed = output();
    // The min guards substr, which throws when the offset lies past the end.
    if (banner_ended(std::string_view(printed).substr(std::min(printed_before, printed.size())))) {
      start_seconds_ = now_s() - t0;
      return;
    }
    // Asked only after the output was looked at, so a server that printed its banner and then
    // ended still counts as started.
    if (!running()) throw std::runtime_error("server ended at start: " + output());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("server did not start: " + output());
}

// Converts the whole text on each call, so a CR LF split across two reads is still joined. A
// missing console file gives "".
std::string Server::output() const {
  if (piped_) {
    std::lock_guard<std::mutex> g(piped_->mu);
    return lf(piped_->text);
  }
  std::ifstream in(dir_ / "console.txt", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return lf(ss.str());
}

long Server::status_kb(const std::string& key) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  // The key must match at the start of a line; atol skips the blanks and stops at the unit, so
  // "VmHWM:    5120 kB" gives 5120.
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

std::string host_lines(const std::string& lf_text) {
  std::string out;
  for (char c : lf_text) {
    if (c == '\n') out += host_eol();
    else out.push_back(c);
  }
  return out;
}

std::string server_path(const fs::path& local) {
  std::string text = local.string();
  if (!windows_host()) return text;
  std::replace(text.begin(), text.end(), '/', '\\');
  return "Z:" + text;
}

fs::path local_path(const std::string& server_text) {
  if (!windows_host() || !server_text.starts_with("Z:")) return fs::u8path(server_text);
  std::string text = server_text.substr(2);
  std::replace(text.begin(), text.end(), '\\', '/');
  return fs::u8path(text);
}

// Drops a CR only when an LF follows: "a\r\nb\r" becomes "a\nb\r".
std::string lf(std::string text) {
  if (!windows_host()) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return out;
}

// Looks at least once, even with `seconds` of 0. The file console also holds what earlier starts
// printed, so old text can match.
bool Server::wait_output(const std::string& needle, double seconds) const {
  double deadline = now_s() + seconds;
  do {
    if (output().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (now_s() < deadline);
  return false;
}

// Also reaps the process when it has ended, which is why status_ is mutable.
bool Server::running() const {
  if (pid_ < 0 || status_) return false;
  status_ = wait_child(pid_, 0);
  return !status_;
}

std::optional<int> Server::wait_exit(double seconds) {
  if (pid_ >= 0 && !status_) status_ = wait_child(pid_, seconds);
  return status_;
}

// A server that has already ended is not signalled; its remembered status is returned.
int Server::interrupt() {
  if (!running()) return status_.value_or(-1);
  ::kill(pid_, SIGINT);
  auto st = wait_exit(10);
  return st.value_or(-1);
}

// Waits after the signal, so the process is normally gone before its folder or port is used again.
void Server::kill_now() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(10);
  }
}

void Server::restart() {
  kill_now();
  start();
}

// A missing file reads as "", the same as an empty one; exists() tells them apart.
std::string Server::read(const std::string& name) const {
  std::ifstream in(dir_ / fs::u8path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Server::write(const std::string& name, const std::string& bytes) const {
  fs::path p = dir_ / fs::u8path(name);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool Server::exists(const std::string& name) const { return fs::exists(dir_ / fs::u8path(name)); }

// Opens a fresh connection for each request and throws when no reply comes; use Conn to observe
// failures or reuse a connection.
Response Server::request(const std::string& method, const std::string& target, const std::string& body,
                         const Headers& headers) const {
  Conn c(port_);
  if (!c.send(raw_request(method, target, body, headers, port_))) throw std::runtime_error("send failed");
  auto r = c.read_response(method == "HEAD", 60);
  if (!r) throw std::runtime_error("no response to " + method + " " + target);
  return *r;
}

std::string Server::login(const std::string& user, const std::string& password) const {
  Response r = post_json("/api/login", Json{{"username", user}, {"password", password}});
  if (r.status != 200) return "";
  std::string c = r.header("Set-Cookie");
  // Keeps the name and value without the attributes: "zelm_sid=abc; Path=/" gives "zelm_sid=abc".
  return c.substr(0, c.find(';'));
}

std::string Server::admin() const {
  // A refused login leaves the cookie empty, so the next call tries again.
  if (admin_cookie_.empty()) admin_cookie_ = login("admin", ADMIN_PW);
  return admin_cookie_;
}

std::string Server::user() const {
  if (user_cookie_.empty()) user_cookie_ = login("telecaller1", TELE_PW);
  return user_cookie_;
}

Conn::Conn(int port) : port_(port) {
  // Retries for about a second (50 times 20 ms), which covers a server that is not listening yet.
  for (int i = 0; i < 50 && fd_ < 0; ++i) {
    fd_ = connect_to(port);
    if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd_ < 0) throw std::runtime_error("cannot connect");
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

bool Conn::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {
// True when `fd` has bytes (or its end) to read before the deadline.
bool readable(int fd, double deadline) {
  double left = deadline - now_s();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  // The added millisecond rounds up: with 0.4 ms left, the cast alone would give 0 and poll would
  // not wait.
  return ::poll(&p, 1, static_cast<int>(left * 1000) + 1) > 0;
}

// Reads more bytes into buf within the deadline; false on EOF, error or time-out.
bool fill(int fd, std::string& buf, double deadline) {
  if (!readable(fd, deadline)) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}
}  // namespace

std::optional<Response> Conn::read_response(bool head, double seconds) {
  Response r;
  if (!read_into(r, head, seconds)) return std::nullopt;
  return r;
}

// One deadline covers head and body together. Bytes beyond this reply stay in buf_ for the next
// call, which is how pipelined replies are told apart. After a false, part of the reply may
// already be consumed, so the connection should not be read further as HTTP.
bool Conn::read_into(Response& r, bool head, double seconds) {
  double deadline = now_s() + seconds;
  for (;;) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(fd_, buf_, deadline)) return false;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::istringstream in(head_text);
    std::string line;
    std::getline(in, line);
    // "HTTP/1.1 200" is 12 characters long, with the status at offsets 9 to 11.
    if (line.size() < 12) return false;
    r.status = std::stoi(line.substr(9, 3));
    r.headers.clear();
    while (std::getline(in, line)) {
      // getline cuts at the LF and leaves the CR; the last line has none, as head_text stops
      // before the blank line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      // For a value that is empty or all blanks the search gives npos, and erase then clears it
      // entirely.
      v.erase(0, v.find_first_not_of(' '));
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    if (r.status == 100) continue;  // interim reply
    std::string length_text = r.header("Content-Length");
    // A HEAD reply may announce a length without sending a body, so waiting for one would run into
    // the time-out. Without a Content-Length the body is taken as empty.
    size_t length = head || length_text.empty() ? 0 : static_cast<size_t>(std::stoull(length_text));
    // What the buffer holds of the body, then the rest straight from the
    // socket: a large body is not copied through the buffer.
    r.body.resize(length);
    // With a length of 10 and 25 bytes buffered, 10 go to the body and 15 stay for the next reply.
    size_t have = std::min(length, buf_.size());
    std::memcpy(r.body.data(), buf_.data(), have);
    buf_.erase(0, have);
    while (have < length) {
      if (!readable(fd_, deadline)) return false;
      ssize_t n = ::recv(fd_, r.body.data() + have, length - have, 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    // `end` belongs to the final head, so an interim 100 reply is not counted.
    r.wire_bytes = end + 4 + length;
    return true;
  }
}

std::optional<Response> Conn::call(const std::string& method, const std::string& target, const std::string& body,
                                   const Headers& headers, double seconds) {
  if (!send(raw_request(method, target, body, headers, port_, true))) return std::nullopt;
  return read_response(method == "HEAD", seconds);
}

// Bytes that arrive before the close are kept in buf_, so a later read still finds them. A receive
// error, such as a reset, counts as closed too.
bool Conn::closed_by_peer(double seconds) {
  double deadline = now_s() + seconds;
  for (;;) {
    if (!readable(fd_, deadline)) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

// Returns whatever came before the end, an error or the time-out, without saying which, and starts
// with bytes left over from earlier reads.
std::string Conn::read_all(double seconds) {
  double deadline = now_s() + seconds;
  while (fill(fd_, buf_, deadline)) {
  }
  std::string out = std::move(buf_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buf_.clear();
  return out;
}

}  // namespace orvtest
