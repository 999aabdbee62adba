// The allocator of the JSON value model. The store holds hundreds of
// thousands of texts, and the value model keeps each one's string object
// (32 bytes) in an allocation of its own; the C library's allocator adds a
// header and rounds every such block up to 48 bytes. Here those objects come
// from a pool of slots of exactly their size, carved out of larger blocks, so
// a data file's texts take a third less memory. Everything else goes to the
// standard allocator.
#pragma once

#include <cstddef>
#include <memory>

namespace orv {

namespace json_pool {
inline constexpr std::size_t SLOT = 32;
// A slot of SLOT bytes, aligned for any object of that size. Thread-safe;
// each thread keeps a few free slots of its own, so threads that make and drop
// values at once seldom wait on each other.
void* take();
void give(void* slot);
}  // namespace json_pool

template <class T>
struct JsonAllocator {
  using value_type = T;
  JsonAllocator() noexcept = default;
  template <class U>
  JsonAllocator(const JsonAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if constexpr (sizeof(T) == json_pool::SLOT && alignof(T) <= alignof(std::max_align_t))
      if (n == 1) return static_cast<T*>(json_pool::take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if constexpr (sizeof(T) == json_pool::SLOT && alignof(T) <= alignof(std::max_align_t))
      if (n == 1) return json_pool::give(p);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const JsonAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace orv
