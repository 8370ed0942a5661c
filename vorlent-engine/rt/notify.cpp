#include "rt/notify.hpp"

#include "rt/wait_list.hpp"

namespace vorlent::rt {

struct Notify::State : detail::WaitState {
  bool permit = false;

  void notify_one() {
    std::lock_guard lock(mutex);
    // A woken waiter owns the notification; only without one is it stored.
    if (!waiters.wake_one()) permit = true;
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() const { state_->notify_one(); }

boost::asio::awaitable<void> Notify::notified() const {
  auto state = state_;
  return detail::wait(
      state,
      [state] {
        if (!state->permit) return false;
        state->permit = false;
        return true;
      },
      [state] { state->notify_one(); });
}

}  // namespace vorlent::rt
