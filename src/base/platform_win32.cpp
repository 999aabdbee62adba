// Windows side of the platform layer (the institute's computer, where the
// server runs). Every path goes to the wide-character API, so the Devanagari
// file names of the program folder work on any system code page; every text
// that leaves this file (error messages, paths in them) is UTF-8.
#include "base/platform.h"

#include "base/fault_plan.h"
#include "base/platform_windows.h"

#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>

#ifdef _MSC_VER
#pragma comment(lib, "shell32.lib")
#pragma comment(lib, "ole32.lib")
#endif

namespace orv::platform {

namespace {

std::string narrow(const wchar_t* text, int length) {
  if (length <= 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string path_utf8(const std::filesystem::path& p) {
  auto s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Windows error codes with the system's own message, converted to UTF-8 (the
// library's category may give it in the ANSI code page, which is not UTF-8
// and would garble a console line or a JSON reply).
class WindowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int code) const override {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf != nullptr) text = narrow(buf, static_cast<int>(n));
    if (buf != nullptr) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
  }

  // Comparisons with std::errc work as for the library's system category,
  // and surely so for the failures that the file calls report.
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<DWORD>(code)) {
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL: return std::errc::no_space_on_device;
      case ERROR_CRC:
      case ERROR_WRITE_FAULT:
      case ERROR_READ_FAULT: return std::errc::io_error;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION: return std::errc::permission_denied;
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND: return std::errc::no_such_file_or_directory;
      case ERROR_ALREADY_EXISTS:
      case ERROR_FILE_EXISTS: return std::errc::file_exists;
      default: return std::system_category().default_error_condition(code);
    }
  }
};

const std::error_category& windows_category() {
  static const WindowsCategory category;
  return category;
}

