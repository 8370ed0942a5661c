#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <map>
#include <vector>

#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "rt/run.hpp"
#include "rt/swap_cell.hpp"

namespace {

using namespace vorlent::rt;
using namespace vorlent::rt::test_support;
using namespace boost::asio::experimental::awaitable_operators;

// An io_context run by four threads for the duration of a test.
class FourThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;

  // Waits (at most 20 s) until `count` reaches `target`; gives the last value seen.
  static int wait_until_reaches(const std::atomic<int>& count, int target) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count.load() < target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return count.load();
  }
};

TEST_F(FourThreads, ProducersAndRacingConsumerKeepEveryValueInOrder) {
  constexpr int kProducers = 4, kEach = 1000;
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  CancellationToken token;
  for (int p = 0; p < kProducers; ++p) {
    auto producer = [tx = tx, p]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        tx.send({p, i});
        if (i % 100 == 0) co_await delay(1ms);
      }
    };
    asio::co_spawn(ioc_, producer, asio::detached);
  }
  { auto drop = std::move(tx); }
  auto consumer = [&]() -> asio::awaitable<std::map<int, std::vector<int>>> {
    std::map<int, std::vector<int>> got;
    for (;;) {
      auto waiting = token.cancelled() || rx.recv();
      auto r = co_await std::move(waiting);
      if (r.index() == 0 || !std::get<1>(r)) co_return got;
      got[std::get<1>(r)->first].push_back(std::get<1>(r)->second);
    }
  };
  auto result = asio::co_spawn(asio::make_strand(ioc_), consumer, asio::use_future);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto got = result.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers));
  for (auto& [p, values] : got) {
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kEach)) << p;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(values[i], i);
  }
}

// until_cancelled is lossless even for a caller running straight on the multi-threaded
// context (no strand of its own): tokens firing all the time never swallow a value.
TEST_F(FourThreads, UntilCancelledLosesNothingWithoutACallerStrand) {
  constexpr int kCount = 2000;
  auto [tx, rx] = unbounded_channel<int>();
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kCount; ++i) {
      tx.send(i);
      if (i % 32 == 0) std::this_thread::sleep_for(50us);
    }
  });
  auto consumer = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      CancellationToken token;
      auto fire = [token]() -> asio::awaitable<void> {
        co_await sleep_for(20us, CancellationToken{});
        token.cancel();
      };
      asio::co_spawn(executor, fire, asio::detached);
      auto receiving = rx.recv();
      auto r = co_await until_cancelled(token, std::move(receiving));
      if (!r) continue;
      if (!*r) co_return got;
      got.push_back(**r);
    }
  };
  auto result = asio::co_spawn(ioc_, consumer, asio::use_future);
  producer.join();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto got = result.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

// race() gives a bare-executor caller the same guarantee as a strand: timers winning all the
// time never swallow a value.
TEST_F(FourThreads, RaceLosesNothingWithoutACallerStrand) {
  constexpr int kCount = 2000;
  auto [tx, rx] = unbounded_channel<int>();
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kCount; ++i) {
      tx.send(i);
      if (i % 32 == 0) std::this_thread::sleep_for(50us);
    }
  });
  auto consumer = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 20us);
      auto receiving = rx.recv();
      auto expiring = timer.async_wait(asio::use_awaitable);
      auto r = co_await race(std::move(receiving), std::move(expiring));
      if (r.index() == 1) continue;
      if (!std::get<0>(r)) co_return got;
      got.push_back(*std::get<0>(r));
    }
  };
  auto result = asio::co_spawn(ioc_, consumer, asio::use_future);
  producer.join();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto got = result.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

