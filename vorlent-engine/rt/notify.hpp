// Wake-one notification with a single stored permit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vorlent::rt {

// `notify_one()` wakes one waiting coroutine, or, when none waits, stores one permit that the
// next `notified()` consumes at once. Permits do not accumulate beyond one. Shared by copies.
class Notify {
 public:
  Notify();

  void notify_one() const;
  // Completes when notified. A cancelled wait that had been woken passes its wake on.
  boost::asio::awaitable<void> notified() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorlent::rt