// Throws the calling thread's last error; `what` names the file concerned.
[[noreturn]] void throw_last_error(const std::filesystem::path& what) {
  DWORD code = GetLastError();
  throw std::system_error(static_cast<int>(code), windows_category(), path_utf8(what));
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

// ---- paths and the file calls' shared steps

// The extended-length form of `p` for the wide file calls: the absolute,
// normalised path (GetFullPathNameW: "/" becomes "\", "." and ".." are
// resolved) behind \\?\, or \\?\UNC\ for a share. The system then takes it as
// it is, past the 260 characters of MAX_PATH.
std::wstring long_form(const std::filesystem::path& p) {
  const std::wstring& w = p.native();
  if (w.empty() || w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0) return w;
  std::wstring full(std::max<size_t>(w.size() + 1, MAX_PATH), L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return w;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Errors that mean nothing has the name.
bool missing_error(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_NOT_READY:
    case ERROR_DIRECTORY: return true;
    default: return false;
  }
}

// Passes the gate of `call` on `path`. With a planned failure, the thread's
// last error holds its code and the result is true: the caller fails as if
// the system had refused. A planned short write sets `*half` instead, where
// the call can write half (elsewhere it fails as no space).
bool faulted(FsCall call, const std::filesystem::path& path, bool* half = nullptr) {
  const std::optional<Fault> fault = fs_gate(call, path);
  if (!fault) return false;
  if (*fault == Fault::half_write && half != nullptr) {
    *half = true;
    return false;
  }
  SetLastError(static_cast<DWORD>(fault_error(*fault, call).value()));
  return true;
}

// Whether "access denied" on the file `long_path` may come from another
// program's brief hold (a scanner, an indexer, a backup tool): not for a
// folder or a read-only file, which refuse for good.
bool may_be_held(const std::wstring& long_path) {
  const DWORD a = GetFileAttributesW(long_path.c_str());
  return a == INVALID_FILE_ATTRIBUTES || (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

// Runs `attempt` (true on success, else with the last error set) and tries
// again while it fails with a sharing or lock violation, or access denied
// that `held` takes for a hold, pausing 10 ms and twice as long each time
// up to 100 ms, for at most `budget`. Leaves the last failure's error set.
template <class Attempt, class Held>
bool retry_busy(std::chrono::milliseconds budget, Attempt attempt, Held held) {
  const ULONGLONG start = GetTickCount64();
  const auto limit = static_cast<ULONGLONG>(budget.count());
  DWORD pause = 10;
  for (;;) {
    if (attempt()) return true;
    const DWORD e = GetLastError();
    const bool busy =
        e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || (e == ERROR_ACCESS_DENIED && held());
    const ULONGLONG spent = GetTickCount64() - start;
    if (!busy || spent >= limit) {
      SetLastError(e);
      return false;
    }
    Sleep(static_cast<DWORD>(std::min<ULONGLONG>(pause, limit - spent)));
    pause = std::min<DWORD>(pause * 2, 100);
  }
}

// Opens `path` (its extended form `w`) with CreateFileW, retrying a hold;
// INVALID_HANDLE_VALUE with the last error set on failure.
HANDLE open_file(FsCall call, const std::filesystem::path& path, const std::wstring& w, DWORD access, DWORD share,
                 DWORD disposition) {
  HANDLE h = INVALID_HANDLE_VALUE;
  retry_busy(
      BUSY_RETRY,
      [&] {
        if (faulted(call, path)) return false;
        h = CreateFileW(w.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        return h != INVALID_HANDLE_VALUE;
      },
      [&] { return may_be_held(w); });
  return h;
}

// Writes all of `bytes` to `h` through the gate; throws naming `path`.
void write_all(HANDLE h, std::string_view bytes, const std::filesystem::path& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
    bool half = false;
    if (faulted(FsCall::write, path, &half)) throw_last_error(path);
    if (half) chunk /= 2;
    DWORD written = 0;
    if (chunk > 0 && !WriteFile(h, p, chunk, &written, nullptr)) throw_last_error(path);
    if (half) {
      SetLastError(ERROR_DISK_FULL);
      throw_last_error(path);
    }
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      throw_last_error(path);
    }
    p += written;
    left -= written;
  }
}

// Flushes (when `flush`) and closes `h` through the gates; throws naming `path`.
void finish(Handle& h, const std::filesystem::path& path, bool flush) {
  if (flush && (faulted(FsCall::flush, path) || !FlushFileBuffers(h.get()))) throw_last_error(path);
  const bool planned = faulted(FsCall::close, path);
  const DWORD e = GetLastError();
  const bool closed = h.close();
  if (planned) SetLastError(e);
  if (planned || !closed) throw_last_error(path);
}

std::function<void()>& interrupt_handler() {
  static std::function<void()> handler;
  return handler;
}

std::atomic<bool> interrupted{false};

// The console's code pages as setup_console found them (0: not known).
UINT console_input_cp = 0;
UINT console_output_cp = 0;

// The system calls this on a thread it creates for each console event.
BOOL WINAPI console_event(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;  // the default action ends the process
  // A second Ctrl+C while the first is being handled is swallowed, so the
  // end message is printed once and the exit status stays 0.
  if (interrupted.exchange(true)) return TRUE;
  auto& handler = interrupt_handler();
  if (handler) handler();
  return TRUE;
}

}  // namespace

std::filesystem::path executable_dir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::filesystem::current_path();
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    // Truncated: the path is longer than the buffer (long-path systems).
    if (buf.size() >= 32768) return std::filesystem::current_path();
    buf.resize(buf.size() * 2);
  }
  return std::filesystem::path(buf).parent_path();
}

void setup_console() {
  // The console window outlives us (a cmd window the server was started
  // from): quick_exit gives it back the code pages it had.
  console_input_cp = GetConsoleCP();
  console_output_cp = GetConsoleOutputCP();
  // The console decodes our UTF-8 bytes itself; every code point has a form
  // in UTF-8, so nothing is unprintable. Without a console this fails,
  // which is fine: the bytes then go to a file or pipe unchanged.
  SetConsoleOutputCP(CP_UTF8);
  std::ios::sync_with_stdio(true);
}

void raise_open_file_limit() {}

std::vector<std::string> arguments(int, char**) {
  // The C runtime's argv went through the ANSI code page; the command line
  // itself is UTF-16 and loses nothing.
  std::vector<std::string> out;
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr) return out;
  for (int i = 1; i < count; ++i) out.push_back(narrow(args[i], static_cast<int>(wcslen(args[i]))));
  LocalFree(args);
  return out;
}

