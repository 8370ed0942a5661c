#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt/cancel.hpp"
#include "rt/notify.hpp"
#include "rt/run.hpp"

namespace {

using namespace vorlent::rt;
using namespace vorlent::rt::test_support;
using namespace boost::asio::experimental::awaitable_operators;

// Runs every handler that is ready, and those they make ready, without waiting for a timer: a
// state reached by handlers alone is reached however busy the machine is.
void run_ready(asio::io_context& ioc) {
  ioc.restart();
  while (ioc.poll() > 0) {
  }
}

TEST(Notify, StoresOnePermitWhenNobodyWaits) {
  asio::io_context ioc;
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // does not accumulate
  run(ioc, notify.notified());
  CancellationToken token;
  auto second = until_cancelled(token, notify.notified());
  auto give_up = [&]() -> asio::awaitable<void> {
    co_await delay(20ms);
    token.cancel();
  };
  asio::co_spawn(ioc, give_up, asio::detached);
  EXPECT_FALSE(run(ioc, std::move(second))) << "only one permit was stored";
  // The cancelled wait left nothing behind: the next notification is stored again.
  notify.notify_one();
  run(ioc, notify.notified());
}

TEST(Notify, WakesOneWaiterPerNotification) {
  asio::io_context ioc;
  Notify notify;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    auto waiter = [&]() -> asio::awaitable<void> {
      co_await notify.notified();
      ++woken;
    };
    asio::co_spawn(ioc, waiter, asio::detached);
  }
  // (the three wait, then each notification's wake has resumed its waiter)
  run_ready(ioc);
  notify.notify_one();
  notify.notify_one();
  run_ready(ioc);
  EXPECT_EQ(woken, 2);
  notify.notify_one();
  run_ready(ioc);
  EXPECT_EQ(woken, 3);
}

// A waiter woken and then cancelled before it resumes hands the notification on.
TEST(Notify, CancelledWakePassesToTheNextWaiter) {
  asio::io_context ioc;
  Notify notify;
  boost::asio::cancellation_signal signal;
  bool first_done = false, second_done = false;
  auto first = [&]() -> asio::awaitable<void> {
    try {
      co_await notify.notified();
    } catch (const boost::system::system_error&) {
    }
    first_done = true;
  };
  auto second = [&]() -> asio::awaitable<void> {
    co_await notify.notified();
    second_done = true;
  };
  asio::co_spawn(ioc, first, asio::bind_cancellation_slot(signal.slot(), asio::detached));
  run_ready(ioc);
  asio::co_spawn(ioc, second, asio::detached);
  run_ready(ioc);
  asio::post(ioc, [&] {
    notify.notify_one();                            // wakes the first waiter...
    signal.emit(asio::cancellation_type::terminal); // ...which is cancelled before it runs
  });
  ioc.restart();
  ioc.run_for(1s);
  EXPECT_TRUE(first_done);
  EXPECT_TRUE(second_done);
}

}  // namespace
