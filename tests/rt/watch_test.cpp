/*
 * Tests the watch channel: a sender publishes values, borrow reads the current one, and a
 * receiver's changed() completes once there is a value it has not yet seen, giving false once
 * every sender is gone and nothing unseen is left.
 */
#include <gtest/gtest.h>

#include <string>

#include "rt/run.hpp"
#include "rt/watch.hpp"

namespace {

using namespace vorlent::rt;
using namespace vorlent::rt::test_support;

TEST(Watch, ChangedSeesLatestValueOnce) {
  asio::io_context ioc;
  auto [tx, rx] = watch_channel<std::string>("idle");
  EXPECT_EQ(rx.borrow(), "idle");
  tx.send("starting");
  tx.send("running");  // coalesces with the previous one
  // Two sends before any wait give a single completion, after which borrow shows only the last
  // value.
  EXPECT_TRUE(run(ioc, rx.changed()));
  EXPECT_EQ(rx.borrow(), "running");
  EXPECT_EQ(tx.borrow(), "running");

  auto later = tx.subscribe();  // has seen "running"
  auto sender = tx;
  auto waiting = [&]() -> asio::awaitable<std::pair<bool, std::string>> {
    const bool changed = co_await later.changed();
    co_return std::pair{changed, later.borrow()};
  };
  // Sending from another thread after 10 ms means changed() is already pending when the value
  // arrives.
  std::thread publisher([sender] {
    std::this_thread::sleep_for(10ms);
    sender.send("stopped");
  });
  EXPECT_EQ(run(ioc, waiting()), (std::pair<bool, std::string>{true, "stopped"}));
  publisher.join();
}

TEST(Watch, ChangedIsFalseOnceEverySenderIsGone) {
  asio::io_context ioc;
  auto [tx, rx] = watch_channel<int>(0);
  auto copy = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(run(ioc, rx.changed())) << "a copy still lives";
  copy.send(2);
  { auto gone = std::move(copy); }
  EXPECT_TRUE(run(ioc, rx.changed())) << "the last value is still delivered";
  EXPECT_EQ(rx.borrow(), 2);
  // Every sender is gone and the last value was seen, so changed() gives false.
  EXPECT_FALSE(run(ioc, rx.changed()));
}

TEST(Watch, PendingChangedWakesWhenSenderGoes) {
  asio::io_context ioc;
  auto [tx, rx] = watch_channel<int>(0);
  // The sender is dropped on the context that run drives, so changed() must give false instead of
  // running until the time limit.
  asio::post(ioc, [tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  EXPECT_FALSE(run(ioc, rx.changed()));
}

}  // namespace
