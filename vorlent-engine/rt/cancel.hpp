// Cancellation tokens: a tree of shared flags that coroutines can wait on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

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

// Awaits `op` unless `token` is cancelled first: nullopt then (and `op` is cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> until_cancelled(CancellationToken token,
                                                         boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  if (token.is_cancelled()) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, token.cancelled(), asio::deferred),
      asio::co_spawn(strand, std::move(op), asio::deferred));
  auto [order, token_error, op_error, value] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (token_error) std::rethrow_exception(token_error);
    co_return std::nullopt;
  }
  if (op_error) std::rethrow_exception(op_error);
  co_return std::optional<T>(std::move(value));
}

// As above for an operation without a result: true when `op` finished, false when the token
// was cancelled first.
boost::asio::awaitable<bool> until_cancelled(CancellationToken token,
                                             boost::asio::awaitable<void> op);

// Sleeps for `duration`; false when `token` was cancelled first (or already).
boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration,
                                       CancellationToken token);

}  // namespace vorlent::rt
