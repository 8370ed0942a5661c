/*
 * Tests the CancellationToken tree and the helpers built on it. Cancelling a token reaches all its
 * descendants, even through dropped intermediate handles, but never its ancestors or siblings.
 * Coroutines awaiting cancelled() resume on cancel. until_cancelled yields the result or nullopt,
 * does not start the operation when the token is already cancelled, passes exceptions through, and
 * obeys Asio cancellation from an outer `||`. is_cancellation and sleep_for are checked as well,
 * including a cancel from another thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include "rt/cancel.hpp"
#include "rt/run.hpp"
#include "rt/workers.hpp"

namespace {

using namespace vorlent::rt;
using namespace vorlent::rt::test_support;

TEST(CancellationToken, CancellingAParentReachesEveryDescendantOnly) {
  CancellationToken root;
  auto child = root.child();
  auto sibling = root.child();
  CancellationToken grandchild;
  {
    // The middle handle goes out of scope before the cancel, yet grandchild must still see a
    // cancel of child.
    auto middle = child.child();  // the handle goes; the chain must hold
    grandchild = middle.child();
  }
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  // A child created after its parent was cancelled starts out cancelled, so it can never miss the
  // cancel.
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, WaitersOfDescendantsResumeWhenRootIsCancelled) {
  asio::io_context ioc;
  CancellationToken root;
  auto leaf = root.child().child();
  int resumed = 0;
  for (int i = 0; i < 3; ++i) {
    auto waiter = [&]() -> asio::awaitable<void> {
      co_await leaf.cancelled();
      ++resumed;
    };
    // The three waiters are only queued here and first run inside run() below, all suspended on a
    // leaf two levels below root.
    asio::co_spawn(ioc, waiter, asio::detached);
  }
  auto cancel_later = [&]() -> asio::awaitable<void> {
    co_await delay(10ms);
    EXPECT_EQ(resumed, 0);
    root.cancel();
    co_await leaf.cancelled();  // already cancelled: immediate
  };
  // run returns once cancel_later completes, so restart is needed before the io_context can run
  // again. run_for then lets the three woken waiters finish.
  run(ioc, cancel_later());
  ioc.restart();
  ioc.run_for(1s);
  EXPECT_EQ(resumed, 3);
}

TEST(UntilCancelled, ResultOrNulloptWhicheverComesFirst) {
  asio::io_context ioc;
  auto answer = []() -> asio::awaitable<int> {
    co_await delay(1ms);
    co_return 42;
  };
  auto never = []() -> asio::awaitable<int> {
    co_await delay(1h);
    co_return 0;
  };
  CancellationToken open;
  // A token that is never cancelled lets the operation complete, and its value comes back wrapped.
  EXPECT_EQ(run(ioc, until_cancelled(open, answer())), std::optional<int>(42));

  CancellationToken token;
  auto cancel_soon = [&]() -> asio::awaitable<void> {
    co_await delay(10ms);
    token.cancel();
  };
  asio::co_spawn(ioc, cancel_soon, asio::detached);
  const auto start = std::chrono::steady_clock::now();
  // The 30s bound only shows that the call returned long before the 1h delay, after about 10ms.
  EXPECT_EQ(run(ioc, until_cancelled(token, never())), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // Already cancelled: the operation does not even start.
  bool started = false;
  auto flagging = [&]() -> asio::awaitable<void> {
    started = true;
    co_return;
  };
  // token is still cancelled from above, so the result is empty and flagging never runs.
  EXPECT_FALSE(run(ioc, until_cancelled(token, flagging())));
  EXPECT_FALSE(started);
}

TEST(UntilCancelled, OperationErrorsPropagate) {
  asio::io_context ioc;
  auto failing = []() -> asio::awaitable<int> {
    co_await delay(1ms);
    throw std::runtime_error("boom");
  };
  CancellationToken token;
  // The runtime_error thrown after 1ms reaches the caller instead of being turned into an empty
  // result.
  EXPECT_THROW(run(ioc, until_cancelled(token, failing())), std::runtime_error);
}

// Cancelling the caller the Asio way (here: losing an outer `||`) still stops the operation
// inside until_cancelled and race, so an outer time limit is never blocked by them.
TEST(UntilCancelled, CallerCancellationReachesTheOperation) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context ioc;
  CancellationToken open;
  auto limited = [open]() -> asio::awaitable<bool> {
    // The token is never cancelled, so only outer cancellation from losing the `||` can stop this
    // one-hour wait.
    auto waiting = until_cancelled(open, delay(1h));
    auto limit = delay(10ms);
    // Index 1 means the 10ms limit won and the inner until_cancelled gave way to the outer cancel.
    auto first = co_await (std::move(waiting) || std::move(limit));
    // open is never cancelled, so both alternatives of this race would run for an hour unless the
    // outer limit cancels them.
    auto racing = race(delay(1h), open.cancelled());
    auto second = co_await (std::move(racing) || delay(10ms));
    // `||` flattens the race's two alternatives into its own: the limit is the third.
    co_return first.index() == 1 && second.index() == 2;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(ioc, limited()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // The same on a worker, where the races run without a strand.
  Workers workers(1);
  workers.start();
  // One worker thread runs the same coroutine, which checks that outer cancellation still reaches
  // the inner operations there.
  auto on_worker = asio::co_spawn(workers.context(0), limited(), asio::use_future);
  ASSERT_EQ(on_worker.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(on_worker.get());
}

TEST(IsCancellation, RecognisesAbortedWaitsAlsoInsideAFailedRace) {
  using boost::system::system_error;
  const auto aborted = std::make_exception_ptr(system_error(asio::error::operation_aborted));
  EXPECT_TRUE(is_cancellation(aborted));
  // An operation_aborted wrapped in multiple_exceptions, as a failed race throws it, still counts
  // as cancellation.
  EXPECT_TRUE(is_cancellation(std::make_exception_ptr(asio::multiple_exceptions(aborted))));
  EXPECT_FALSE(is_cancellation(std::make_exception_ptr(system_error(asio::error::eof))));
  EXPECT_FALSE(is_cancellation(std::make_exception_ptr(std::runtime_error("boom"))));
  // A null exception pointer is not a cancellation.
  EXPECT_FALSE(is_cancellation(nullptr));
}

TEST(SleepFor, ElapsesOrReturnsFalsePromptlyOnCancel) {
  asio::io_context ioc;
  CancellationToken token;
  // An uncancelled sleep runs its full 5ms and reports true.
  EXPECT_TRUE(run(ioc, sleep_for(5ms, token)));

  // The copy captured by the thread cancels the same token that the sleeper below watches.
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(ioc, sleep_for(1h, token)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  canceller.join();
  // With the token already cancelled, sleep_for returns false at once instead of sleeping an hour.
  EXPECT_FALSE(run(ioc, sleep_for(1h, token)));
}

}  // namespace
