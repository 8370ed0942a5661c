#include "log_writer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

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

// Writes the pieces in order, as few writes as the system takes (a write of a regular file
// opened for appending lands whole).
void write_all(int fd, const std::string_view* pieces, std::size_t count) {
  constexpr std::size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  while (count != 0) {
    std::size_t n = 0;
    std::size_t used = 0;
    for (; used < count && n < kMaxIov; ++used) {
      if (pieces[used].empty()) continue;
      iov[n++] = iovec{const_cast<char*>(pieces[used].data()), pieces[used].size()};
    }
    pieces += used;
    count -= used;
    std::size_t first = 0;
    while (first < n) {
      const ssize_t w = ::writev(fd, iov + first, static_cast<int>(n - first));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;  // write errors are ignored
      auto left = static_cast<std::size_t>(w);
      while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < n) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
  }
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Destination::write(const std::string_view* pieces, std::size_t count) {
  if (count == 1) {
    write(pieces[0]);
    return;
  }
  joined_.clear();
  for (std::size_t i = 0; i < count; ++i) joined_.append(pieces[i]);
  write(joined_);
}

FdDestination::~FdDestination() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void FdDestination::write(std::string_view bytes) { write_all(fd_, bytes); }

void FdDestination::write(const std::string_view* pieces, std::size_t count) { write_all(fd_, pieces, count); }

namespace {

int open_for_append(const std::filesystem::path& path) {
  if (paths::create_private_dirs(path.parent_path())) return -1;
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

void AppendFileDestination::write(std::string_view bytes) { write(&bytes, 1); }

void AppendFileDestination::write(const std::string_view* pieces, std::size_t count) {
  const int fd = open_for_append(path_);
  if (fd < 0) return;
  write_all(fd, pieces, count);
  ::close(fd);
}

namespace {

// Descriptor vectors that grew beyond this (a burst of many short lines) are given back once
// used.
constexpr std::size_t kKeptRecords = 16384;
// The relay joins a destination's lines into writes of about this size.
constexpr std::size_t kOutBytes = 256 * 1024;

std::atomic<std::uint64_t> next_writer_id{1};

template <class V>
void clear_keeping(V& v) {
  v.clear();
  if (v.capacity() > kKeptRecords) V().swap(v);
}

}  // namespace

// A chunk of staged lines: the header, then the bytes. It goes back to its pool when the last
// reference goes (the stage filling it, and one per line or piece of a line in it not yet
// written).
struct LineWriter::Chunk {
  static constexpr std::size_t kHeader = 64;
  static constexpr std::size_t kData = kChunkBytes - kHeader;
  std::atomic<std::uint32_t> refs{0};
  Chunk* next = nullptr;  // where the lines of its stage and destination go on
  ChunkPool* pool = nullptr;
  char* data() { return reinterpret_cast<char*>(this) + kHeader; }
};
static_assert(sizeof(LineWriter::Chunk) <= LineWriter::Chunk::kHeader);

// The free chunks of a writer, kept mapped; those that stayed unused for a whole trim period go
// back to the system.
class LineWriter::ChunkPool {
 public:
  ~ChunkPool() {
    for (Chunk* c : free_) unmap(c);
  }
  // A chunk with one reference (the caller's).
  Chunk* take() {
    Chunk* c = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        c = free_.back();
        free_.pop_back();
        low_ = std::min(low_, free_.size());
      }
    }
    if (c == nullptr) c = map();
    c->next = nullptr;
    c->refs.store(1, std::memory_order_relaxed);
    return c;
  }
  static void unref(Chunk* c, std::uint32_t n = 1) {
    if (c->refs.fetch_sub(n, std::memory_order_acq_rel) == n) c->pool->give(c);
  }
  // Gives back the chunks that stayed free since the last trim.
  void trim() {
    std::vector<Chunk*> unused;
    {
      std::lock_guard lock(mutex_);
      const auto n = static_cast<std::ptrdiff_t>(low_);
      unused.assign(free_.begin(), free_.begin() + n);
      free_.erase(free_.begin(), free_.begin() + n);
      low_ = free_.size();
    }
    for (Chunk* c : unused) unmap(c);
  }
  bool has_free() {
    std::lock_guard lock(mutex_);
    return !free_.empty();
  }
  std::size_t held_bytes() const { return held_.load(std::memory_order_relaxed) * kChunkBytes; }
  std::uint64_t mapped() const { return mapped_.load(std::memory_order_relaxed); }

 private:
  void give(Chunk* c) {
    std::lock_guard lock(mutex_);
    free_.push_back(c);
  }
  Chunk* map() {
    // Under AddressSanitizer chunks come from its allocator, which checks them.
#if defined(__SANITIZE_ADDRESS__)
    void* p = ::operator new(kChunkBytes);
#else
    void* p = ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#endif
    held_.fetch_add(1, std::memory_order_relaxed);
    mapped_.fetch_add(1, std::memory_order_relaxed);
    auto* c = new (p) Chunk();
    c->pool = this;
    return c;
  }
  void unmap(Chunk* c) {
    c->~Chunk();
#if defined(__SANITIZE_ADDRESS__)
    ::operator delete(static_cast<void*>(c));
#else
    ::munmap(static_cast<void*>(c), kChunkBytes);
#endif
    held_.fetch_sub(1, std::memory_order_relaxed);
  }

  std::mutex mutex_;
  std::vector<Chunk*> free_;  // the most recently freed last
  std::size_t low_ = 0;       // the fewest free since the last trim
  std::atomic<std::size_t> held_{0};
  std::atomic<std::uint64_t> mapped_{0};
};

// The lines one thread handed to one writer and the writer has not taken yet.
struct LineWriter::Stage {
  struct Record {
    std::uint64_t number;  // the line's place among the lines of all stages
    Chunk* chunk;          // where it starts; it goes on in the chunks that follow
    std::uint32_t offset;  // in `chunk`
    std::uint32_t to;      // index in `to`
    std::size_t size;
    bool alone;
  };
  struct Dropped {
    std::shared_ptr<Destination> to;
    std::size_t lines = 0;
  };
  struct Batch {
    std::vector<Record> records;  // in number order; each holds a reference on each chunk it is in
    std::vector<std::shared_ptr<Destination>> to;
    std::vector<Dropped> dropped;  // lines refused, per destination
    std::uint32_t last_to = 0;

    std::uint32_t index_of(const std::shared_ptr<Destination>& d) {
      if (last_to < to.size() && to[last_to] == d) return last_to;
      for (std::uint32_t i = 0; i < to.size(); ++i) {
        if (to[i] == d) return last_to = i;
      }
      to.push_back(d);
      return last_to = static_cast<std::uint32_t>(to.size() - 1);
    }
    bool empty() const { return records.empty() && dropped.empty(); }
    // Forgets the records (whose references went with their pieces).
    void clear() {
      clear_keeping(records);
      to.clear();
      dropped.clear();
      last_to = 0;
    }
  };
  // Where the thread's next line for a destination goes. The destination only names the tail:
  // a destination gone and another made at its address would merely go on in the same chunk.
  struct Tail {
    const Destination* to;
    Chunk* chunk;  // referenced by the tail
    std::uint32_t fill;
    bool used;  // since the last drain
  };

  explicit Stage(std::shared_ptr<ChunkPool> p) : pool(std::move(p)) {}
  ~Stage() {
    for (Batch* b : {&staged, &taken}) {
      for (const Record& r : b->records) release_record(r);
    }
    for (const Tail& t : tails) ChunkPool::unref(t.chunk);
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Copies `bytes` to the end of the stage's lines for `to` (under `mutex`).
  Record add(const Destination* to, std::string_view bytes) {
    auto it = std::find_if(tails.begin(), tails.end(), [&](const Tail& t) { return t.to == to; });
    if (it == tails.end()) {
      tails.push_back(Tail{to, pool->take(), 0, true});
      it = std::prev(tails.end());
    }
    Tail& t = *it;
    t.used = true;
    const auto next_chunk = [&] {
      if (t.fill < Chunk::kData) return;
      Chunk* c = pool->take();
      t.chunk->next = c;
      ChunkPool::unref(t.chunk);
      t.chunk = c;
      t.fill = 0;
    };
    next_chunk();
    Record r{0, t.chunk, t.fill, 0, bytes.size(), false};
    while (!bytes.empty()) {
      next_chunk();
      t.chunk->refs.fetch_add(1, std::memory_order_relaxed);
      const std::size_t n = std::min<std::size_t>(bytes.size(), Chunk::kData - t.fill);
      std::memcpy(t.chunk->data() + t.fill, bytes.data(), n);
      t.fill += static_cast<std::uint32_t>(n);
      bytes.remove_prefix(n);
    }
    return r;
  }
  // Calls f(chunk, offset, size, last) for each piece of the record, in order.
  template <class F>
  static void pieces_of(const Record& r, F&& f) {
    Chunk* c = r.chunk;
    std::size_t offset = r.offset;
    std::size_t left = r.size;
    for (;;) {
      const std::size_t n = std::min(left, Chunk::kData - offset);
      left -= n;
      // The next chunk is read before this one may be let go (and only when the line goes on
      // in it: the stage may be linking the last one meanwhile).
      Chunk* next = left != 0 ? c->next : nullptr;
      f(c, offset, n, left == 0);
      if (left == 0) return;
      c = next;
      offset = 0;
    }
  }
  static void release_record(const Record& r) {
    pieces_of(r, [](Chunk* c, std::size_t, std::size_t, bool) { ChunkPool::unref(c); });
  }
  // Lets go of the tails no line used since the last call (under `mutex`).
  void prune_tails() {
    std::erase_if(tails, [](Tail& t) {
      if (t.used) {
        t.used = false;
        return false;
      }
      ChunkPool::unref(t.chunk);
      return true;
    });
  }

  const std::shared_ptr<ChunkPool> pool;
  std::mutex mutex;  // guards `staged`, `tails` and `orphaned`: taken by its thread and by a drain
  Batch staged;
  std::vector<Tail> tails;
  bool orphaned = false;            // its thread has ended: the writer forgets it once empty
  std::atomic<bool> closed{false};  // its writer has gone
  Batch taken;                      // what the running drain took (drains only)
};

// A stretch of one chunk handed to a destination, or, when `dropped` is set, the line telling
// of lines dropped after those before it.
struct LineWriter::Piece {
  const char* data;
  Chunk* chunk;
  std::size_t size;
  std::size_t dropped;
  std::uint32_t refs;  // the references on `chunk` it holds (one per line or piece of one)
  bool alone;          // a line to be written by a write of its own
  bool starts_line;
  bool ends_line;
};

// The queue and thread of a destination: drains hand it their merged pieces, its thread writes
// them.
struct LineWriter::Relay {
  explicit Relay(std::shared_ptr<Destination> d) : to(std::move(d)) {}

  // Hands over `more` (left empty): taken whole when the queue is empty (the vectors are
  // swapped), else added to it.
  void hand(std::vector<Piece>& more) {
    {
      std::lock_guard lock(mutex);
      if (pieces.empty()) {
        pieces.swap(more);
      } else {
        auto from = more.begin();
        // Nothing kept since the last loss: it is told by the same line.
        if (pieces.back().dropped != 0 && from->dropped != 0) pieces.back().dropped += (from++)->dropped;
        pieces.insert(pieces.end(), from, more.end());
      }
      ++handed;
    }
    more.clear();
    changed.notify_all();
  }

  const std::shared_ptr<Destination> to;
  std::mutex mutex;  // guards what follows, up to `writing`
  std::condition_variable changed;
  std::vector<Piece> pieces;
  std::uint64_t handed = 0;   // hand-offs so far
  std::uint64_t written = 0;  // hand-offs written so far
  bool stopping = false;
  // What the thread is writing (its own).
  std::vector<Piece> writing;
  std::vector<std::string_view> out;
  std::thread thread;
};

// What a drain works with, kept from one drain to the next so that it allocates nothing in the
// steady state.
struct LineWriter::Scratch {
  struct Out {
    Destination* to = nullptr;
    Relay* relay = nullptr;
    std::vector<Piece> pieces;
  };
  struct Cursor {
    const Stage::Batch* batch;
    std::size_t next;
  };
  std::vector<std::shared_ptr<Stage>> stages;
  std::vector<Stage*> forget;
  std::vector<Cursor> cursors;
  std::vector<Out> outs;  // the first `used` are this drain's, in the order the lines came
  std::size_t used = 0;
  std::vector<std::pair<const std::shared_ptr<Destination>*, std::size_t>> dropped;

  Out* find(Destination* to) {
    for (std::size_t i = used; i-- > 0;) {
      if (outs[i].to == to) return &outs[i];
    }
    return nullptr;
  }
};

namespace {

// The stages of the calling thread, one per writer it logged to. When the thread ends its
// stages are left to their writers, which write what is in them and then forget them.
struct ThreadStages {
  struct Ref {
    std::uint64_t writer;
    std::shared_ptr<LineWriter::Stage> stage;
  };
  std::vector<Ref> refs;
  ~ThreadStages();
};

// Set once the thread's stages have been handed over (a line logged later on this thread, by
// another thread-local's destructor, goes to its writer's shared stage).
thread_local bool thread_stages_gone = false;

ThreadStages::~ThreadStages() {
  thread_stages_gone = true;
  for (auto& ref : refs) {
    std::lock_guard lock(ref.stage->mutex);
    ref.stage->orphaned = true;
  }
}

ThreadStages& thread_stages() {
  thread_local ThreadStages stages;
  return stages;
}

}  // namespace

LineWriter::LineWriter(std::chrono::milliseconds max_delay, std::size_t soon_bytes, std::size_t max_queued_bytes,
                       std::size_t max_total_bytes, std::chrono::milliseconds stall_limit,
                       std::chrono::milliseconds trim_after)
    : id_(next_writer_id.fetch_add(1)),
      max_delay_(max_delay),
      soon_bytes_(soon_bytes),
      max_queued_bytes_(max_queued_bytes),
      max_total_bytes_(max_total_bytes),
      stall_limit_(stall_limit),
      trim_after_(trim_after),
      pool_(std::make_shared<ChunkPool>()),
      shared_stage_(std::make_shared<Stage>(pool_)),
      scratch_(std::make_unique<Scratch>()),
      thread_([this] { run(); }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  drain();
  // Each relay writes what it holds, then ends.
  for (auto& relay : relays_) {
    {
      std::lock_guard lock(relay->mutex);
      relay->stopping = true;
    }
    relay->changed.notify_all();
    relay->thread.join();
  }
  std::lock_guard lock(stages_mutex_);
  for (auto& st : stages_) st->closed.store(true);
  stages_.clear();
}

LineWriter::Memory LineWriter::memory() const { return Memory{pool_->held_bytes(), pool_->mapped()}; }

LineWriter::Stage& LineWriter::stage() {
  if (thread_stages_gone) return *shared_stage_;
  auto& mine = thread_stages();
  for (const auto& ref : mine.refs) {
    if (ref.writer == id_) return *ref.stage;
  }
  // First line of this thread to this writer: register a stage (and let go of the stages of
  // writers that have gone since).
  std::erase_if(mine.refs, [](const ThreadStages::Ref& ref) { return ref.stage->closed.load(); });
  auto st = std::make_shared<Stage>(pool_);
  {
    std::lock_guard lock(stages_mutex_);
    stages_.push_back(st);
  }
  mine.refs.push_back(ThreadStages::Ref{id_, st});
  return *st;
}

void LineWriter::wake_writer() {
  // Under the writer's lock, so that the wake cannot fall between its check and its sleep.
  { std::lock_guard lock(mutex_); }
  wake_.notify_one();
}

bool LineWriter::take_room(Destination& to, std::size_t bytes, bool alone) {
  const std::size_t beyond = alone ? kAloneReserve : 0;
  const std::size_t mine = to.waiting_.fetch_add(bytes, std::memory_order_seq_cst);
  if (mine != 0 && mine + bytes > max_queued_bytes_ + beyond) {
    to.waiting_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  const std::size_t all = total_waiting_.fetch_add(bytes, std::memory_order_seq_cst);
  if (all != 0 && all + bytes > max_total_bytes_ + beyond) {
    total_waiting_.fetch_sub(bytes, std::memory_order_relaxed);
    to.waiting_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

bool LineWriter::wait_for_room(Destination& to, std::size_t bytes, bool alone) {
  // The console is never waited for, nor a file that has already let a wait run out and has
  // not written since.
  if (to.waits_on_reader() || stall_limit_.count() <= 0 || to.stalled_.load(std::memory_order_acquire)) return false;
  room_waiters_.fetch_add(1, std::memory_order_seq_cst);
  // What fills the bound may still be staged: the writer hands it on now.
  soon_.store(true, std::memory_order_release);
  wake_writer();
  const std::int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(stall_limit_).count();
  const std::int64_t start = steady_ns();
  bool room = false;
  {
    std::unique_lock lock(room_mutex_);
    for (;;) {
      if (take_room(to, bytes, alone)) {
        room = true;
        break;
      }
      // The file counts as taking its bytes while it has written within the limit (or the
      // wait is younger than that).
      const std::int64_t now = steady_ns();
      const std::int64_t until = std::max(start, to.written_at_.load(std::memory_order_acquire)) + limit;
      if (now >= until) {
        to.stalled_.store(true, std::memory_order_release);
        break;
      }
      room_.wait_for(lock, std::chrono::nanoseconds(until - now));
    }
  }
  room_waiters_.fetch_sub(1, std::memory_order_relaxed);
  return room;
}

void LineWriter::release(Destination& to, std::size_t bytes) {
  to.waiting_.fetch_sub(bytes, std::memory_order_seq_cst);
  total_waiting_.fetch_sub(bytes, std::memory_order_seq_cst);
  if (room_waiters_.load(std::memory_order_seq_cst) != 0) {
    // Under the waiters' lock, so that the wake cannot fall between a check and its sleep.
    { std::lock_guard lock(room_mutex_); }
    room_.notify_all();
  }
}

void LineWriter::push(const std::shared_ptr<Destination>& to, std::string_view bytes, bool alone) {
  Stage& st = stage();
  const bool room = take_room(*to, bytes.size(), alone) || wait_for_room(*to, bytes.size(), alone);
  bool wake = false;
  {
    std::lock_guard lock(st.mutex);
    Stage::Batch& batch = st.staged;
    if (!room) {
      // The destination is not taking its bytes: the line is dropped and counted.
      std::size_t lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
      if (lines == 0) lines = 1;
      auto& dropped = batch.dropped;
      auto it = std::find_if(dropped.begin(), dropped.end(), [&](const Stage::Dropped& d) { return d.to == to; });
      if (it == dropped.end()) dropped.push_back(Stage::Dropped{to, lines});
      else it->lines += lines;
      wake = !dropped_any_.load(std::memory_order_relaxed) && !dropped_any_.exchange(true);
    } else {
      Stage::Record r = st.add(to.get(), bytes);
      r.to = batch.index_of(to);
      r.alone = alone;
      // The number is taken under the stage's lock: a drain that read the counter past it
      // finds the line staged.
      r.number = next_number_.fetch_add(1, std::memory_order_acq_rel);
      batch.records.push_back(r);
    }
  }
  if (room) {
    // Every `soon_bytes` handed over (by all threads) wake the writer before its delay is out,
    // so that a burst is written in batches of about that size.
    const std::size_t all = total_waiting_.load(std::memory_order_relaxed);
    wake = all >= bytes.size() && (all - bytes.size()) / soon_bytes_ != all / soon_bytes_ &&
           !soon_.load(std::memory_order_relaxed) && !soon_.exchange(true);
  }
  // The first line since a drain began wakes the writer. Checked after the line is staged: a
  // drain that cleared the flag before taking this stage is seen here.
  if (room && !pending_.load(std::memory_order_acquire) && !pending_.exchange(true, std::memory_order_acq_rel)) {
    wake = true;
  }
  if (wake) wake_writer();
}

void LineWriter::append(const std::shared_ptr<Destination>& to, std::string_view bytes) {
  if (to && !bytes.empty()) push(to, bytes, false);
}

void LineWriter::append_alone(const std::shared_ptr<Destination>& to, std::string_view bytes) {
  if (to && !bytes.empty()) push(to, bytes, true);
}

void LineWriter::flush() { flush_until(nullptr); }

bool LineWriter::flush(std::chrono::steady_clock::time_point reader_deadline) { return flush_until(&reader_deadline); }

bool LineWriter::flush_until(const std::chrono::steady_clock::time_point* reader_deadline) {
  // What this drain leaves with the relays (a loss line counts as well). A local of its own: flushes
  // may run on several threads at once, and the exit flush runs after thread-local objects are gone.
  std::vector<Handed> handed;
  drain(&handed);
  bool all = true;
  for (const Handed& h : handed) {
    std::unique_lock lock(h.relay->mutex);
    const auto written = [&] { return h.relay->written >= h.count; };
    if (reader_deadline == nullptr || !h.relay->to->waits_on_reader()) {
      h.relay->changed.wait(lock, written);
    } else if (!h.relay->changed.wait_until(lock, *reader_deadline, written)) {
      all = false;
    }
  }
  return all;
}

LineWriter::Relay* LineWriter::relay_for(const std::shared_ptr<Destination>& to) {
  for (const auto& relay : relays_) {
    if (relay->to == to) return relay.get();
  }
  auto relay = std::make_shared<Relay>(to);
  Relay& r = *relay;
  relays_.push_back(std::move(relay));
  r.thread = std::thread([this, &r] { relay_run(r); });
  return &r;
}

void LineWriter::relay_run(Relay& r) {
  std::unique_lock lock(r.mutex);
  for (;;) {
    r.changed.wait(lock, [&] { return r.stopping || !r.pieces.empty(); });
    if (r.pieces.empty()) return;
    r.pieces.swap(r.writing);
    const std::uint64_t taken = r.handed;
    lock.unlock();

    // Lines joined into writes of up to 256 KiB (longer only for a single longer line); a line
    // that stands alone and a loss line each by a write of their own. The room a write frees,
    // and the chunks it read, are given back as it returns.
    std::size_t from = 0;  // the first piece of the write being gathered
    std::size_t bytes = 0;
    const auto write_out = [&](std::size_t upto) {
      if (upto == from) return;
      r.out.clear();
      for (std::size_t i = from; i < upto; ++i) r.out.emplace_back(r.writing[i].data, r.writing[i].size);
      r.to->write(r.out.data(), r.out.size());
      r.to->written_at_.store(steady_ns(), std::memory_order_release);
      r.to->stalled_.store(false, std::memory_order_release);
      release(*r.to, bytes);
      for (std::size_t i = from; i < upto; ++i) ChunkPool::unref(r.writing[i].chunk, r.writing[i].refs);
      from = upto;
      bytes = 0;
    };
    for (std::size_t i = 0; i < r.writing.size(); ++i) {
      const Piece& piece = r.writing[i];
      if (piece.dropped != 0) {
        write_out(i);
        const std::string text = "log output fell behind: " + std::to_string(piece.dropped) + " line(s) dropped\n";
        r.to->write(text);
        from = i + 1;
        continue;
      }
      const bool joined = i != from && !r.writing[i - 1].alone;
      if (i != from && piece.starts_line && (piece.alone || !joined || bytes + piece.size > kOutBytes)) write_out(i);
      bytes += piece.size;
      if (piece.alone && piece.ends_line) write_out(i + 1);
    }
    write_out(r.writing.size());
    clear_keeping(r.writing);
    if (r.out.capacity() > kKeptRecords) std::vector<std::string_view>().swap(r.out);

    lock.lock();
    r.written = taken;
    r.changed.notify_all();
  }
}

void LineWriter::run() {
  std::unique_lock lock(mutex_);
  const auto pending = [this] {
    return pending_.load(std::memory_order_acquire) || dropped_any_.load(std::memory_order_acquire);
  };
  auto trim_at = std::chrono::steady_clock::now() + trim_after_;
  for (;;) {
    // While chunks are free, the writer looks in once each trim period to give back those
    // that stayed unused.
    if (!wake_.wait_until(lock, trim_at, [&] { return stopping_ || pending(); })) {
      lock.unlock();
      trim();
      lock.lock();
      trim_at = std::chrono::steady_clock::now() + trim_after_;
      continue;
    }
    if (stopping_) return;
    // Give the batch time to fill, unless it is large already.
    const auto deadline = std::chrono::steady_clock::now() + max_delay_;
    wake_.wait_until(lock, deadline, [this] { return stopping_ || soon_.load(std::memory_order_acquire); });
    if (stopping_) return;
    lock.unlock();
    drain();
    lock.lock();
    if (std::chrono::steady_clock::now() >= trim_at) {
      lock.unlock();
      trim();
      lock.lock();
      trim_at = std::chrono::steady_clock::now() + trim_after_;
    }
  }
}

void LineWriter::trim() {
  {
    // Tails no line used for a while give their chunk back.
    std::lock_guard writing(write_mutex_);
    std::lock_guard lock(stages_mutex_);
    for (const auto& st : stages_) {
      std::lock_guard stage_lock(st->mutex);
      st->prune_tails();
    }
    std::lock_guard stage_lock(shared_stage_->mutex);
    shared_stage_->prune_tails();
  }
  pool_->trim();
}

void LineWriter::drain(std::vector<Handed>* handed) {
  std::lock_guard writing(write_mutex_);
  Scratch& sc = *scratch_;
  pending_.store(false, std::memory_order_release);
  soon_.store(false, std::memory_order_release);
  dropped_any_.store(false, std::memory_order_release);
  // Every line numbered below the cut was staged before this load: it is found below. Lines
  // numbered from the cut on stay for the next drain, which keeps the order across stages.
  const std::uint64_t cut = next_number_.load(std::memory_order_acquire);
  {
    std::lock_guard lock(stages_mutex_);
    sc.stages.assign(stages_.begin(), stages_.end());
  }
  sc.stages.push_back(shared_stage_);

  bool left = false;
  sc.cursors.clear();
  sc.forget.clear();
  for (const auto& st : sc.stages) {
    Stage::Batch& taken = st->taken;
    {
      std::lock_guard lock(st->mutex);
      Stage::Batch& staged = st->staged;
      auto keep = staged.records.end();
      while (keep != staged.records.begin() && std::prev(keep)->number >= cut) --keep;
      if (keep == staged.records.end()) {
        std::swap(staged, taken);
      } else if (keep != staged.records.begin()) {
        // The records are taken whole; the few lines staged since the cut go back to the stage
        // (their bytes stay where they are).
        const auto kept = static_cast<std::size_t>(keep - staged.records.begin());
        std::swap(staged, taken);
        staged.records.assign(taken.records.begin() + static_cast<std::ptrdiff_t>(kept), taken.records.end());
        staged.to = taken.to;
        taken.records.resize(kept);
        // Lines dropped here may have come after those that stay: the loss is told after them.
        staged.dropped.swap(taken.dropped);
      }
      // (Every record staged since the cut: the stage stays as it is, its losses with it.)
      left = left || !staged.records.empty();
      if (st->orphaned && staged.empty()) sc.forget.push_back(st.get());
    }
    if (!taken.records.empty()) sc.cursors.push_back(Scratch::Cursor{&taken, 0});
  }
  // Lines staged since the cut wait for the writer thread, which may be asleep.
  if (left) {
    pending_.store(true, std::memory_order_release);
    wake_writer();
  }

  const auto out_for = [this, &sc](const std::shared_ptr<Destination>& to) -> Scratch::Out& {
    if (Scratch::Out* out = sc.find(to.get())) return *out;
    if (sc.used == sc.outs.size()) sc.outs.emplace_back();
    Scratch::Out& out = sc.outs[sc.used++];
    out.to = to.get();
    out.relay = relay_for(to);
    return out;
  };

  // The stages' lines merged by number: a list of pieces per destination, in the order the
  // lines came. A line's pieces take over its references on its chunks; a piece that goes on
  // where the last one ended joins it.
  sc.used = 0;
  while (!sc.cursors.empty()) {
    // The stage with the lowest next line gives its lines up to the next line of another.
    std::size_t low = 0;
    std::uint64_t second = UINT64_MAX;
    for (std::size_t i = 1; i < sc.cursors.size(); ++i) {
      const auto n = sc.cursors[i].batch->records[sc.cursors[i].next].number;
      const auto low_n = sc.cursors[low].batch->records[sc.cursors[low].next].number;
      if (n < low_n) {
        second = low_n;
        low = i;
      } else if (n < second) {
        second = n;
      }
    }
    Scratch::Cursor& c = sc.cursors[low];
    const Stage::Batch& batch = *c.batch;
    while (c.next < batch.records.size() && batch.records[c.next].number < second) {
      const Stage::Record& r = batch.records[c.next++];
      std::vector<Piece>& pieces = out_for(batch.to[r.to]).pieces;
      bool first = true;
      Stage::pieces_of(r, [&](Chunk* chunk, std::size_t offset, std::size_t size, bool last) {
        const char* data = chunk->data() + offset;
        if (!r.alone && !pieces.empty()) {
          Piece& p = pieces.back();
          if (p.chunk == chunk && !p.alone && p.dropped == 0 && p.data + p.size == data) {
            p.size += size;
            ++p.refs;
            p.ends_line = last;
            first = false;
            return;
          }
        }
        pieces.push_back(Piece{data, chunk, size, 0, 1, r.alone, first, last});
        first = false;
      });
    }
    if (c.next == batch.records.size()) {
      c = sc.cursors.back();
      sc.cursors.pop_back();
    }
  }

  // Every line dropped came after the lines taken here: each loss is told after them.
  sc.dropped.clear();
  for (const auto& st : sc.stages) {
    for (const auto& d : st->taken.dropped) {
      auto it = std::find_if(sc.dropped.begin(), sc.dropped.end(), [&](const auto& e) { return *e.first == d.to; });
      if (it == sc.dropped.end()) sc.dropped.emplace_back(&d.to, d.lines);
      else it->second += d.lines;
    }
  }
  for (const auto& [to, lines] : sc.dropped) {
    std::vector<Piece>& pieces = out_for(*to).pieces;
    if (!pieces.empty() && pieces.back().dropped != 0) {
      pieces.back().dropped += lines;
    } else {
      pieces.push_back(Piece{nullptr, nullptr, 0, lines, 0, false, true, true});
    }
  }

  // Each destination's pieces go to its relay, which gives their room back once it has
  // written them.
  for (std::size_t i = 0; i < sc.used; ++i) {
    Scratch::Out& out = sc.outs[i];
    if (!out.pieces.empty()) out.relay->hand(out.pieces);
    clear_keeping(out.pieces);
    out.to = nullptr;
    out.relay = nullptr;
  }
  sc.used = 0;
  if (handed != nullptr) {
    for (const auto& relay : relays_) {
      std::lock_guard lock(relay->mutex);
      if (relay->written < relay->handed) handed->push_back(Handed{relay, relay->handed});
    }
  }
  // The destinations the lines held go only now, after their hand-off.
  for (const auto& st : sc.stages) st->taken.clear();
  if (!sc.forget.empty()) {
    std::lock_guard lock(stages_mutex_);
    std::erase_if(stages_, [&](const std::shared_ptr<Stage>& st) {
      return std::find(sc.forget.begin(), sc.forget.end(), st.get()) != sc.forget.end();
    });
  }
  sc.forget.clear();
  sc.stages.clear();
  // A destination nobody else holds any more, or retired (yesterday's file), gets no more
  // lines: its relay ends once it has written what it was handed.
  std::erase_if(relays_, [](const std::shared_ptr<Relay>& relay) {
    if (relay->to.use_count() != 1 && !relay->to->retired()) return false;
    {
      std::lock_guard lock(relay->mutex);
      if (relay->written != relay->handed) return false;
      relay->stopping = true;
    }
    relay->changed.notify_all();
    relay->thread.join();
    return true;
  });
}

LineWriter& line_writer() {
  // Never destroyed: lines logged while the process exits still find it; flush() at exit
  // writes what is left.
  static LineWriter* writer = new LineWriter();
  return *writer;
}

void flush() { line_writer().flush(); }

void flush_before_exit() {
  // The console's time is counted from the first exit flush: the process's later ones (the
  // exit handler after an explicit flush) write what came since to the files but do not wait
  // for the console again.
  static const auto deadline = std::chrono::steady_clock::now() + kExitConsoleLimit;
  line_writer().flush(deadline);
}

}  // namespace vorlent::logging
