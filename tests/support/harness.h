// End-to-end test harness: runs the built server in a fresh temporary
// program folder (or one laid out beforehand) on a free loopback port and
// speaks HTTP to it. The benchmark driver runs the server through it too, so
// nothing here may cost more on a request than reading it off the socket.
#pragma once

#include "base/json.h"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvtest {

namespace fs = std::filesystem;
using orv::Json;

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t wire_bytes = 0;  // head and body as they came over the socket
  std::string header(const std::string& name) const;  // "" when absent
  bool has_header(const std::string& name) const;
  Json json() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The seed list every test server starts with (unless a test lays its own):
// known passwords for the four first accounts.
inline const char* ADMIN_PW = "Admin@2468";
inline const char* TELE_PW = "Tele@1357";
inline const char* SEED_FILE_NAME = "seed_accounts.txt";
inline std::string default_seed() {
  return std::string("admin ") + ADMIN_PW + "\ntelecaller1 " + TELE_PW + "\ntelecaller2 " + TELE_PW +
         "\ntelecaller3 " + TELE_PW + "\n";
}

// A free TCP port on loopback (bound once and released).
int free_port();

// What a started program gets: its arguments (the first is the program,
// looked up on PATH unless it holds a slash), its working folder (empty:
// the caller's), and the descriptors for standard input and for standard
// output and error (both /dev/null when -1).
struct Launch {
  std::vector<std::string> args;
  fs::path cwd = "/";
  int in_fd = -1;
  int out_fd = -1;
};
// Starts the program; no other descriptor of this process lives on in it
// (a client socket or a pipe it inherited would keep a connection or an
// output open behind the caller's back). Throws when fork fails.
pid_t launch(const Launch& what);
// The exit code of child `pid` once it ends within `seconds` (-1 when a
// signal ended it or it is no child of ours); nullopt while it still runs.
std::optional<int> wait_child(pid_t pid, double seconds);

// The suite drives the Linux build by default. With ORVANTA_SERVER naming
// another executable (the Windows .exe) and ORVANTA_LAUNCHER a program that
// runs it (a Wine wrapper), the same tests check that build instead.
// True when the server under test is the Windows build.
bool windows_host();
// The executable under test (copied into a program folder to run it).
fs::path server_binary();
// The line end of the text files the server writes on its host.
inline const char* host_eol() { return windows_host() ? "\r\n" : "\n"; }
// The file form of `value` as the server under test writes it.
inline std::string file_form(const Json& value) { return orv::to_file_form(value, host_eol()); }
// `lf_text` with the line end of the server's host.
std::string host_lines(const std::string& lf_text);
// A local path as the server under test names it, and back: under Wine the
// Linux root is drive Z: with backslashes ("/tmp/a" is "Z:\tmp\a").
std::string server_path(const fs::path& local);
fs::path local_path(const std::string& server_text);
// Console text with LF line ends (the Windows C runtime writes CR LF to a
// redirected standard output); the tests look at the lines.
std::string lf(std::string console_text);

// Skips the rest of a test whose behaviour exists on Linux only (a file
// permission, a signal), saying why.
#define SKIP_ON_WINDOWS(reason)    \
  if (!::orvtest::windows_host()) { \
  } else                            \
    GTEST_SKIP() << "Linux only: " << (reason)

class Server {
 public:
  struct Options {
    // Laid into the program folder before start; the seed list is added
    // unless a test gives its own (an empty text removes it).
    std::map<std::string, std::string> files;
    std::vector<std::string> args;             // default: the port
    bool wait_ready = true;
    bool stdin_pipe = false;  // keep standard input open (for the Enter prompt)
    // A program folder laid out beforehand, executable included: the server
    // runs there as it is (no seed list is added) and the folder stays.
    // Empty: a fresh temporary folder, removed at the end.
    fs::path folder;
    int port = 0;  // 0: a free one
    // The console comes through a pipe read on a thread instead of a file,
    // so start_seconds() is stamped when the banner's end arrives rather
    // than at the next look at the file (the start-up benchmark times it).
    bool console_pipe = false;
  };
  Server();
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;

