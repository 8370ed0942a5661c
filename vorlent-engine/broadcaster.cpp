#include "broadcaster.hpp"

#include <iterator>

namespace vorlent::broadcaster {

AnyCableBroadcaster::AnyCableBroadcaster(std::string ingest_url)
    : ingest_url_(std::move(ingest_url)) {}

void AnyCableBroadcaster::push(std::string_view line) {
  std::string copy(line);  // copied outside the lock
  std::lock_guard lock(buffer_lock_);
  buffer_.push_back(std::move(copy));
}

std::vector<std::string> AnyCableBroadcaster::take_all() {
  std::vector<std::string> batch;
  std::lock_guard lock(buffer_lock_);
  batch.swap(buffer_);
  return batch;
}

void AnyCableBroadcaster::requeue_front(std::vector<std::string> batch) {
  std::vector<std::string> dropped;
  std::lock_guard lock(buffer_lock_);
  batch.insert(batch.end(), std::make_move_iterator(buffer_.begin()),
               std::make_move_iterator(buffer_.end()));
  if (batch.size() > kMaxBufferedLines) {
    const auto excess = static_cast<std::ptrdiff_t>(batch.size() - kMaxBufferedLines);
    batch.erase(batch.begin(), batch.begin() + excess);
  }
  buffer_.swap(batch);
  dropped.swap(batch);  // the old (moved-from) buffer is freed after the lock
}

std::size_t AnyCableBroadcaster::len() const {
  std::lock_guard lock(buffer_lock_);
  return buffer_.size();
}

}  // namespace vorlent::broadcaster
