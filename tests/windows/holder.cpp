// Holds a file open the way a virus scanner, an indexer or a backup tool
// does for a moment: for reading, sharing reading and writing but not
// deletion, so the file cannot be replaced, renamed or removed meanwhile.
// The end-to-end tests start it under Wine beside the server.
//
// Usage: holder.exe FILE [MILLISECONDS]
// Prints "held" once the file is open, then holds it until a line arrives on
// standard input (or it ends), or for MILLISECONDS when given. Exits 0, or 1
// when the file cannot be opened.
#include "base/platform_windows.h"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) {
    std::fputs("usage: holder.exe FILE [MILLISECONDS]\n", stderr);
    return 2;
  }
  HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open the file: error %lu\n", GetLastError());
    return 1;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  if (argc >= 3) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  } else {
    char line[64];
    std::fgets(line, sizeof line, stdin);
  }
  CloseHandle(h);
  std::fputs("released\n", stdout);
  std::fflush(stdout);
  return 0;
}
