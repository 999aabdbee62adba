// Checks the Windows platform layer on a Windows system (or Wine): the
// program folder, Devanagari file names, durable writes, the one-step
// replace and its refusal while the target is held open, the wait for a
// brief hold, paths past MAX_PATH, the system's error texts, the console
// set-up and its code pages at exit, Ctrl+C, the exit path and the prompt. Prints one PASS/FAIL line per
// check (SKIP for the console check when no console is attached) and a
// summary line; exits 1 when any check fails.
//
// Some checks run a copy of this program as a child (argument --child-...),
// since they end the process or need a console of their own.
#include "base/fs.h"
#include "base/platform.h"

#include "base/platform_windows.h"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orv;

namespace {

int passed = 0;
int failed = 0;
int skipped = 0;

void report(const char* name, bool ok, const std::string& detail = {}) {
  if (ok) {
    ++passed;
    std::printf("PASS %s\n", name);
  } else {
    ++failed;
    std::printf("FAIL %s%s%s\n", name, detail.empty() ? "" : ": ", detail.c_str());
  }
  std::fflush(stdout);
}

// Runs one check; an exception that escapes it is a failure with its text.
void check(const char* name, const std::function<std::string()>& body) {
  try {
    std::string problem = body();
    report(name, problem.empty(), problem);
  } catch (const std::exception& e) {
    report(name, false, std::string("unexpected exception: ") + e.what());
  }
}

fs::path p8(const char8_t* utf8) { return fs::path(utf8); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<cannot open>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::u8string> names_in(const fs::path& dir) {
  std::set<std::u8string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().u8string());
  return out;
}

bool valid_utf8(const std::string& s) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0) > 0;
}

fs::path own_exe() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf);
}

struct ChildRun {
  DWORD status = 0xFFFFFFFF;
  std::string output;
  std::string error;  // set when the child could not be run
};

// Runs `exe arg`. With `console`, the child gets a console of its own and
// keeps its standard handles there; otherwise its standard input is `input`
// (a file's bytes; empty: the end of input at once) and its standard output
// is captured.
ChildRun run_child(const fs::path& exe, const std::wstring& arg, bool console, const std::string& input = {},
                   DWORD timeout_ms = 30000) {
  ChildRun r;
  static int serial = 0;
  fs::path scratch = fs::temp_directory_path() / ("platform_check_child_" + std::to_string(GetCurrentProcessId()) +
                                                  "_" + std::to_string(++serial));
  fs::path in_file = scratch;
  in_file += ".in";
  fs::path out_file = scratch;
  out_file += ".out";
  {
    std::ofstream f(in_file, std::ios::binary);
    f << input;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in = INVALID_HANDLE_VALUE, out = INVALID_HANDLE_VALUE;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  DWORD flags = 0;
  if (console) {
    flags = CREATE_NEW_CONSOLE;
  } else {
    in = CreateFileW(in_file.c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, 0, nullptr);
    out = CreateFileW(out_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = out;
  }
  std::wstring cmd = L"\"" + exe.wstring() + L"\" " + arg;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, console ? FALSE : TRUE, flags, nullptr,
                           nullptr, &si, &pi);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!ok) {
    r.error = "CreateProcessW failed: " + std::to_string(GetLastError());
  } else {
    if (WaitForSingleObject(pi.hProcess, timeout_ms) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 99);
      WaitForSingleObject(pi.hProcess, 5000);
      r.error = "child did not end in time";
    }
    GetExitCodeProcess(pi.hProcess, &r.status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (!console) r.output = slurp(out_file);
  }
  std::error_code ec;
  fs::remove(in_file, ec);
  fs::remove(out_file, ec);
  return r;
}

// ---- the children -------------------------------------------------------

const char8_t* const PROGRAM_FOLDER = u8"कार्यक्रम फोल्डर";
const char8_t* const MARKER = u8"खूण.txt";
const char8_t* const CONSOLE_LINE = u8"सर्व्हर चालू आहे (१२३)";

