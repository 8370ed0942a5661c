#include "rt/wait_list.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;

namespace vorlent::rt::detail {

// The waiters still pending on one execution context, and whether it has begun to shut down.
struct WaitRegistryState {
  std::mutex mutex;
  std::condition_variable idle;
  // Set under the mutex; read without it only by a wake that has just posted.
  std::atomic<bool> closed{false};
  // Wakes between their claim and the end of their post: raised under the mutex, lowered
  // without it, so a wake takes the mutex once, as it did before shutdowns were waited for.
  std::atomic<int> posting{0};
  std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> waiters;

  void remove(const Waiter* waiter) {
    std::lock_guard lock(mutex);
    waiters.erase(waiter);
  }

  // Refuses further wakes, waits for those already posting and abandons what was pending.
  void close() {
    std::vector<std::shared_ptr<Waiter>> pending;
    {
      std::unique_lock lock(mutex);
      if (closed.load()) return;
      closed.store(true);
      idle.wait(lock, [this] { return posting.load() == 0; });
      for (auto& [ptr, weak] : waiters) {
        if (auto waiter = weak.lock()) pending.push_back(std::move(waiter));
      }
      waiters.clear();
    }
    // Outside the lock: destroying a coroutine can destroy further waiters.
    for (auto& waiter : pending) waiter->abandon();
  }
};

// Per execution context: shutting the context down destroys the coroutines of its pending
// waiters (as it does for its own pending operations) instead of leaking them.
class WaitRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& context)
      : service(context), state_(std::make_shared<WaitRegistryState>()) {}

  const std::shared_ptr<WaitRegistryState>& state() const { return state_; }

 private:
  void shutdown() override { state_->close(); }

  std::shared_ptr<WaitRegistryState> state_;
};

Waiter::Waiter(Handler handler, asio::any_io_executor executor)
    : handler_(std::move(handler)),
      work_(asio::prefer(executor, asio::execution::outstanding_work.tracked)) {}

Waiter::~Waiter() {
  // A claimed waiter left the record when it was claimed (or when its context shut down).
  if (registry_ && !claimed()) registry_->remove(this);
}

bool Waiter::complete(boost::system::error_code ec, Resume resume) {
  if (!registry_) {
    // Resumed in its own initiation, before it was registered: its context is running it.
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
    auto handler = std::move(handler_);
    auto executor = std::move(work_);
    asio::post(executor, asio::append(std::move(handler), ec));
    return true;
  }
  {
    std::lock_guard lock(registry_->mutex);
    if (registry_->closed.load(std::memory_order_relaxed)) return false;
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
    registry_->waiters.erase(this);
    registry_->posting.fetch_add(1, std::memory_order_relaxed);
  }
  {
    auto handler = std::move(handler_);
    auto executor = std::move(work_);
    // The waiter's own executor (the one its coroutine runs on), inline only when asked for and
    // the waker runs there. Outside the lock: a post into a strand already shut down destroys
    // the coroutine at once, which can destroy further waiters.
    if (resume == Resume::Dispatch) {
      asio::dispatch(executor, asio::append(std::move(handler), ec));
    } else {
      asio::post(executor, asio::append(std::move(handler), ec));
    }
  }
  // Sequentially consistent with the close's store of `closed` and its look at `posting`: one
  // of the two sees the other, so a close that waits is always woken.
  if (registry_->posting.fetch_sub(1) == 1 && registry_->closed.load()) {
    std::lock_guard lock(registry_->mutex);
    registry_->idle.notify_all();
  }
  return true;
}

void Waiter::abandon() {
  if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
  auto handler = std::move(handler_);
  work_ = {};
}

void shut_down_waits(asio::execution_context& context) {
  if (asio::has_service<WaitRegistry>(context)) asio::use_service<WaitRegistry>(context).state()->close();
}

void WaitList::remove(const Waiter* waiter) {
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->get() == waiter) {
      waiters_.erase(it);
      return;
    }
  }
}

bool WaitList::wake_one() {
  while (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    if (waiter->complete({})) return true;
  }
  return false;
}

void WaitList::wake_all() {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : waiters) waiter->complete({});
}

namespace {

struct CancelWait {
  std::shared_ptr<WaitState> state;
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type) const {
    auto w = waiter.lock();
    if (!w) return;
    {
      std::lock_guard lock(state->mutex);
      state->waiters.remove(w.get());
    }
    w->complete(asio::error::operation_aborted);
  }
};

struct InitiateWait {
  std::shared_ptr<WaitState> state;
  std::function<bool()>* ready;
  // When set, the time limit: its expiry completes the waiter with timed_out.
  std::shared_ptr<asio::steady_timer> timer;

  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    auto waiter = std::make_shared<Waiter>(Waiter::Handler(std::move(handler)), executor);
    std::unique_lock lock(state->mutex);
    if ((*ready)()) {
      lock.unlock();
      waiter->complete({});
      return;
    }
    Waiter::register_in(waiter, executor);
    // The slot belongs to the waiting coroutine: set it before any waker can see the waiter.
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{state, waiter});
    std::weak_ptr<Waiter> weak = waiter;
    // The time limit starts before any waker can see the waiter too. Once the lock is let go,
    // a waker on another thread may resume the coroutine, which cancels the timer and ends,
    // taking this initiation (and the timer) with it: nothing here may be touched after that.
    // The expiry handler never runs inline, so it cannot meet this lock.
    if (timer) {
      timer->async_wait([state = state, weak](const boost::system::error_code& ec) {
        if (ec) return;  // the wait ended first and cancelled the timer
        auto w = weak.lock();
        if (!w) return;
        {
          std::lock_guard guard(state->mutex);
          state->waiters.remove(w.get());
        }
        w->complete(asio::error::timed_out);
      });
    }
    state->waiters.push(std::move(waiter));
  }
};

}  // namespace

void Waiter::register_in(const std::shared_ptr<Waiter>& waiter, const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  const auto& registry = asio::use_service<WaitRegistry>(context).state();
  {
    std::lock_guard lock(registry->mutex);
    // A context already shut down never runs the waiter; it goes with its wait list.
    if (!registry->closed) registry->waiters.emplace(waiter.get(), waiter);
  }
  waiter->registry_ = registry;
}


asio::awaitable<void> wait(std::shared_ptr<WaitState> state, std::function<bool()> ready,
                           std::function<void()> on_abandon) {
  // Read the cancellation state directly: awaiting a nested coroutine would throw at once
  // when cancellation was requested, skipping `on_abandon`.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  InitiateWait initiation{state, &ready};
  auto suspended = asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(initiation), token);
  co_await std::move(suspended);
  if (ec) throw boost::system::system_error(ec);
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    if (on_abandon) on_abandon();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<boost::system::error_code> wait_until(std::shared_ptr<WaitState> state, std::function<bool()> ready,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      std::function<void()> on_abandon) {
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return asio::error::operation_aborted;
  }
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  boost::system::error_code ec;
  {
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    InitiateWait initiation{state, &ready, timer};
    auto suspended = asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        std::move(initiation), token);
    co_await std::move(suspended);
  }
  timer->cancel();
  if (ec) co_return ec;
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    if (on_abandon) on_abandon();
    co_return asio::error::operation_aborted;
  }
  co_return boost::system::error_code{};
}

}  // namespace vorlent::rt::detail
