/*
 * Returns freed memory when the process goes idle. A loop samples the process CPU time each
 * interval, and on the first idle interval after working ones it empties every thread's block
 * cache and, on glibc, calls malloc_trim(0).
 */
#include "util/idle_trim.hpp"

#include <malloc.h>
#include <time.h>

#include "util/block_cache.hpp"

namespace vorlent::util {
namespace {

std::chrono::nanoseconds process_cpu_time() noexcept {
  timespec ts{};
  // On failure this returns zero, so every interval then measures no CPU and counts as idle.
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

void release_free_memory() noexcept {
  release_cached_blocks();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

boost::asio::awaitable<void> trim_when_idle(rt::CancellationToken stop, IdleTrimOptions options,
                                            std::atomic<std::uint64_t>* trims) {
  // Sets the idle threshold as interval × idle_cpu_share. For example, with a 1 s interval and a
  // share of 0.01, an interval using less than 10 ms of CPU is idle.
  const auto idle_cpu = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::nano>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(options.interval).count() * options.idle_cpu_share));
  const std::function<std::chrono::nanoseconds()> cpu_time =
      options.cpu_time ? std::move(options.cpu_time) : process_cpu_time;
  auto last = cpu_time();
  bool worked = true;  // start-up itself leaves freed memory behind
  // The loop ends when sleep_for returns false, which happens once `stop` is cancelled.
  while (co_await rt::sleep_for(options.interval, stop)) {
    const auto now = cpu_time();
    const bool idle = now - last < idle_cpu;
    last = now;
    if (!idle) {
      worked = true;
    } else if (worked) {
      worked = false;
      release_free_memory();
      last = cpu_time();  // the release's own work does not count
      if (trims) trims->fetch_add(1);
    }
  }
}

}  // namespace vorlent::util
