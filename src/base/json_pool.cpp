#include "base/json_pool.h"

#include <mutex>
#include <new>

namespace orv::json_pool {

namespace {

// Slots are carved out of blocks this large (a whole number of pages with
// the allocator's header, so a block wastes no page of its own).
constexpr std::size_t BLOCK = (std::size_t{1} << 16) - 64;

struct Pool {
  std::mutex m;
  void* free = nullptr;  // the free slots, each holding the next one
};

// Never destroyed: values may still be freed while the program ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void* take() {
  Pool& p = pool();
  std::lock_guard<std::mutex> g(p.m);
  if (!p.free) {
    char* block = static_cast<char*>(::operator new(BLOCK, std::align_val_t{alignof(std::max_align_t)}));
    for (std::size_t at = BLOCK / SLOT * SLOT; at > 0; at -= SLOT) {
      void* slot = block + at - SLOT;
      *static_cast<void**>(slot) = p.free;
      p.free = slot;
    }
  }
  void* slot = p.free;
  p.free = *static_cast<void**>(slot);
  return slot;
}

void give(void* slot) {
  Pool& p = pool();
  std::lock_guard<std::mutex> g(p.m);
  *static_cast<void**>(slot) = p.free;
  p.free = slot;
}

}  // namespace orv::json_pool
