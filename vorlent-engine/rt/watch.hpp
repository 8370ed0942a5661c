// Watch channel: one current value, observed by any number of receivers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "rt/wait_list.hpp"

namespace vorlent::rt {

namespace detail {

template <class T>
struct WatchState : WaitState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
};

// Marks the watch closed when the last copy of its sender goes.
template <class T>
struct WatchSenderLife {
  explicit WatchSenderLife(std::shared_ptr<WatchState<T>> s) : state(std::move(s)) {}
  WatchSenderLife(const WatchSenderLife&) = delete;
  WatchSenderLife& operator=(const WatchSenderLife&) = delete;
  std::shared_ptr<WatchState<T>> state;
  ~WatchSenderLife() {
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->waiters.wake_all();
  }
};

}  // namespace detail

template <class T>
class WatchSender;

// Observes the latest value; copies keep their own "seen" mark.
template <class T>
class WatchReceiver {
 public:
  // A copy of the current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // Waits for a value not yet seen and marks it seen; false when the sender is gone and
  // nothing new is left to see. The receiver must outlive the wait.
  boost::asio::awaitable<bool> changed() { return wait_changed(state_, &seen_); }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  static boost::asio::awaitable<bool> wait_changed(std::shared_ptr<detail::WatchState<T>> state,
                                                   std::uint64_t* seen) {
    std::function<bool()> ready = [&] { return state->version != *seen || state->sender_gone; };
    auto waiting = detail::wait(state, std::move(ready));
    co_await std::move(waiting);
    std::lock_guard lock(state->mutex);
    if (state->version != *seen) {
      *seen = state->version;
      co_return true;
    }
    co_return false;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

// Publishes values; copies share it and the watch closes when the last one goes.
template <class T>
class WatchSender {
 public:
  // Replaces the value and wakes every receiver.
  void send(T value) const {
    auto& state = life_->state;
    std::lock_guard lock(state->mutex);
    std::swap(state->value, value);
    ++state->version;
    state->waiters.wake_all();
  }
  // Changes the value in place with `modify(T&)` and wakes every receiver.
  template <class F>
  void send_modify(F&& modify) const {
    auto& state = life_->state;
    std::lock_guard lock(state->mutex);
    modify(state->value);
    ++state->version;
    state->waiters.wake_all();
  }
  // Lets `modify(T&)` change the value; only when it returns true are receivers woken (and
  // the value counts as changed). Returns what `modify` returned.
  template <class F>
  bool send_if_modified(F&& modify) const {
    auto& state = life_->state;
    std::lock_guard lock(state->mutex);
    if (!modify(state->value)) return false;
    ++state->version;
    state->waiters.wake_all();
    return true;
  }
  T borrow() const {
    std::lock_guard lock(life_->state->mutex);
    return life_->state->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(life_->state->mutex);
    return WatchReceiver<T>(life_->state, life_->state->version);
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state)
      : life_(std::make_shared<detail::WatchSenderLife<T>>(std::move(state))) {}

  std::shared_ptr<detail::WatchSenderLife<T>> life_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> sender(state);
  WatchReceiver<T> receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace vorlent::rt
