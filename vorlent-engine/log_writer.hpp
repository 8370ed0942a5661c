// The log line writer: formatted lines are handed over in order and written by a background
// thread in batches, one write per batch and destination (one per 256 KiB of a larger batch),
// at most `max_delay` after the first line of a batch. flush() writes everything handed over so
// far, by any thread, before it returns; the process entry calls flush_before_exit() on exit
// (orderly, on a signal, or on a fatal error).
//
// A thread hands its lines to a stage of its own (a buffer under a lock only the writer
// shares), so threads logging at once do not wait for each other. Every line takes a number
// from one counter as it is staged; the writer merges the stages by those numbers, so each
// destination gets its lines in the order they were handed over, as through one queue. A
// thread that ends leaves its staged lines to the writer.
//
// Each destination drains on its own: the writer thread merges the lines and hands each
// destination its own in a queue of its own, written by a thread of its own (which ends once
// nobody else holds the destination, as yesterday's file), so a destination that does not take
// its bytes (a console nobody reads, a file on a disk or share that stopped answering) holds up
// neither the merging nor the other destinations.
//
// Each destination has its own bound: its lines handed over and not yet written (staged, merged
// or being written) hold at most `max_queued_bytes` (8 MiB; a single line larger than that only
// when nothing else waits for it), and all destinations together at most `max_total_bytes`
// (24 MiB: two destinations that take nothing leave the others their share). A line beyond its
// destination's bound is dropped and counted; that destination's next batch ends with one line
// saying how many ("log output fell behind: N line(s) dropped"). Lines handed over with
// append_alone (the health markers a supervisor reads) are never dropped for the lines of the
// bound: they may go 64 KiB beyond it (some 1,500 markers, hours of health reports).
//
// Memory: beside those bytes and a 32-byte record per staged line, each thread's stage keeps at
// most about 640 KiB of buffers between drains, a drain gathers at most 256 KiB per destination
// before it hands them on, and for a moment holds a copy of the lines it hands on; a
// destination's queue keeps at most 512 KiB of buffers once it has written them.
// Buffers from 64 KiB on are pages mapped for them alone and given back to the system as soon as
// they are freed, so a burst leaves nothing behind in malloc's arenas.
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
  // Whether a write may wait for a reader (a terminal, a pipe, a socket): an exit flush waits
  // for such a destination only a short time.
  virtual bool waits_on_reader() const { return false; }

 private:
  friend class LineWriter;
  std::atomic<std::size_t> waiting_{0};  // handed to a writer and not yet written
};

// A file descriptor; closed with the destination when `owned`.
class FdDestination final : public Destination {
 public:
  FdDestination(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdDestination() override;
  FdDestination(const FdDestination&) = delete;
  FdDestination& operator=(const FdDestination&) = delete;
  void write(std::string_view bytes) override;
  bool waits_on_reader() const override { return true; }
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
                      std::size_t soon_bytes = 256 * 1024, std::size_t max_queued_bytes = kMaxQueuedBytes,
                      std::size_t max_total_bytes = kMaxTotalBytes);
  // The default bounds of the bytes waiting to be written: per destination, and in all.
  static constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kMaxTotalBytes = 24 * 1024 * 1024;
  // How far lines handed over with append_alone may go beyond those bounds.
  static constexpr std::size_t kAloneReserve = 64 * 1024;
  // Writes what is pending and ends the thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `bytes` (whole lines, with their line ends) for `to`, after everything queued before.
  void append(const std::shared_ptr<Destination>& to, std::string_view bytes);
  // Queues `bytes` to be written to `to` by a write of its own, never joined with other lines,
  // and never dropped for the bound of `to` (within kAloneReserve beyond it).
  void append_alone(const std::shared_ptr<Destination>& to, std::string_view bytes);
  // Writes everything queued so far (by any thread); returns once it is written.
  void flush();
  // The same, but waits for a destination that waits on a reader only until `reader_deadline`:
  // false when one of them has not taken everything by then (it goes on writing).
  bool flush(std::chrono::steady_clock::time_point reader_deadline);

  struct Stage;
  struct Relay;

 private:
  struct Handed {
    std::shared_ptr<Relay> relay;
    std::uint64_t count;
  };
  void run();
  void drain(std::vector<Handed>* handed = nullptr);
  bool flush_until(const std::chrono::steady_clock::time_point* reader_deadline);
  void push(const std::shared_ptr<Destination>& to, std::string_view bytes, bool alone);
  bool take_room(Destination& to, std::size_t bytes, bool alone);
  void release(Destination& to, std::size_t bytes);
  Relay* relay_for(const std::shared_ptr<Destination>& to);
  void relay_run(Relay& relay);
  Stage& stage();
  void wake_writer();

  const std::uint64_t id_;  // tells this writer's stages from those of earlier writers
  const std::chrono::milliseconds max_delay_;
  const std::size_t soon_bytes_;
  const std::size_t max_queued_bytes_;
  const std::size_t max_total_bytes_;
  std::atomic<std::uint64_t> next_number_{0};   // the order of the lines of all stages
  std::atomic<std::size_t> total_waiting_{0};  // handed over and not yet written, all destinations
  std::atomic<bool> pending_{false};            // lines staged since the last drain began
  std::atomic<bool> soon_{false};               // another `soon_bytes` were handed over since then
  std::atomic<bool> dropped_any_{false};        // lines dropped since then
  std::mutex stages_mutex_;                    // guards stages_
  std::vector<std::shared_ptr<Stage>> stages_;
  std::shared_ptr<Stage> shared_stage_;  // for threads whose own stage has gone (thread exit)
  std::mutex mutex_;  // with wake_: the writer thread's sleep
  std::condition_variable wake_;
  bool stopping_ = false;
  std::mutex write_mutex_;  // one drain at a time, so batches reach each destination in order
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;  // the drain's buffers, kept between drains
  std::vector<std::shared_ptr<Relay>> relays_;  // one per destination in use (drains only)
  std::thread thread_;
};

// The process's writer (started on first use, never destroyed) and its flush.
LineWriter& line_writer();
void flush();

// How long the process, as it exits, waits for the console to take its last lines.
inline constexpr std::chrono::milliseconds kExitConsoleLimit{300};

// The flush before the process exits (or replaces itself): every line logged so far reaches the
// files; the console gets what it takes within kExitConsoleLimit of the first such flush (later
// ones do not wait for it again), so a console nobody reads never holds up an exit.
void flush_before_exit();

}  // namespace vorlent::logging
