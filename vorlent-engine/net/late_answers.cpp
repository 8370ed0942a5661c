/*
 * Keeps the owed request ids in a mutex-guarded set; waiters on settled() are woken only when
 * settle removes an id that was actually owed.
 */
#include "net/late_answers.hpp"

namespace vorlent::net::connection {

void LateAnswers::owe(const std::string& request_id) {
  const std::lock_guard guard(lock_);
  owed_.insert(request_id);
}

void LateAnswers::settle(const std::string& request_id) {
  bool settled = false;
  {
    const std::lock_guard guard(lock_);
    settled = owed_.erase(request_id) != 0;
  }
  // Notified after the lock is released, so the woken waiter can call owes_any() without blocking
  // on it.
  if (settled) settled_.notify_one();
}

bool LateAnswers::owes_any() const {
  const std::lock_guard guard(lock_);
  return !owed_.empty();
}

boost::asio::awaitable<void> LateAnswers::settled() const { return settled_.notified(); }

}  // namespace vorlent::net::connection
