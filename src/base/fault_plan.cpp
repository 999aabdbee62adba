#include "base/fault_plan.h"

#include <atomic>
#include <mutex>

namespace orv::platform {

namespace {

// The count of calls, with the top bit set while a plan or a sink is set:
// one relaxed increment tells the gate both the call's number and whether
// it has anything to look at.
constexpr std::uint64_t ARMED = std::uint64_t{1} << 63;
std::atomic<std::uint64_t> calls{0};

struct Planned {
  bool set = false;
  std::uint64_t at = 0;  // the number of the first call that fails
  FaultPlan plan;
};

std::mutex& plan_mutex() {
  static std::mutex m;
  return m;
}
Planned planned;                          // guarded by plan_mutex()
std::vector<FsCallRecord>* sink = nullptr;  // guarded by plan_mutex()

// Sets or clears the armed bit to match the plan and the sink (under the mutex).
void update_armed() {
  if (planned.set || sink != nullptr)
    calls.fetch_or(ARMED, std::memory_order_relaxed);
  else
    calls.fetch_and(~ARMED, std::memory_order_relaxed);
}

std::string utf8(const std::filesystem::path& p) {
  auto s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::optional<Fault> armed_call(FsCall call, const std::filesystem::path& path, std::uint64_t number) {
  std::optional<Fault> fault;
  {
    std::lock_guard<std::mutex> g(plan_mutex());
    if (sink != nullptr) sink->push_back({call, utf8(path)});
    if (!planned.set || number < planned.at) return std::nullopt;
    if (number > planned.at && !planned.plan.persistent) return std::nullopt;
    fault = planned.plan.fault;
    if (!planned.plan.persistent) {
      planned.set = false;
      update_armed();
    }
  }
  if (fault == Fault::crash) crash_now();
  return fault;
}

}  // namespace

std::optional<Fault> fs_gate(FsCall call, const std::filesystem::path& path) {
  const std::uint64_t before = calls.fetch_add(1, std::memory_order_relaxed);
  if ((before & ARMED) == 0) return std::nullopt;
  return armed_call(call, path, (before & ~ARMED) + 1);
}

void set_fault_plan(const FaultPlan& plan) {
  std::lock_guard<std::mutex> g(plan_mutex());
  planned.plan = plan;
  planned.at = fs_calls_made() + (plan.nth == 0 ? 1 : plan.nth);
  planned.set = true;
  update_armed();
}

void clear_fault_plan() {
  std::lock_guard<std::mutex> g(plan_mutex());
  planned.set = false;
  update_armed();
}

std::uint64_t fs_calls_made() { return calls.load(std::memory_order_relaxed) & ~ARMED; }

void record_fs_calls(std::vector<FsCallRecord>* to) {
  std::lock_guard<std::mutex> g(plan_mutex());
  sink = to;
  update_armed();
}

const char* fs_call_name(FsCall call) {
  switch (call) {
    case FsCall::open_write: return "open_write";
    case FsCall::write: return "write";
    case FsCall::flush: return "flush";
    case FsCall::close: return "close";
    case FsCall::rename: return "rename";
    case FsCall::remove: return "remove";
    case FsCall::make_dir: return "make_dir";
    case FsCall::copy: return "copy";
    case FsCall::list: return "list";
    case FsCall::read: return "read";
    case FsCall::truncate: return "truncate";
    case FsCall::other: return "other";
  }
  return "?";
}

}  // namespace orv::platform
