// The calls that differ between Windows, where the server runs, and POSIX,
// where it is built and tested. Nothing outside platform_*.cpp includes a
// system header of one operating system.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace orv::platform {

// The folder that holds the running executable.
std::filesystem::path executable_dir();

// UTF-8 console output; characters the console cannot show become '?'.
void setup_console();

// Raises the soft limit of open files to the hard limit (POSIX), so idle
// connections do not run the server out of descriptors while memory and
// threads are still plenty. Nothing to do on Windows, whose sockets are not
// counted against such a limit. Failures leave the limit as it was.
void raise_open_file_limit();

// The program's arguments (without its name) in UTF-8. On Windows they are
// read from the UTF-16 command line, never through the ANSI code page, whose
// best-fit mapping would turn e.g. full-width digits into ASCII ones.
std::vector<std::string> arguments(int argc, char** argv);

// Writes `text` to standard output and flushes. A console window gets it as
// UTF-16 (WriteConsoleW on Windows); a file or pipe gets the UTF-8 bytes.
void write_stdout(std::string_view text);

// Switches off the console window's quick-edit mode (Windows only).
void disable_quickedit();

// Opens the default web browser at `url`; failures are ignored.
void open_browser(const std::string& url);

// Runs `handler` once, on a thread of its own, when the user presses Ctrl+C.
// Must be called before any other thread is started.
void on_interrupt(std::function<void()> handler);

// Ends the process at once with `status`, after flushing standard output.
[[noreturn]] void quick_exit(int status);

// Waits until the socket `handle` can be read (or, with `for_write`,
// written) without blocking, or has failed or been closed by the peer, for at
// most `timeout_ms` milliseconds. Returns 1 when it can, 0 at the time limit,
// -1 when the wait itself failed.
int wait_socket(std::uintptr_t handle, bool for_write, int timeout_ms);

// ---- the file system. Every call that can change a file or reads one
// passes the gate of fault_plan.h first. On Windows every path goes to the
// system in its extended-length form (\\?\ or \\?\UNC\ before the absolute
// path), so program folders deeper than the old 260-character limit work; a
// call that another program's brief hold of a file refuses (a sharing or
// lock violation, access denied) is tried again with a short back-off for
// up to BUSY_RETRY before the failure is reported. Failures throw
// std::system_error naming the path, with the system's text in UTF-8.

inline constexpr std::chrono::milliseconds BUSY_RETRY{2000};

enum class FileKind : unsigned char { missing, regular, folder, other };
struct FileInfo {
  FileKind kind = FileKind::missing;
  std::uint64_t size = 0;     // of a regular file
  long long mtime_ticks = 0;  // last modification at the file system's full resolution
  std::time_t mtime = 0;      // the same in whole seconds since 1970 (UTC)
};
// What has the name `path` (the link itself when `follow_links` is false):
// kind `missing` when nothing has it; nothing when that cannot be told (a
// failure other than the name being free).
std::optional<FileInfo> file_info(const std::filesystem::path& path, bool follow_links = true);

// Sets the modification time of `path` to `ticks` of FileInfo::mtime_ticks
// (at the file system's full resolution). Throws std::system_error.
void set_modified_ticks(const std::filesystem::path& path, long long ticks);

// The names in `folder` (UTF-8, in the order the system lists them); none
// when the folder does not exist. An existing folder that cannot be listed
// throws: it is never taken for an empty one.
std::vector<std::string> list_folder(const std::filesystem::path& folder);

// Removes the file (or empty folder) `path`; false when nothing had the
// name. Throws std::system_error on failure.
bool remove_file(const std::filesystem::path& path);

// Creates `folder` and every missing folder above it; nothing to do when it
// exists. Throws std::system_error on failure (also when a file has the name).
void make_dirs(const std::filesystem::path& folder);

// Appends `bytes` to the end of `path`, creating it when missing, in one
// write (not forced to stable storage). Throws std::system_error.
void append_file(const std::filesystem::path& path, std::string_view bytes);

// A regular file opened for reading at any place, from any thread. Other
// programs and this one may rename or remove the file meanwhile (on Windows
// it is opened sharing read, write and delete).
class FileReader {
 public:
  FileReader() = default;
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  // Opens `path`; false when it is missing, not a regular file or cannot be
  // opened. A reader that was open is closed first.
  bool open(const std::filesystem::path& path);
  bool is_open() const { return handle_ != NONE; }
  // The file's size when it was opened.
  std::uint64_t size() const { return size_; }
  // Reads up to `n` bytes at `offset` into `data`: the count read, fewer
  // only at the file's end; nothing on failure.
  std::optional<std::size_t> read_at(std::uint64_t offset, char* data, std::size_t n);
  void close();

