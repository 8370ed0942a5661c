#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <time.h>
#include <vector>

#include "support/co_run.hpp"
#include "support/eventually.hpp"
#include "util/block_cache.hpp"
#include "util/idle_trim.hpp"

namespace {

using namespace std::chrono_literals;
using vorlent::testing::eventually;
using vorlent::util::cached_allocate;
using vorlent::util::cached_bytes;
using vorlent::util::cached_deallocate;

std::chrono::milliseconds wait_limit() {
  return vorlent::testing::limit_from_env("VORLENT_IDLE_TRIM_LIMIT_MS", 20s);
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

// A CPU clock the test steers: while `busy`, each look the trimmer takes finds a whole
// interval of work since the one before; otherwise none. Looks are counted, so the test
// can wait until the trimmer has looked again, however late a loaded machine runs it.
struct ScriptedCpu {
  explicit ScriptedCpu(std::chrono::nanoseconds per_busy_look) : per_busy_look(per_busy_look) {}

  std::function<std::chrono::nanoseconds()> clock() {
    return [this] {
      looks.fetch_add(1);  // before `busy` is read: a look counted after `busy` was set sees it
      if (busy.load()) used += per_busy_look;
      return used;
    };
  }
  // Waits until the trimmer has looked `n` more times.
  bool looked(std::uint64_t n) {
    const auto from = looks.load();
    return eventually([&] { return looks.load() >= from + n; }, wait_limit());
  }

  const std::chrono::nanoseconds per_busy_look;
  std::atomic<bool> busy{false};
  std::atomic<std::uint64_t> looks{0};
  std::chrono::nanoseconds used{0};  // only the trimmer's thread reads the clock
};

// Memory is given back once each time the process goes idle after working:
// never again while it stays idle, and once after each burst of work, however long.
TEST(IdleTrim, ReleasesOnceEachTimeTheProcessGoesIdle) {
  vorlent::rt::CancellationToken stop;
  std::atomic<std::uint64_t> trims{0};
  vorlent::util::IdleTrimOptions options;
  options.interval = 20ms;
  options.idle_cpu_share = 0.05;
  ScriptedCpu cpu(options.interval);
  options.cpu_time = cpu.clock();

  // Blocks this thread freed into its cache are released by the trimmer's thread.
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(cached_allocate(1000));
  for (void* p : blocks) cached_deallocate(p, 1000);
  const bool cache_cached = cached_bytes() > 0;
  std::thread runner([&] { vorlent::test::co_run(vorlent::util::trim_when_idle(stop, options, &trims)); });

  // Start-up counts as work: the first idle look releases, later idle looks do not.
  EXPECT_TRUE(eventually([&] { return trims.load() == 1; }, wait_limit()));
  if (cache_cached) EXPECT_EQ(cached_bytes(), 0u);
  EXPECT_TRUE(cpu.looked(3));
  EXPECT_EQ(trims.load(), 1u);

  // One busy interval, then idle: one more release.
  cpu.busy = true;
  EXPECT_TRUE(cpu.looked(1));
  cpu.busy = false;
  EXPECT_TRUE(eventually([&] { return trims.load() == 2; }, wait_limit()));
  EXPECT_TRUE(cpu.looked(3));
  EXPECT_EQ(trims.load(), 2u);

  // A burst over many intervals releases nothing while it lasts and once after it.
  cpu.busy = true;
  EXPECT_TRUE(cpu.looked(5));
  EXPECT_EQ(trims.load(), 2u);
  cpu.busy = false;
  EXPECT_TRUE(eventually([&] { return trims.load() == 3; }, wait_limit()));
  EXPECT_TRUE(cpu.looked(3));
  EXPECT_EQ(trims.load(), 3u);

  stop.cancel();
  runner.join();
}

// The process's own CPU clock is what is watched by default: CPU the process really
// uses counts as work, and the trimmer releases again once it is over.
TEST(IdleTrim, WatchesTheProcessCpuTime) {
  vorlent::rt::CancellationToken stop;
  std::atomic<std::uint64_t> trims{0};
  vorlent::util::IdleTrimOptions options;
  options.interval = 100ms;
  std::thread runner([&] { vorlent::test::co_run(vorlent::util::trim_when_idle(stop, options, &trims)); });

  // Waits looking only every 50 ms: the looks cost CPU time too, and on a loaded machine,
  // where the trimmer wakes late, looks every 5 ms can add up to an interval that no
  // longer looks idle.
  const auto quietly = [](auto pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  EXPECT_TRUE(quietly([&] { return trims.load() >= 1; }, wait_limit()));
  // Only an interval that looked busy can lead to another release (a preempted stretch of
  // a burst may look idle, which only makes it come sooner). A machine so loaded that a
  // burst got too little of any interval to look busy is given another burst.
  const auto before = trims.load();
  const auto end = std::chrono::steady_clock::now() + wait_limit();
  bool released = false;
  while (!released && std::chrono::steady_clock::now() < end) {
    burn_cpu(50ms);
    released = quietly([&] { return trims.load() > before; }, 1s);
  }
  EXPECT_TRUE(released);
  stop.cancel();
  runner.join();
}

}  // namespace
