#include "util/block_cache.hpp"

#include <array>
#include <new>

namespace vorlent::util {
namespace {

// Size classes; larger requests go straight to operator new.
constexpr std::array<std::size_t, 17> kClasses = {32,   48,   64,   96,   128,  192,  256,  384, 512,
                                                   768, 1024, 1536, 2048, 3072, 4096, 6144, 8192};
// Most a thread keeps cached.
constexpr std::size_t kCapBytes = std::size_t{16} << 20;

// Under AddressSanitizer every block goes back to the heap at once, so a use
// after free is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCaching = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCaching = false;
#else
constexpr bool kCaching = true;
#endif
#else
constexpr bool kCaching = true;
#endif

struct FreeBlock {
  FreeBlock* next;
};

// Plain data (trivially destructible) so it stays usable while other
// thread-local objects are destroyed; `Releaser` empties it at thread exit.
struct Cache {
  std::array<FreeBlock*, kClasses.size()> heads;
  std::size_t bytes;
  bool closed;
};
thread_local Cache cache{};

struct Releaser {
  bool armed = false;
  ~Releaser() {
    for (std::size_t i = 0; i < kClasses.size(); ++i) {
      while (FreeBlock* b = cache.heads[i]) {
        cache.heads[i] = b->next;
        ::operator delete(b);
      }
    }
    cache.bytes = 0;
    cache.closed = true;
  }
};
thread_local Releaser releaser;

std::size_t class_of(std::size_t bytes) {
  std::size_t i = 0;
  while (i < kClasses.size() && kClasses[i] < bytes) ++i;
  return i;  // kClasses.size(): too large to cache
}

}  // namespace

void* cached_allocate(std::size_t bytes) {
  const std::size_t c = class_of(bytes);
  if (!kCaching || c == kClasses.size()) return ::operator new(bytes);
  if (FreeBlock* b = cache.heads[c]) {
    cache.heads[c] = b->next;
    cache.bytes -= kClasses[c];
    return b;
  }
  return ::operator new(kClasses[c]);
}

void cached_deallocate(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  const std::size_t c = class_of(bytes);
  if (!kCaching || c == kClasses.size() || cache.closed || cache.bytes + kClasses[c] > kCapBytes) {
    ::operator delete(p);
    return;
  }
  if (!releaser.armed) releaser.armed = true;  // registers the thread-exit release
  auto* b = static_cast<FreeBlock*>(p);
  b->next = cache.heads[c];
  cache.heads[c] = b;
  cache.bytes += kClasses[c];
}

std::size_t cached_bytes() noexcept { return cache.bytes; }

}  // namespace vorlent::util
