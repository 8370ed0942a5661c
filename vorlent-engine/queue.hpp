// The offline queue of one endpoint: messages waiting for the cloud, one JSON
// object a line in `queue/<endpoint id>.jsonl` under the data folder.
//
// The file is the only copy of acknowledged results while the cloud is away, so
// it is handled like a database file:
// - an append is one write of the whole line with its line feed (O_APPEND),
//   synced to disk before it is reported as done. A last line left without its
//   line feed is an append that a crash cut short, never reported as done: the
//   next append or flush takes it away (a line that still reads as a whole record
//   is kept and closed), so it never swallows the next record;
// - a rewrite goes to a temporary file in the same folder, which is synced,
//   renamed over the queue file, and the folder synced: a crash or a full disk
//   leaves either the old or the new queue, never a cut one;
// - the flush cycle (read, send, carry the rest into a new file) streams the
//   file, so its memory does not grow with the queue, and keeps what was
//   appended while it ran; its progress is recorded beside the file as the
//   cloud confirms (`<file>.progress`), so a pass a killed process left is
//   taken up by the next one rather than sent again whole;
// - appends, reads, rewrites and clear take an flock on the queue file, so a
//   desktop window and the endpoint's own process can share the file;
// - files are 0600, the folder 0700; an endpoint id that could leave the folder
//   is refused.
//
// `len` costs the same at any length: the value remembers how far it has
// counted (and the file it counted), and parses only what was appended since.
//
// Every operation is synchronous and may block on the disk; async callers run
// them through blocking::run.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlent::queue {

// One queued message. Every field is UTF-8 text (analyzer data already converted).
struct QueuedMessage {
  std::string endpoint_id;
  std::string data;
  std::string format;
  std::string request_id;
  std::string session_id;
  std::optional<std::string> filename;
  std::string enqueued_at;

  // The message stamped with the current time.
  static QueuedMessage now(std::string endpoint_id, std::string data, std::string format,
                           std::string request_id, std::string session_id,
                           std::optional<std::string> filename);

  bool operator==(const QueuedMessage&) const = default;
};

// UTC time as RFC 3339 with a +00:00 offset; the fraction only when not zero,
// with 3, 6 or 9 digits (milli-, micro- or nanoseconds).
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// One compact JSON line (without its line feed), keys in the file's order.
// Fails with invalid_argument when a field is not valid UTF-8.
boost::system::result<std::string> to_line(const QueuedMessage& message);
// Reads one line; nothing when it is not a valid record (not JSON, not an object,
// a key twice, a required key missing or not a string, a filename neither null
// nor a string).
std::optional<QueuedMessage> from_line(std::string_view line);

// A record as a flush sends it: its line as the file holds it, where that line lies in the
// file, and where each field the cloud gets lies in the line (the JSON text of its value).
// The data is never decoded: the request is built from the line's text.
struct RecordLine {
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  std::string line;           // without its line feed; empty when left in the file (`in_file`)
  bool in_file = false;       // too long to hold: its fields are read from the file
  std::uint64_t offset = 0;   // where the line starts in the file
  std::uint64_t length = 0;   // its bytes before the line feed
  Span endpoint_id, data, format, request_id, session_id;
  std::optional<Span> filename;  // none: null or missing
  std::string request_id_text;   // the request id, read

  std::string_view text(Span span) const { return std::string_view(line).substr(span.at, span.size); }
};
// Reads a line as from_line does (the same lines are records) and fills the spans and the
// request id of `out` (not its line, offset nor length); false when it is no record.
bool scan_record(std::string_view line, RecordLine& out);

// An endpoint id that cannot name a queue file.
struct BadEndpointId {
  std::string id;
  std::string to_string() const;
};

class FlushPass;

namespace detail {
class Fd;  // an open file descriptor, closed with its owner
}

class OfflineQueue {
 public:
  // The queue of the endpoint under the per-user data folder. An id that is not
  // safe as one file-name component (ids::is_safe_id) is refused.
  static boost::system::result<OfflineQueue, BadEndpointId> for_endpoint(std::string_view endpoint_id);
  // The queue of the endpoint in `folder` (the queue folder itself).
  static boost::system::result<OfflineQueue, BadEndpointId> in_folder(std::filesystem::path folder,
                                                                     std::string_view endpoint_id);

