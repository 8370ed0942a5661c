/*
 * Tests AsyncMutex on one io_context. While a lock taken with try_lock is held, coroutines calling
 * lock() wait, and once it is released they get the mutex in the order they were spawned.
 * lock_within returns an empty result when its time limit runs out, and at once when the limit is
 * zero. It returns a held lock when the mutex is free or is released before the limit. Each test
 * ends with a successful try_lock, which shows that nothing is left held.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <vector>

#include "rt/async_mutex.hpp"
#include "rt/run.hpp"

namespace {

using namespace vorlent::rt;
using namespace vorlent::rt::test_support;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context ioc;
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(ioc, [&, i]() -> asio::awaitable<void> {
      // Each waiter keeps its guard through a 5ms delay, so the next waiter gets the lock only
      // after that. Three waiters take about 15ms, well within the 100ms run below.
      auto guard = co_await mutex.lock();
      order.push_back(i);
      co_await delay(5ms);
    }, asio::detached);
  }
  // Running for 20ms with the first lock still held shows that no waiter can get in early.
  run(ioc, delay(20ms));
  EXPECT_TRUE(order.empty());
  first->unlock();
  run(ioc, delay(100ms));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ABoundedWaitGivesUpAndLeavesNothingHeld) {
  asio::io_context ioc;
  AsyncMutex mutex;
  {
    auto held = mutex.try_lock();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(ioc, mutex.lock_within(30ms)).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
    // Even a zero limit fails while the mutex is held, and it does not block the test.
    EXPECT_FALSE(run(ioc, mutex.lock_within(0ms)).has_value());
  }
  // Free: taken at once, even with no time to wait.
  auto taken = run(ioc, mutex.lock_within(0ms));
  ASSERT_TRUE(taken.has_value());
  // Released while a bounded waiter waits: the waiter gets it.
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await delay(10ms);
    taken->unlock();
  }, asio::detached);
  // A 1000ms bound against a release after 10ms means the waiter should get the lock long before
  // its limit.
  auto waited = run(ioc, mutex.lock_within(1000ms));
  EXPECT_TRUE(waited.has_value());
  // Dropping the guard releases the mutex, which the try_lock below confirms.
  waited.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
