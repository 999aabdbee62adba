// The rules a request body is read under: its deadline, the growth of its
// memory with the bytes that arrived, and the budget all bodies share.
#include "http/body_limits.h"

#include "base/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace std::chrono;
using orv::BodyClock;

namespace {

constexpr auto IO = seconds(60);
constexpr std::size_t RATE = 500;
constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;

double offset_s(BodyClock::time_point head, BodyClock::time_point t) { return duration<double>(t - head).count(); }

// When a body whose bytes arrive `piece` at a time every `every` seconds
// (the first `every` after the head) ends, in seconds after its head: at
// its last byte when it arrives whole, otherwise at the deadline it missed.
// `whole` tells which.
double ends_after(std::size_t length, std::size_t piece, double every, bool& whole) {
  const BodyClock::time_point head{};
  std::size_t received = 0;
  for (double t = every;; t += every) {
    const double deadline = offset_s(head, orv::body_deadline(head, received, IO, RATE));
    // Each read waits the limit at most, from the last arrival.
    const double read_limit = t - every + duration<double>(IO).count();
    if (t > deadline || t > read_limit) {
      whole = false;
      return std::min(deadline, read_limit);
    }
    received = std::min(length, received + piece);
    if (received == length) {
      whole = true;
      return t;
    }
  }
}

}  // namespace

