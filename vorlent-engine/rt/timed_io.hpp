// One I/O operation raced against a timer, without exceptions for the expected outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <utility>

namespace vorlent::rt {

// An operation's error and the bytes it moved.
using IoResult = std::pair<boost::system::error_code, std::size_t>;

struct TimedIo {
  IoResult io;               // what the operation reported (operation_aborted when the timer ended it)
  bool timer_first = false;  // the time ran out before the operation completed
};

// Awaits `op` for at most `wait`, on a strand of the caller's executor (on a worker, on the
// caller's executor itself), so the timer's cancellation never meets the operation
// half-started on another thread. Bytes the operation
// moved are always reported, also when the timer fired first.
boost::asio::awaitable<TimedIo> within(boost::asio::awaitable<IoResult> op, std::chrono::steady_clock::duration wait);

// The same for a caller that already runs on a strand.
boost::asio::awaitable<TimedIo> within_on_strand(boost::asio::awaitable<IoResult> op,
                                                 std::chrono::steady_clock::duration wait);

}  // namespace vorlent::rt
