/*
 * Tests broadcast_channel through drain, which turns one receiver's stream into strings until the
 * channel closes. A receiver that falls more than the capacity behind gets a single lagged entry
 * carrying the number lost, followed by the newest capacity values. Receivers see only values sent
 * after they subscribe. Receivers waiting on a thread pool are woken by sends from another thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <vector>

#include "rt/broadcast.hpp"
#include "rt/run.hpp"

namespace {

using namespace vorlent::rt;
using namespace vorlent::rt::test_support;

// What a receiver sees, in order: values as themselves, a lag as -n, the close as 0... rendered
// as strings for readable failures.
asio::awaitable<std::vector<std::string>> drain(BroadcastReceiver<int>& rx) {
  std::vector<std::string> seen;
  for (;;) {
    auto next = co_await rx.recv();
    if (auto* value = std::get_if<int>(&next)) {
      seen.push_back(std::to_string(*value));
    } else if (auto* lag = std::get_if<Lagged>(&next)) {
      seen.push_back("lagged " + std::to_string(lag->n));
    } else {
      seen.push_back("closed");
      co_return seen;
    }
  }
}

TEST(Broadcast, SlowReceiverLosesOldestAndLearnsHowMany) {
  struct Case {
    std::size_t capacity;
    int sent;
  };
  // Cases: capacity 2 with 5 sent loses 3 and gives "lagged 3", "3", "4", "closed". 2000/2500 is
  // the same pattern at scale. 2000/2000 fills the buffer exactly, with no lag. 3/1 stays under
  // capacity.
  for (const auto& c : {Case{2, 5}, Case{2000, 2500}, Case{2000, 2000}, Case{3, 1}}) {
    SCOPED_TRACE(c.capacity);
    asio::io_context ioc;
    auto tx = broadcast_channel<int>(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    { auto gone = std::move(tx); }
    auto seen = run(ioc, drain(rx));
    std::vector<std::string> expected;
    // Values lost = sent minus capacity when positive, else zero. For example, 5 - 2 = 3, so the
    // first value still expected is 3.
    const int lost = c.sent > static_cast<int>(c.capacity) ? c.sent - static_cast<int>(c.capacity) : 0;
    if (lost > 0) expected.push_back("lagged " + std::to_string(lost));
    for (int i = lost; i < c.sent; ++i) expected.push_back(std::to_string(i));
    expected.push_back("closed");
    EXPECT_EQ(seen, expected);
  }
}

TEST(Broadcast, ReceiversAreIndependentAndSeeOnlyLaterValues) {
  asio::io_context ioc;
  auto tx = broadcast_channel<int>(4);
  // The value sent with no receivers is never delivered, as both drains below show.
  tx.send(-1);  // before anyone subscribed
  auto early = tx.subscribe();
  // The expected return of send matches the number of receivers subscribed at that moment: one
  // here, two below.
  EXPECT_EQ(tx.send(1), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  { auto gone = std::move(tx); }
  EXPECT_EQ(run(ioc, drain(early)), (std::vector<std::string>{"1", "2", "closed"}));
  EXPECT_EQ(run(ioc, drain(late)), (std::vector<std::string>{"2", "closed"}));
}

TEST(Broadcast, PendingReceiversWakeAcrossThreads) {
  constexpr int kCount = 500;
  boost::asio::thread_pool pool(4);
  // A capacity equal to kCount means no receiver can lag however late it runs, so each expects
  // exactly kCount values plus "closed".
  auto tx = broadcast_channel<int>(kCount);
  std::vector<std::future<std::vector<std::string>>> results;
  std::vector<BroadcastReceiver<int>> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(tx.subscribe());
  // drain takes the receiver by reference, so the receivers vector is fully filled before any
  // coroutine starts. A later reallocation would leave those references dangling.
  for (auto& rx : receivers) results.push_back(asio::co_spawn(pool, drain(rx), asio::use_future));
  // The sender is moved into the thread and destroyed there after the last send. That closes the
  // channel and ends every drain.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) tx.send(i);
    auto gone = std::move(tx);
  });
  sender.join();
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto seen = result.get();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount + 1));
    EXPECT_EQ(seen.front(), "0");
    EXPECT_EQ(seen[kCount - 1], std::to_string(kCount - 1));
    EXPECT_EQ(seen.back(), "closed");
  }
  pool.join();
}

}  // namespace
