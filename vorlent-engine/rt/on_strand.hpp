// Running one operation on a strand and resuming the caller on its own executor.
//
// `co_await co_spawn(strand, op, use_awaitable)` looks like the same thing, but in Boost 1.81 a
// cancellation requested of the caller reaches `op` through a completion posted to the strand
// that holds a plain pointer into the spawned operation's state. When `op` finishes in the
// meantime, that completion runs on freed memory. `on_strand` keeps the forwarding state alive
// itself and drops any cancellation that arrives after `op` finished.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace vorlent::rt {

namespace detail {

// Shared by the caller's cancellation handler and the operation; `finished` and `signal` are
// only touched on the strand.
struct StrandHop {
  boost::asio::cancellation_signal signal;
  bool finished = false;
};

template <class Strand>
struct ForwardCancellation {
  std::shared_ptr<StrandHop> hop;
  Strand strand;
  void operator()(boost::asio::cancellation_type_t type) {
    boost::asio::post(strand, [hop = hop, type] {
      if (!hop->finished) hop->signal.emit(type);
    });
  }
};

template <class T>
boost::asio::awaitable<T> run_marking_finished(std::shared_ptr<StrandHop> hop,
                                               boost::asio::awaitable<T> op) {
  struct MarkFinished {
    StrandHop& hop;
    ~MarkFinished() { hop.finished = true; }
  } mark{*hop};
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace detail

// Awaits `op` run on `strand` (a strand of the caller's context); the caller resumes on its own
// executor with op's result or exception. A cancellation requested of the caller while `op`
// runs is passed on to `op`, on the strand.
template <class Strand, class T>
boost::asio::awaitable<T> on_strand(Strand strand, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto hop = std::make_shared<detail::StrandHop>();
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller_slot = caller.slot();
  struct ClearSlot {
    asio::cancellation_slot slot;
    ~ClearSlot() {
      if (slot.is_connected()) slot.clear();
    }
  } clear_slot{caller_slot};
  if (caller_slot.is_connected()) {
    caller_slot.template emplace<detail::ForwardCancellation<Strand>>(hop, strand);
  }
  auto body = detail::run_marking_finished(hop, std::move(op));
  auto completion = asio::bind_cancellation_slot(hop->signal.slot(), asio::use_awaitable);
  auto spawned = asio::co_spawn(strand, std::move(body), completion);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(spawned);
  } else {
    co_return co_await std::move(spawned);
  }
}

}  // namespace vorlent::rt
