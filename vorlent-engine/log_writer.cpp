#include "log_writer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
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

namespace {

// A batch's buffers that grew beyond these (a burst, a huge line) are given back once written.
constexpr std::size_t kKeptBytes = 256 * 1024;
constexpr std::size_t kKeptRecords = 2048;
// A drain writes a destination's merged lines whenever this many are gathered, so that merging
// never copies more than this per destination.
constexpr std::size_t kOutBytes = 256 * 1024;

// Storage of the writer's buffers: blocks from this size on are mapped pages of their own and
// go back to the system when freed. From malloc, the buffers of a lagging writer (megabytes,
// allocated on the logging threads and freed on the writer's) would stay in the threads'
// arenas after a load, and malloc's mapping threshold rises with each such block it frees.
// Under AddressSanitizer every block comes from its allocator, which checks them.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMappedFrom = SIZE_MAX;
#else
constexpr std::size_t kMappedFrom = 64 * 1024;
#endif

template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}

  T* allocate(std::size_t n) {
    const std::size_t size = n * sizeof(T);
    if (size < kMappedFrom) return static_cast<T*>(::operator new(size));
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    const std::size_t size = n * sizeof(T);
    if (size < kMappedFrom) ::operator delete(p);
    else ::munmap(p, size);
  }
  template <class U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};

using Bytes = std::basic_string<char, std::char_traits<char>, PageAllocator<char>>;

template <class T>
using Vector = std::vector<T, PageAllocator<T>>;

std::atomic<std::uint64_t> next_writer_id{1};

}  // namespace

// The lines one thread handed to one writer and the writer has not taken yet.
struct LineWriter::Stage {
  struct Record {
    std::uint64_t number;  // the line's place among the lines of all stages
    std::size_t offset;    // in `bytes`
    std::size_t size;
    std::uint32_t to;  // index in `to`
    bool alone;
  };
  struct Dropped {
    std::shared_ptr<Destination> to;
    std::size_t lines = 0;
  };
  struct Batch {
    Bytes bytes;
    Vector<Record> records;  // in number order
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
    void clear() {
      bytes.clear();
      records.clear();
      to.clear();
      dropped.clear();
      last_to = 0;
      if (bytes.capacity() > kKeptBytes) Bytes().swap(bytes);
      if (records.capacity() > kKeptRecords) Vector<Record>().swap(records);
    }
  };

  std::mutex mutex;  // guards `staged` and `orphaned`: taken by its thread and by a drain
  Batch staged;
  bool orphaned = false;            // its thread has ended: the writer forgets it once empty
  std::atomic<bool> closed{false};  // its writer has gone
  Batch taken;                      // what the running drain took (drains only)
};

// The queue and thread of a destination: drains hand it their merged lines, its thread writes
// them.
struct LineWriter::Relay {
  // A stretch of `bytes` written by one write (joined with its neighbours up to 256 KiB unless
  // `alone`), or, when `dropped` is set, the line telling of lines dropped after those before it.
  struct Piece {
    std::size_t end;  // in `bytes`
    std::size_t dropped;
    bool alone;
  };
  explicit Relay(std::shared_ptr<Destination> d) : to(std::move(d)) {}

  void hand(std::string_view lines, bool alone) {
    {
      std::lock_guard lock(mutex);
      bytes.append(lines);
      pieces.push_back(Piece{bytes.size(), 0, alone});
      ++handed;
    }
    changed.notify_all();
  }
  void note(std::size_t dropped) {
    {
      std::lock_guard lock(mutex);
      // Nothing kept since the last loss: it is told by the same line.
      if (!pieces.empty() && pieces.back().dropped != 0) {
        pieces.back().dropped += dropped;
      } else {
        pieces.push_back(Piece{bytes.size(), dropped, false});
      }
      ++handed;
    }
    changed.notify_all();
  }

