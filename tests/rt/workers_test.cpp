// The worker threads and the kit's waits on a worker: a token race runs on the caller's
// single thread, delivers what the operation produced, passes cancellations on, and throws
// only when the operation itself was cancelled.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "rt/run.hpp"
#include "rt/spawn.hpp"
#include "rt/workers.hpp"
#include "support/eventually.hpp"

namespace {

using namespace vorlent::rt;
using namespace vorlent::rt::test_support;

// Runs `op` on the first of `workers` and waits (at most 5 s) for its result.
template <class T>
T run_on(Workers& workers, asio::awaitable<T> op) {
  auto future = asio::co_spawn(workers.context(0), std::move(op), asio::use_future);
  if (future.wait_for(5s) != std::future_status::ready) throw std::runtime_error("timeout");
  return future.get();
}

TEST(Workers, EachContextRunsOnItsOwnSingleThread) {
  Workers workers(3);
  workers.start();
  EXPECT_FALSE(on_worker_thread());
  std::set<std::thread::id> threads;
  for (int i = 0; i < 6; ++i) {
    auto& context = workers.next();
    EXPECT_EQ(&context, &workers.context(static_cast<std::size_t>(i % 3))) << "connections go round";
    auto where = [&]() -> asio::awaitable<std::pair<std::thread::id, bool>> {
      co_return std::pair{std::this_thread::get_id(), on_worker_thread()};
    };
    auto future = asio::co_spawn(context, where(), asio::use_future);
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto [id, flagged] = future.get();
    EXPECT_TRUE(flagged);
    threads.insert(id);
  }
  EXPECT_EQ(threads.size(), 3u);
}

TEST(Workers, StoppingDropsPendingTasksAcrossWorkers) {
  // A task on one worker holding a timer of another: shutting down must not touch freed state.
  auto workers = std::make_unique<Workers>(2);
  workers->start();
  std::atomic<bool> started{false};
  auto holder = [&]() -> asio::awaitable<void> {
    asio::steady_timer foreign(workers->context(1), 1h);
    started = true;
    co_await foreign.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(workers->context(0), holder(), asio::detached);
  while (!started) std::this_thread::sleep_for(1ms);
  workers.reset();
}

// A worker's executor whose post from one chosen thread can be held half-way, to see what a
// wake from a thread of its own (as a name lookup's) meets while the workers go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id holder;
  bool held = false;
  bool open = false;
  bool gone = false;          // the workers have been destroyed
  bool gone_at_post = false;  // ...before the held post reached its context
};

struct GateExecutor {
  asio::io_context::executor_type inner;
  Gate* gate;

  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  GateExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

  template <class F>
  void execute(F f) const {
    {
      std::unique_lock lock(gate->mutex);
      if (!gate->held && std::this_thread::get_id() == gate->holder) {
        gate->held = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [this] { return gate->open; });
        gate->gone_at_post = gate->gone;
        if (gate->gone) {
          (void)new F(std::move(f));  // its context is gone: touching the handler is not safe
          return;
        }
      }
    }
    inner.execute(std::move(f));
  }
  friend bool operator==(const GateExecutor& a, const GateExecutor& b) noexcept {
    return a.inner == b.inner && a.gate == b.gate;
  }
  friend bool operator!=(const GateExecutor& a, const GateExecutor& b) noexcept { return !(a == b); }
};

// A wake that has begun on another thread as the workers go is let finish before any context
// is freed, and one that comes later is refused: nothing is posted to a context that is gone.
TEST(Workers, AWakeFromAnotherThreadNeverPostsToAContextThatIsGone) {
  Gate gate;
  auto workers = std::make_unique<Workers>(1);
  workers->start();
  auto [tx, rx] = oneshot<int>();
  std::atomic<bool> waiting{false};
  auto waiter = [&rx, &waiting]() -> asio::awaitable<void> {
    waiting = true;
    co_await rx.wait();
  };
  asio::co_spawn(GateExecutor{workers->context(0).get_executor(), &gate}, waiter(), asio::detached);
  ASSERT_TRUE(vorlent::testing::eventually([&] { return waiting.load(); }));
  // The wait registers in the turn that set the flag: once a later post has run, it is pending.
  asio::post(workers->context(0), asio::use_future).get();

  std::thread sender([&, tx = std::move(tx)]() mutable {
    {
      std::lock_guard lock(gate.mutex);
      gate.holder = std::this_thread::get_id();
    }
    tx.send(1);
  });
  const auto limit = vorlent::testing::limit_from_env("VORLENT_TEST_LIMIT_MS", 5000ms);
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, limit, [&] { return gate.held; }));
  }
  std::thread destroyer([&] {
    workers.reset();
    std::lock_guard lock(gate.mutex);
    gate.gone = true;
    gate.changed.notify_all();
  });
  {
    // The destruction may not end while the post is held; give it the time it would take.
    std::unique_lock lock(gate.mutex);
    gate.changed.wait_for(lock, 300ms, [&] { return gate.gone; });
    gate.open = true;
    gate.changed.notify_all();
  }
  sender.join();
  destroyer.join();
  EXPECT_FALSE(gate.gone_at_post) << "the workers were freed while a wake was posting to them";
  EXPECT_TRUE(gate.gone);
}

