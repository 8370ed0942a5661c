#include "rt/cancel.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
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
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load()) {
    child->cancelled.store(true);
  } else {
    auto& children = state_->children;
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
    {
      std::lock_guard lock(state->mutex);
      if (state->cancelled.exchange(true)) continue;
      state->waiters.wake_all();
      children = std::move(state->children);
      state->children.clear();
    }
    for (auto& weak : children) {
      if (auto child = weak.lock()) pending.push_back(std::move(child));
    }
  }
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
  if (!op_error) co_return true;
  if (order[0] == 0) {
    if (token_error) std::rethrow_exception(token_error);
    co_return false;
  }
  std::rethrow_exception(op_error);
}

asio::awaitable<bool> until_cancelled(CancellationToken token, asio::awaitable<void> op) {
  if (token.is_cancelled()) co_return false;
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
  auto racing = until_cancelled(std::move(token), std::move(waiting));
  co_return co_await std::move(racing);
}

}  // namespace vorlent::rt