int child(const std::wstring& mode, const std::wstring& arg) {
  if (mode == L"--child-exe-dir") {
    fs::path dir = platform::executable_dir();
    return (dir.is_absolute() && dir.filename() == p8(PROGRAM_FOLDER) && fs::exists(dir / p8(MARKER))) ? 0 : 1;
  }
  if (mode == L"--child-code-pages") {
    // The console this child shares with its parent gets its code pages
    // back when the child ends.
    platform::setup_console();
    if (GetConsoleOutputCP() != CP_UTF8) return 2;
    platform::quick_exit(0);
  }
  if (mode == L"--child-redirected-line") {
    platform::write_stdout(reinterpret_cast<const char*>(CONSOLE_LINE));
    return 0;
  }
  if (mode == L"--child-exit") {
    // Left in the buffer of a redirected stdout; quick_exit must flush it.
    std::fputs("flushed before the end", stdout);
    platform::quick_exit(7);
  }
  if (mode == L"--child-enter") {
    platform::wait_for_enter();
    std::fputs("returned", stdout);
    platform::quick_exit(5);
  }
  if (mode == L"--child-interrupt") {
    // The handler notes each run in the file named by the next argument.
    static fs::path note = fs::path(arg);
    platform::on_interrupt([] {
      std::ofstream(note, std::ios::binary | std::ios::app) << "end\n";
      Sleep(300);  // a second Ctrl+C arrives meanwhile and must be swallowed
      platform::quick_exit(0);
    });
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    Sleep(50);
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    Sleep(10000);
    return 3;
  }
  return 64;
}

// ---- the checks ---------------------------------------------------------

std::string check_program_folder(const fs::path& root) {
  // A copy of this program in a Devanagari folder finds that folder and the
  // file laid beside it: the path is taken in wide characters, not through
  // the ANSI code page.
  fs::path folder = root / p8(PROGRAM_FOLDER);
  fs::create_directories(folder);
  fs::path exe = folder / p8(u8"सर्व्हर.exe");
  fs::copy_file(own_exe(), exe, fs::copy_options::overwrite_existing);
  platform::write_durable(folder / p8(MARKER), "x");
  ChildRun r = run_child(exe, L"--child-exe-dir", false);
  if (!r.error.empty()) return r.error;
  if (r.status != 0) return "the child saw another folder (status " + std::to_string(r.status) + ")";
  if (platform::executable_dir() != own_exe().parent_path()) return "executable_dir differs from the module's folder";
  return {};
}

std::string check_devanagari_names(const fs::path& root) {
  fs::path dir = root / p8(u8"डेटा");
  fs::create_directories(dir);
  const std::string bytes = "इतर कॉम्प्युटरवर\r\n    http://192.168.1.10:8080/\r\n";
  const fs::path file = dir / p8(u8"नेटवर्क_लिंक.txt");
  platform::write_durable(file, bytes);
  if (slurp(file) != bytes) return "read back differs";
  auto names = names_in(dir);
  if (names != std::set<std::u8string>{u8"नेटवर्क_लिंक.txt"}) return "listing does not show exactly the written name";
  return {};
}

std::string check_write_truncates(const fs::path& root) {
  const fs::path file = root / p8(u8"बॅकअप_सेटिंग.json");
  platform::write_durable(file, std::string(5000, 'o'));
  platform::write_durable(file, "{}");
  if (slurp(file) != "{}") return "old bytes remain after a shorter write";
  platform::write_durable(file, "");
  if (fs::file_size(file) != 0) return "an empty write left bytes";
  return {};
}

std::string check_write_error(const fs::path& root) {
  const fs::path file = root / p8(u8"नसलेला") / "x.json";
  try {
    platform::write_durable(file, "{}");
  } catch (const std::system_error& e) {
    std::string what = e.what();
    if (!valid_utf8(what)) return "message is not UTF-8: " + what;
    if (what.find("नसलेला") == std::string::npos) return "message does not name the file: " + what;
    if (e.code().value() == 0) return "no error code";
    return {};
  }
  return "writing into a missing folder did not throw";
}

std::string check_replace(const fs::path& root) {
  const fs::path target = root / p8(u8"डेटा.json");
  const fs::path tmp = tmp_sibling(target);
  platform::write_durable(target, "old");
  platform::write_durable(tmp, "new");
  platform::replace_file(tmp, target);
  if (slurp(target) != "new") return "target does not hold the new bytes";
  if (fs::exists(tmp)) return "the source is still there";
  return {};
}

