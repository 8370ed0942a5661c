// A count of an offline queue held at its start, for tests of what is told while a long count
// (the first count of a queue at start-up) runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <future>

#include "queue.hpp"

namespace vorlent::testing {

// A count of the queue (`len`) on a thread of its own, held at its start by the count hook
// until `counted` lets it go: meanwhile the queue's count is not known. Only the first count
// that begins is held; the others run through the hook.
class HeldCount {
 public:
  explicit HeldCount(const queue::OfflineQueue& q) : go_(go_on_.get_future().share()) {
    queue::set_count_hook([this] {
      if (!first_.exchange(false)) return;
      counting_.set_value();
      go_.wait();
    });
    counter_ = std::async(std::launch::async, [&q] { return q.len(); });
    counting_.get_future().wait();
  }
  ~HeldCount() {
    let_go();
    if (counter_.valid()) counter_.wait();
    queue::set_count_hook({});
  }
  HeldCount(const HeldCount&) = delete;
  HeldCount& operator=(const HeldCount&) = delete;

  // Lets the count go on, and gives what it counted once it ended (the reports waiting for it
  // are told by then, unless an append held the queue's lock as it ended).
  std::size_t counted() {
    let_go();
    return counter_.get();
  }

 private:
  void let_go() {
    if (!released_.exchange(true)) go_on_.set_value();
  }

  std::promise<void> counting_;
  std::promise<void> go_on_;
  std::shared_future<void> go_;
  std::atomic<bool> first_{true};
  std::atomic<bool> released_{false};
  std::future<std::size_t> counter_;
};

}  // namespace vorlent::testing