  const std::shared_ptr<Destination> to;
  std::mutex mutex;  // guards what follows, up to `writing`
  std::condition_variable changed;
  Bytes bytes;
  Vector<Piece> pieces;
  std::uint64_t handed = 0;   // hand-offs so far
  std::uint64_t written = 0;  // hand-offs written so far
  bool stopping = false;
  // What the thread is writing (its own).
  Bytes writing;
  Vector<Piece> writing_pieces;
  std::thread thread;
};

// What a drain works with, kept from one drain to the next so that it allocates nothing in the
// steady state.
struct LineWriter::Scratch {
  struct Out {
    Destination* to = nullptr;
    Relay* relay = nullptr;
    Bytes bytes;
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
                       std::size_t max_total_bytes)
    : id_(next_writer_id.fetch_add(1)),
      max_delay_(max_delay),
      soon_bytes_(soon_bytes),
      max_queued_bytes_(max_queued_bytes),
      max_total_bytes_(max_total_bytes),
      shared_stage_(std::make_shared<Stage>()),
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

LineWriter::Stage& LineWriter::stage() {
  if (thread_stages_gone) return *shared_stage_;
  auto& mine = thread_stages();
  for (const auto& ref : mine.refs) {
    if (ref.writer == id_) return *ref.stage;
  }
  // First line of this thread to this writer: register a stage (and let go of the stages of
  // writers that have gone since).
  std::erase_if(mine.refs, [](const ThreadStages::Ref& ref) { return ref.stage->closed.load(); });
  auto st = std::make_shared<Stage>();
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
  const std::size_t mine = to.waiting_.fetch_add(bytes, std::memory_order_relaxed);
  if (mine != 0 && mine + bytes > max_queued_bytes_ + beyond) {
    to.waiting_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  const std::size_t all = total_waiting_.fetch_add(bytes, std::memory_order_relaxed);
  if (all != 0 && all + bytes > max_total_bytes_ + beyond) {
    total_waiting_.fetch_sub(bytes, std::memory_order_relaxed);
    to.waiting_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void LineWriter::release(Destination& to, std::size_t bytes) {
  to.waiting_.fetch_sub(bytes, std::memory_order_relaxed);
  total_waiting_.fetch_sub(bytes, std::memory_order_relaxed);
}

void LineWriter::push(const std::shared_ptr<Destination>& to, std::string_view bytes, bool alone) {
  Stage& st = stage();
  const bool room = take_room(*to, bytes.size(), alone);
  bool wake = false;
  {
    std::lock_guard lock(st.mutex);
    Stage::Batch& batch = st.staged;
    if (!room) {
      // The destination is not keeping up: the line is dropped and counted.
      std::size_t lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
      if (lines == 0) lines = 1;
      auto& dropped = batch.dropped;
      auto it = std::find_if(dropped.begin(), dropped.end(), [&](const Stage::Dropped& d) { return d.to == to; });
      if (it == dropped.end()) dropped.push_back(Stage::Dropped{to, lines});
      else it->lines += lines;
      wake = !dropped_any_.load(std::memory_order_relaxed) && !dropped_any_.exchange(true);
    } else {
      const std::uint32_t index = batch.index_of(to);
      // The number is taken under the stage's lock: a drain that read the counter past it
      // finds the line staged.
      const std::uint64_t number = next_number_.fetch_add(1, std::memory_order_acq_rel);
      batch.records.push_back(Stage::Record{number, batch.bytes.size(), bytes.size(), index, alone});
      batch.bytes.append(bytes);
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
    std::swap(r.bytes, r.writing);
    std::swap(r.pieces, r.writing_pieces);
    const std::uint64_t taken = r.handed;
    lock.unlock();

    // Stretches of joined lines up to 256 KiB a write; a line that stands alone and a loss line
    // each by a write of their own. The room a write frees is given back as it returns.
    std::size_t from = 0;
    std::size_t upto = 0;
    const auto write_stretch = [&] {
      if (upto == from) return;
      r.to->write(std::string_view(r.writing.data() + from, upto - from));
      release(*r.to, upto - from);
      from = upto;
    };
    for (const Relay::Piece& piece : r.writing_pieces) {
      if (piece.dropped != 0) {
        write_stretch();
        r.to->write("log output fell behind: " + std::to_string(piece.dropped) + " line(s) dropped\n");
        continue;
      }
      if (piece.alone || (upto != from && piece.end - from > kOutBytes)) write_stretch();
      upto = piece.end;
      if (piece.alone) write_stretch();
    }
    write_stretch();
    r.writing.clear();
    r.writing_pieces.clear();
    if (r.writing.capacity() > kKeptBytes) Bytes().swap(r.writing);
    if (r.writing_pieces.capacity() > kKeptRecords) Vector<Relay::Piece>().swap(r.writing_pieces);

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
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || pending(); });
    if (stopping_) return;
    // Give the batch time to fill, unless it is large already.
    const auto deadline = std::chrono::steady_clock::now() + max_delay_;
    wake_.wait_until(lock, deadline, [this] { return stopping_ || soon_.load(std::memory_order_acquire); });
    if (stopping_) return;
    lock.unlock();
    drain();
    lock.lock();
  }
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
        // The stage's buffers are taken whole; the few lines staged since the cut go back to
        // the stage, into the small buffers of the last drain.
        const auto kept = static_cast<std::size_t>(keep - staged.records.begin());
        const std::size_t prefix = keep->offset;
        std::swap(staged, taken);
        staged.bytes.assign(taken.bytes, prefix);
        staged.records.assign(taken.records.begin() + static_cast<std::ptrdiff_t>(kept), taken.records.end());
        for (auto& r : staged.records) r.offset -= prefix;
        staged.to = taken.to;
        taken.bytes.resize(prefix);
        taken.records.resize(kept);
      } else if (!staged.dropped.empty()) {
        taken.dropped.swap(staged.dropped);
      }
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

  // The merged lines of a destination go to its relay, which gives their room back once it has
  // written them.
  const auto send = [](Scratch::Out& out) {
    if (out.bytes.empty()) return;
    out.relay->hand(out.bytes, false);
    out.bytes.clear();
  };
  const auto out_for = [this, &sc](const std::shared_ptr<Destination>& to) -> Scratch::Out& {
    if (Scratch::Out* out = sc.find(to.get())) return *out;
    if (sc.used == sc.outs.size()) sc.outs.emplace_back();
    Scratch::Out& out = sc.outs[sc.used++];
    out.to = to.get();
    out.relay = relay_for(to);
    return out;
  };

  // The stages' lines merged by number: one buffer per destination, in the order the lines
  // came; a line that must stand alone first lets its destination's earlier lines out, then
  // goes by itself.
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
      const std::string_view bytes(batch.bytes.data() + r.offset, r.size);
      Scratch::Out& out = out_for(batch.to[r.to]);
      if (!r.alone) {
        if (!out.bytes.empty() && out.bytes.size() + bytes.size() > kOutBytes) send(out);
        out.bytes.append(bytes);
        continue;
      }
      send(out);
      out.relay->hand(bytes, true);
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
    Scratch::Out& out = out_for(*to);
    send(out);
    out.relay->note(lines);
  }

  for (std::size_t i = 0; i < sc.used; ++i) {
    Scratch::Out& out = sc.outs[i];
    send(out);
    if (out.bytes.capacity() > kKeptBytes) Bytes().swap(out.bytes);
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
  // The destinations the lines held go only now, after their writes.
  for (const auto& st : sc.stages) st->taken.clear();
  if (!sc.forget.empty()) {
    std::lock_guard lock(stages_mutex_);
    std::erase_if(stages_, [&](const std::shared_ptr<Stage>& st) {
      return std::find(sc.forget.begin(), sc.forget.end(), st.get()) != sc.forget.end();
    });
  }
  sc.forget.clear();
  sc.stages.clear();
  // A destination nobody else holds any more (yesterday's file) gets no more lines: its relay
  // ends once it has written what it was handed.
  std::erase_if(relays_, [](const std::shared_ptr<Relay>& relay) {
    if (relay->to.use_count() != 1) return false;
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