std::string check_replace_locked(const fs::path& root) {
  // A spreadsheet program holds the workbook open without sharing it: the
  // replace must fail, the old workbook and the new bytes both survive, and
  // once the file is closed the same replace goes through.
  const fs::path target = root / p8(u8"ऑर्वांटा_डेटा.xlsx");
  const fs::path tmp = tmp_sibling(target);
  platform::write_durable(target, "old workbook");
  platform::write_durable(tmp, "new workbook");
  HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return "could not hold the target open";
  std::string problem;
  try {
    platform::replace_file(tmp, target);
    problem = "replace over a held file did not throw";
  } catch (const std::system_error& e) {
    std::string what = e.what();
    if (!valid_utf8(what)) problem = "message is not UTF-8";
    else if (what.find("ऑर्वांटा_डेटा.xlsx") == std::string::npos) problem = "message does not name the file: " + what;
    else if (what.size() <= path_text(target).size() + 2) problem = "no system message: " + what;
  }
  CloseHandle(held);
  if (!problem.empty()) return problem;
  if (slurp(target) != "old workbook") return "the held file changed";
  if (slurp(tmp) != "new workbook") return "the new bytes were lost";
  platform::replace_file(tmp, target);
  if (slurp(target) != "new workbook") return "replace after closing failed";
  return {};
}

std::string check_atomic_write_locked(const fs::path& root) {
  // The shared writer on top of the platform layer: a refused replace
  // leaves the old file and no .tmp behind.
  const fs::path target = root / p8(u8"वापरकर्ते.json");
  const std::string_view pieces[] = {"v", "", "1"};
  write_file_atomic(target, pieces);
  if (slurp(target) != "v1" || fs::exists(tmp_sibling(target))) return "plain atomic write failed";
  HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return "could not hold the target open";
  bool threw = false;
  try {
    write_file_atomic(target, "v2");
  } catch (const std::system_error&) {
    threw = true;
  }
  CloseHandle(held);
  if (!threw) return "write over a held file did not throw";
  if (slurp(target) != "v1") return "the held file changed";
  if (fs::exists(tmp_sibling(target))) return "a .tmp was left behind";
  return {};
}

// Holds `file` open for `ms` milliseconds on a thread of its own, as a
// scanner does: reading, sharing reading and writing but not deletion.
struct BriefHold {
  HANDLE h;
  std::thread releaser;
  BriefHold(const fs::path& file, DWORD ms)
      : h(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr)),
        releaser([this, ms] {
          Sleep(ms);
          if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }) {}
  ~BriefHold() { releaser.join(); }
};

std::string check_brief_holds(const fs::path& root) {
  // A hold shorter than the wait is waited out; a longer one fails after
  // the caller's budget, and the file keeps its content.
  const fs::path target = root / p8(u8"डेटा_धरलेला.json");
  platform::write_durable(target, "old");
  {
    BriefHold hold(target, 300);
    if (hold.h == INVALID_HANDLE_VALUE) return "could not hold the file";
    write_file_atomic(target, "new");
  }
  if (slurp(target) != "new") return "the write after a brief hold did not land";
  {
    BriefHold hold(target, 1500);
    platform::write_durable(tmp_sibling(target), "newer");
    const DWORD start = GetTickCount();
    try {
      platform::replace_file(tmp_sibling(target), target, std::chrono::milliseconds(500));
      return "a replace over a file held past the budget did not throw";
    } catch (const std::system_error&) {
    }
    const DWORD spent = GetTickCount() - start;
    if (spent < 400 || spent > 1400) return "the budget of 500 ms took " + std::to_string(spent) + " ms";
  }
  if (slurp(target) != "new") return "the held file changed";
  {
    BriefHold hold(target, 300);
    if (!platform::remove_file(target)) return "the removal found nothing";
  }
  if (fs::exists(target)) return "a removal after a brief hold did not remove";
  return {};
}

std::string check_long_paths(const fs::path& root) {
  // Past the 260 characters of MAX_PATH: folders, writes, listings, reads,
  // copies, times, removals.
  fs::path dir = root;
  while (dir.native().size() < 320) dir /= p8(u8"खूप_खोल_फोल्डर_deep_folder");
  make_dirs(dir);
  const fs::path file = dir / "data.json";
  write_file_atomic(file, "{}");
  copy_file_atomic(file, dir / "copy.json");
  if (folder_names(dir) != std::vector<std::string>{"copy.json", "data.json"}) return "listing differs";
  std::string bytes;
  if (!read_file(dir / "copy.json", bytes) || bytes != "{}") return "read back differs";
  if (!is_regular(file) || !is_dir(dir) || mtime_seconds(file) <= 0) return "attributes not read";
  if (!remove_file(file) || path_exists(file)) return "removal failed";
  return {};
}

