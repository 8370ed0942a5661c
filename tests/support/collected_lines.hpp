// Collects the lines that logging hands to a broadcaster, for tests.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging.hpp"

namespace vorlent::test {

class CollectedLines {
 public:
  // A push function that appends to this collection (which must outlive it).
  logging::LinePush push() {
    return [this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    };
  }
  // The lines collected so far, oldest first; empties the collection.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vorlent::test
