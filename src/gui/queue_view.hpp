// What the window shows of one endpoint's offline queue: the count and the first
// rows, read off GTK's thread. A queue of a long outage can hold hundreds of
// thousands of messages: the count goes on from where it counted last, only the
// first rows are read, the file is read again only when it changed, and a lock
// held by another process (an append, the end of a flush) is never waited for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "queue.hpp"

namespace vorlent::gui {

// Rows the detail view shows at most; the rest is summed up as "… and N more".
inline constexpr std::size_t kPreviewRows = 200;

struct QueueRow {
  std::string format;
  std::string content;  // the one-line preview of the data
  bool operator==(const QueueRow&) const = default;
};

struct QueueSnapshot {
  std::string endpoint_id;
  std::optional<std::size_t> total;  // none while the queue is still being counted
  std::vector<QueueRow> rows;        // the first kPreviewRows messages, in file order
  bool operator==(const QueueSnapshot&) const = default;
};

// One endpoint's queue as the window reads it. Its calls run one at a time (on the
// window's background thread).
class QueueWatch {
 public:
  QueueWatch(std::filesystem::path queue_dir, std::string endpoint_id);

  const std::string& endpoint_id() const { return endpoint_id_; }

  // A new snapshot when the file changed since the last one; nothing when it did
  // not, or while another holder has the queue's lock (the last snapshot stands
  // and the next call tries again). The first read gives the first rows only,
  // uncounted, so that they show at once however long the queue; the next one
  // counts.
  std::optional<QueueSnapshot> refresh();

 private:
  struct FileState {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileState&) const = default;
  };

  std::string endpoint_id_;
  std::optional<queue::OfflineQueue> queue_;  // none for an id that cannot name a file
  std::optional<FileState> seen_;
  bool shown_rows_ = false;  // the first, uncounted snapshot went out
};

}  // namespace vorlent::gui
