/*
 * Races an I/O coroutine against a steady timer on one serial executor. within_on_strand runs the
 * race on the caller's current executor; within first makes sure that executor is serial, racing
 * directly on a worker thread and otherwise moving onto a new strand through on_strand.
 */
#include "rt/timed_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/on_strand.hpp"
#include "rt/workers.hpp"

namespace vorlent::rt {

namespace asio = boost::asio;

asio::awaitable<TimedIo> within_on_strand(asio::awaitable<IoResult> op, std::chrono::steady_clock::duration wait) {
  auto strand = co_await asio::this_coro::executor;
  asio::steady_timer timer(strand, wait);
  auto io_op = asio::co_spawn(strand, std::move(op), asio::deferred);
  auto timer_op = timer.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(io_op), std::move(timer_op));
  // wait_for_one cancels the other operation once one completes, but the group still completes
  // only after both have ended.
  auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, error, io, timer_ec] = co_await std::move(waiting);
  (void)timer_ec;
  TimedIo out;
  // An operation that threw before it could start (cancelled at once) moved nothing.
  out.io = error ? IoResult{asio::error::operation_aborted, 0} : io;
  // order lists operation indices in completion order; index 1 is the timer.
  out.timer_first = order[0] == 1;
  co_return out;
}

asio::awaitable<TimedIo> within(asio::awaitable<IoResult> op, std::chrono::steady_clock::duration wait) {
  auto racing = within_on_strand(std::move(op), wait);
  // A worker's executor runs one thing at a time already.
  if (on_worker_thread()) co_return co_await std::move(racing);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await on_strand(strand, std::move(racing));
}

}  // namespace vorlent::rt