// A wake that comes once the workers are gone finds its waiter abandoned and posts nothing.
TEST(Workers, AWakeAfterTheWorkersAreGoneIsRefused) {
  auto workers = std::make_unique<Workers>(1);
  workers->start();
  auto [tx, rx] = oneshot<int>();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  std::atomic<bool> waiting{false};
  auto waiter = [&waiting](OneshotReceiver<int> rx, std::shared_ptr<int>) -> asio::awaitable<void> {
    waiting = true;
    co_await rx.wait();
  };
  asio::co_spawn(workers->context(0), waiter(std::move(rx), std::move(alive)), asio::detached);
  ASSERT_TRUE(vorlent::testing::eventually([&] { return waiting.load(); }));
  asio::post(workers->context(0), asio::use_future).get();
  workers.reset();
  EXPECT_TRUE(watch.expired()) << "the waiting coroutine went with its workers";
  EXPECT_FALSE(tx.send(1));
}

TEST(CancellationCallback, RunsOnceOnCancelAtOnceWhenCancelledAndNeverAfterItIsDropped) {
  CancellationToken root;
  auto child = root.child();
  int fired = 0, dropped = 0;
  auto kept = child.on_cancel([&] { ++fired; });
  {
    auto gone = child.on_cancel([&] { ++dropped; });
  }
  root.cancel();
  root.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int immediate = 0;
  auto late = child.on_cancel([&] { ++immediate; });
  EXPECT_EQ(immediate, 1);
}

// until_cancelled on a worker, case by case.
class RaceOnWorker : public ::testing::Test {
 protected:
  void SetUp() override { workers_.start(); }
  Workers workers_{1};
};

TEST_F(RaceOnWorker, GivesTheValueOrNulloptAndNeverDropsADeliveredValue) {
  auto answer = []() -> asio::awaitable<int> {
    co_await delay(1ms);
    co_return 42;
  };
  CancellationToken open;
  EXPECT_EQ(run_on(workers_, until_cancelled(open, answer())), std::optional<int>(42));

  // Cancelled from another thread while the operation waits: nullopt, promptly.
  CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_on(workers_, until_cancelled(token, [] () -> asio::awaitable<int> {
              co_await delay(1h);
              co_return 0;
            }())),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  canceller.join();

  // The token fires in the same turn as the operation completes: the value wins.
  CancellationToken same_turn;
  auto finishing = [same_turn]() -> asio::awaitable<int> {
    same_turn.cancel();
    co_return 7;
  };
  EXPECT_EQ(run_on(workers_, until_cancelled(same_turn, finishing())), std::optional<int>(7));

  // Void operations: true when they finished.
  CancellationToken fresh;
  EXPECT_TRUE(run_on(workers_, until_cancelled(fresh, delay(1ms))));
  fresh.cancel();
  EXPECT_FALSE(run_on(workers_, until_cancelled(fresh, delay(1h))));
}

TEST_F(RaceOnWorker, OperationErrorsPropagate) {
  CancellationToken open;
  auto failing = []() -> asio::awaitable<int> {
    co_await delay(1ms);
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(run_on(workers_, until_cancelled(open, failing())), std::runtime_error);
}

// A race, or a task started here, whose steps need no wait ends within the caller's own turn:
// a handler posted just before it has not run yet when it is done.
TEST_F(RaceOnWorker, StepsThatNeedNoWaitEndInTheCallersTurn) {
  auto probe = []() -> asio::awaitable<std::vector<bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto posted_ran = std::make_shared<bool>(false);
    asio::post(ex, [posted_ran] { *posted_ran = true; });
    std::vector<bool> seen;

    CancellationToken token;
    auto value = []() -> asio::awaitable<int> { co_return 5; };
    const auto got = co_await until_cancelled(token, value());
    seen.push_back(got == std::optional<int>(5) && !*posted_ran);

    auto nothing = []() -> asio::awaitable<void> { co_return; };
    const bool finished = co_await until_cancelled(token, nothing());
    seen.push_back(finished && !*posted_ran);

    // A task started here runs its first steps before the call returns; after its first
    // wait it goes on later, as any task.
    auto steps = std::make_shared<int>(0);
    auto task = [](std::shared_ptr<int> steps) -> asio::awaitable<void> {
      ++*steps;
      co_await delay(1ms);
      ++*steps;
    };
    spawn_here(ex, task(steps));
    seen.push_back(*steps == 1 && !*posted_ran);
    co_await delay(20ms);
    seen.push_back(*steps == 2 && *posted_ran);
    co_return seen;
  };
  EXPECT_EQ(run_on(workers_, probe()), (std::vector<bool>{true, true, true, true}));
}

