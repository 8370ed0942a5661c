#include "util/block_cache.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <new>

namespace vorlent::util {
namespace {

// Size classes; larger requests go straight to operator new.
constexpr std::array<std::size_t, 17> kClasses = {32,   48,   64,   96,   128,  192,  256,  384, 512,
                                                   768, 1024, 1536, 2048, 3072, 4096, 6144, 8192};
// Budget a thread takes from the process-wide limit at a time.
constexpr std::size_t kQuotaStep = std::size_t{256} << 10;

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
// `busy` is a lock between the owning thread and `release_cached_blocks` on
// another thread; the owner is the only other user, so it is never contended
// while the process works.
struct Cache {
  std::array<FreeBlock*, kClasses.size()> heads;
  std::size_t bytes;  // held in free blocks
  std::size_t quota;  // taken from `reserved`; bytes <= quota
  std::atomic<bool> busy;
  bool registered;
  bool closed;
  Cache* prev;
  Cache* next;
};
thread_local Cache cache{};

std::atomic<std::size_t> limit{kDefaultCacheLimit};
std::atomic<std::size_t> reserved{0};  // sum of every cache's quota

// Every thread's cache that holds or may hold blocks.
std::mutex registry_lock;
Cache* registry = nullptr;

class Hold {
 public:
  explicit Hold(Cache& c) : c_(c) {
    while (c_.busy.exchange(true, std::memory_order_acquire)) {
    }
  }
  ~Hold() { c_.busy.store(false, std::memory_order_release); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Cache& c_;
};

// Frees every block of `c` and gives its quota back; `c` is held.
void empty_held(Cache& c) noexcept {
  for (std::size_t i = 0; i < kClasses.size(); ++i) {
    while (FreeBlock* b = c.heads[i]) {
      c.heads[i] = b->next;
      ::operator delete(b);
    }
  }
  c.bytes = 0;
  reserved.fetch_sub(c.quota, std::memory_order_relaxed);
  c.quota = 0;
}

// Takes at least `need` more bytes of budget for `c` from the process-wide
// limit; false when the limit is reached.
bool grow_quota(Cache& c, std::size_t need) noexcept {
  const std::size_t step = need > kQuotaStep ? need : kQuotaStep;
  const std::size_t cap = limit.load(std::memory_order_relaxed);
  std::size_t now = reserved.load(std::memory_order_relaxed);
  do {
    if (now + step > cap) return false;
  } while (!reserved.compare_exchange_weak(now, now + step, std::memory_order_relaxed));
  c.quota += step;
  return true;
}

struct Releaser {
  bool armed = false;
  ~Releaser() {
    if (cache.registered) {
      std::lock_guard lock(registry_lock);
      if (cache.prev) cache.prev->next = cache.next;
      else registry = cache.next;
      if (cache.next) cache.next->prev = cache.prev;
      cache.registered = false;
    }
    Hold hold(cache);
    empty_held(cache);
    cache.closed = true;
  }
};
thread_local Releaser releaser;

void register_cache() {
  releaser.armed = true;  // registers the thread-exit release
  std::lock_guard lock(registry_lock);
  cache.prev = nullptr;
  cache.next = registry;
  if (registry) registry->prev = &cache;
  registry = &cache;
  cache.registered = true;
}

std::size_t class_of(std::size_t bytes) {
  std::size_t i = 0;
  while (i < kClasses.size() && kClasses[i] < bytes) ++i;
  return i;  // kClasses.size(): too large to cache
}

}  // namespace

void* cached_allocate(std::size_t bytes) {
  const std::size_t c = class_of(bytes);
  if (!kCaching || c == kClasses.size()) return ::operator new(bytes);
  {
    Hold hold(cache);
    if (FreeBlock* b = cache.heads[c]) {
      cache.heads[c] = b->next;
      cache.bytes -= kClasses[c];
      return b;
    }
  }
  return ::operator new(kClasses[c]);
}

void cached_deallocate(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  const std::size_t c = class_of(bytes);
  if (!kCaching || c == kClasses.size() || cache.closed) {
    ::operator delete(p);
    return;
  }
  if (!cache.registered) register_cache();
  {
    Hold hold(cache);
    if (cache.bytes + kClasses[c] <= cache.quota || grow_quota(cache, kClasses[c])) {
      auto* b = static_cast<FreeBlock*>(p);
      b->next = cache.heads[c];
      cache.heads[c] = b;
      cache.bytes += kClasses[c];
      return;
    }
  }
  ::operator delete(p);
}

std::size_t cached_bytes() noexcept {
  Hold hold(cache);
  return cache.bytes;
}

std::size_t cache_reserved_bytes() noexcept { return reserved.load(std::memory_order_relaxed); }

void set_cache_limit(std::size_t bytes) noexcept { limit.store(bytes, std::memory_order_relaxed); }

void release_cached_blocks() noexcept {
  std::lock_guard lock(registry_lock);
  for (Cache* c = registry; c; c = c->next) {
    Hold hold(*c);
    empty_held(*c);
  }
}

}  // namespace vorlent::util
