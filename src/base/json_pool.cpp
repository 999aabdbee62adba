#include "base/json_pool.h"

#include <mutex>
#include <new>

namespace orv::json_pool {

namespace {

// Slots are carved out of blocks this large (a whole number of pages with
// the allocator's header, so a block wastes no page of its own).
constexpr std::size_t BLOCK = (std::size_t{1} << 16) - 64;
// Slots move between a thread's own list and the shared one this many at a
// time, so the shared lock is taken once per BATCH takes or gives: values
// are made and dropped on several threads at once (a large data file is
// read on several), and a lock per slot would have them wait on each other.
constexpr std::size_t BATCH = 256;

// A list of free slots, each holding the next one.
struct List {
  void* head = nullptr;
  std::size_t count = 0;

  void push(void* slot) {
    *static_cast<void**>(slot) = head;
    head = slot;
    ++count;
  }
  void* pop() {
    void* slot = head;
    head = *static_cast<void**>(slot);
    --count;
    return slot;
  }
};

struct Shared {
  std::mutex m;
  List free;
};

// Never destroyed: values may still be freed while the program ends.
Shared& shared() {
  static Shared* p = new Shared;
  return *p;
}

// The calling thread's own free slots. Trivially destructible, so it stays
// usable to the thread's very end; `closed` once the thread has handed its
// slots back (values freed after that go straight to the shared list).
struct Own {
  List free;
  bool armed = false;  // the hand-back at the thread's end is set up
  bool closed = false;
};
thread_local Own own;

// Moves up to `n` slots from `from` to `to`.
void move_slots(List& from, List& to, std::size_t n) {
  while (n-- > 0 && from.head) to.push(from.pop());
}

// Hands the thread's slots back to the shared list when the thread ends.
struct HandBack {
  ~HandBack() {
    Shared& s = shared();
    std::lock_guard<std::mutex> g(s.m);
    move_slots(own.free, s.free, own.free.count);
    own.closed = true;
  }
};

// Sets the hand-back up for the calling thread.
void arm() {
  thread_local HandBack hand_back;
  (void)hand_back;
}

void carve(List& into) {
  char* block = static_cast<char*>(::operator new(BLOCK, std::align_val_t{alignof(std::max_align_t)}));
  for (std::size_t at = BLOCK / SLOT * SLOT; at > 0; at -= SLOT) into.push(block + at - SLOT);
}

}  // namespace

void* take() {
  Own& o = own;
  if (!o.free.head) {
    Shared& s = shared();
    if (o.closed) {
      std::lock_guard<std::mutex> g(s.m);
      if (!s.free.head) carve(s.free);
      return s.free.pop();
    }
    if (!o.armed) {
      arm();
      o.armed = true;
    }
    {
      std::lock_guard<std::mutex> g(s.m);
      move_slots(s.free, o.free, BATCH);
    }
    if (!o.free.head) carve(o.free);
  }
  return o.free.pop();
}

void give(void* slot) {
  Own& o = own;
  if (o.closed || !o.armed) {
    // A thread that never took a slot keeps none of its own either.
    Shared& s = shared();
    std::lock_guard<std::mutex> g(s.m);
    s.free.push(slot);
    return;
  }
  o.free.push(slot);
  if (o.free.count > 2 * BATCH) {
    Shared& s = shared();
    std::lock_guard<std::mutex> g(s.m);
    move_slots(o.free, s.free, BATCH);
  }
}

}  // namespace orv::json_pool
