// The offline queue of one endpoint: messages waiting for the cloud, one JSON
// object a line in `queue/<endpoint id>.jsonl` under the data folder.
//
// The file is the only copy of acknowledged results while the cloud is away, so
// it is handled like a database file:
// - an append is one write of the whole line with its line feed (O_APPEND),
//   synced to disk before it is reported as done; a last line left without its
//   line feed by a crash is closed first, so it never swallows the next record;
// - a rewrite goes to a temporary file in the same folder, which is synced,
//   renamed over the queue file, and the folder synced: a crash or a full disk
//   leaves either the old or the new queue, never a cut one;
// - the flush cycle (load, send, rewrite the rest) keeps what was appended
//   between its load and its rewrite;
// - files are 0600, the folder 0700; an endpoint id that could leave the folder
//   is refused.
//
// Every operation is synchronous and may block on the disk; async callers run
// them through blocking::run.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlent::queue {

// One queued message. Every field is UTF-8 text (analyzer data already converted).
struct QueuedMessage {
  std::string endpoint_id;
  std::string data;
  std::string format;
  std::string request_id;
  std::string session_id;
  std::optional<std::string> filename;
  std::string enqueued_at;

  // The message stamped with the current time.
  static QueuedMessage now(std::string endpoint_id, std::string data, std::string format,
                           std::string request_id, std::string session_id,
                           std::optional<std::string> filename);

  bool operator==(const QueuedMessage&) const = default;
};

// UTC time as RFC 3339 with a +00:00 offset; the fraction only when not zero,
// with 3, 6 or 9 digits (milli-, micro- or nanoseconds).
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// One compact JSON line (without its line feed), keys in the file's order.
// Fails with invalid_argument when a field is not valid UTF-8.
boost::system::result<std::string> to_line(const QueuedMessage& message);
// Reads one line; nothing when it is not a valid record (not JSON, not an object,
// a key twice, a required key missing or not a string, a filename neither null
// nor a string).
std::optional<QueuedMessage> from_line(std::string_view line);

// An endpoint id that cannot name a queue file.
struct BadEndpointId {
  std::string id;
  std::string to_string() const;
};

class OfflineQueue {
 public:
  // The queue of the endpoint under the per-user data folder. An id that is not
  // safe as one file-name component (ids::is_safe_id) is refused.
  static boost::system::result<OfflineQueue, BadEndpointId> for_endpoint(std::string_view endpoint_id);
  // The queue of the endpoint in `folder` (the queue folder itself).
  static boost::system::result<OfflineQueue, BadEndpointId> in_folder(std::filesystem::path folder,
                                                                     std::string_view endpoint_id);

  const std::filesystem::path& path() const { return path_; }

  // Appends one record; done only once it is on disk.
  boost::system::result<void> enqueue(const QueuedMessage& message);
  // Every valid record in file order; what cannot be read counts as nothing.
  std::vector<QueuedMessage> load() const;
  std::size_t len() const;
  // Makes the file hold exactly these records (an empty list removes it).
  boost::system::result<void> rewrite(const std::vector<QueuedMessage>& messages);
  // Removes the file (a missing file is fine).
  boost::system::result<void> clear();

  // The flush cycle. A snapshot is what `load` gives plus where the file stood.
  struct Snapshot {
    std::vector<QueuedMessage> messages;
    // Non-blank lines that did not read as records.
    std::vector<std::string> unreadable;
    bool existed = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::size_t digest = 0;  // of the bytes loaded
  };
  Snapshot load_snapshot() const;
  // Writes `remaining` followed by every line appended since `snapshot` was taken.
  // The snapshot's unreadable lines are set aside in `<id>.jsonl.unreadable`
  // rather than dropped.
  boost::system::result<void> rewrite_since(const Snapshot& snapshot,
                                            const std::vector<QueuedMessage>& remaining);

 private:
  OfflineQueue(std::filesystem::path folder, std::string endpoint_id);

  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::unique_ptr<std::mutex> lock_;
};

using OfflineQueuePtr = std::shared_ptr<OfflineQueue>;

}  // namespace vorlent::queue
