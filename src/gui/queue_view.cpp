#include "gui/queue_view.hpp"

#include <sys/stat.h>

#include "gui/components.hpp"

namespace vorlent::gui {

QueueWatch::QueueWatch(std::filesystem::path queue_dir, std::string endpoint_id)
    : endpoint_id_(std::move(endpoint_id)) {
  if (auto q = queue::OfflineQueue::in_folder(std::move(queue_dir), endpoint_id_)) queue_.emplace(std::move(*q));
}

std::optional<QueueSnapshot> QueueWatch::refresh() {
  if (!queue_) {
    if (seen_) return std::nullopt;
    seen_ = FileState{};
    return QueueSnapshot{endpoint_id_, 0, {}};
  }
  FileState now;
  struct stat st {};
  if (::stat(queue_->path().c_str(), &st) == 0) {
    now = FileState{true,
                    static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  if (seen_ && *seen_ == now) return std::nullopt;
  const bool count = shown_rows_;
  auto preview = queue_->try_preview(kPreviewRows, count);
  if (!preview) return std::nullopt;  // busy: tried again at the next poll
  shown_rows_ = true;
  QueueSnapshot out{endpoint_id_, std::nullopt, {}};
  if (preview->counted) {
    seen_ = now;
    out.total = preview->total;
  }
  out.rows.reserve(preview->first.size());
  for (const auto& m : preview->first) out.rows.push_back(QueueRow{m.format, content_preview(m.data)});
  return out;
}

}  // namespace vorlent::gui
