// Planned failures of file-system calls, for tests. Every call that the
// platform layer makes to the file system (open for writing, write, flush,
// close, rename, remove, folder creation, copy, listing, read, setting a
// file's time) passes through one gate first, which counts it and, when a
// test has set a plan, makes the chosen call fail the way the system would
// report it: with no space, an I/O error or access denied, as a short write,
// or by ending the process on the spot. Queries of a file's kind, size and
// time change nothing and are not counted.
//
// Without a plan the gate costs one relaxed atomic increment per call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orv::platform {

enum class FsCall : unsigned char { open_write, write, flush, close, rename, remove, make_dir, copy, list, read, truncate, other };
enum class Fault : unsigned char { no_space, io_error, access_denied, half_write, crash };

// The `nth` file-system call from now (1-based) fails with `fault`; with
// `persistent`, so does every call after it until the plan is cleared.
// `half_write` writes the first half of the bytes of a write (or a copy) and
// then fails with no space; on any other call it is `no_space`. `crash` ends
// the process before the call is made, without any clean-up (SIGKILL on
// POSIX, TerminateProcess on Windows).
struct FaultPlan {
  std::uint64_t nth = 1;
  Fault fault = Fault::io_error;
  bool persistent = false;
};
void set_fault_plan(const FaultPlan& plan);  // replaces any plan set before
void clear_fault_plan();

// File-system calls since the process started, counted whether or not a
// plan is set.
std::uint64_t fs_calls_made();

// While a sink is set, every call is appended to it (from any thread), so a
// test can list the calls of one operation and then fail each in turn.
// nullptr stops the recording.
struct FsCallRecord {
  FsCall call;
  std::string path;  // UTF-8
};
void record_fs_calls(std::vector<FsCallRecord>* sink);

// The error that a planned `fault` of a failing call reports: the system's
// own code for it (ENOSPC, EIO, EACCES; ERROR_DISK_FULL, ERROR_CRC for reads
// and listings or ERROR_WRITE_FAULT otherwise, ERROR_ACCESS_DENIED).
// Compares equal to std::errc::no_space_on_device, io_error and
// permission_denied on both systems.
std::error_code fault_error(Fault fault, FsCall call);

// A short name of the call ("write", "rename"...), for test messages.
const char* fs_call_name(FsCall call);

// ---- for the platform layer ------------------------------------------------

// Counts one call about to be made on `path` and returns the fault planned
// for it, if any (never `crash`: the process has ended then).
std::optional<Fault> fs_gate(FsCall call, const std::filesystem::path& path);

// Ends the process at once, as a power cut or a kill would: no flush, no
// clean-up, no exit handlers (platform_*.cpp).
[[noreturn]] void crash_now();

}  // namespace orv::platform
