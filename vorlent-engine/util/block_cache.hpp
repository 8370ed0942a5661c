// A per-thread cache of freed memory blocks, by size class, for containers that
// are built and dropped at a high rate (the HL7 tree of every received message).
// Blocks come from operator new; a freed block goes to the freeing thread's
// cache instead of back to the heap, so parsing message after message reuses the
// same memory without heap trimming and page faults.
//
// All threads' caches together hold at most the process-wide limit (each thread
// takes budget from it in steps), and `release_cached_blocks` empties every
// cache, e.g. when the process goes idle.
#pragma once

#include <cstddef>

namespace vorlent::util {

// What all caches together may hold unless `set_cache_limit` says otherwise.
inline constexpr std::size_t kDefaultCacheLimit = std::size_t{8} << 20;

void* cached_allocate(std::size_t bytes);
void cached_deallocate(void* p, std::size_t bytes) noexcept;

// Bytes currently held in the calling thread's cache.
std::size_t cached_bytes() noexcept;
// Budget all caches have taken from the limit (at least what they hold).
std::size_t cache_reserved_bytes() noexcept;
// Changes the process-wide limit; caches above it keep their blocks until they
// are released.
void set_cache_limit(std::size_t bytes) noexcept;
// Gives every block of every thread's cache back to the heap. Safe to call from
// any thread at any time.
void release_cached_blocks() noexcept;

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
