// A per-thread cache of freed memory blocks, by size class, for containers that
// are built and dropped at a high rate (the HL7 tree of every received message).
// Blocks come from operator new; a freed block goes to the freeing thread's
// cache (up to a cap) instead of back to the heap, so parsing message after
// message reuses the same memory without heap trimming and page faults.
#pragma once

#include <cstddef>

namespace vorlent::util {

void* cached_allocate(std::size_t bytes);
void cached_deallocate(void* p, std::size_t bytes) noexcept;

// Bytes currently held in the calling thread's cache.
std::size_t cached_bytes() noexcept;

// A stateless allocator over the cache (all instances are interchangeable).
template <class T>
struct CachingAllocator {
  using value_type = T;
  CachingAllocator() noexcept = default;
  template <class U>
  CachingAllocator(const CachingAllocator<U>&) noexcept {}  // NOLINT: converting
  T* allocate(std::size_t n) { return static_cast<T*>(cached_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { cached_deallocate(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const CachingAllocator&, const CachingAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace vorlent::util
