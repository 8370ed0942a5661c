// Cancellation tokens: a tree of shared flags that coroutines can wait on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "rt/on_strand.hpp"

namespace vorlent::rt {

// A copyable handle on a cancellation flag. A default-constructed token is a new root;
// `child()` makes a token that is cancelled with this one (and may be cancelled alone).
// Cancelling is permanent.
class CancellationToken {
 public:
  CancellationToken();

  CancellationToken child() const;
  // Cancels this token and every token below it, waking all their waiters.
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled.
  boost::asio::awaitable<void> cancelled() const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

namespace detail {

// Races `op` against `token.cancelled()`; must run on a strand, so that the two branches are
// launched, resumed and cancelled one at a time.
template <class T>
boost::asio::awaitable<std::optional<T>> race_on_strand(CancellationToken token,
                                                        boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto strand = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, token.cancelled(), asio::deferred),
      asio::co_spawn(strand, std::move(op), asio::deferred));
  auto [order, token_error, op_error, value] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The operation's outcome wins whenever it produced one: a value it delivered is never
  // dropped, even if the token's completion was recorded first.
  if (!op_error) co_return std::optional<T>(std::move(value));
  if (order[0] == 0) {
    if (token_error) std::rethrow_exception(token_error);
    co_return std::nullopt;
  }
  std::rethrow_exception(op_error);
}

boost::asio::awaitable<bool> race_on_strand(CancellationToken token,
                                            boost::asio::awaitable<void> op);

}  // namespace detail

// Awaits `op` unless `token` is cancelled first: nullopt then (and `op` is cancelled). When
// `op` completes with a value anyway, the value is returned: nothing it took is lost. The race
// runs on a strand of the caller's executor.
template <class T>
boost::asio::awaitable<std::optional<T>> until_cancelled(CancellationToken token,
                                                         boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  if (token.is_cancelled()) co_return std::nullopt;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto racing = detail::race_on_strand(std::move(token), std::move(op));
  co_return co_await on_strand(strand, std::move(racing));
}

namespace detail {

template <class A, class B>
using race_result_t =
    typename decltype(boost::asio::experimental::awaitable_operators::operator||(
        std::declval<boost::asio::awaitable<A>>(),
        std::declval<boost::asio::awaitable<B>>()))::value_type;

template <class A, class B>
boost::asio::awaitable<race_result_t<A, B>> race_body(boost::asio::awaitable<A> a,
                                                      boost::asio::awaitable<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto racing = std::move(a) || std::move(b);
  co_return co_await std::move(racing);
}

}  // namespace detail

// `a || b` (the first to succeed wins, the other is cancelled) run on a strand of the caller's
// executor. Use it instead of a bare `||` in a coroutine that is not on a strand of its own:
// `||` launches and cancels its branches from the calling coroutine, which on a multi-threaded
// context races with the branches themselves.
template <class A, class B>
boost::asio::awaitable<detail::race_result_t<A, B>> race(boost::asio::awaitable<A> a,
                                                         boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto body = detail::race_body(std::move(a), std::move(b));
  co_return co_await on_strand(strand, std::move(body));
}

// As above for an operation without a result: true when `op` finished, false when the token
// was cancelled first.
boost::asio::awaitable<bool> until_cancelled(CancellationToken token,
                                             boost::asio::awaitable<void> op);

// True when `error` is what a cancelled wait throws: system_error(operation_aborted), also
// when a race whose branches all failed wraps it (multiple_exceptions).
bool is_cancellation(std::exception_ptr error);

// Sleeps for `duration`; false when `token` was cancelled first (or already).
boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration,
                                       CancellationToken token);

}  // namespace vorlent::rt
