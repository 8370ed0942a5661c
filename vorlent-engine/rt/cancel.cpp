/*
 * Implements tokens as a tree of States. A child holds its parent alive, and a parent lists its
 * children only weakly. `cancel` walks the tree with an explicit stack: it wakes waiters, runs
 * registered callbacks and moves on to children. `until_cancelled` chooses one of two races. On a
 * worker thread, `race_here` uses a TokenRaceArming to turn the token's cancellation into a posted
 * emit on the operation's signal. Elsewhere, `race_on_strand` runs the token's wait and the
 * operation as a parallel group on a strand.
 */
#include "rt/cancel.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <vector>

#include "rt/wait_list.hpp"

namespace asio = boost::asio;

namespace vorlent::rt {

struct CancellationToken::State : detail::WaitState {
  std::atomic<bool> cancelled{false};
  std::shared_ptr<State> parent;  // keeps the chain to the root alive
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<std::function<void()>>> callbacks;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  std::lock_guard lock(state_->mutex);
  // A child made from an already cancelled token starts cancelled and is never listed.
  if (state_->cancelled.load()) {
    child->cancelled.store(true);
  } else {
    auto& children = state_->children;
    // Dead entries are pruned only when the vector has at least 16 entries and no spare capacity,
    // just before the push would reallocate. Pruning is therefore paid at growth points, not on
    // every call.
    if (children.size() >= 16 && children.size() == children.capacity()) {
      std::erase_if(children, [](const auto& weak) { return weak.expired(); });
    }
    children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const {
  std::vector<std::shared_ptr<State>> pending{state_};
  while (!pending.empty()) {
    auto state = std::move(pending.back());
    pending.pop_back();
    std::vector<std::weak_ptr<State>> children;
    std::vector<std::shared_ptr<std::function<void()>>> callbacks;
    {
      std::lock_guard lock(state->mutex);
      // `exchange` lets each state be processed once. A state already cancelled is skipped, and
      // its listed children were handed off when it was cancelled.
      if (state->cancelled.exchange(true)) continue;
      state->waiters.wake_all();
      children = std::move(state->children);
      state->children.clear();
      callbacks = std::move(state->callbacks);
      state->callbacks.clear();
    }
    // Callbacks and children are handled after the lock is dropped. A callback can then drop a
    // Callback, which locks this same mutex.
    for (auto& callback : callbacks) (*callback)();
    for (auto& weak : children) {
      if (auto child = weak.lock()) pending.push_back(std::move(child));
    }
  }
}

CancellationToken::Callback& CancellationToken::Callback::operator=(Callback&& other) noexcept {
  if (this != &other) {
    // The old registration moves into a temporary, whose destructor unregisters it when this block
    // ends.
    Callback gone(std::move(*this));
    state_ = std::move(other.state_);
    fn_ = std::move(other.fn_);
  }
  return *this;
}

CancellationToken::Callback::~Callback() {
  if (!fn_) return;
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mutex);
    // Matching on the shared function pointer erases exactly this registration. If `cancel` has
    // already moved the list out, nothing is erased.
    std::erase(state->callbacks, fn_);
  }
}

CancellationToken::Callback CancellationToken::on_cancel(std::function<void()> fn) const {
  Callback callback;
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      state_->callbacks.push_back(shared);
      callback.state_ = state_;
      callback.fn_ = std::move(shared);
      return callback;
    }
  }
  (*shared)();
  return callback;
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

asio::awaitable<void> CancellationToken::cancelled() const {
  auto state = state_;
  return detail::wait(state, [state] { return state->cancelled.load(); });
}

asio::awaitable<bool> detail::race_on_strand(CancellationToken token, asio::awaitable<void> op) {
  auto strand = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, token.cancelled(), asio::deferred),
      asio::co_spawn(strand, std::move(op), asio::deferred));
  auto [order, token_error, op_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A branch that completed without error returns true, even when the token's wait was recorded
  // first.
  if (!op_error) co_return true;
  // `order[0]` is the index of the branch that finished first, where 0 is the token's wait.
  if (order[0] == 0) {
    if (token_error) std::rethrow_exception(token_error);
    co_return false;
  }
  std::rethrow_exception(op_error);
}

namespace detail {

namespace {

struct ForwardCallerCancellation {
  std::shared_ptr<TokenRace> race;
  void operator()(asio::cancellation_type_t type) const {
    // Caller cancellation reaches `op` only until `done` is set.
    if (!race->done) race->signal.emit(type);
  }
};

}  // namespace

TokenRaceArming::TokenRaceArming(const CancellationToken& token, asio::any_io_executor executor,
                                 asio::cancellation_slot caller, std::shared_ptr<TokenRace> race)
    : race_(std::move(race)), caller_(caller) {
  if (caller_.is_connected()) caller_.emplace<ForwardCallerCancellation>(ForwardCallerCancellation{race_});
  // The token may fire on any thread: the emit is posted to the operation's own executor.
  callback_ = token.on_cancel([executor = std::move(executor), race = race_] {
    asio::post(executor, [race] {
      if (race->done) return;
      // Only this path sets `fired`. That lets `race_here` return nullopt for a token cancellation
      // and rethrow for the caller's own.
      race->fired = true;
      race->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

TokenRaceArming::~TokenRaceArming() {
  race_->done = true;
  // Clearing the slot detaches ForwardCallerCancellation before `race_` is released.
  if (caller_.is_connected()) caller_.clear();
}

namespace {

asio::awaitable<bool> finished(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

}  // namespace

asio::awaitable<bool> race_here(CancellationToken token, asio::awaitable<void> op) {
  // Wrapping `op` to yield a bool reuses the template. `done` is empty only when the token
  // cancelled `op`.
  auto racing = race_here(std::move(token), finished(std::move(op)));
  const std::optional<bool> done = co_await std::move(racing);
  co_return done.has_value();
}

}  // namespace detail

asio::awaitable<bool> until_cancelled(CancellationToken token, asio::awaitable<void> op) {
  if (token.is_cancelled()) co_return false;
  // A worker's executor runs one thing at a time, so no strand is made.
  if (on_worker_thread()) {
    auto here = detail::race_here(std::move(token), std::move(op));
    co_return co_await std::move(here);
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto racing = detail::race_on_strand(std::move(token), std::move(op));
  co_return co_await on_strand(strand, std::move(racing));
}

bool is_cancellation(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& e) {
    // Only the first wrapped exception is checked.
    return is_cancellation(e.first_exception());
  } catch (...) {
  }
  return false;
}

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration,
                                CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto waiting = timer.async_wait(asio::use_awaitable);
  // A token cancellation cancels the timer wait, which gives false. Expiry gives true.
  auto racing = until_cancelled(std::move(token), std::move(waiting));
  co_return co_await std::move(racing);
}

}  // namespace vorlent::rt
