#include "log_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "paths.hpp"

namespace vorlent::logging {

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are ignored
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

FdDestination::~FdDestination() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void FdDestination::write(std::string_view bytes) { write_all(fd_, bytes); }

void AppendFileDestination::write(std::string_view bytes) {
  if (paths::create_private_dirs(path_.parent_path())) return;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, bytes);
  ::close(fd);
}

LineWriter::LineWriter(std::chrono::milliseconds max_delay, std::size_t soon_bytes, std::size_t max_queued_bytes)
    : max_delay_(max_delay),
      soon_bytes_(soon_bytes),
      max_queued_bytes_(max_queued_bytes),
      thread_([this] { run(); }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  drain();
}

void LineWriter::push(const std::shared_ptr<Destination>& to, std::string_view bytes, bool alone) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!queued_.empty() && queued_bytes_ + bytes.size() > max_queued_bytes_) {
      // The destinations are not keeping up: the line is dropped and counted.
      std::size_t lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
      if (lines == 0) lines = 1;
      auto it = std::find_if(dropped_.begin(), dropped_.end(), [&](const Dropped& d) { return d.to == to; });
      if (it == dropped_.end()) dropped_.push_back(Dropped{to, lines});
      else it->lines += lines;
      return;
    }
    const bool was_empty = queued_.empty();
    const bool was_small = queued_bytes_ < soon_bytes_;
    // Consecutive lines for one destination share an entry.
    if (!alone && !queued_.empty() && !queued_.back().alone && queued_.back().to == to) {
      queued_.back().bytes.append(bytes);
    } else {
      queued_.push_back(Entry{to, std::string(bytes), alone});
    }
    queued_bytes_ += bytes.size();
    wake = was_empty || (was_small && queued_bytes_ >= soon_bytes_);
  }
  if (wake) wake_.notify_one();
}

void LineWriter::append(const std::shared_ptr<Destination>& to, std::string_view bytes) {
  if (to && !bytes.empty()) push(to, bytes, false);
}

void LineWriter::append_alone(const std::shared_ptr<Destination>& to, std::string_view bytes) {
  if (to && !bytes.empty()) push(to, bytes, true);
}

void LineWriter::flush() { drain(); }

void LineWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (stopping_) return;
    // Give the batch time to fill, unless it is large already.
    const auto deadline = std::chrono::steady_clock::now() + max_delay_;
    wake_.wait_until(lock, deadline, [this] { return stopping_ || queued_bytes_ >= soon_bytes_; });
    if (stopping_) return;
    lock.unlock();
    drain();
    lock.lock();
  }
}

void LineWriter::drain() {
  std::lock_guard writing(write_mutex_);
  std::vector<Entry> entries;
  std::vector<Dropped> dropped;
  {
    std::lock_guard lock(mutex_);
    entries.swap(queued_);
    queued_bytes_ = 0;
    dropped.swap(dropped_);
  }
  // Every line dropped came after the lines taken here: each loss is told after them.
  for (auto& d : dropped) {
    entries.push_back(Entry{std::move(d.to),
                            "log output fell behind: " + std::to_string(d.lines) + " line(s) dropped\n", false});
  }
  if (entries.empty()) return;
  // One buffer per destination, in the order the lines came; a line that must stand alone
  // first lets its destination's earlier lines out, then goes by itself.
  std::vector<Entry> batches;
  auto batch_of = [&](const std::shared_ptr<Destination>& to) -> Entry& {
    for (auto& b : batches) {
      if (b.to == to) return b;
    }
    return batches.emplace_back(Entry{to, {}, false});
  };
  for (auto& e : entries) {
    Entry& batch = batch_of(e.to);
    if (!e.alone) {
      if (batch.bytes.empty()) batch.bytes = std::move(e.bytes);
      else batch.bytes.append(e.bytes);
      continue;
    }
    if (!batch.bytes.empty()) {
      batch.to->write(batch.bytes);
      batch.bytes.clear();
    }
    e.to->write(e.bytes);
  }
  for (auto& b : batches) {
    if (!b.bytes.empty()) b.to->write(b.bytes);
  }
}

LineWriter& line_writer() {
  // Never destroyed: lines logged while the process exits still find it; flush() at exit
  // writes what is left.
  static LineWriter* writer = new LineWriter();
  return *writer;
}

void flush() { line_writer().flush(); }

}  // namespace vorlent::logging