void write_stdout(std::string_view text) {
  std::fflush(stdout);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != INVALID_HANDLE_VALUE && out != nullptr && GetConsoleMode(out, &mode)) {
    // A console window: UTF-16 straight to it. The C runtime would pass the
    // UTF-8 bytes on one at a time, and a multi-byte character split across
    // writes comes out garbled.
    std::wstring wide = widen(std::string(text));
    const wchar_t* p = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      DWORD chunk = static_cast<DWORD>(left < 8192 ? left : 8192);
      DWORD written = 0;
      if (!WriteConsoleW(out, p, chunk, &written, nullptr) || written == 0) return;
      p += written;
      left -= written;
    }
    return;
  }
  // A file or a pipe: the UTF-8 bytes unchanged.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void disable_quickedit() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return;
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return;
  // 0x0040 quick-edit off; 0x0080 (extended flags) makes the change stick.
  SetConsoleMode(in, (mode & ~static_cast<DWORD>(0x0040)) | 0x0080);
}

void open_browser(const std::string& url) {
  // Shell handlers for the URL may be COM objects; the calling thread needs
  // COM for them. A thread that already has it keeps its own set-up.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring target = widen(url);
  ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
}

void on_interrupt(std::function<void()> handler) {
  interrupt_handler() = std::move(handler);
  SetConsoleCtrlHandler(console_event, TRUE);
}

void quick_exit(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // No console, or not set up: both are 0 and nothing is changed.
  if (console_output_cp != 0) SetConsoleOutputCP(console_output_cp);
  if (console_input_cp != 0) SetConsoleCP(console_input_cp);
  // TerminateProcess runs no library or DLL shutdown code: the daemon
  // threads may hold locks (the stdout lock of the printer, the heap) that
  // such code would wait for forever.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

int wait_socket(std::uintptr_t handle, bool for_write, int timeout_ms) {
  WSAPOLLFD p{static_cast<SOCKET>(handle), static_cast<SHORT>(for_write ? POLLOUT : POLLRDNORM), 0};
  int n = WSAPoll(&p, 1, timeout_ms);
  if (n == SOCKET_ERROR) return -1;
  return n > 0 ? 1 : 0;
}

std::error_code fault_error(Fault fault, FsCall call) {
  DWORD code = ERROR_WRITE_FAULT;
  switch (fault) {
    case Fault::no_space:
    case Fault::half_write: code = ERROR_DISK_FULL; break;
    case Fault::access_denied: code = ERROR_ACCESS_DENIED; break;
    case Fault::io_error:
    case Fault::crash: code = call == FsCall::read || call == FsCall::list ? ERROR_CRC : ERROR_WRITE_FAULT; break;
  }
  return {static_cast<int>(code), windows_category()};
}

void crash_now() {
  TerminateProcess(GetCurrentProcess(), 137);
  std::_Exit(137);
}

std::string error_text(int code) { return windows_category().message(code); }

void write_durable(const std::filesystem::path& path, const PieceSource& source, bool) {
  Handle h(open_file(FsCall::open_write, path, long_form(path), GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS));
  if (!h.valid()) throw_last_error(path);
  source([&](std::span<const std::string_view> pieces) {
    for (std::string_view piece : pieces) write_all(h.get(), piece, path);
  });
  finish(h, path, true);
}

void copy_durable(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::wstring src = long_form(from), dst = long_form(to);
  WIN32_FILE_ATTRIBUTE_DATA source{};
  if (!GetFileAttributesExW(src.c_str(), GetFileExInfoStandard, &source)) throw_last_error(from);
  // The system's copy moves the bytes without our buffers and keeps the
  // source's times; the time is set again below all the same, so the copy
  // holds it whatever the copy did.
  bool half = false;
  const bool copied = retry_busy(
      BUSY_RETRY,
      [&] {
        if (faulted(FsCall::copy, to, &half)) return false;
        return CopyFileW(src.c_str(), dst.c_str(), FALSE) != 0;
      },
      [&] { return may_be_held(dst); });
  if (!copied) throw_last_error(to);
  Handle h(open_file(FsCall::open_write, to, dst, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING));
  if (!h.valid()) throw_last_error(to);
  if (half) {
    // A planned short copy: the first half stays, as when the disk fills.
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(source.nFileSizeHigh) << 32 | source.nFileSizeLow) / 2);
    SetFilePointerEx(h.get(), at, nullptr, FILE_BEGIN);
    SetEndOfFile(h.get());
    SetLastError(ERROR_DISK_FULL);
    throw_last_error(to);
  }
  if (faulted(FsCall::other, to) || !SetFileTime(h.get(), nullptr, nullptr, &source.ftLastWriteTime))
    throw_last_error(to);
  finish(h, to, true);
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::chrono::milliseconds busy_retry) {
  // One step on the same volume; WRITE_THROUGH returns only once the rename
  // is on the disk. Fails (sharing violation, access denied) while another
  // program holds `to` open without sharing it for deletion, e.g. a
  // workbook open in a spreadsheet program; `from` is then left as it was.
  const std::wstring src = long_form(from), dst = long_form(to);
  const bool moved = retry_busy(
      busy_retry,
      [&] {
        if (faulted(FsCall::rename, to)) return false;
        return MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      },
      [&] { return may_be_held(dst) && may_be_held(src); });
  if (!moved) throw_last_error(to);
}