  const std::filesystem::path& path() const { return path_; }

  // Appends one record; done only once it is on disk.
  boost::system::result<void> enqueue(const QueuedMessage& message);
  // Appends these records in this order with one write and one sync; done only once all
  // are on disk (none is when it fails). With `pending`, it is set to how many records the
  // queue holds just after the append when that is known without counting more than what
  // others appended (under the lock the append holds anyway); left empty otherwise, as while
  // the first count of a long queue runs.
  boost::system::result<void> enqueue_all(const std::vector<const QueuedMessage*>& messages,
                                          std::optional<std::size_t>* pending = nullptr);
  // Every valid record in file order; what cannot be read counts as nothing.
  std::vector<QueuedMessage> load() const;
  // How many records `load` would give now, at a cost that does not grow with the
  // queue once counted (the first call of a value counts the whole file). The count runs
  // without the lock appends take: an append never waits for it.
  std::size_t len() const;
  // Calls `report` with the queue's count without ever waiting for the lock appends take or
  // for another count: at once when the count is known (or can be had here, counting without
  // that lock when none runs), or later, once a count under way ends, on the thread that then
  // holds the count (a count's end, an append). A report is told nothing (no count) only when
  // the count is not known: told at once beyond `kWaitingReports` waiting reports (the bound of
  // what waits) while nothing is known (the first count of a long queue runs), or as a count
  // fails with nothing known. Beyond the bound, a count that is known (what was last counted
  // of the file that bears the queue's name, and what this value appended since) is told.
  using CountReport = std::function<void(std::optional<std::size_t>)>;
  void when_counted(CountReport report) const;
  // `len` without waiting for the lock appends take: the count known, or counted here (while
  // an append holds that lock, from the file's start up to the append under way); nothing
  // when the file cannot be opened (other than for want of a file, which counts as none) or
  // read (`failure`, when given, then says why). It tells the reports waiting for a count too.
  // A count of a file that another process's flush renamed over the queue meanwhile is of no
  // file the queue holds: the one that bears the name now is counted instead (a few times at
  // most, then nothing is known).
  std::optional<std::size_t> len_without_waiting(boost::system::error_code* failure = nullptr) const;
  static constexpr std::size_t kWaitingReports = 1024;
  // Makes the file hold exactly these records (an empty list removes it).
  boost::system::result<void> rewrite(const std::vector<QueuedMessage>& messages);
  // Removes the file (a missing file is fine).
  boost::system::result<void> clear();
  // Removes the file only when it holds exactly `expected` records, checked under
  // the lock that appends and flushes take: true when removed (or already empty
  // with `expected` 0), false when the count differs.
  boost::system::result<bool> clear_if_len(std::size_t expected);

  // What the file holds, told apart from what it held before: its record count, its
  // size and digests of its first and last lines. A flush that removed a record and an
  // append that added one leave the count as it was, not the first and last lines.
  struct Identity {
    std::size_t records = 0;
    std::uint64_t size = 0;
    std::size_t first = 0;  // digest of the first line (0 when empty)
    std::size_t last = 0;   // digest of the last line
    bool operator==(const Identity&) const = default;
  };
  // Removes the file only when it is still the one `expected` describes, checked under
  // the lock that appends and flushes take: true when removed (or already empty with
  // nothing expected), false when it changed.
  boost::system::result<bool> clear_if(const Identity& expected);

  // The first `limit` records and, when `count` is set, the count, without waiting:
  // nothing while this value or another process holds the queue (an append, the
  // end of a flush). Without `count` only the first records are read, however long
  // the queue.
  struct Preview {
    std::vector<QueuedMessage> first;
    std::size_t total = 0;  // when counted
    bool counted = false;
    Identity identity;      // when counted
    // With a cursor: `first` goes on after the records of the earlier previews.
    bool resumed = false;
  };
  std::optional<Preview> try_preview(std::size_t limit, bool count = true) const;