TEST(BodyLimits, DeadlineIsTheLimitAfterTheHeadPlusASecondPer500Bytes) {
  const BodyClock::time_point head = BodyClock::now();
  struct Case {
    std::size_t received;
    double after;  // seconds after the head
  };
  const Case cases[] = {
      {0, 60},
      {1, 60.002},
      {499, 60.998},
      {500, 61},
      {3 * MiB, 60 + 3.0 * MiB / 500},
      {400 * MiB, 60 + 400.0 * MiB / 500},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(offset_s(head, orv::body_deadline(head, c.received, IO, RATE)), c.after, 1e-6) << c.received;
}

TEST(BodyLimits, TricklesEndAtTheLimitSlowSteadyLinksGetThrough) {
  struct Case {
    const char* name;
    std::size_t length, piece;
    double every;
    bool whole;
    double after, before;  // the end, in seconds after the head
  };
  const Case cases[] = {
      // One byte every 20 s: ends at the deadline, well within 75 s.
      {"a byte every 20 s", 1000, 1, 20, false, 60, 75},
      // A 3 MiB photo over a weak wireless link (0.4 Mbit/s: 50,000 bytes a
      // second), about a minute in all: more than 4 MiB a minute is not needed.
      {"3 MiB at 0.4 Mbit/s", 3 * MiB, 5000, 0.1, true, 62, 64},
      // 400 MiB at 0.5 Mbit/s: almost two hours, through.
      {"400 MiB at 0.5 Mbit/s", 400 * MiB, 62500, 1, true, 6700, 6720},
      // 400 bytes a second, below the minimum rate: the deadline gains 0.8 s
      // a second and catches up after about 300 s.
      {"400 bytes a second", 1 * MiB, 400, 1, false, 296, 298},
  };
  for (const Case& c : cases) {
    bool whole = false;
    const double end = ends_after(c.length, c.piece, c.every, whole);
    EXPECT_EQ(whole, c.whole) << c.name << ": ended after " << end << " s";
    EXPECT_GE(end, c.after) << c.name;
    EXPECT_LE(end, c.before) << c.name;
  }
}

TEST(BodyLimits, BlocksStartSmallDoubleAndStopAtTheCap) {
  struct Case {
    std::size_t held, needed, cap, block;
  };
  const Case cases[] = {
      {0, 1, 20 * MiB, 64 * KiB},           // an announced 20 MiB starts at 64 KiB
      {0, 1, 100, 100},                     // a small body gets its length
      {0, 300 * KiB, 20 * MiB, 300 * KiB},  // what is there already fits at once
      {64 * KiB, 64 * KiB + 1, 20 * MiB, 128 * KiB},
      {16 * MiB, 16 * MiB + 1, 20 * MiB, 20 * MiB},  // the last step is the length, not 32 MiB
      {20 * MiB, 20 * MiB, 20 * MiB, 20 * MiB},
      {300 * MiB, 300 * MiB + 1, 400 * MiB, 400 * MiB},
      {std::size_t(-1) / 2 + 1, std::size_t(-1), std::size_t(-1), std::size_t(-1)},  // no overflow
  };
  for (const Case& c : cases)
    EXPECT_EQ(orv::next_body_block(c.held, c.needed, c.cap), c.block) << c.held << " " << c.needed << " " << c.cap;
}

TEST(BodyLimits, BudgetIsAQuarterOfMemoryUpTo1GiBAndCanOnlyBeLowered) {
  const std::uint64_t GiB = 1024ull * MiB;
  struct Case {
    std::uint64_t physical;
    const char* lower;
    std::size_t budget;
  };
  const Case cases[] = {
      {32 * GiB, nullptr, 1024 * MiB},
      {2 * GiB, nullptr, 512 * MiB},
      {0, nullptr, 1024 * MiB},  // unknown
      {32 * GiB, "1048576", 1 * MiB},
      {32 * GiB, "0", 0},
      {2 * GiB, "4294967296", 512 * MiB},  // never raised
      {32 * GiB, "", 1024 * MiB},
      {32 * GiB, "abc", 1024 * MiB},
      {32 * GiB, "-1", 1024 * MiB},
      {32 * GiB, " 5", 1024 * MiB},
      {32 * GiB, "12x", 1024 * MiB},
      {32 * GiB, "99999999999999999999999", 1024 * MiB},
  };
  for (const Case& c : cases)
    EXPECT_EQ(orv::body_budget_for(c.physical, c.lower), c.budget) << c.physical << " " << (c.lower ? c.lower : "null");
  // The machine says how much memory it has (on Windows too).
  EXPECT_GT(orv::platform::physical_memory(), 64u * MiB);
}

TEST(BodyLimits, BodiesGrowWithinTheBudgetAndABodyAloneMayPassIt) {
  orv::BodyBudget budget(256 * KiB);
  orv::BodyMemory a(budget, 4 * MiB), b(budget, 4 * MiB), c(budget, 4 * MiB);
  std::string ta = "abc", tb, tc;

  a.room(ta, 3, 1);
  EXPECT_EQ(a.held(), 64 * KiB);
  EXPECT_GE(ta.capacity(), 64 * KiB);
  EXPECT_EQ(ta, "abc");
  a.room(ta, 3, 64 * KiB);  // fits: nothing changes
  EXPECT_EQ(a.held(), 64 * KiB);
  ta.assign(64 * KiB, 'a');
  a.room(ta, ta.size(), ta.size() + 1);
  EXPECT_EQ(a.held(), 128 * KiB);
  EXPECT_EQ(ta, std::string(64 * KiB, 'a'));  // kept through the copy
  b.room(tb, 0, 1);
  EXPECT_EQ(budget.held(), 192 * KiB);

  // A's next block (256 KiB, charged while its 128 KiB are still held) would
  // pass the budget while B holds some: refused, A as it was.
  EXPECT_THROW(a.room(ta, ta.size(), 128 * KiB + 1), orv::BodyBusy);
  EXPECT_EQ(a.held(), 128 * KiB);
  EXPECT_EQ(ta, std::string(64 * KiB, 'a'));
  EXPECT_EQ(budget.held(), 192 * KiB);

  // Once B is done, A is alone and may grow past the budget: the largest
  // upload goes through when nothing else is arriving.
  b.release();
  a.room(ta, ta.size(), 128 * KiB + 1);
  EXPECT_EQ(a.held(), 256 * KiB);
  a.room(ta, ta.size(), 256 * KiB + 1);
  EXPECT_EQ(a.held(), 512 * KiB);
  EXPECT_EQ(budget.held(), 512 * KiB);
  try {
    c.room(tc, 0, 1);
    ADD_FAILURE() << "a second body got room past the budget";
  } catch (const orv::BodyBusy& e) {
    EXPECT_EQ(e.held, 512 * KiB);
    EXPECT_EQ(e.budget, 256 * KiB);
    EXPECT_STREQ(e.what(), "busy");
  }
  a.release();
  EXPECT_EQ(budget.held(), 0u);
  c.room(tc, 0, 1);
  EXPECT_EQ(budget.held(), 64 * KiB);
}