void set_modified_ticks(const std::filesystem::path& path, long long ticks) {
  Handle h(open_file(FsCall::other, path, long_form(path), FILE_WRITE_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING));
  if (!h.valid()) throw_last_error(path);
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(ticks) & 0xFFFFFFFFu);
  t.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(ticks) >> 32);
  if (!SetFileTime(h.get(), nullptr, nullptr, &t)) throw_last_error(path);
}

bool remove_file(const std::filesystem::path& path) {
  const std::wstring w = long_form(path);
  const bool removed = retry_busy(
      BUSY_RETRY,
      [&] {
        if (faulted(FsCall::remove, path)) return false;
        return DeleteFileW(w.c_str()) != 0;
      },
      [&] { return may_be_held(w); });
  if (removed) return true;
  DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return false;
  if (e == ERROR_ACCESS_DENIED) {
    // A folder: removed when it is empty.
    const DWORD a = GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
      if (RemoveDirectoryW(w.c_str())) return true;
      e = GetLastError();
    }
  }
  SetLastError(e);
  throw_last_error(path);
}

namespace {

// Where the root of the extended path `w` ends (the "\" after "\\?\C:", or
// the end of "\\?\UNC\server\share"): no folder is made at or above it.
size_t root_end(const std::wstring& w) {
  const std::wstring unc = L"\\\\?\\UNC\\";
  if (w.rfind(unc, 0) == 0) {
    size_t server = w.find(L'\\', unc.size());
    if (server == std::wstring::npos) return w.size();
    size_t share = w.find(L'\\', server + 1);
    return share == std::wstring::npos ? w.size() : share;
  }
  return w.size() >= 6 && w[5] == L':' ? 6 : 0;
}

void make_chain(const std::wstring& w, const std::filesystem::path& shown) {
  const DWORD a = GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return;
    SetLastError(ERROR_ALREADY_EXISTS);
    throw_last_error(shown);
  }
  const size_t cut = w.find_last_of(L'\\');
  if (cut != std::wstring::npos && cut > root_end(w)) make_chain(w.substr(0, cut), shown);
  if (CreateDirectoryW(w.c_str(), nullptr)) return;
  const DWORD e = GetLastError();
  const DWORD now = GetFileAttributesW(w.c_str());
  if (e == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return;
  SetLastError(e);
  throw_last_error(shown);
}

}  // namespace

void make_dirs(const std::filesystem::path& folder) {
  if (faulted(FsCall::make_dir, folder)) throw_last_error(folder);
  make_chain(long_form(folder), folder);
}