  // Where the records of a preview stopped, so that the next preview reads on from
  // there while the file only grew (appends) and from its start once it was replaced
  // (a flush, Clear).
  struct PreviewCursor {
    bool valid = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;  // just after the last line read
    std::size_t records = 0;   // records read so far
    std::uint64_t bytes = 0;   // bytes of the lines read so far
    std::size_t first = 0;     // digest of the file's first line
    std::string head;          // the file's first bytes
    std::string tail;          // the bytes just before `offset`
  };
  // As try_preview, reading only what `cursor` has not read yet, and bounded in bytes
  // too: records are read until `limit` of them or `byte_limit` bytes of lines were
  // read (one record at least, however long).
  std::optional<Preview> try_preview(PreviewCursor& cursor, std::size_t limit, std::size_t byte_limit,
                                     bool count) const;

  // How begin_flush went.
  enum class FlushStart {
    Begun,    // a pass to run
    Nothing,  // nothing to send (no file, no record, or none that could be read)
    Elsewhere,  // another pass of this queue runs (another process): it holds the progress record
    Unreadable,  // the file could not be opened or read: nothing is known of what it holds
  };
  // Starts a flush over the records the file holds now; nothing when it holds
  // none or cannot be read, and then the file is not touched, nor while another pass of
  // the queue runs (`start` tells which). An append a crash cut short at the end is taken
  // away first, under the lock appends take, so the pass ends at a line's end. The records
  // are counted without that lock (appends made meanwhile come after the pass's end). A pass
  // that an earlier process left unfinished (killed) is taken up: the pass goes on from the
  // offset its progress record says was settled, with the lines that pass kept in its new
  // file, so nothing settled is sent again. `failure`, when given, says why the file could not be
  // read (Unreadable).
  std::unique_ptr<FlushPass> begin_flush(FlushStart* start = nullptr, boost::system::error_code* failure = nullptr);
  // How far an unfinished flush pass has recorded its progress (FlushPass::checkpoint): the
  // offset in the queue file before which every line is settled; nothing when none is
  // recorded.
  std::optional<std::uint64_t> flush_progress() const;

 private:
  friend class FlushPass;
  OfflineQueue(std::filesystem::path folder, std::string endpoint_id);

  // How far `len` has counted, and the file it counted in.
  struct Counted {
    bool valid = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;  // just after a line feed
    std::size_t records = 0;   // records before `offset`
    std::string head;          // the file's first bytes
    std::string tail;          // the bytes just before `offset`
  };
  // Removes the file, under the lock that appends and flushes take, when `unchanged`
  // finds it as the caller saw it; `when_missing` when there is no file.
  boost::system::result<bool> clear_checked(
      bool when_missing, const std::function<boost::system::result<bool>(int fd, std::uint64_t end)>& unchanged);
  // Records in the open file `fd` up to `end` (a last line without its line feed
  // counts), going on from `counted_` when it still describes this file.
  boost::system::result<std::size_t> count_records(int fd, std::uint64_t end) const;
  // The same with the count `counted` (which it moves on).
  static boost::system::result<std::size_t> count_into(Counted& counted, int fd, std::uint64_t end);
  // The pass an earlier process left unfinished, as its progress record (`record`, locked,
  // handed over when taken up) says, reading the queue file `file` up to `end` (whole lines);
  // its total is not counted yet. Nothing when the record applies to nothing left: it is then
  // emptied and the new file it names removed. Under lock_ and the queue file's lock.
  // Both descriptors are handed over to the pass when it is taken up, and stay with the
  // caller otherwise. A read that fails sets `failure` (nothing is taken up, nor set aside).
  std::unique_ptr<FlushPass> take_up_interrupted_pass(detail::Fd& record, detail::Fd& file, std::uint64_t end,
                                                      boost::system::error_code& failure);