// The caller is cancelled while the operation takes its first steps on the caller's turn; the
// operation handles the stop and goes on waiting (as a message queued on a stop does). The
// race waits for it, as for any operation it started: the caller never goes on while the
// operation still runs on what the caller lent it, and gets what it gave.
TEST_F(RaceOnWorker, CallerCancelledDuringTheFirstStepsWaitsForTheOperation) {
  auto probe = []() -> asio::awaitable<std::optional<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto outer = std::make_shared<asio::cancellation_signal>();
    auto finished = std::make_shared<bool>(false);
    auto op = [](std::shared_ptr<asio::cancellation_signal> outer,
                 std::shared_ptr<bool> finished) -> asio::awaitable<int> {
      outer->emit(asio::cancellation_type::terminal);  // reaches the caller, and through it this
      bool stopped = false;
      try {
        co_await delay(1h);
      } catch (const boost::system::system_error&) {
        stopped = true;
      }
      co_await asio::this_coro::reset_cancellation_state();
      co_await delay(20ms);
      *finished = true;
      co_return stopped ? 1 : 0;
    };
    // What the race gave, or -1 when it threw; -2 when it ended before the operation.
    auto caller = [](CancellationToken token, asio::awaitable<int> op,
                     std::shared_ptr<bool> finished) -> asio::awaitable<std::optional<int>> {
      std::optional<int> got;
      try {
        auto racing = until_cancelled(std::move(token), std::move(op));
        got = co_await std::move(racing);
      } catch (const boost::system::system_error&) {
        got = -1;
      }
      const bool after_op = *finished;
      co_await asio::this_coro::reset_cancellation_state();
      co_return after_op ? got : std::optional<int>(-2);
    };
    CancellationToken token;
    auto completion = asio::bind_cancellation_slot(outer->slot(), asio::as_tuple(asio::use_awaitable));
    auto spawning = asio::co_spawn(ex, caller(token, op(outer, finished), finished), std::move(completion));
    auto [error, got] = co_await std::move(spawning);
    // The operation is over before the test's state goes, whatever happened.
    auto settling = delay(100ms);
    co_await std::move(settling);
    if (error) co_return std::optional<int>(-3);
    co_return got;
  };
  EXPECT_EQ(run_on(workers_, probe()), std::optional<int>(1));
}

TEST_F(RaceOnWorker, ManyRacesLeaveNoCallbackBehind) {
  // Every finished race unregisters from the token: a long-lived token does not grow.
  CancellationToken token;
  auto many = [token]() -> asio::awaitable<int> {
    int finished = 0;
    for (int i = 0; i < 2000; ++i) {
      auto quick = []() -> asio::awaitable<int> { co_return 1; };
      auto got = co_await until_cancelled(token, quick());
      finished += got.value_or(0);
    }
    co_return finished;
  };
  EXPECT_EQ(run_on(workers_, many()), 2000);
  int fired = 0;
  auto probe = token.on_cancel([&] { ++fired; });
  token.cancel();
  EXPECT_EQ(fired, 1);
}

// A timed reply wait: the reply, the time limit or a cancellation, as values.
TEST(OneshotWaitFor, ReplyTimeoutSenderGoneAndCancellationAreValues) {
  asio::io_context ioc;
  {
    auto [tx, rx] = oneshot<int>();
    tx.send(5);
    auto got = run(ioc, rx.wait_for(1s));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::optional<int>(5));
  }
  {
    auto [tx, rx] = oneshot<int>();
    const auto start = std::chrono::steady_clock::now();
    auto got = run(ioc, rx.wait_for(20ms));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), asio::error::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // The reply that comes after a timed-out wait is still there for the next one.
    tx.send(6);
    auto later = run(ioc, rx.wait_for(1s));
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(*later, std::optional<int>(6));
  }
  {
    auto [tx, rx] = oneshot<int>();
    std::thread dropper([sender = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      auto gone = std::move(sender);
    });
    auto got = run(ioc, rx.wait_for(5s));
    dropper.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt);
  }
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [tx, rx] = oneshot<int>();
    auto outer = [&rx]() -> asio::awaitable<bool> {
      auto waiting = rx.wait_for(1h);
      auto result = co_await (std::move(waiting) || delay(10ms));
      co_return result.index() == 1;
    };
    EXPECT_TRUE(run(ioc, outer()));
    tx.send(8);
    auto kept = run(ioc, rx.wait_for(1s));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, std::optional<int>(8)) << "a cancelled wait consumes nothing";
  }
}

TEST(UsableCores, FollowsTheCpuAffinityAndIsAtLeastTwo) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  // Each case runs on a thread of its own, so the test's own affinity is left alone.
  auto cores_with = [&](std::size_t n) {
    std::size_t seen = 0;
    std::thread t([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
      if (sched_setaffinity(0, sizeof some, &some) == 0) seen = usable_cores();
    });
    t.join();
    return seen;
  };
  EXPECT_EQ(cores_with(1), 2u);
  if (cpus.size() >= 3) EXPECT_EQ(cores_with(3), 3u);
  EXPECT_EQ(usable_cores(), std::max<std::size_t>(2, cpus.size()));
}

}  // namespace
