#include "rt/wait_list.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <unordered_map>
#include <vector>

namespace asio = boost::asio;

namespace vorlent::rt::detail {

// Per execution context: the waiters still pending, so that shutting the context down destroys
// their coroutines (as it does for its own pending operations) instead of leaking them.
class WaitRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    waiters_.emplace(waiter.get(), waiter);
  }
  void remove(const Waiter* waiter) {
    std::lock_guard lock(mutex_);
    waiters_.erase(waiter);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Waiter>> pending;
    {
      std::lock_guard lock(mutex_);
      for (auto& [ptr, weak] : waiters_) {
        if (auto waiter = weak.lock()) pending.push_back(std::move(waiter));
      }
      waiters_.clear();
    }
    // Outside the lock: destroying a coroutine can destroy further waiters.
    for (auto& waiter : pending) waiter->abandon();
  }

  std::mutex mutex_;
  std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> waiters_;
};

Waiter::Waiter(Handler handler, asio::any_io_executor executor)
    : handler_(std::move(handler)),
      work_(asio::prefer(executor, asio::execution::outstanding_work.tracked)) {}

Waiter::~Waiter() {
  if (registry_ != nullptr) registry_->remove(this);
}

bool Waiter::complete(boost::system::error_code ec) {
  if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
  if (registry_ != nullptr) {
    registry_->remove(this);
    registry_ = nullptr;
  }
  auto handler = std::move(handler_);
  auto executor = std::move(work_);
  // The waiter's own executor (the one its coroutine runs on), never inline.
  asio::post(executor, asio::append(std::move(handler), ec));
  return true;
}

void Waiter::abandon() {
  if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
  registry_ = nullptr;  // the registry dropped it already
  auto handler = std::move(handler_);
  work_ = {};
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
  auto& registry = asio::use_service<WaitRegistry>(context);
  registry.add(waiter);
  waiter->registry_ = &registry;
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