  // The appends this value made to one file, one after the other, since a point where a count
  // may end: where they began, where they end and how many records they added, and the points
  // between where a count began (`pin`): a count that ends at one of these goes on to their end
  // without reading them.
  struct Appends {
    bool valid = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t from = 0;
    std::uint64_t end = 0;
    std::size_t records = 0;  // between `from` and `end`
    std::vector<std::pair<std::uint64_t, std::size_t>> pins;  // (offset, records before it)
    // The records between `offset` (`from`, a pin or `end`) and `end`; nothing for another
    // offset or file.
    std::optional<std::size_t> records_after(std::uint64_t device, std::uint64_t inode, std::uint64_t offset) const;
  };
  // Notes an append of `records` records at [at, end) of the file (device, inode). Under lock_.
  void note_append(std::uint64_t device, std::uint64_t inode, std::uint64_t at, std::uint64_t end,
                   std::size_t records) const;
  // Notes that a count of the file (device, inode) up to `offset` begins (the file's end, under
  // lock_), so that it goes on over the appends made meanwhile once it ends.
  void pin_count(std::uint64_t device, std::uint64_t inode, std::uint64_t offset) const;
  // Takes a count handed over meanwhile, moves `counted_` on over this value's appends, and,
  // when it then describes the file bearing the queue's name, counts what others appended
  // after it: the queue's count, unless it is not counted yet. Under lock_. A count handed over
  // of a file that no longer bears the name is dropped (`dropped` set): the reports waiting for
  // it are to be told that no count is known.
  std::optional<std::size_t> known_count(bool* dropped = nullptr) const;
  // Notes a count of the file open as `fd` that ended without lock_: at once when the lock is
  // free, else handed over to the holder; tells the waiting reports once the count is known.
  // False, with nothing noted nor told, when that file no longer bears the queue's name (another
  // process's flush renamed its new file over it while it was counted): the caller counts the
  // one that does, or tells that no count is known.
  bool note_count_end(const Counted& counted, int fd) const;
  // Whether the file open as `fd` still bears the queue's name. While it is open its inode
  // number is taken, so a file with the same device and inode is that file.
  bool bears_name(int fd) const;
  // One try of len_without_waiting; `replaced` set when the file counted no longer bears the
  // queue's name as the count ends (nothing told then).
  std::optional<std::size_t> count_without_waiting(bool& replaced, boost::system::error_code* failure) const;
  // Forgets the count last known (kept for the reports beyond the bound), without lock_: it was
  // of a file that no longer bears the queue's name.
  void forget_known() const;
  // Tells the waiting reports `count`; nothing (a count failed) tells them the count known, or
  // that none is, rather than leave them waiting.
  void tell_waiting(std::optional<std::size_t> count) const;

  // A count of the records runs without lock_ (counting_ of `waits_`), the reports waiting
  // for it, and a count that ended while lock_ was held (for its holder to note).
  struct CountWaits {
    std::mutex lock;
    int counting = 0;
    std::vector<CountReport> reports;
    std::optional<Counted> handed;
    // The file `handed` counted, held open until the holder notes it: the same device and inode
    // are then that file, not one that took its inode number since.
    std::shared_ptr<detail::Fd> handed_file;
    // The count last known, with this value's appends since; forgotten with the count, and
    // whenever the file that bears the queue's name is found not to be the one counted.
    std::optional<std::size_t> known;
  };
  void count_begins() const;
  void count_ends() const;
  // Forgets the count and the appends noted for it (the file is replaced or gone). Under lock_.
  void forget_count() const;
  // lock_, held from its making to its end; then a count handed over meanwhile is noted, and the
  // waiting reports told when it makes the count known.
  class Hold;
  // A count without lock_, from its making to its end (and the test's count hook).
  class CountTurn;
  // Keeps `counted` for `len` to go on from, unless it counted further meanwhile. Under lock_.
  void note_counted(const Counted& counted) const;

  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::unique_ptr<std::mutex> lock_;
  std::unique_ptr<Counted> counted_;  // guarded by lock_
  std::unique_ptr<Appends> appends_;  // guarded by lock_
  std::unique_ptr<CountWaits> waits_;
};

// One flush of the queue: the records the file held when it began are read in
// order, a batch at a time; the ones not sent are carried into a new file which,
// at `finish`, replaces the queue together with every line appended meanwhile.
// Dropped without `finish`, it leaves the queue file as it was (and, after a
// checkpoint, its progress record and new file for the next pass to take up). Its steps run one
// after the other (on any thread); the queue must outlive it.
class FlushPass {
 public:
  ~FlushPass();
  FlushPass(const FlushPass&) = delete;
  FlushPass& operator=(const FlushPass&) = delete;

