/*
 * Paces and meters request bodies as they arrive. BodyMemory sizes each larger block with
 * next_body_block and charges it to the shared BodyBudget before allocating, then returns the old
 * block's charge once the text has moved. The budget's counter is atomic, so bodies on different
 * threads can draw on it without a lock.
 */
#include "http/body_limits.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace orv {

// `rate` must not be zero. At 500 bytes a second, 1250 bytes earn 2 s plus 250 * 1000000 / 500
// microseconds, 2.5 s in all.
BodyClock::time_point body_deadline(BodyClock::time_point head, std::size_t received, std::chrono::milliseconds io,
                                    std::size_t rate) {
  // In microseconds, so every byte earns its share and nothing overflows:
  // a 400 MiB body at 500 bytes a second earns about 10 days.
  const auto earned = std::chrono::microseconds(static_cast<long long>(received / rate) * 1000000 +
                                                static_cast<long long>(received % rate) * 1000000 /
                                                    static_cast<long long>(rate));
  return head + io + earned;
}

std::size_t next_body_block(std::size_t held, std::size_t needed, std::size_t cap) {
  // Comparing with half the cap keeps the doubling from overflowing.
  const std::size_t doubled = held > cap / 2 ? cap : 2 * held;
  return std::min(cap, std::max({doubled, BODY_FIRST_BLOCK, needed}));
}

std::size_t body_budget_for(std::uint64_t physical, const char* lower) {
  std::size_t budget = BODY_BUDGET_MAX;
  if (physical != 0 && physical / 4 < budget) budget = static_cast<std::size_t>(physical / 4);
  if (lower == nullptr) return budget;
  const char* end = lower + std::strlen(lower);
  std::size_t wanted = 0;
  auto [at, ec] = std::from_chars(lower, end, wanted);
  // Trailing text, a sign or an overflowing number leaves the budget unchanged.
  if (ec == std::errc() && at == end && at != lower && wanted < budget) budget = wanted;
  return budget;
}

bool BodyBudget::take(std::size_t n, std::size_t own) {
  std::size_t held = held_.load();
  for (;;) {
    const bool alone = held == own;
    // Subtracting avoids the wraparound that held + n could suffer.
    if (!alone && (n > limit_ || held > limit_ - n)) return false;
    // A failed exchange reloads `held`, so both tests run again on the current total.
    if (held_.compare_exchange_weak(held, held + n)) return true;
  }
}

void BodyBudget::give(std::size_t n) { held_.fetch_sub(n); }

void BodyMemory::room(std::string& text, std::size_t used, std::size_t needed) {
  if (needed <= held_) return;
  const std::size_t block = next_body_block(held_, needed, cap_);
  if (!budget_.take(block, held_)) throw BodyBusy(budget_.held(), budget_.limit());
  try {
    std::string next;
    next.reserve(block);  // from empty: exactly this much, where growing would round up
    next.append(text, 0, used);
    text.swap(next);
  } catch (...) {
    budget_.give(block);
    throw;
  }
  budget_.give(held_);
  held_ = block;
}

void BodyMemory::release() {
  budget_.give(held_);
  // Zeroed so that the destructor's release after an explicit one gives back nothing twice.
  held_ = 0;
}

}  // namespace orv
