#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <time.h>
#include <vector>

#include "support/co_run.hpp"
#include "util/block_cache.hpp"
#include "util/idle_trim.hpp"

namespace {

using namespace std::chrono_literals;
using vorlent::util::cached_allocate;
using vorlent::util::cached_bytes;
using vorlent::util::cached_deallocate;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Uses `how_much` CPU time (however long a busy machine makes that take).
void burn_cpu(std::chrono::milliseconds how_much) {
  const auto end = thread_cpu_time() + how_much;
  volatile std::uint64_t x = 0;
  while (thread_cpu_time() < end) x = x + 1;
}

// Memory is given back once each time the process goes idle after working:
// never again while it stays idle, and again after the next burst of work.
TEST(IdleTrim, ReleasesOnceEachTimeTheProcessGoesIdle) {
  vorlent::rt::CancellationToken stop;
  std::atomic<std::uint64_t> trims{0};
  vorlent::util::IdleTrimOptions options;
  options.interval = 100ms;
  options.idle_cpu_share = 0.05;
  std::thread runner([&] { vorlent::test::co_run(vorlent::util::trim_when_idle(stop, options, &trims)); });

  // Blocks this thread freed into its cache are released by the trimmer's thread.
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(cached_allocate(1000));
  for (void* p : blocks) cached_deallocate(p, 1000);
  const bool cache_cached = cached_bytes() > 0;

  EXPECT_TRUE(wait_until([&] { return trims.load() == 1; }));
  if (cache_cached) EXPECT_EQ(cached_bytes(), 0u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(trims.load(), 1u);

  // A loaded machine may pause the burst long enough to look like a second one: each
  // pause that looks idle may release, but once idle the count stays put.
  burn_cpu(400ms);
  EXPECT_TRUE(wait_until([&] { return trims.load() >= 2; }));
  const auto after_burst = trims.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(trims.load(), after_burst);
  stop.cancel();
  runner.join();
}

}  // namespace