  // Records in the file when the pass began; for a pass taken up, those not settled yet and
  // those the interrupted pass kept (which stay in the queue for the next flush).
  std::size_t total() const { return total_; }
  // The next records in file order, read from about `batch_bytes` of the file (at
  // least one record); empty at the end. Lines that are not records are set aside in
  // `<id>.jsonl.unreadable`.
  boost::system::result<std::vector<QueuedMessage>> next(std::size_t batch_bytes = 1 << 20);
  // As next, each record as its line (read once, the data left as the file holds it). A line
  // of `hold_below` bytes or more is not held: its record is `in_file`.
  boost::system::result<std::vector<RecordLine>> next_lines(std::size_t batch_bytes = 1 << 20,
                                                            std::size_t hold_below = std::size_t(-1));
  // Hands `piece` the `size` bytes at `at` of the file the pass reads, a block at a time.
  boost::system::result<void> read_span(std::uint64_t at, std::uint64_t size,
                                        const std::function<void(std::string_view)>& piece) const;
  // Keeps these records, in this order, for the new file.
  boost::system::result<void> carry(const std::vector<QueuedMessage>& messages);
  // Keeps, in this order, the lines that begin at `offset` and hold `length` bytes in the
  // file the pass reads (copied as they are, a block at a time).
  struct LineSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  boost::system::result<void> carry_lines(const std::vector<LineSpan>& lines);
  // Keeps every record not read yet (copied as they are).
  boost::system::result<void> carry_rest();
  // Records that every line before `settled` (an offset in the file the pass reads, at a
  // line's start) is settled: confirmed by the cloud, set aside or carried. What was carried is
  // synced first, then the pass's progress record beside the queue (`<queue>.progress`), so a
  // pass that never finishes (a process killed) is taken up from there by the next
  // begin_flush, and only what was not settled is sent again. Earlier offsets are passed over.
  boost::system::result<void> checkpoint(std::uint64_t settled);
  // Just after the last line read (every line before it was handed out, set aside or blank).
  std::uint64_t read_offset() const;
  // Replaces the queue with the kept records followed by what was appended since
  // the pass began (nothing kept and nothing appended removes the file), and removes the
  // progress record.
  boost::system::result<void> finish();

 private:
  friend class OfflineQueue;
  struct State;
  FlushPass(OfflineQueue& queue, std::size_t total, std::unique_ptr<State> state);
  // finish, under the queue's lock.
  boost::system::result<void> finish_locked();
  // Appends the lines to `<id>.jsonl.unreadable` and empties them.
  boost::system::result<void> set_aside(std::string& lines);

  OfflineQueue& queue_;
  std::size_t total_;
  std::unique_ptr<State> state_;
};

// A process's claim on an endpoint's queue: a lock (flock) on `<queue file>.lock`, held from
// before the endpoint's first flush until the claim is dropped or the process ends. A
// process started for the same endpoint while an earlier one is still stopping (the child
// of a supervisor that was killed, writing its last messages to the queue) thus flushes
// only once that one has ended.
class QueueClaim {
 public:
  // The claim, or nothing while another process holds it; an error when the lock file
  // cannot be made or locked.
  static boost::system::result<std::optional<QueueClaim>> try_take(const OfflineQueue& queue);

  QueueClaim(QueueClaim&& other) noexcept;
  QueueClaim& operator=(QueueClaim&& other) noexcept;
  ~QueueClaim();

 private:
  explicit QueueClaim(int fd) : fd_(fd) {}
  int fd_ = -1;
};

using OfflineQueuePtr = std::shared_ptr<OfflineQueue>;

// A test setting: `hook` runs while begin_flush or len counts records (without the queue's
// lock); an empty one removes it.
void set_count_hook(std::function<void()> hook);

// A test setting: each read of a queue's files (the queue file, its progress record) calls
// `fault` first with the descriptor read, and fails with the error number it gives (0: the read
// goes on), as a disk that fails reads would; an empty one removes it.
void set_read_fault(std::function<int(int fd)> fault);

// A test setting: appends to queue files are paced to `per_mib` for each MiB written (a
// slow disk); zero (the default) writes at full speed.
void set_write_pace(std::chrono::milliseconds per_mib);

}  // namespace vorlent::queue
