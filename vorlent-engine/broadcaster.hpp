// The in-memory buffer of log lines that a process ships to the ingest service.
//
// Log sinks and the endpoint line logger hold a shared handle and `push` finished lines into
// it from any thread. The shipping side (one POST per pass, bearer token from the cloud) takes
// the whole buffer out per pass with `take_all` and, when a batch must be retried, puts it
// back with `requeue_front`.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorlent::broadcaster {

// At most this many lines stay buffered after a batch is put back.
inline constexpr std::size_t kMaxBufferedLines = 5000;

class AnyCableBroadcaster {
 public:
  explicit AnyCableBroadcaster(std::string ingest_url);

  // The URL every ingest POST goes to.
  const std::string& ingest_url() const { return ingest_url_; }

  // Appends a copy of one complete line. Any thread; never blocks on I/O; no size limit.
  void push(std::string_view line);

  // Takes every buffered line out, oldest first, leaving the buffer empty.
  std::vector<std::string> take_all();

  // Puts `batch` back ahead of the lines pushed since it was taken, then keeps only the
  // newest kMaxBufferedLines lines.
  void requeue_front(std::vector<std::string> batch);

  // Number of lines waiting.
  std::size_t len() const;

 private:
  const std::string ingest_url_;
  mutable std::mutex buffer_lock_;  // the broadcast buffer lock
  std::vector<std::string> buffer_;
};

// The shared handle held by the log sinks, the line logger and the shipping task.
using SharedBroadcaster = std::shared_ptr<AnyCableBroadcaster>;

}  // namespace vorlent::broadcaster
