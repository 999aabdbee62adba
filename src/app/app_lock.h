// The type of App::LOCK, the one process-wide re-entrant lock over all shared
// state, and the one way to take it: `LockHold hold(app.LOCK);`.
//
// The lock knows which thread holds it, so a function that must be called
// with it held says so with `require_held(app.LOCK)`: in a build with
// ORVANTA_LOCK_CHECKS (every build but the Windows release), a call without
// it fails at once with std::logic_error (a 500 at the API boundary and a
// console line) instead of racing on shared state unnoticed.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orv {

class AppLock {
 public:
  AppLock() = default;
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;

  void lock() {
    mutex_.lock();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

  // Whether the calling thread holds the lock. Only the holder ever stores
  // its own id, so a thread reads its own id here exactly while it holds it.
  bool held_by_this_thread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  unsigned depth_ = 0;  // changed only by the holder
};

// The guard of App::LOCK, under this one name everywhere.
using LockHold = std::lock_guard<AppLock>;

// States that the caller must hold `lock`; checked where ORVANTA_LOCK_CHECKS
// is defined.
inline void require_held([[maybe_unused]] const AppLock& lock) {
#ifdef ORVANTA_LOCK_CHECKS
  if (!lock.held_by_this_thread()) throw std::logic_error("called without LOCK held");
#endif
}

}  // namespace orv
