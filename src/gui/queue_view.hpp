// What the window shows of one endpoint's offline queue: the count and the first
// rows, read off GTK's thread. A queue of a long outage can hold hundreds of
// thousands of messages, or large ones: the count goes on from where it counted last,
// only the first rows are read (bounded in records and in bytes), rows already read
// are not read again while the file only grows, the file is read again only when it
// changed, and a lock held by another process (an append, the end of a flush) is
// never waited for.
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
// Bytes of records read for the rows at most (one record at least, however long): a
// queue of large records (images, long reports) shows its first ones.
inline constexpr std::size_t kPreviewBytes = 16 << 20;
// A record whose data is longer than this shows its size beside its cut preview.
inline constexpr std::size_t kLongRecord = 64 << 10;

struct QueueRow {
  std::string format;
  std::string content;  // the one-line preview of the data
  std::string size;     // a long record's size ("1.0 MB"), shown beside the preview; else empty
  bool operator==(const QueueRow&) const = default;
};

struct QueueSnapshot {
  std::string endpoint_id;
  std::optional<std::size_t> total;  // none while the queue is still being counted
  std::vector<QueueRow> rows;        // the first messages (kPreviewRows, kPreviewBytes), in file order
  queue::OfflineQueue::Identity identity;  // what was counted
  bool operator==(const QueueSnapshot&) const = default;
};

// The row of one queued message: its preview cut to one line, and the data's size when
// the record is long.
QueueRow queue_row_of(const queue::QueuedMessage& message);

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
  // The rows read so far and where their reading stopped: an append reads only itself.
  queue::OfflineQueue::PreviewCursor cursor_;
  std::vector<QueueRow> rows_;
};

}  // namespace vorlent::gui