std::vector<std::string> list_folder(const std::filesystem::path& folder) {
  if (faulted(FsCall::list, folder)) throw_last_error(folder);
  const std::wstring w = long_form(folder);
  std::wstring pattern = w;
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      // Nothing there is an empty listing; so is a drive's empty root (no
      // "." entry to find). A folder that is there but gives no entries is
      // a failure, never an empty folder.
      const DWORD a = GetFileAttributesW(w.c_str());
      if (a == INVALID_FILE_ATTRIBUTES && missing_error(GetLastError())) return {};
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && e == ERROR_FILE_NOT_FOUND) return {};
      SetLastError(a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_DIRECTORY : e);
    }
    throw_last_error(folder);
  }
  std::vector<std::string> names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(found.cFileName, static_cast<int>(name.size())));
  } while (FindNextFileW(h, &found));
  const DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) {
    SetLastError(e);
    throw_last_error(folder);
  }
  return names;
}

void append_file(const std::filesystem::path& path, std::string_view bytes) {
  Handle h(open_file(FsCall::open_write, path, long_form(path), FILE_APPEND_DATA,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS));
  if (!h.valid()) throw_last_error(path);
  write_all(h.get(), bytes, path);
  finish(h, path, false);
}

std::optional<FileInfo> file_info(const std::filesystem::path& path, bool follow_links) {
  const std::wstring w = long_form(path);
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) {
    if (missing_error(GetLastError())) return FileInfo{};
    return std::nullopt;
  }
  if (follow_links && (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // A link: the attributes of what it leads to.
    Handle h(CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION b{};
    if (!h.valid() || !GetFileInformationByHandle(h.get(), &b)) {
      if (missing_error(GetLastError())) return FileInfo{};
      return std::nullopt;
    }
    d.dwFileAttributes = b.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
    d.ftLastWriteTime = b.ftLastWriteTime;
    d.nFileSizeHigh = b.nFileSizeHigh;
    d.nFileSizeLow = b.nFileSizeLow;
  }
  FileInfo info;
  const DWORD a = d.dwFileAttributes;
  info.kind = (a & FILE_ATTRIBUTE_DIRECTORY)                         ? FileKind::folder
              : (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) ? FileKind::other
                                                                             : FileKind::regular;
  info.size = static_cast<std::uint64_t>(d.nFileSizeHigh) << 32 | d.nFileSizeLow;
  // 100-nanosecond ticks since 1601; the seconds count from 1970.
  const long long ticks =
      static_cast<long long>(static_cast<ULONGLONG>(d.ftLastWriteTime.dwHighDateTime) << 32 | d.ftLastWriteTime.dwLowDateTime);
  info.mtime_ticks = ticks;
  const long long since_1970 = ticks - 116444736000000000LL;
  info.mtime = static_cast<std::time_t>(since_1970 >= 0 ? since_1970 / 10000000 : -((-since_1970 + 9999999) / 10000000));
  return info;
}

FileReader::~FileReader() { close(); }

bool FileReader::open(const std::filesystem::path& path) {
  close();
  HANDLE h = open_file(FsCall::read, path, long_form(path), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION b{};
  if (!GetFileInformationByHandle(h, &b) || (b.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  size_ = static_cast<std::uint64_t>(b.nFileSizeHigh) << 32 | b.nFileSizeLow;
  path_ = path;
  return true;
}

std::optional<std::size_t> FileReader::read_at(std::uint64_t offset, char* data, std::size_t n) {
  if (handle_ == NONE || faulted(FsCall::read, path_)) return std::nullopt;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  std::size_t done = 0;
  while (done < n) {
    const std::uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h, data + done, chunk, &got, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return std::nullopt;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

void FileReader::close() {
  if (handle_ != NONE) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = NONE;
  size_ = 0;
}

void set_listener_port_use(std::uintptr_t handle) {
  BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
}

std::tm utc_time(std::time_t t) {
  std::tm tm{};
  if (gmtime_s(&tm, &t) != 0) return std::tm{};
  return tm;
}

void release_free_memory() {
  // Coalesces the free blocks of the process heap (which the C runtime
  // allocates from) and gives large free ranges back to the system.
  HeapCompact(GetProcessHeap(), 0);
}

void set_up_allocator() {}

std::tm local_time(std::time_t t) {
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) return std::tm{};
  return tm;
}

void wait_for_enter() {
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace orv::platform