std::string check_error_text() {
  // The system's texts in UTF-8, socket errors included.
  for (int code : {static_cast<int>(ERROR_ACCESS_DENIED), static_cast<int>(ERROR_DISK_FULL), 10048}) {
    const std::string text = platform::error_text(code);
    if (text.empty() || !valid_utf8(text)) return "no UTF-8 text for " + std::to_string(code);
  }
  return {};
}

std::string check_local_time() {
  // 1970-01-01 00:00 UTC is 05:30 in India; 2024-02-29 18:30 UTC is midnight.
  _putenv_s("TZ", "IST-5:30");
  _tzset();
  struct Case {
    std::time_t t;
    int year, mon, mday, hour, min;
  };
  const Case cases[] = {{0, 70, 0, 1, 5, 30}, {1709231400, 124, 2, 1, 0, 0}};
  for (const auto& c : cases) {
    std::tm tm = platform::local_time(c.t);
    if (tm.tm_year != c.year || tm.tm_mon != c.mon || tm.tm_mday != c.mday || tm.tm_hour != c.hour ||
        tm.tm_min != c.min)
      return "local_time(" + std::to_string(c.t) + ") gave " + std::to_string(tm.tm_year + 1900) + "-" +
             std::to_string(tm.tm_mon + 1) + "-" + std::to_string(tm.tm_mday) + " " + std::to_string(tm.tm_hour) +
             ":" + std::to_string(tm.tm_min);
  }
  return {};
}

std::string check_quick_exit() {
  ChildRun r = run_child(own_exe(), L"--child-exit", false);
  if (!r.error.empty()) return r.error;
  if (r.status != 7) return "status " + std::to_string(r.status) + ", wanted 7";
  if (r.output != "flushed before the end") return "output lost: '" + r.output + "'";
  return {};
}

std::string check_wait_for_enter() {
  for (const std::string input : {"\r\nlater line\r\n", ""}) {
    ChildRun r = run_child(own_exe(), L"--child-enter", false, input, 10000);
    const std::string which = input.empty() ? "at the end of input" : "after Enter";
    if (!r.error.empty()) return which + ": " + r.error;
    if (r.status != 5 || r.output != "returned") return which + ": did not return";
  }
  return {};
}

std::string check_interrupt(const fs::path& root) {
  const fs::path note = root / "interrupt.txt";
  ChildRun r = run_child(own_exe(), L"--child-interrupt \"" + note.wstring() + L"\"", true, {}, 20000);
  if (!r.error.empty()) return r.error;
  if (r.status == 3) return "Ctrl+C did not reach the handler";
  if (r.status != 0) return "status " + std::to_string(r.status) + ", wanted 0";
  std::string runs = slurp(note);
  if (runs != "end\n") return "handler runs: '" + runs + "'";
  return {};
}

std::string check_redirected_line() {
  ChildRun r = run_child(own_exe(), L"--child-redirected-line", false);
  if (!r.error.empty()) return r.error;
  if (r.output != reinterpret_cast<const char*>(CONSOLE_LINE)) return "redirected output is not the UTF-8 bytes";
  return {};
}

// Runs in this process, on the console it was started in (there is none
// when the output is redirected: then the check is skipped). The console's
// code page and mode are put back afterwards.
bool console_attached() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::string check_console() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved_mode = 0;
  GetConsoleMode(in, &saved_mode);
  UINT saved_cp = GetConsoleOutputCP();
  SetConsoleMode(in, saved_mode | 0x0040 | 0x0080);
  platform::setup_console();
  platform::disable_quickedit();
  UINT cp = GetConsoleOutputCP();
  DWORD mode = 0;
  BOOL read = GetConsoleMode(in, &mode);
  SetConsoleMode(in, saved_mode);
  SetConsoleOutputCP(saved_cp);
  std::string problems;
  if (cp != CP_UTF8) problems += " output code page " + std::to_string(cp) + ", not UTF-8;";
  if (!read) problems += " console mode unreadable;";
  else if (mode & 0x0040) problems += " quick-edit still on;";
  else if (!(mode & 0x0080)) problems += " extended flags not set;";
  return problems;
}