  // Starts another process of the same program folder (e.g. a second
  // instance). Returns the pid.
  pid_t spawn(const std::vector<std::string>& args, const fs::path& out, bool stdin_pipe, int* stdin_fd);

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const fs::path& dir() const { return dir_; }
  // The executable's name in the program folder ("orvanta-server", or with .exe).
  const std::string& exe_name() const { return exe_name_; }
  std::string output() const;          // what the server printed so far, LF line ends
  bool wait_output(const std::string& needle, double seconds = 10) const;
  // Seconds from just before the latest start's exec to its banner's last
  // line (to the output's arrival with console_pipe, else to a 10 ms poll).
  double start_seconds() const { return start_seconds_; }
  // Kilobytes of a line of /proc/<pid>/status such as "VmHWM:"; -1 when absent.
  long status_kb(const std::string& key) const;
  // Sends SIGINT and waits; returns the exit status (or -1).
  int interrupt();
  void kill_now();
  // Starts the server again on the same folder and port (killing it first
  // when it still runs).
  void restart();
  bool running() const;
  std::optional<int> wait_exit(double seconds);

  std::string read(const std::string& name) const;  // file in the program folder
  void write(const std::string& name, const std::string& bytes) const;
  bool exists(const std::string& name) const;

  Response request(const std::string& method, const std::string& target, const std::string& body = "",
                   const Headers& headers = {}) const;
  Response get(const std::string& target, const Headers& headers = {}) const { return request("GET", target, "", headers); }
  Response post(const std::string& target, const std::string& body, const Headers& headers = {}) const {
    return request("POST", target, body, headers);
  }
  Response post_json(const std::string& target, const Json& body, const Headers& headers = {}) const {
    return post(target, orv::to_compact(body), headers);
  }

  int stdin_fd() const { return stdin_fd_; }

  // Signs in and returns the Cookie header value ("zelm_sid=..."); "" when refused.
  std::string login(const std::string& user, const std::string& password) const;
  // Headers that carry the session of `cookie` (and a matching Origin/Host).
  static Headers as(const std::string& cookie) { return {{"Cookie", cookie}}; }
  // Cookies of the seed administrator and of telecaller1, signed in once.
  std::string admin() const;
  std::string user() const;

 private:
  struct PipedConsole;
  void start();
  pid_t launch_server(const std::vector<std::string>& args, int out_fd, bool stdin_pipe, int* stdin_fd);
  Options opts_;
  fs::path dir_;
  bool own_dir_ = false;
  std::string exe_name_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  double start_seconds_ = 0;
  std::unique_ptr<PipedConsole> piped_;
  mutable std::optional<int> status_;
  mutable std::string admin_cookie_, user_cookie_;
};

// A loopback TCP connection to `port` with TCP_NODELAY; -1 when refused.
int connect_to(int port);

// One client connection for raw, keep-alive and pipelined requests.
class Conn {
 public:
  explicit Conn(int port);
  ~Conn();
  Conn(const Conn&) = delete;
  bool send(const std::string& bytes);
  // Reads one response (body by Content-Length; none for HEAD).
  std::optional<Response> read_response(bool head = false, double seconds = 10);
  // The same into `r`, whose storage is reused: the body goes straight from
  // the socket into it. False on EOF, a malformed head or the time-out.
  bool read_into(Response& r, bool head = false, double seconds = 10);
  // Sends a keep-alive request (raw_request) and reads its reply.
  std::optional<Response> call(const std::string& method, const std::string& target, const std::string& body = "",
                               const Headers& headers = {}, double seconds = 120);
  int port() const { return port_; }
  // True when the server has closed the connection (EOF) within `seconds`.
  bool closed_by_peer(double seconds = 5);
  std::string read_all(double seconds = 5);

 private:
  int port_;
  int fd_ = -1;
  std::string buf_;
};

// A raw request text with Host and Connection: close unless given.
std::string raw_request(const std::string& method, const std::string& target, const std::string& body,
                        const Headers& headers, int port, bool keep_alive = false);

}  // namespace orvtest
