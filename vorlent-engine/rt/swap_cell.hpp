// A shared snapshot that readers load without blocking writers.
#pragma once

#include <atomic>
#include <memory>

namespace vorlent::rt {

template <class T>
class SwapCell {
 public:
  // Default-constructed, the cell holds an empty pointer, so load() returns null until a store.
  SwapCell() = default;
  explicit SwapCell(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}

  // Acquire pairs with the writers' release: a reader that gets a pointer sees the object as it
  // was built before being stored.
  std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const T> value) {
    value_.store(std::move(value), std::memory_order_release);
  }
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> value) {
    return value_.exchange(std::move(value), std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace vorlent::rt
