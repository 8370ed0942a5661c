/*
 * Turns one endpoint's queue file into snapshots for the window. The constructor opens the queue
 * only when the id can name a file. refresh compares the file's stat identity with the last
 * counted one and reads only when it differs. queue_row_of shapes each message into a row. The
 * preview cursor and the rows read so far persist between calls, so a resumed preview appends to
 * them instead of reading again.
 */
#include "gui/queue_view.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "gui/components.hpp"

namespace vorlent::gui {

QueueWatch::QueueWatch(std::filesystem::path queue_dir, std::string endpoint_id)
    : endpoint_id_(std::move(endpoint_id)) {
  if (auto q = queue::OfflineQueue::in_folder(std::move(queue_dir), endpoint_id_)) queue_.emplace(std::move(*q));
}

std::optional<QueueSnapshot> QueueWatch::refresh() {
  if (!queue_) {
    // Without a queue, one counted, empty snapshot (total 0) goes out once; an empty FileState in
    // seen_ marks it sent.
    if (seen_) return std::nullopt;
    seen_ = FileState{};
    return QueueSnapshot{endpoint_id_, 0, {}};
  }
  FileState now;
  struct stat st {};
  // A failed stat leaves `now` non-existing, which differs from a seen existing file.
  if (::stat(queue_->path().c_str(), &st) == 0) {
    now = FileState{true,
                    static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  if (seen_ && *seen_ == now) return std::nullopt;
  // The first call asks for rows only; every later call also counts.
  const bool count = shown_rows_;
  auto preview = queue_->try_preview(cursor_, kPreviewRows, kPreviewBytes, count);
  if (!preview) return std::nullopt;  // busy: tried again at the next poll
  shown_rows_ = true;
  if (!preview->resumed) rows_.clear();
  for (const auto& m : preview->first) rows_.push_back(queue_row_of(m));
  QueueSnapshot out{endpoint_id_, std::nullopt, rows_, {}};
  if (preview->counted) {
    // seen_ moves only with a count, so an uncounted snapshot is read again, and counted, at the
    // next poll.
    seen_ = now;
    out.total = preview->total;
    out.identity = preview->identity;
    // Rows past the count (it is taken first) wait for the next count.
    if (out.rows.size() > preview->total) out.rows.resize(preview->total);
  }
  return out;
}

QueueRow queue_row_of(const queue::QueuedMessage& message) {
  QueueRow row{message.format, content_preview(message.data), {}};
  // E.g. 2,621,440 bytes show as "2.5 MB"; 100,000 bytes as "98 KB".
  if (message.data.size() > kLongRecord) {
    const double size = static_cast<double>(message.data.size());
    char text[32];
    if (size >= 1024.0 * 1024.0) {
      std::snprintf(text, sizeof text, "%.1f MB", size / (1024.0 * 1024.0));
    } else {
      std::snprintf(text, sizeof text, "%.0f KB", size / 1024.0);
    }
    row.size = text;
  }
  return row;
}

}  // namespace vorlent::gui
