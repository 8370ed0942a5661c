// A mutual-exclusion lock that coroutines wait for without blocking a thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace vorlent::rt {

// Waiters get the lock in arrival order. The lock is released when its `Guard` goes (on
// whichever thread); a release hands it straight to the oldest waiter. Shared by copies.
class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();

  // The lock when it is free at once; never waits.
  std::optional<Guard> try_lock() const;
  // Waits for the lock. A cancelled wait throws system_error(operation_aborted) and takes
  // nothing (a lock handed to it meanwhile goes on to the next waiter).
  boost::asio::awaitable<Guard> lock() const;
  // Tries first, then waits at most `limit`; nothing when the time ran out.
  boost::asio::awaitable<std::optional<Guard>> lock_within(std::chrono::steady_clock::duration limit) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorlent::rt
