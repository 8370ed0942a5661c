// Unbounded multi-producer single-consumer channel and the one-shot reply channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "rt/wait_list.hpp"

namespace vorlent::rt {

namespace detail {

template <class T>
struct ChannelState : WaitState {
  std::deque<T> queue;
  std::size_t senders = 1;
  bool closed = false;
};

}  // namespace detail

template <class T>
class Receiver;

// Sending half; copies share the channel, which closes when the last one goes.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; false (and `value` dropped) when the channel is closed.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(value));
    state_->waiters.wake_one();
    return true;
  }

  // True once the receiver is gone or closed the channel.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void add_ref() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->closed = true;
      state_->waiters.wake_all();
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiving half (move-only); the channel closes when it goes. Values queued before the close
// are still delivered.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close_and_drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close_and_drop(); }

  // The next value; nullopt once the channel is closed and drained. A cancelled receive
  // leaves the queue untouched.
  boost::asio::awaitable<std::optional<T>> recv() { return receive(state_); }

  // The next value if one is queued now.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  // Whether a value is queued now (none is taken).
  bool has_queued() const {
    std::lock_guard lock(state_->mutex);
    return !state_->queue.empty();
  }

  // Refuses further sends; queued values stay receivable.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static boost::asio::awaitable<std::optional<T>> receive(
      std::shared_ptr<detail::ChannelState<T>> state) {
    for (;;) {
      std::function<bool()> ready = [&state] { return !state->queue.empty() || state->closed; };
      auto waiting = detail::wait(state, std::move(ready));
      co_await std::move(waiting);
      std::lock_guard lock(state->mutex);
      if (!state->queue.empty()) {
        std::optional<T> value(std::move(state->queue.front()));
        state->queue.pop_front();
        co_return value;
      }
      if (state->closed) co_return std::nullopt;
    }
  }

  void close_and_drop() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      dropped.swap(state_->queue);
      state_->waiters.wake_all();
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

namespace detail {

template <class T>
struct OneshotState : WaitState {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

// Sends one reply (move-only). Dropping it unsent wakes the receiver with nullopt.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Delivers `value`; false when the receiver is gone or a reply was already sent.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) {
      state->waiters.wake_all();
      return false;
    }
    state->value.emplace(std::move(value));
    state->waiters.wake_all();
    return true;
  }

  // True when the receiver is gone (nobody waits for the reply any more).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    state_->waiters.wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // The reply; nullopt when the sender went without sending. A cancelled wait keeps the reply
  // for a later one.
  boost::asio::awaitable<std::optional<T>> wait() { return receive(state_); }

  // The same within `limit`, without exceptions: the reply (nullopt when the sender went
  // without sending), or asio::error::timed_out / operation_aborted (the wait was cancelled);
  // the reply then stays for a later wait.
  boost::asio::awaitable<boost::system::result<std::optional<T>>> wait_for(
      std::chrono::steady_clock::duration limit) {
    return receive_until(state_, std::chrono::steady_clock::now() + limit);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  static boost::asio::awaitable<std::optional<T>> receive(
      std::shared_ptr<detail::OneshotState<T>> state) {
    std::function<bool()> ready = [&state] { return state->value || state->sender_gone; };
    auto waiting = detail::wait(state, std::move(ready));
    co_await std::move(waiting);
    std::lock_guard lock(state->mutex);
    std::optional<T> value = std::move(state->value);
    state->value.reset();
    co_return value;
  }

  static boost::asio::awaitable<boost::system::result<std::optional<T>>> receive_until(
      std::shared_ptr<detail::OneshotState<T>> state, std::chrono::steady_clock::time_point deadline) {
    std::function<bool()> ready = [&state] { return state->value || state->sender_gone; };
    auto waiting = detail::wait_until(state, std::move(ready), deadline);
    const boost::system::error_code ec = co_await std::move(waiting);
    if (ec) co_return ec;
    std::lock_guard lock(state->mutex);
    std::optional<T> value = std::move(state->value);
    state->value.reset();
    co_return value;
  }

  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vorlent::rt