std::string check_code_pages_restored() {
  const UINT in = GetConsoleCP(), out = GetConsoleOutputCP();
  SetConsoleCP(850);
  SetConsoleOutputCP(850);
  ChildRun r = run_child(own_exe(), L"--child-code-pages", false);
  const UINT in_after = GetConsoleCP(), out_after = GetConsoleOutputCP();
  SetConsoleCP(in);
  SetConsoleOutputCP(out);
  if (!r.error.empty()) return r.error;
  if (r.status != 0) return "the child's console was not UTF-8 (status " + std::to_string(r.status) + ")";
  if (in_after != 850 || out_after != 850)
    return "code pages after the end: " + std::to_string(in_after) + "/" + std::to_string(out_after);
  return {};
}

// The line written to this process's console window must appear on its
// screen as written. Standard output is pointed at the console meanwhile.
std::string check_console_line() {
  HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return "no console screen";
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  UINT saved_cp = GetConsoleOutputCP();
  SetStdHandle(STD_OUTPUT_HANDLE, screen);
  platform::setup_console();
  platform::write_stdout("\n");
  platform::write_stdout(reinterpret_cast<const char*>(CONSOLE_LINE));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  std::wstring expected = fs::path(CONSOLE_LINE).wstring();
  std::wstring shown(expected.size(), L'\0');
  DWORD read = 0;
  bool ok = GetConsoleScreenBufferInfo(screen, &info) &&
            ReadConsoleOutputCharacterW(screen, shown.data(), static_cast<DWORD>(shown.size()),
                                        COORD{0, info.dwCursorPosition.Y}, &read);
  platform::write_stdout("\n");
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  SetConsoleOutputCP(saved_cp);
  CloseHandle(screen);
  if (!ok) return "the console's screen could not be read";
  shown.resize(read);
  if (shown != expected) return "the console shows another text than the UTF-8 line written";
  return {};
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv != nullptr && argc >= 2) return child(argv[1], argc >= 3 ? argv[2] : L"");

  fs::path root = fs::temp_directory_path() / p8(u8"चाचणी_प्लॅटफॉर्म");
  root += std::to_wstring(GetCurrentProcessId());
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);

  check("executable folder (Devanagari folder name)", [&] { return check_program_folder(root); });
  check("Devanagari file name: write_durable, read back, list", [&] { return check_devanagari_names(root); });
  check("write_durable replaces a longer file whole", [&] { return check_write_truncates(root); });
  check("write_durable failure: system_error in UTF-8 naming the file", [&] { return check_write_error(root); });
  check("replace_file over an existing file", [&] { return check_replace(root); });
  check("replace_file refused while the target is held open (locked workbook)",
        [&] { return check_replace_locked(root); });
  check("write_file_atomic over a held file: old file kept, no .tmp", [&] { return check_atomic_write_locked(root); });
  check("brief holds are waited out, long ones fail after the budget", [&] { return check_brief_holds(root); });
  check("paths past MAX_PATH: folders, writes, listing, reads, removal", [&] { return check_long_paths(root); });
  check("error_text: the system's text in UTF-8", [] { return check_error_text(); });
  check("local_time follows the local time zone", [] { return check_local_time(); });
  check("quick_exit flushes stdout and ends with the status", [] { return check_quick_exit(); });
  check("wait_for_enter returns on Enter and at the end of input", [] { return check_wait_for_enter(); });
  check("Ctrl+C runs the handler once, status 0", [&] { return check_interrupt(root); });
  check("write_stdout redirected: the UTF-8 bytes unchanged", [] { return check_redirected_line(); });
  if (console_attached()) {
    check("setup_console UTF-8 output, disable_quickedit", [] { return check_console(); });
    check("write_stdout on a console window: Devanagari shown as written", [] { return check_console_line(); });
    check("quick_exit gives the console its code pages back", [] { return check_code_pages_restored(); });
  } else {
    skipped += 3;
    std::printf("SKIP quick_exit gives the console its code pages back: no console attached\n");
    std::printf("SKIP setup_console UTF-8 output, disable_quickedit: no console attached\n");
    std::printf("SKIP write_stdout on a console window: no console attached\n");
  }

  fs::remove_all(root, ec);
  if (skipped > 0)
    std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  else
    std::printf("%d passed, %d failed\n", passed, failed);
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}
