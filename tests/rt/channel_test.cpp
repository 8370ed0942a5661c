/*
 * Tests unbounded_channel and oneshot. Copies of a sender keep the channel open, and the receiver
 * sees the close only when the last one is destroyed. send returns false once the receiver is
 * closed or destroyed, while values queued before a close can still be received. A recv that loses
 * an awaitable-operators race leaves its value queued, even under a producer thread sending to a
 * strand on a pool. Destroying an io_context with a receiver still suspended frees that coroutine
 * and closes the channel.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <string>
#include <vector>

#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "rt/run.hpp"

namespace {

using namespace vorlent::rt;
using namespace vorlent::rt::test_support;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Channel, DeliversInOrderThenClosesWhenLastSenderGoes) {
  asio::io_context ioc;
  auto [tx, rx] = unbounded_channel<std::string>();
  // The copy keeps the channel open after tx goes, so the third recv below must wait.
  auto copy = tx;
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(copy.send("b"));
  { auto gone = std::move(tx); }
  auto receive_all = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto value = co_await rx.recv();
      out.push_back(*value);
    }
    // Still open: the copy is alive. Drop it from elsewhere while we wait.
    auto dropper = [&]() -> asio::awaitable<void> {
      co_await delay(20ms);
      auto last = std::move(copy);
    };
    // The dropper runs on the same executor and drops the last sender while recv is suspended.
    asio::co_spawn(co_await asio::this_coro::executor, dropper, asio::detached);
    // After the last sender is gone, recv yields an empty optional, shown as "<closed>".
    auto end = co_await rx.recv();
    out.push_back(end ? *end : "<closed>");
    co_return out;
  };
  auto got = run(ioc, receive_all());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "<closed>"}));
}

TEST(Channel, SendFailsOnceReceiverGoneOrClosed) {
  auto [tx, rx] = unbounded_channel<int>();
  // Closing from the receiver side makes later sends fail, and the sender reports the channel
  // closed.
  rx.close();
  EXPECT_FALSE(tx.send(1));
  EXPECT_TRUE(tx.is_closed());

  auto [tx2, rx2] = unbounded_channel<int>();
  EXPECT_TRUE(tx2.send(1));
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(2));
}

TEST(Channel, CloseKeepsQueuedValuesReceivable) {
  asio::io_context ioc;
  auto [tx, rx] = unbounded_channel<int>();
  tx.send(7);
  rx.close();
  // The value queued before close is still delivered, and only then does recv report the close.
  EXPECT_EQ(run(ioc, rx.recv()), std::optional<int>(7));
  EXPECT_EQ(run(ioc, rx.recv()), std::nullopt);
}

// A receive that loses a race must leave the value queued, whichever side of `||` it is on
// and whether the value arrives before or after the cancellation.
TEST(Channel, CancelledReceiveLeavesQueueIntact) {
  for (bool token_first : {true, false}) {
    for (bool value_already_queued : {false, true}) {
      SCOPED_TRACE(testing::Message() << "token_first=" << token_first
                                      << " queued=" << value_already_queued);
      asio::io_context ioc;
      auto [tx, rx] = unbounded_channel<int>();
      CancellationToken token;
      // When the token is cancelled and the value queued before the race, both alternatives are
      // ready at once. Either may win, but the value must not be lost.
      if (value_already_queued) {
        token.cancel();
        tx.send(1);
      }
      auto race = [&]() -> asio::awaitable<std::optional<int>> {
        if (!value_already_queued) {
          auto canceller = [&]() -> asio::awaitable<void> {
            co_await delay(10ms);
            token.cancel();
          };
          asio::co_spawn(co_await asio::this_coro::executor, canceller, asio::detached);
        }
        if (token_first) {
          auto waiting = token.cancelled() || rx.recv();
          auto r = co_await std::move(waiting);
          // With the token first, index 1 is the recv alternative. In the branch below, recv is
          // index 0.
          co_return r.index() == 1 ? std::get<1>(r) : std::nullopt;
        }
        auto waiting = rx.recv() || token.cancelled();
        auto r = co_await std::move(waiting);
        co_return r.index() == 0 ? std::get<0>(r) : std::nullopt;
      };
      auto outcome = run(ioc, race());
      // With nothing queued, cancellation must win after 10ms. The value is then sent late, and
      // try_recv must find it still in the queue.
      if (!value_already_queued) {
        EXPECT_EQ(outcome, std::nullopt);
        tx.send(1);
      }
      // Either the race delivered the value or it is still queued: never lost.
      auto rest = rx.try_recv();
      // Exactly one of the race result and the queue holds the value, and it is the 1 that was
      // sent.
      EXPECT_EQ(outcome.has_value() + rest.has_value(), 1);
      EXPECT_EQ(outcome.value_or(0) + rest.value_or(0), 1);
    }
  }
}

// Many races against a timer while a producer thread sends: every value arrives exactly once
// and in order.
TEST(Channel, RacedReceivesLoseNothingAcrossThreads) {
  constexpr int kCount = 3000;
  boost::asio::thread_pool pool(4);
  auto [tx, rx] = unbounded_channel<int>();
  // The producer owns its own sender copy, and tx is dropped just below. The channel therefore
  // closes when the producer thread ends, which ends the consumer loop.
  std::thread producer([tx = tx]() {
    for (int i = 0; i < kCount; ++i) {
      tx.send(i);
      // A pause every 64 sends leaves the queue empty now and then, so the 50us timer often wins
      // and receives get cancelled while waiting.
      if (i % 64 == 0) std::this_thread::sleep_for(100us);
    }
  });
  { auto drop = std::move(tx); }
  auto consumer = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      // A new 50us timer each time through the loop, so every receive is raced afresh.
      asio::steady_timer timer(co_await asio::this_coro::executor, 50us);
      auto waiting = rx.recv() || timer.async_wait(asio::use_awaitable);
      auto r = co_await std::move(waiting);
      // The timer won, so try again: any value that arrived in between must still be queued.
      if (r.index() == 1) continue;
      // An empty optional means the producer's sender is gone and everything has been received.
      if (!std::get<0>(r)) break;
      got.push_back(*std::get<0>(r));
    }
    co_return got;
  };
  // The strand keeps the consumer's steps from running on two pool threads at once.
  auto done = asio::co_spawn(asio::make_strand(pool), consumer, asio::use_future);
  producer.join();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto got = done.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  pool.join();
}

TEST(Oneshot, ReplyDroppedOrDelivered) {
  asio::io_context ioc;
  {
    auto [tx, rx] = oneshot<int>();
    // The reply is sent from another thread while the io_context waits for it.
    std::thread replier([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(42)); });
    EXPECT_EQ(run(ioc, rx.wait()), std::optional<int>(42));
    replier.join();
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto waiting = rx.wait();
    // Posting the drop makes it happen while the wait already created above is pending. The waiter
    // then resumes with nullopt instead of hanging.
    asio::post(ioc, [tx = std::move(tx)]() mutable { auto dropped = std::move(tx); });
    EXPECT_EQ(run(ioc, std::move(waiting)), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    // Destroying the oneshot receiver closes it for the sender, and send then returns false.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

// A context shut down with coroutines still waiting destroys them (no leak, no crash).
TEST(Channel, ShutdownWithPendingReceiverReleasesIt) {
  auto [tx, rx] = unbounded_channel<int>();
  // flag is owned only by the coroutine's lambda, so watch expiring shows that the coroutine frame
  // was destroyed.
  auto flag = std::make_shared<int>(0);
  std::weak_ptr<int> watch = flag;
  {
    asio::io_context ioc;
    asio::co_spawn(ioc,
                   [rx = std::move(rx), flag = std::move(flag)]() mutable -> asio::awaitable<void> {
                     co_await rx.recv();
                   },
                   asio::detached);
    // After 20ms the coroutine is still suspended in recv, so its frame and flag are alive.
    ioc.run_for(20ms);
    EXPECT_FALSE(watch.expired());
  }
  // Destroying the io_context at the end of the block destroyed the suspended coroutine, with its
  // receiver and flag.
  EXPECT_TRUE(watch.expired());
  // The receiver was owned by that coroutine, so once it is gone sends fail.
  EXPECT_FALSE(tx.send(1));  // the receiver went with its coroutine
}

}  // namespace
