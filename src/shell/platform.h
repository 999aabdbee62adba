// The calls that differ between Windows, where the server runs, and POSIX,
// where it is built and tested. Nothing outside platform_*.cpp includes a
// system header of one operating system.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <span>
#include <string_view>

namespace orv::platform {

// The folder that holds the running executable.
std::filesystem::path executable_dir();

// UTF-8 console output; characters the console cannot show become '?'.
void setup_console();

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

// Creates or truncates `path`, writes `pieces` one after another and forces
// them to stable storage. Throws std::system_error on failure.
void write_durable(const std::filesystem::path& path, std::span<const std::string_view> pieces);
inline void write_durable(const std::filesystem::path& path, std::string_view bytes) {
  write_durable(path, std::span<const std::string_view>(&bytes, 1));
}

// Creates or truncates `to` with the bytes of the file `from`, gives it the
// modification time of `from` and forces it to stable storage, at the cost
// of a copy (the system's own copy where it has one, otherwise in chunks;
// never the whole file in memory). Throws std::system_error on failure.
void copy_durable(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` over `to` in one step, replacing `to`; then makes the rename
// itself durable. Throws std::system_error on failure (on Windows also when
// another program holds `to` open).
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Hands memory that the allocator holds free back to the system where it
// can. The allocator of the C library on Linux keeps what every thread frees
// in that thread's pool, so the blocks of text that saves replace would
// otherwise stay resident long after they are gone.
void release_free_memory();

// Local time of `t`.
std::tm local_time(std::time_t t);

// Reads one line from standard input; returns at its end too.
void wait_for_enter();

}  // namespace orv::platform
