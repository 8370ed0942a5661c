// Broadcast channel with a bounded history: every receiver sees every value sent after it
// subscribed, unless it falls more than `capacity` values behind; it then loses the oldest and
// learns how many it lost.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <variant>

#include "rt/wait_list.hpp"

namespace vorlent::rt {

// The receiver fell behind and lost the `n` oldest values.
struct Lagged {
  std::uint64_t n = 0;
  bool operator==(const Lagged&) const = default;
};
// Every sender is gone and the receiver has seen everything.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using BroadcastRecv = std::variant<T, Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastState : WaitState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::size_t capacity;
  std::deque<T> history;         // the last `capacity` values
  std::uint64_t next_seq = 0;    // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;

  std::uint64_t first_seq() const { return next_seq - history.size(); }
};

}  // namespace detail

template <class T>
class BroadcastSender;

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_), next_(other.next_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next value, `Lagged{n}` when n values were lost (the next call resumes at the oldest
  // kept), or `Closed`. A cancelled receive consumes nothing. The receiver must outlive it.
  boost::asio::awaitable<BroadcastRecv<T>> recv() { return receive(state_, &next_); }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  static boost::asio::awaitable<BroadcastRecv<T>> receive(
      std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t* next) {
    for (;;) {
      std::function<bool()> ready = [&] { return *next != state->next_seq || state->closed; };
      auto waiting = detail::wait(state, std::move(ready));
      co_await std::move(waiting);
      std::lock_guard lock(state->mutex);
      const auto first = state->first_seq();
      if (*next < first) {
        const Lagged lagged{first - *next};
        *next = first;
        co_return BroadcastRecv<T>(std::in_place_index<1>, lagged);
      }
      if (*next < state->next_seq) {
        BroadcastRecv<T> value(std::in_place_index<0>, state->history[*next - first]);
        ++*next;
        co_return value;
      }
      if (state->closed) co_return BroadcastRecv<T>(std::in_place_index<2>);
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

// Sending half; copies share the channel, which closes when the last one goes.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->closed = true;
      state_->waiters.wake_all();
    }
  }

  // Publishes `value` to every receiver; returns how many receivers there are.
  std::size_t send(T value) const {
    std::lock_guard lock(state_->mutex);
    state_->history.push_back(std::move(value));
    if (state_->history.size() > state_->capacity) state_->history.pop_front();
    ++state_->next_seq;
    state_->waiters.wake_all();
    return state_->receivers;
  }

  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend BroadcastSender<U> broadcast_channel(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A broadcast channel keeping the last `capacity` values (at least one).
template <class T>
BroadcastSender<T> broadcast_channel(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace vorlent::rt
