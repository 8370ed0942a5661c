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
// nobody else holds the destination, or once it is retired, as yesterday's file), so a
// destination that does not take its bytes (a console nobody reads, a file on a disk or share
// that stopped answering) holds up neither the merging nor the other destinations.
//
// Each destination has its own bound: its lines handed over and not yet written (staged, merged
// or being written) hold at most `max_queued_bytes` (8 MiB; a single line larger than that only
// when nothing else waits for it), and all destinations together at most `max_total_bytes`
// (24 MiB: two destinations that take nothing leave the others their share). A line for a file
// (a destination that does not wait on a reader) that finds its bound full waits for the room
// while that file is taking its bytes: a file that keeps up loses no line, however fast lines
// come. The wait ends without the room once the file has written nothing for `stall_limit`
// (1 s); from then on, until the file writes again, its lines are not waited for. A line for
// the console never waits. A line beyond its destination's bound is dropped and counted; that
// destination's next batch ends with one line saying how many ("log output fell behind: N
// line(s) dropped"). Lines handed over with append_alone (the health markers a supervisor
// reads) are never dropped for the lines of the bound: they may go 64 KiB beyond it (some 1,500
// markers, hours of health reports).
//
// Memory: lines are staged in chunks of 64 KiB, each holding the lines of one destination, and
// written from there: a line is copied once, when it is handed over. A thread's lines for a
// destination fill its current chunk and go on in the next (a line may cross into it), so
// nothing staged is ever moved; merging hands each destination a list of pieces of chunks, and
// a chunk goes back to the writer's pool once every destination that has lines in it has
// written them. So beside the bytes of the bounds the writer holds one partly filled chunk per
// thread and destination it logged to lately, a small record per line handed over, and the
// pool of chunks that are free. The pool keeps its chunks mapped, so a steady load reuses the
// same pages (no page fault, no mapping per line); chunks that stayed unused for `trim_after`
// (10 s) are given back to the system.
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
  // Writes `count` pieces, in order, as one write where the destination allows. The default
  // joins them and calls write() once.
  virtual void write(const std::string_view* pieces, std::size_t count);
  // Whether a write may wait for a reader (a terminal, a pipe, a socket): an exit flush waits
  // for such a destination only a short time, and no line ever waits for its room.
  virtual bool waits_on_reader() const { return false; }

  // Says that lines are no longer expected (yesterday's file once today's is in use): the
  // thread that writes it ends once it has written what it holds. A later line starts one again.
  void retire() { retired_.store(true, std::memory_order_release); }
  bool retired() const { return retired_.load(std::memory_order_acquire); }

 private:
  friend class LineWriter;
  std::atomic<std::size_t> waiting_{0};          // handed to a writer and not yet written
  std::atomic<std::int64_t> written_at_{0};     // steady clock, ns: when its last write returned
  std::atomic<bool> stalled_{false};             // a wait for its room ran out; reset by a write
  std::atomic<bool> retired_{false};
  std::string joined_;  // the default write of pieces (one writer thread at a time)
};

// A file descriptor; closed with the destination when `owned`.
class FdDestination final : public Destination {
 public:
  FdDestination(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdDestination() override;
  FdDestination(const FdDestination&) = delete;
  FdDestination& operator=(const FdDestination&) = delete;
  void write(std::string_view bytes) override;
  void write(const std::string_view* pieces, std::size_t count) override;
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
  void write(const std::string_view* pieces, std::size_t count) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class LineWriter {
 public:
  explicit LineWriter(std::chrono::milliseconds max_delay = std::chrono::milliseconds(50),
                      std::size_t soon_bytes = 256 * 1024, std::size_t max_queued_bytes = kMaxQueuedBytes,
                      std::size_t max_total_bytes = kMaxTotalBytes,
                      std::chrono::milliseconds stall_limit = std::chrono::seconds(1),
                      std::chrono::milliseconds trim_after = std::chrono::seconds(10));
  // The default bounds of the bytes waiting to be written: per destination, and in all.
  static constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kMaxTotalBytes = 24 * 1024 * 1024;
  // How far lines handed over with append_alone may go beyond those bounds.
  static constexpr std::size_t kAloneReserve = 64 * 1024;
  // The size of the chunks lines are staged in.
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  // Writes what is pending and ends the thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `bytes` (whole lines, with their line ends) for `to`, after everything queued before.
  // For a file whose bound is full, waits while the file takes its bytes (see above).
  void append(const std::shared_ptr<Destination>& to, std::string_view bytes);
  // Queues `bytes` to be written to `to` by a write of its own, never joined with other lines,
  // and never dropped for the bound of `to` (within kAloneReserve beyond it).
  void append_alone(const std::shared_ptr<Destination>& to, std::string_view bytes);
  // Writes everything queued so far (by any thread); returns once it is written.
  void flush();
  // The same, but waits for a destination that waits on a reader only until `reader_deadline`:
  // false when one of them has not taken everything by then (it goes on writing).
  bool flush(std::chrono::steady_clock::time_point reader_deadline);

  // The chunk memory: mapped now (in use or in the pool), and how many chunks were mapped
  // since the writer started.
  struct Memory {
    std::size_t held_bytes;
    std::uint64_t chunks_mapped;
  };
  Memory memory() const;

  struct Chunk;
  struct Piece;
  class ChunkPool;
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
  bool wait_for_room(Destination& to, std::size_t bytes, bool alone);
  void release(Destination& to, std::size_t bytes);
  Relay* relay_for(const std::shared_ptr<Destination>& to);
  void relay_run(Relay& relay);
  void trim();
  Stage& stage();
  void wake_writer();

  const std::uint64_t id_;  // tells this writer's stages from those of earlier writers
  const std::chrono::milliseconds max_delay_;
  const std::size_t soon_bytes_;
  const std::size_t max_queued_bytes_;
  const std::size_t max_total_bytes_;
  const std::chrono::milliseconds stall_limit_;
  const std::chrono::milliseconds trim_after_;
  const std::shared_ptr<ChunkPool> pool_;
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
  std::atomic<int> room_waiters_{0};  // threads waiting for room in a file's bound
  std::mutex room_mutex_;             // with room_: their sleep
  std::condition_variable room_;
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
