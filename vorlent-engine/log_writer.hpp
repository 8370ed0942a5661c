// The log line writer: formatted lines are handed over in order and written by a background
// thread in batches, one write per batch and destination (one per 256 KiB of a larger batch),
// at most `max_delay` after the first line of a batch. flush() writes everything handed over so far, by any thread, before it
// returns; the process entry calls it on exit (orderly, Ctrl-C, or a fatal error).
//
// A thread hands its lines to a stage of its own (a buffer under a lock only the writer
// shares), so threads logging at once do not wait for each other. Every line takes a number
// from one counter as it is staged; the writer merges the stages by those numbers, so each
// destination gets its lines in the order they were handed over, as through one queue. A
// thread that ends leaves its staged lines to the writer.
//
// The queue is bounded: the lines staged and those a drain is still writing hold at most
// `max_queued_bytes` (a single line larger than that only when nothing else waits). While a
// destination does not take its bytes (a console nobody reads, a stuck pipe) and the bound is
// reached, further lines are dropped, and the next batch of each destination that lost lines
// ends with one line saying how many.
//
// Memory: beside those bytes and a 32-byte record per line, each thread's stage keeps at most
// about 640 KiB of buffers between drains, and a drain gathers at most 256 KiB per destination
// before it writes them. Buffers from 64 KiB on are pages mapped for them alone and given back
// to the system as soon as they are freed, so a burst leaves nothing behind in malloc's arenas.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorlent::logging {

// Where batched bytes go. write() is only ever called by one thread at a time.
class Destination {
 public:
  virtual ~Destination() = default;
  // Writes all of `bytes` (errors lose them: a log line never fails its caller).
  virtual void write(std::string_view bytes) = 0;
};

// A file descriptor; closed with the destination when `owned`.
class FdDestination final : public Destination {
 public:
  FdDestination(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdDestination() override;
  FdDestination(const FdDestination&) = delete;
  FdDestination& operator=(const FdDestination&) = delete;
  void write(std::string_view bytes) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// A file appended to per batch (opened, written, closed); missing folders are created 0700
// and the file 0600.
class AppendFileDestination final : public Destination {
 public:
  explicit AppendFileDestination(std::filesystem::path path) : path_(std::move(path)) {}
  void write(std::string_view bytes) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class LineWriter {
 public:
  explicit LineWriter(std::chrono::milliseconds max_delay = std::chrono::milliseconds(50),
                      std::size_t soon_bytes = 256 * 1024, std::size_t max_queued_bytes = kMaxQueuedBytes);
  // The default bound of the bytes waiting to be written.
  static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
  // Writes what is pending and ends the thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `bytes` (whole lines, with their line ends) for `to`, after everything queued before.
  void append(const std::shared_ptr<Destination>& to, std::string_view bytes);
  // Queues `bytes` to be written to `to` by a write of its own, never joined with other lines.
  void append_alone(const std::shared_ptr<Destination>& to, std::string_view bytes);
  // Writes everything queued so far (by any thread); returns once it is written.
  void flush();

  struct Stage;

 private:
  void run();
  void drain();
  void push(const std::shared_ptr<Destination>& to, std::string_view bytes, bool alone);
  Stage& stage();
  void wake_writer();

  const std::uint64_t id_;  // tells this writer's stages from those of earlier writers
  const std::chrono::milliseconds max_delay_;
  const std::size_t soon_bytes_;
  const std::size_t max_queued_bytes_;
  std::atomic<std::uint64_t> next_number_{0};  // the order of the lines of all stages
  std::atomic<std::size_t> queued_bytes_{0};   // staged and not yet taken by a drain
  std::atomic<std::size_t> held_bytes_{0};     // taken by the running drain, not yet written
  std::atomic<bool> dropped_any_{false};       // lines dropped since the last drain began
  std::mutex stages_mutex_;                    // guards stages_
  std::vector<std::shared_ptr<Stage>> stages_;
  std::shared_ptr<Stage> shared_stage_;  // for threads whose own stage has gone (thread exit)
  std::mutex mutex_;  // with wake_: the writer thread's sleep
  std::condition_variable wake_;
  bool stopping_ = false;
  std::mutex write_mutex_;  // one drain at a time, so batches reach each destination in order
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;  // the drain's buffers, kept between drains
  std::thread thread_;
};

// The process's writer (started on first use, never destroyed) and its flush.
LineWriter& line_writer();
void flush();

}  // namespace vorlent::logging