 private:
  static constexpr std::intptr_t NONE = -1;
  std::intptr_t handle_ = NONE;
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
};

// A file's content handed over in turns: the source calls the sink with the
// next pieces, in order, as many times as it needs (so a long text can be
// made a part at a time, each part written before the next is made).
using PieceSink = std::function<void(std::span<const std::string_view>)>;
using PieceSource = std::function<void(const PieceSink&)>;

// Creates or truncates `path`, writes what `source` hands over one piece
// after another and forces it to stable storage. Throws std::system_error on
// failure (or what the source throws). With `owner_only`, a file that this
// call creates is readable and writable by its owner alone from the start
// (POSIX mode 0600; on Windows the folder's permissions apply as for every
// file).
void write_durable(const std::filesystem::path& path, const PieceSource& source, bool owner_only = false);
inline void write_durable(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                          bool owner_only = false) {
  write_durable(path, [&](const PieceSink& sink) { sink(pieces); }, owner_only);
}
inline void write_durable(const std::filesystem::path& path, std::string_view bytes) {
  write_durable(path, std::span<const std::string_view>(&bytes, 1));
}

// Creates or truncates `to` with the bytes of the file `from`, gives it the
// modification time of `from` and forces it to stable storage, at the cost
// of a copy (the system's own copy where it has one, otherwise in chunks;
// never the whole file in memory). Throws std::system_error on failure.
void copy_durable(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` over `to` in one step, replacing `to`; then makes the rename
// itself durable (a failure of that last step is reported through notice()).
// Throws std::system_error on failure (on Windows also when another program
// holds `to` open for longer than `busy_retry`: a workbook open in a
// spreadsheet program is reported sooner than the default).
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::chrono::milliseconds busy_retry = BUSY_RETRY);

// The system's text for the error `code` of its own numbering (errno on
// POSIX, GetLastError and socket codes on Windows, from FormatMessageW), in
// UTF-8.
std::string error_text(int code);

// Where the platform layer reports a failure that no caller can be told of
// (the console log sets itself here when its printer starts). Without a
// sink the text is dropped.
void set_notice_sink(std::function<void(const std::string&)> sink);
void notice(const std::string& text);

// Hands memory that the allocator holds free back to the system where it
// can. The allocator of the C library on Linux keeps what every thread frees
// in that thread's pool, so the blocks of text that saves replace would
// otherwise stay resident long after they are gone.
void release_free_memory();
// Keeps large blocks apart from small ones, called once at start. The C
// library on Linux carves both from the same pools, so a long-lived record
// allocated among the texts that saves replace pins their pages, and the
// resident size grows save after save. Nothing to do on Windows, whose heap
// gives large blocks pages of their own by itself.
void set_up_allocator();

// Local time of `t`.
std::tm local_time(std::time_t t);
// Universal time (UTC) of `t`.
std::tm utc_time(std::time_t t);

// The host's line end for text files: CR LF on Windows, LF elsewhere.
#ifdef _WIN32
inline constexpr std::string_view EOL = "\r\n";
#else
inline constexpr std::string_view EOL = "\n";
#endif

// Sets how the listening socket `handle`, not yet bound, shares its port:
// a port left in its closing wait by a server that just ended can be bound
// again at once, while a port that a live listener holds still refuses the
// bind (on Windows by exclusive use, elsewhere by address reuse). A failure
// is ignored: the bind that follows reports what matters.
void set_listener_port_use(std::uintptr_t handle);

// Reads one line from standard input; returns at its end too.
void wait_for_enter();

// ---- cryptography (platform_crypto_*.cpp): OpenSSL on POSIX, the system's
// CNG on Windows. Each throws std::runtime_error when the system fails.

// PBKDF2 with HMAC-SHA-256: `length` bytes derived from `password` and
// `salt` in `iterations` rounds.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, size_t length);

// `n` bytes from the system's cryptographic random source.
std::string random_bytes(size_t n);

// Whether `a` and `b` hold the same bytes, in a time that depends on their
// length only.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace orv::platform