// A caller cancelled through Asio (an outer `||` or a cancelled parent) just as its race ends
// must not touch the race after it finished: many rounds with the two timed to collide.
TEST_F(FourThreads, CallerCancelledAsTheRaceEndsIsSafe) {
  constexpr int kRounds = 3000;
  std::atomic<int> finished{0};
  for (int i = 0; i < kRounds; ++i) {
    auto caller = asio::make_strand(ioc_);
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto body = [i]() -> asio::awaitable<void> {
      CancellationToken token;
      if (i % 2 == 0) {
        auto waiting = sleep_for(std::chrono::microseconds(i % 5 * 10), CancellationToken{});
        co_await until_cancelled(token, std::move(waiting));
      } else {
        auto a = sleep_for(std::chrono::microseconds(i % 5 * 10), CancellationToken{});
        auto b = token.cancelled();
        co_await race(std::move(a), std::move(b));
      }
    };
    auto done = [signal, &finished](std::exception_ptr) { ++finished; };
    asio::co_spawn(caller, body, asio::bind_cancellation_slot(signal->slot(), done));
    auto cancel = [signal, caller, i]() -> asio::awaitable<void> {
      asio::steady_timer timer(caller, std::chrono::microseconds(i % 7 * 10));
      co_await timer.async_wait(asio::use_awaitable);
      signal->emit(asio::cancellation_type::terminal);
    };
    asio::co_spawn(caller, cancel, asio::detached);
  }
  EXPECT_EQ(wait_until_reaches(finished, kRounds), kRounds);
}

// Races nested on one token (a serving loop inside until_cancelled that itself waits with
// until_cancelled) all end when the token fires: the outer race cancels the inner one just as the
// inner one finishes on its own.
TEST_F(FourThreads, NestedRacesOnOneTokenEndTogetherSafely) {
  constexpr int kRounds = 2000;
  std::atomic<int> finished{0};
  for (int i = 0; i < kRounds; ++i) {
    CancellationToken token;
    auto body = [token]() -> asio::awaitable<void> {
      auto inner = [token]() -> asio::awaitable<void> {
        auto waiting = sleep_for(10s, CancellationToken{});
        co_await until_cancelled(token, std::move(waiting));
      };
      co_await until_cancelled(token, inner());
    };
    asio::co_spawn(ioc_, body, [&finished](std::exception_ptr) { ++finished; });
    if (i % 4 == 0) std::this_thread::sleep_for(20us);
    std::thread([token] { token.cancel(); }).detach();
  }
  EXPECT_EQ(wait_until_reaches(finished, kRounds), kRounds);
}

TEST_F(FourThreads, CancelFromForeignThreadWakesEveryWaiterOnItsExecutor) {
  constexpr int kWaiters = 64;
  CancellationToken root;
  auto token = root.child();
  std::atomic<int> resumed{0}, on_own_strand{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    auto strand = asio::make_strand(ioc_);
    auto waiter = [&, strand]() -> asio::awaitable<void> {
      co_await token.cancelled();
      ++resumed;
      if (strand.running_in_this_thread()) ++on_own_strand;
    };
    done.push_back(asio::co_spawn(strand, waiter, asio::use_future));
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(resumed.load(), 0);
  std::thread([root] { root.cancel(); }).join();
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(resumed.load(), kWaiters);
  EXPECT_EQ(on_own_strand.load(), kWaiters);
}

TEST(SwapCell, ReadersAlwaysSeeAWholeSnapshot) {
  struct Pair {
    int a, b;
  };
  SwapCell<Pair> cell(std::make_shared<const Pair>(Pair{0, 0}));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto snapshot = cell.load();
        if (snapshot->a != snapshot->b) ++torn;
      }
    });
  }
  for (int i = 1; i <= 20000; ++i) cell.store(std::make_shared<const Pair>(Pair{i, i}));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(cell.load()->a, 20000);
}

// A timed wait answered from another thread while its own thread is still setting up the
// time limit: the waiter resumes and ends on a second thread, and neither may then touch
// what the other has let go (ASan saw the limit's timer freed under its own start).
TEST_F(FourThreads, ATimedWaitAnsweredAtOnceFromAnotherThreadIsSafe) {
  constexpr int kRounds = 20000;
  std::atomic<int> delivered{0}, finished{0};
  for (int i = 0; i < kRounds; ++i) {
    auto [tx, rx] = oneshot<int>();
    auto body = [rx = std::move(rx), &delivered, &finished]() mutable -> asio::awaitable<void> {
      auto reply = co_await rx.wait_for(60s);
      if (reply && reply.value() == 7) delivered.fetch_add(1);
      finished.fetch_add(1);
    };
    asio::co_spawn(ioc_, std::move(body), asio::detached);
    asio::post(ioc_, [tx = std::move(tx)]() mutable { tx.send(7); });
  }
  EXPECT_EQ(wait_until_reaches(finished, kRounds), kRounds);
  EXPECT_EQ(delivered.load(), kRounds);
}

}  // namespace
