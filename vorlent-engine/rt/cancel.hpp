// Cancellation tokens: a tree of shared flags that coroutines can wait on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "rt/on_strand.hpp"
#include "rt/spawn.hpp"
#include "rt/workers.hpp"

namespace vorlent::rt {

// A copyable handle on a cancellation flag. A default-constructed token is a new root;
// `child()` makes a token that is cancelled with this one (and may be cancelled alone).
// Cancelling is permanent.
class CancellationToken {
  struct State;

 public:
  CancellationToken();

  CancellationToken child() const;
  // Cancels this token and every token below it, waking all their waiters.
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled.
  boost::asio::awaitable<void> cancelled() const;

  // A callback run once when the token is cancelled, on the cancelling thread (at once, on
  // this thread, when it already is); dropping the handle unregisters it. Keep the callback
  // short and self-contained: it may run while its registrant is finishing.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept = default;
    Callback& operator=(Callback&& other) noexcept;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback();

   private:
    friend class CancellationToken;
    std::weak_ptr<State> state_;
    std::shared_ptr<std::function<void()>> fn_;
  };
  [[nodiscard]] Callback on_cancel(std::function<void()> fn) const;

 private:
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

// The same race on a single-threaded executor (a worker's): `op` runs on the caller's
// executor with a cancellation signal that the token (through a posted callback) and the
// caller's own cancellation emit. Nothing is spawned for the token and nothing throws unless
// `op` is really cancelled.
struct TokenRace {
  boost::asio::cancellation_signal signal;
  bool done = false;   // op has finished: later cancellations are dropped
  bool fired = false;  // the token's cancellation reached op
};

// Arms `race` for the duration of one operation: the token's callback and the caller's
// cancellation slot emit race->signal until `done` is set.
class TokenRaceArming {
 public:
  TokenRaceArming(const CancellationToken& token, boost::asio::any_io_executor executor,
                  boost::asio::cancellation_slot caller, std::shared_ptr<TokenRace> race);
  TokenRaceArming(const TokenRaceArming&) = delete;
  TokenRaceArming& operator=(const TokenRaceArming&) = delete;
  ~TokenRaceArming();

 private:
  std::shared_ptr<TokenRace> race_;
  boost::asio::cancellation_slot caller_;
  CancellationToken::Callback callback_;
};

// `op` runs as a coroutine thread of its own that starts at once on this thread, its
// cancellation bound to race->signal; when it ends without waiting, the caller goes on in the
// same turn (no completion posted through the event loop).
template <class T>
boost::asio::awaitable<std::optional<T>> race_here(CancellationToken token, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  // As any co_await in a caller whose cancellation was requested already: nothing starts.
  if (caller.cancelled() != asio::cancellation_type::none && co_await asio::this_coro::throw_if_cancelled()) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  auto race = std::make_shared<TokenRace>();
  TokenRaceArming arming(token, ex, caller.slot(), race);
  auto running = run_child_here(ex, race->signal.slot(), std::move(op));
  auto [error, value] = co_await std::move(running);
  race->done = true;
  if (!error) co_return std::move(value);
  if (race->fired) co_return std::nullopt;
  std::rethrow_exception(error);
}

boost::asio::awaitable<bool> race_here(CancellationToken token, boost::asio::awaitable<void> op);

}  // namespace detail

// Awaits `op` unless `token` is cancelled first: nullopt then (and `op` is cancelled). When
// `op` completes with a value anyway, the value is returned: nothing it took is lost. The race
// runs on a strand of the caller's executor.
template <class T>
boost::asio::awaitable<std::optional<T>> until_cancelled(CancellationToken token,
                                                         boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  if (token.is_cancelled()) co_return std::nullopt;
  if (on_worker_thread()) {
    auto here = detail::race_here(std::move(token), std::move(op));
    co_return co_await std::move(here);
  }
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
  auto body = detail::race_body(std::move(a), std::move(b));
  // A worker's executor runs one thing at a time already.
  if (on_worker_thread()) co_return co_await std::move(body);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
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
