// Windows side of the platform layer (the institute's computer, where the
// server runs). Every path goes to the wide-character API, so the Devanagari
// file names of the program folder work on any system code page; every text
// that leaves this file (error messages, paths in them) is UTF-8.
#include "base/platform.h"

#include "base/platform_windows.h"

#include <objbase.h>
#include <shellapi.h>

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

  // Comparisons with std::errc work as for the library's system category.
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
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

std::function<void()>& interrupt_handler() {
  static std::function<void()> handler;
  return handler;
}

std::atomic<bool> interrupted{false};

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

std::optional<long long> modified_ticks(const std::filesystem::path& path) {
  // The C runtime's stat behind std::filesystem keeps whole seconds only;
  // the file system keeps 100-nanosecond ticks.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  ULARGE_INTEGER t;
  t.LowPart = data.ftLastWriteTime.dwLowDateTime;
  t.HighPart = data.ftLastWriteTime.dwHighDateTime;
  return static_cast<long long>(t.QuadPart);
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

void write_durable(const std::filesystem::path& path, const PieceSource& source, bool) {
  Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) throw_last_error(path);
  source([&](std::span<const std::string_view> pieces) {
    for (std::string_view piece : pieces) {
      const char* p = piece.data();
      size_t left = piece.size();
      while (left > 0) {
        DWORD chunk = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
        DWORD written = 0;
        if (!WriteFile(h.get(), p, chunk, &written, nullptr)) throw_last_error(path);
        if (written == 0) {
          SetLastError(ERROR_WRITE_FAULT);
          throw_last_error(path);
        }
        p += written;
        left -= written;
      }
    }
  });
  if (!FlushFileBuffers(h.get())) throw_last_error(path);
  if (!h.close()) throw_last_error(path);
}

void copy_durable(const std::filesystem::path& from, const std::filesystem::path& to) {
  WIN32_FILE_ATTRIBUTE_DATA source{};
  if (!GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &source)) throw_last_error(from);
  // The system's copy moves the bytes without our buffers and keeps the
  // source's times; the time is set again below all the same, so the copy
  // holds it whatever the copy did.
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) throw_last_error(to);
  Handle h(CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!h.valid()) throw_last_error(to);
  if (!SetFileTime(h.get(), nullptr, nullptr, &source.ftLastWriteTime)) throw_last_error(to);
  if (!FlushFileBuffers(h.get())) throw_last_error(to);
  if (!h.close()) throw_last_error(to);
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // One step on the same volume; WRITE_THROUGH returns only once the rename
  // is on the disk. Fails (sharing violation, access denied) while another
  // program holds `to` open without sharing it for deletion, e.g. a
  // workbook open in a spreadsheet program; `from` is then left as it was.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw_last_error(to);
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

void read_ahead(const std::filesystem::path&, std::uint64_t, std::uint64_t) {}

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
