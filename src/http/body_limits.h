// The rules a request body is read under, apart from the socket: how long it
// may take to arrive, how its memory grows with the bytes that did arrive,
// and the budget that all bodies still arriving draw on together.
#pragma once

#include "base/http_types.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orv {

// Raised by `body` when the body's next block would take the bytes held by
// bodies still arriving past the budget; the API boundary answers
// 503 {"error": "busy"}. Nothing of the body is kept.
struct BodyBusy : HttpFailure {
  BodyBusy(std::size_t held_bytes, std::size_t budget_bytes)
      : HttpFailure("busy"), held(held_bytes), budget(budget_bytes) {}
  std::size_t held;    // what all bodies arriving held when it was refused
  std::size_t budget;  // the budget
};

using BodyClock = std::chrono::steady_clock;

// The latest moment a request's body may be complete: `io` after its head
// arrived, plus one second for every `rate` bytes of the body received so
// far. A link that keeps up `rate` bytes a second is never cut off however
// long the body; a body trickled a byte now and then ends about `io` after
// its head.
BodyClock::time_point body_deadline(BodyClock::time_point head, std::size_t received, std::chrono::milliseconds io,
                                    std::size_t rate);

// The first block a body gets, whatever length it announces.
inline constexpr std::size_t BODY_FIRST_BLOCK = 64 * 1024;

// The size of the next block for a body whose block holds `held` bytes and
// that needs room for `needed`: twice `held`, at least BODY_FIRST_BLOCK and
// `needed`, never more than `cap` (its announced length or its endpoint's
// limit). Memory thus stays within about twice the bytes received, and the
// copies of the growth cost about once the body's size in all.
std::size_t next_body_block(std::size_t held, std::size_t needed, std::size_t cap);

// The budget on a machine with `physical` bytes of memory (0: unknown):
// BODY_BUDGET_MAX, or a quarter of `physical` when that is less. `lower`,
// the text of BODY_BUDGET_ENV at start (or null), lowers it when it is a
// decimal number of bytes below that; it can never raise it.
inline constexpr std::size_t BODY_BUDGET_MAX = std::size_t{1} << 30;
inline constexpr const char* BODY_BUDGET_ENV = "ORVANTA_BODY_BUDGET";
std::size_t body_budget_for(std::uint64_t physical, const char* lower);

// The bytes that the bodies of all requests still arriving hold, against
// one limit for the process.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` more bytes for a body that holds `own` bytes of the budget
  // already. Refused (false, nothing taken) when the total would pass the
  // limit while other bodies hold some of it: a body alone always gets the
  // room its endpoint allows, so the largest upload goes through whenever
  // nothing else is arriving, even where the budget is smaller than it.
  bool take(std::size_t n, std::size_t own);
  void give(std::size_t n);
  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// One body's share of the budget: the block its text lives in, grown as the
// bytes arrive, each new block charged before it is allocated.
class BodyMemory {
 public:
  BodyMemory(BodyBudget& budget, std::size_t cap) : budget_(budget), cap_(cap) {}
  ~BodyMemory() { release(); }
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  // Gives `text` room for at least `needed` bytes (at most the cap), keeping
  // its first `used` bytes: nothing when the block it has is large enough,
  // otherwise a block of next_body_block's size, allocated exactly. The old
  // block stays charged until the copy is done, since both are held then.
  // Throws BodyBusy, leaving `text` as it was, when the budget refuses.
  void room(std::string& text, std::size_t used, std::size_t needed);
  // The bytes of the block charged to the budget.
  std::size_t held() const { return held_; }
  // Gives the charge back: the text has been freed (or is about to be).
  void release();

 private:
  BodyBudget& budget_;
  const std::size_t cap_;
  std::size_t held_ = 0;
};

}  // namespace orv
