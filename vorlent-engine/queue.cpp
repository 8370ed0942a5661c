#include "queue.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ids.hpp"
#include "config/json_read.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "protocol/ascii.hpp"
#include "util/json_escape.hpp"
#include "util/fd_io.hpp"

namespace vorlent::queue {

namespace fs = std::filesystem;
using boost::system::error_code;
using boost::system::result;

namespace {

using util::last_error;

// ---- record lines --------------------------------------------------------

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  util::append_json_escaped(out, text);
  out.push_back('"');
}

// Detects a key repeated in the top-level object, which Boost.JSON's value
// parser would silently collapse to its last value.
struct DuplicateKeyHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  int depth = 0;
  std::string key;
  std::set<std::string> seen;
  bool duplicate = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { ++depth; return true; }
  bool on_object_end(std::size_t, error_code&) { --depth; return true; }
  bool on_array_begin(error_code&) { ++depth; return true; }
  bool on_array_end(std::size_t, error_code&) { --depth; return true; }
  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    if (depth == 1) key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&) {
    if (depth == 1) {
      key.append(s);
      if (!seen.insert(key).second) duplicate = true;
      key.clear();
    }
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, error_code&) { return true; }
  bool on_double(double, std::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }
};

bool has_duplicate_top_level_key(std::string_view line) {
  boost::json::basic_parser<DuplicateKeyHandler> parser(config::json_read::document_options());
  error_code ec;
  const std::size_t used = parser.write_some(false, line.data(), line.size(), ec);
  // Text after the document (the value parser refuses it too).
  const bool extra = line.substr(used).find_first_not_of(" \t\r\n") != std::string_view::npos;
  return ec || extra || parser.handler().duplicate;
}

}  // namespace

// ---- files ---------------------------------------------------------------

namespace detail {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace detail

using detail::Fd;

namespace {

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

error_code system_error(int code) { return error_code(code, boost::system::system_category()); }

// The test's read fault (set_read_fault), looked at only while one is set.
std::atomic<bool> read_fault_set{false};
std::mutex read_fault_lock;
std::function<int(int)> read_fault;  // guarded by read_fault_lock

// pread of one of the queue's files (through the test's read fault, when one is set).
ssize_t file_pread(int fd, void* buffer, std::size_t size, std::uint64_t at) {
  if (read_fault_set.load(std::memory_order_acquire)) {
    std::function<int(int)> fault;
    {
      std::lock_guard lock(read_fault_lock);
      fault = read_fault;
    }
    if (const int code = fault ? fault(fd) : 0; code != 0) {
      errno = code;
      return -1;
    }
  }
  return ::pread(fd, buffer, size, static_cast<off_t>(at));
}

result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return system_error(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads up to `size` bytes at `at`; fewer only at the end of the file.
result<std::string> read_at(int fd, std::uint64_t at, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = file_pread(fd, bytes.data() + got, size - got, at + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

result<void> sync_folder(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return last_error();
  if (::fsync(dir.get()) != 0) return last_error();
  return {};
}

// Creates the queue folder (and missing folders above it) private to the user.
result<void> ensure_folder(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return system_error(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return last_error();
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  }
  // The queue folder holds patient data: keep it private even when it already
  // existed with wider rights (best effort: a folder of another owner stays usable).
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0) (void)::chmod(folder.c_str(), 0700);
  if (!missing.empty() && missing.back().has_parent_path()) {
    // Make the new folder entries durable.
    auto parent = missing.back().parent_path();
    if (auto r = sync_folder(parent.empty() ? fs::path(".") : parent); !r) return r;
  }
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The queue file, open and locked against other processes (flock) that use it.
struct LockedFile {
  Fd fd;  // none when the file is missing and was not to be created
  struct stat st {};
  bool created = false;
};

// Opens the queue file with `access` and takes its lock (LOCK_SH or LOCK_EX). While
// this waits, another process may rewrite (rename over) or clear (unlink) the
// file: the lock is only kept on the file that still bears the name.
result<LockedFile> open_locked(const fs::path& path, int access, int lock, bool create) {
  for (;;) {
    LockedFile out;
    out.fd = Fd(::open(path.c_str(), access | O_CLOEXEC));
    if (!out.fd && errno == ENOENT && create) {
      out.fd = Fd(::open(path.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      out.created = static_cast<bool>(out.fd);
      if (!out.fd && errno == EEXIST) continue;
    }
    if (!out.fd) {
      if (errno == ENOENT && !create) return out;
      return last_error();
    }
    while (::flock(out.fd.get(), lock) != 0) {
      if (errno != EINTR) return last_error();  // EWOULDBLOCK for a LOCK_NB that found it held
    }
    if (::fstat(out.fd.get(), &out.st) != 0) return last_error();
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0) {
      if (same_file(named, out.st)) return out;
    } else if (errno != ENOENT) {
      return last_error();
    }
  }
}

// A temporary file next to the queue file, to be renamed over it. It is locked
// while it is written, so that a later clean-up can tell it from one a crash left.
struct TempFile {
  Fd fd;
  std::string name;
};

std::string temp_prefix(const fs::path& path) {
  std::string prefix(1, '.');
  prefix += path.filename().native();
  prefix.push_back('.');
  return prefix;
}

result<TempFile> make_temp(const fs::path& folder, const fs::path& path) {
  TempFile temp;
  temp.name = (folder / (temp_prefix(path) + "XXXXXX")).string();
  temp.fd = Fd(::mkostemp(temp.name.data(), O_CLOEXEC));  // created 0600
  if (!temp.fd) return last_error();
  (void)::flock(temp.fd.get(), LOCK_EX | LOCK_NB);
  return temp;
}

// Which temporary files count as abandoned: `Old`, those not written to for a minute;
// `Unheld` (while the queue's progress record is held, so that no pass runs beside), also
// younger ones that hold something (one just made is empty until it is locked).
enum class AbandonedTemps { Old, Unheld };

// Removes temporary files that a crashed rewrite or flush left behind (they can be
// as large as the queue): unlocked and abandoned as `which` says.
void remove_abandoned_temps(const fs::path& folder, const fs::path& path,
                            AbandonedTemps which = AbandonedTemps::Old) {
  const std::string prefix = temp_prefix(path);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    Fd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::time(nullptr) - st.st_mtime < 60 && (which == AbandonedTemps::Old || st.st_size == 0)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) (void)::unlink(it->path().c_str());
  }
}

// Renames the synced temporary file over the queue file, under the queue file's
// lock, and syncs the folder.
result<void> install_temp(TempFile& temp, const fs::path& folder, const fs::path& path) {
  auto current = open_locked(path, O_RDONLY, LOCK_EX, true);
  if (!current) return current.error();
  if (::rename(temp.name.c_str(), path.c_str()) != 0) {
    const error_code ec = last_error();
    if (current->created) (void)::unlink(path.c_str());
    return ec;
  }
  temp.name.clear();
  return sync_folder(folder);
}

// Replaces `path` with `bytes` atomically: temporary file in the same folder,
// synced, renamed over the target, folder synced.
result<void> replace_file(const fs::path& folder, const fs::path& path, std::string_view bytes) {
  auto temp = make_temp(folder, path);
  if (!temp) return temp.error();
  auto fail = [&](error_code ec) -> result<void> {
    if (!temp->name.empty()) ::unlink(temp->name.c_str());
    return ec;
  };
  if (auto r = write_all(temp->fd.get(), bytes); !r) return fail(r.error());
  if (::fsync(temp->fd.get()) != 0) return fail(last_error());
  if (auto r = install_temp(*temp, folder, path); !r) return fail(r.error());
  return {};
}

result<void> remove_file(const fs::path& folder, const fs::path& path) {
  auto current = open_locked(path, O_RDONLY, LOCK_EX, false);
  if (!current) return current.error();
  if (!current->fd) return {};
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return last_error();
  }
  return sync_folder(folder);
}

std::atomic<std::int64_t> write_pace_ms{0};  // per MiB appended; 0: full speed

// Writes `bytes` at the end of `fd` (O_APPEND): one write, or, with a test pace, one write
// of at most 1 MiB at a time at that pace.
ssize_t paced_write(int fd, std::string_view bytes) {
  const std::int64_t pace = write_pace_ms.load(std::memory_order_relaxed);
  if (pace <= 0) return ::write(fd, bytes.data(), bytes.size());
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t piece = std::min(kPiece, bytes.size() - done);
    const ssize_t n = ::write(fd, bytes.data() + done, piece);
    if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : n;
    done += static_cast<std::size_t>(n);
    const auto pause = std::chrono::microseconds(pace * 1000 * static_cast<std::int64_t>(n) / static_cast<std::int64_t>(kPiece));
    ::usleep(static_cast<useconds_t>(pause.count()));
  }
  return static_cast<ssize_t>(done);
}

// The last line of the first `end` bytes of `fd` when no line feed ends it: where it starts
// (`end` when there is none) and whether it reads as a record, or is blank.
struct UnendedLine {
  std::uint64_t start = 0;
  bool record = false;
  bool blank = true;
};

result<UnendedLine> unended_line(int fd, std::uint64_t end) {
  UnendedLine out{end, false, true};
  if (end == 0) return out;
  char last = '\n';
  if (file_pread(fd, &last, 1, end - 1) != 1) return last_error();
  if (last == '\n') return out;
  constexpr std::size_t kStep = 64 * 1024;
  std::vector<std::string> pieces;  // last piece first
  std::uint64_t start = end;
  while (start > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, start));
    auto chunk = read_at(fd, start - want, want);
    if (!chunk) return chunk.error();
    const auto lf = chunk->rfind('\n');
    if (lf != std::string::npos) {
      pieces.push_back(chunk->substr(lf + 1));
      start -= want - lf - 1;
      break;
    }
    start -= want;
    pieces.push_back(std::move(*chunk));
  }
  std::string line;
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) line += *piece;
  RecordLine fields;
  out.start = start;
  out.blank = is_blank(line);
  out.record = !out.blank && scan_record(line, fields);
  return out;
}

// Where the last line of the first `end` bytes of `fd` starts when it is an append cut short:
// a line without its line feed that does not read as a record. Every append writes its
// records with their line feeds and is reported as done only once synced, so such a line
// was never reported as done. Nothing when the last line is whole (or still reads as a
// record, which is kept).
result<std::optional<std::uint64_t>> cut_append_start(int fd, std::uint64_t end) {
  auto last = unended_line(fd, end);
  if (!last) return last.error();
  if (last->start == end || last->blank || last->record) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(last->start);
}

// Says that an append cut short (`bytes` long) was taken away or left behind. Never a message
// whose sender was told it arrived while the process stopped in order (its stop writes those
// first, within a supervisor's grace), but said: a process killed while it wrote, or a crash,
// cut it.
void log_cut_append(std::uint64_t bytes) {
  logging::error("queue", "an offline queue ended in a record cut short ({} bytes; a write the process could not "
                 "finish, killed or crashed): it was taken away",
                 bytes);
}

// Takes away an append that a crash cut short at the end of the open file `fd` (`size`
// bytes), held with an exclusive lock; gives the size it has now.
result<std::uint64_t> drop_cut_append(int fd, std::uint64_t size) {
  auto cut = cut_append_start(fd, size);
  if (!cut) return cut.error();
  if (!*cut) return size;
  if (::ftruncate(fd, static_cast<off_t>(**cut)) != 0) return last_error();
  if (::fdatasync(fd) != 0) return last_error();
  log_cut_append(size - **cut);
  return **cut;
}

// Where an append put its lines: in the file (device, inode), from `at` to `end`.
struct AppendedLines {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t at = 0;
  std::uint64_t end = 0;
};

// Appends `bytes` (whole lines) with one write and syncs it. An append that a crash
// cut short at the end of the file is taken away first (a last line that still reads
// as a record is closed instead). A write cut short here (full disk) is taken back so
// that no partial record stays behind.
result<AppendedLines> append_synced(const fs::path& folder, const fs::path& path, std::string_view lines) {
  auto locked = open_locked(path, O_RDWR | O_APPEND, LOCK_EX, true);
  if (!locked) return locked.error();
  const int fd = locked->fd.get();
  const struct stat& st = locked->st;
  if (!S_ISREG(st.st_mode)) return system_error(EISDIR);
  if ((st.st_mode & 0777) != 0600) (void)::fchmod(fd, 0600);

  auto size = drop_cut_append(fd, static_cast<std::uint64_t>(st.st_size));
  if (!size) return size.error();
  std::string closing;
  if (*size > 0) {
    char last = '\n';
    if (file_pread(fd, &last, 1, *size - 1) != 1) return last_error();
    if (last != '\n') closing.push_back('\n');
  }
  std::string buffer;
  std::string_view bytes = lines;
  if (!closing.empty()) {
    buffer.reserve(lines.size() + 1);
    buffer = closing;
    buffer.append(lines);
    bytes = buffer;
  }

  const ssize_t n = paced_write(fd, bytes);
  if (n < 0 || static_cast<std::size_t>(n) != bytes.size()) {
    const error_code ec = n < 0 ? last_error() : system_error(ENOSPC);
    if (n > 0) {
      // Take back the cut record (the file was at `size` before our write).
      (void)::ftruncate(fd, static_cast<off_t>(*size));
    }
    return ec;
  }
  if (::fdatasync(fd) != 0) return last_error();
  if (locked->created) {
    if (auto r = sync_folder(folder); !r) return r.error();
  }
  const std::uint64_t end = *size + bytes.size();
  return AppendedLines{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       end - lines.size(), end};
}

// Reads the lines of the bytes [from, to) of an open file a block at a time:
// memory holds one block and the longest line, whatever the size of the file.
class LineReader {
 public:
  LineReader(int fd, std::uint64_t from, std::uint64_t to)
      : fd_(fd), next_read_(from), to_(to), offset_(from) {}

  // The next line without its line feed (nor a carriage return just before it); a
  // last line without a line feed counts too. Nothing at the end. The view lasts
  // until the next call.
  result<std::optional<std::string_view>> next() {
    for (;;) {
      const auto lf = buffer_.find('\n', std::max(pos_, scanned_));
      if (lf != std::string::npos) return take(lf - pos_, 1);
      scanned_ = buffer_.size();
      if (next_read_ >= to_) {
        if (pos_ == buffer_.size()) return std::optional<std::string_view>();
        return take(buffer_.size() - pos_, 0);
      }
      buffer_.erase(0, pos_);
      scanned_ -= pos_;
      pos_ = 0;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, to_ - next_read_));
      const std::size_t had = buffer_.size();
      if (had >= kLong && buffer_.capacity() < had + want) {
        // A long line: its end is found first and the buffer made its size at once, rather
        // than grown by doubling (each step copying it and holding it twice).
        auto end = line_end_from(next_read_);
        if (!end) return end.error();
        buffer_.reserve(had + static_cast<std::size_t>(*end - next_read_) + kBlock);
      }
      buffer_.resize(had + want);
      const ssize_t n = file_pread(fd_, buffer_.data() + had, want, next_read_);
      if (n < 0) {
        buffer_.resize(had);
        if (errno == EINTR) continue;
        return last_error();
      }
      buffer_.resize(had + static_cast<std::size_t>(n));
      if (n == 0) to_ = next_read_;  // shorter than it was: what is there is all
      next_read_ += static_cast<std::uint64_t>(n);
    }
  }

  // The last line returned as a string of its own. A long one takes the reader's buffer with
  // it rather than being copied, and the reader goes on with a new buffer.
  std::string take_last() {
    if (line_size_ < kBlock) return std::string(buffer_.data() + line_at_, line_size_);
    std::string rest = buffer_.substr(pos_);
    std::string out = std::move(buffer_);
    out.resize(line_at_ + line_size_);
    out.erase(0, line_at_);
    buffer_ = std::move(rest);
    scanned_ = scanned_ > pos_ ? scanned_ - pos_ : 0;
    pos_ = 0;
    return out;
  }

  // Lets go of the last line returned; a long one takes the reader's buffer with it.
  void drop_last() {
    if (line_size_ < kBlock) return;
    (void)take_last();
  }

  // Just after the last line returned (and its line feed).
  std::uint64_t offset() const { return offset_; }
  // Whether the last line returned ended with a line feed.
  bool complete() const { return complete_; }

 private:
  static constexpr std::size_t kBlock = 256 * 1024;
  static constexpr std::size_t kLong = 4 * kBlock;

  // Where the first line feed at or after `from` is (or the end), read a block at a time
  // into a buffer of its own.
  result<std::uint64_t> line_end_from(std::uint64_t from) const {
    std::string block(kBlock, '\0');
    while (from < to_) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, to_ - from));
      const ssize_t n = file_pread(fd_, block.data(), want, from);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) break;
      const auto lf = std::string_view(block.data(), static_cast<std::size_t>(n)).find('\n');
      if (lf != std::string_view::npos) return from + lf;
      from += static_cast<std::uint64_t>(n);
    }
    return from;
  }

  std::optional<std::string_view> take(std::size_t length, std::size_t feed) {
    std::string_view line(buffer_.data() + pos_, length);
    line_at_ = pos_;
    pos_ += length + feed;
    offset_ += length + feed;
    complete_ = feed != 0;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line_size_ = line.size();
    return line;
  }

  int fd_;
  std::uint64_t next_read_;
  std::uint64_t to_;
  std::uint64_t offset_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;  // buffer_ before this holds no line feed after pos_
  bool complete_ = false;
  std::size_t line_at_ = 0;    // the last line returned, in buffer_
  std::size_t line_size_ = 0;
};

}  // namespace

// ---- QueuedMessage ---------------------------------------------------------

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
    else out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

QueuedMessage QueuedMessage::now(std::string endpoint_id, std::string data, std::string format,
                                 std::string request_id, std::string session_id,
                                 std::optional<std::string> filename) {
  return QueuedMessage{std::move(endpoint_id), std::move(data),       std::move(format),
                       std::move(request_id),  std::move(session_id), std::move(filename),
                       rfc3339_utc(std::chrono::system_clock::now())};
}

result<std::string> to_line(const QueuedMessage& m) {
  const std::string_view fields[] = {m.endpoint_id, m.data, m.format, m.request_id, m.session_id,
                                     m.enqueued_at};
  for (const auto field : fields) {
    if (!protocol::ascii::is_valid_utf8(field)) return error_code(boost::system::errc::invalid_argument,
                                                                  boost::system::generic_category());
  }
  if (m.filename && !protocol::ascii::is_valid_utf8(*m.filename))
    return error_code(boost::system::errc::invalid_argument, boost::system::generic_category());

  std::string line;
  line.reserve(m.data.size() + 256);
  line += "{\"endpoint_id\":";
  append_json_string(line, m.endpoint_id);
  line += ",\"data\":";
  append_json_string(line, m.data);
  line += ",\"format\":";
  append_json_string(line, m.format);
  line += ",\"request_id\":";
  append_json_string(line, m.request_id);
  line += ",\"session_id\":";
  append_json_string(line, m.session_id);
  line += ",\"filename\":";
  if (m.filename) append_json_string(line, *m.filename);
  else line += "null";
  line += ",\"enqueued_at\":";
  append_json_string(line, m.enqueued_at);
  line += '}';
  return line;
}

std::optional<QueuedMessage> from_line(std::string_view line) {
  error_code ec;
  const auto parsed = config::json_read::parse_document(line, ec);
  if (ec) return std::nullopt;
  const auto* obj = parsed.if_object();
  if (obj == nullptr || has_duplicate_top_level_key(line)) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (const auto* v = obj->if_contains(key); v != nullptr && v->is_string())
      return std::string(v->get_string());
    return std::nullopt;
  };
  QueuedMessage m;
  std::pair<const char*, std::string*> required[] = {
      {"endpoint_id", &m.endpoint_id}, {"data", &m.data},           {"format", &m.format},
      {"request_id", &m.request_id},   {"session_id", &m.session_id}, {"enqueued_at", &m.enqueued_at}};
  for (auto& [key, field] : required) {
    auto value = text(key);
    if (!value) return std::nullopt;
    *field = std::move(*value);
  }
  if (const auto* f = obj->if_contains("filename"); f != nullptr && !f->is_null()) {
    if (!f->is_string()) return std::nullopt;
    m.filename = std::string(f->get_string());
  }
  return m;
}

namespace {

constexpr std::string_view kJsonSpace = " \t\r\n";

std::size_t skip_space(std::string_view text, std::size_t at) {
  const auto next = text.find_first_not_of(kJsonSpace, at);
  return next == std::string_view::npos ? text.size() : next;
}

// Just after the string token that opens at `at` (a quote) in valid JSON text.
std::size_t string_token_end(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  for (;;) {
    i = text.find_first_of("\"\\", i);
    if (i == std::string_view::npos) return text.size();
    if (text[i] == '"') return i + 1;
    i += 2;
  }
}

// Just after the value that starts at `at` in valid JSON text.
std::size_t value_token_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  const char first = text[at];
  if (first == '"') return string_token_end(text, at);
  if (first != '{' && first != '[') {
    const auto end = text.find_first_of(",}] \t\r\n", at);
    return end == std::string_view::npos ? text.size() : end;
  }
  std::size_t depth = 0;
  std::size_t i = at;
  while (i < text.size()) {
    i = text.find_first_of("\"{}[]", i);
    if (i == std::string_view::npos) return text.size();
    const char c = text[i];
    if (c == '"') {
      i = string_token_end(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if (--depth == 0) return i + 1;
    ++i;
  }
  return i;
}

// The text of a string token of valid JSON.
std::optional<std::string> string_token_text(std::string_view token) {
  if (token.size() < 2 || token.front() != '"') return std::nullopt;
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  error_code ec;
  const auto parsed = config::json_read::parse_document(token, ec);
  if (ec || !parsed.is_string()) return std::nullopt;
  return std::string(parsed.get_string());
}

}  // namespace

bool scan_record(std::string_view line, RecordLine& out) {
  // The same check as from_line's (valid JSON with no key twice), without building the value.
  if (has_duplicate_top_level_key(line)) return false;
  std::size_t at = skip_space(line, 0);
  if (at >= line.size() || line[at] != '{') return false;
  using Span = RecordLine::Span;
  std::optional<Span> endpoint_id, data, format, request_id, session_id, enqueued_at, filename;
  bool filename_null = false;
  at = skip_space(line, at + 1);
  while (at < line.size() && line[at] != '}') {
    const std::size_t key_end = string_token_end(line, at);
    const auto key = string_token_text(line.substr(at, key_end - at));
    at = skip_space(line, key_end);
    if (!key || at >= line.size() || line[at] != ':') return false;
    const std::size_t value_at = skip_space(line, at + 1);
    const std::size_t value_end = value_token_end(line, value_at);
    const Span value{value_at, value_end - value_at};
    const bool is_string = value.size >= 2 && line[value_at] == '"';
    std::pair<std::string_view, std::optional<Span>*> fields[] = {
        {"endpoint_id", &endpoint_id}, {"data", &data},             {"format", &format},
        {"request_id", &request_id},   {"session_id", &session_id}, {"enqueued_at", &enqueued_at}};
    for (auto& [name, field] : fields) {
      if (*key != name) continue;
      if (!is_string) return false;
      *field = value;
    }
    if (*key == "filename") {
      if (is_string) filename = value;
      else if (line.substr(value_at, value.size) == "null") filename_null = true;
      else return false;
    }
    at = skip_space(line, value_end);
    if (at < line.size() && line[at] == ',') at = skip_space(line, at + 1);
  }
  if (!endpoint_id || !data || !format || !request_id || !session_id || !enqueued_at) return false;
  auto id = string_token_text(line.substr(request_id->at, request_id->size));
  if (!id) return false;
  (void)filename_null;
  out.endpoint_id = *endpoint_id;
  out.data = *data;
  out.format = *format;
  out.request_id = *request_id;
  out.session_id = *session_id;
  out.filename = filename;
  out.request_id_text = std::move(*id);
  return true;
}

// ---- endpoint ids ------------------------------------------------------------

std::string BadEndpointId::to_string() const {
  return fmt::format("endpoint id \"{}\" cannot name an offline queue file",
                     protocol::ascii::formatted_logs(protocol::ascii::log_text(id)));
}

// ---- OfflineQueue ----------------------------------------------------------

namespace {

// Bytes of the file's start, and of the bytes before the counted offset, that
// must still be there for the count to go on: they hold request ids and times,
// so a file rewritten or cleared and filled again since does not match.
constexpr std::size_t kFingerprint = 128;

// The set-aside file for lines that do not read as records.
fs::path unreadable_path(const fs::path& path) {
  fs::path side = path;
  side += ".unreadable";
  return side;
}

// The progress record of a flush pass beside the queue file.
fs::path progress_path(const fs::path& path) {
  fs::path record = path;
  record += ".progress";
  return record;
}

}  // namespace

OfflineQueue::OfflineQueue(fs::path folder, std::string endpoint_id)
    : folder_(std::move(folder)),
      path_(folder_ / (endpoint_id + ".jsonl")),
      lock_(std::make_unique<std::mutex>()),
      counted_(std::make_unique<Counted>()),
      appends_(std::make_unique<Appends>()),
      waits_(std::make_unique<CountWaits>()) {}

result<OfflineQueue, BadEndpointId> OfflineQueue::for_endpoint(std::string_view endpoint_id) {
  return in_folder(paths::data_dir() / "queue", endpoint_id);
}

result<OfflineQueue, BadEndpointId> OfflineQueue::in_folder(fs::path folder,
                                                            std::string_view endpoint_id) {
  if (!ids::is_safe_id(endpoint_id)) return BadEndpointId{std::string(endpoint_id)};
  return OfflineQueue(std::move(folder), std::string(endpoint_id));
}

class OfflineQueue::Hold {
 public:
  explicit Hold(const OfflineQueue& queue) : queue_(queue) { queue_.lock_->lock(); }
  ~Hold() {
    queue_.lock_->unlock();
    // A count that ended while this held the lock was handed over: noted now, unless another
    // holder took the lock meanwhile (it notes it as it lets go). Only a log line's count
    // depends on it: nothing it throws leaves here.
    try {
      {
        std::lock_guard waits(queue_.waits_->lock);
        if (!queue_.waits_->handed) return;
      }
      std::optional<std::size_t> count;
      bool dropped = false;
      {
        std::unique_lock lock(*queue_.lock_, std::try_to_lock);
        if (!lock.owns_lock()) return;
        count = queue_.known_count(&dropped);
      }
      if (count || dropped) queue_.tell_waiting(count);
    } catch (...) {
    }
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  const OfflineQueue& queue_;
};

result<void> OfflineQueue::enqueue(const QueuedMessage& message) {
  const std::vector<const QueuedMessage*> one{&message};
  return enqueue_all(one);
}

result<void> OfflineQueue::enqueue_all(const std::vector<const QueuedMessage*>& messages,
                                       std::optional<std::size_t>* pending) {
  if (messages.empty()) return {};
  std::optional<std::size_t> count;
  bool dropped = false;
  {
    const Hold hold(*this);
    std::string lines;
    std::size_t size = 0;
    for (const auto* m : messages) size += m->data.size() + 256;
    lines.reserve(size);
    for (const auto* m : messages) {
      auto line = to_line(*m);
      if (!line) return line.error();
      lines += *line;
      lines.push_back('\n');
    }
    if (auto r = ensure_folder(folder_); !r) return r;
    auto appended = append_synced(folder_, path_, lines);
    if (!appended) return appended.error();
    note_append(appended->device, appended->inode, appended->at, appended->end, messages.size());
    // The count goes on from the last one over what was appended since, under the lock this
    // append holds anyway; reports that waited for it are told once it is let go.
    bool waiting = pending != nullptr;
    {
      std::lock_guard waits(waits_->lock);
      waiting = waiting || waits_->handed.has_value() || !waits_->reports.empty();
    }
    if (waiting) count = known_count(&dropped);
  }
  if (pending != nullptr) *pending = count;
  if (count || dropped) tell_waiting(count);
  return {};
}

std::vector<QueuedMessage> OfflineQueue::load() const {
  const Hold hold(*this);
  auto file = open_locked(path_, O_RDONLY, LOCK_SH, false);
  if (!file || !file->fd || !S_ISREG(file->st.st_mode)) return {};
  std::vector<QueuedMessage> messages;
  // Each line stands alone: a damaged line (invalid UTF-8, cut by a crash) is
  // skipped without hiding the records around it.
  LineReader lines(file->fd.get(), 0, static_cast<std::uint64_t>(file->st.st_size));
  for (;;) {
    auto line = lines.next();
    if (!line) return {};
    if (!*line) break;
    if (is_blank(**line)) continue;
    if (auto m = from_line(**line)) messages.push_back(std::move(*m));
  }
  return messages;
}

result<std::size_t> OfflineQueue::count_records(int fd, std::uint64_t end) const {
  return count_into(*counted_, fd, end);
}

result<std::size_t> OfflineQueue::count_into(Counted& counted, int fd, std::uint64_t end) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);

  bool goes_on = counted.valid && counted.device == device && counted.inode == inode &&
                 counted.offset <= end;
  if (goes_on) {
    auto head = read_at(fd, 0, counted.head.size());
    auto tail = read_at(fd, counted.offset - counted.tail.size(), counted.tail.size());
    goes_on = head && tail && *head == counted.head && *tail == counted.tail;
  }
  if (!goes_on) counted = Counted{true, device, inode, 0, 0, {}, {}};

  const std::uint64_t from = counted.offset;
  std::size_t last_line = 0;  // a record on a last line without its line feed
  LineReader lines(fd, from, end);
  for (;;) {
    auto line = lines.next();
    if (!line) {
      counted.valid = false;
      return line.error();
    }
    if (!*line) break;
    RecordLine fields;  // read without building the record: a long line is not copied
    const bool record = !is_blank(**line) && scan_record(**line, fields);
    if (lines.complete()) {
      counted.records += record ? 1 : 0;
      counted.offset = lines.offset();
    } else {
      last_line = record ? 1 : 0;
    }
  }
  if (counted.offset != from || counted.head.size() < std::min<std::uint64_t>(kFingerprint, counted.offset)) {
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(kFingerprint, counted.offset));
    auto head = read_at(fd, 0, keep);
    auto tail = read_at(fd, counted.offset - keep, keep);
    if (!head || !tail) {
      counted.valid = false;
      return head ? tail.error() : head.error();
    }
    counted.head = std::move(*head);
    counted.tail = std::move(*tail);
  }
  return counted.records + last_line;
}

namespace {

// Runs the test's count hook, if any.
void run_count_hook();

}  // namespace

class OfflineQueue::CountTurn {
 public:
  explicit CountTurn(const OfflineQueue& queue) : queue_(queue) {
    queue_.count_begins();
    run_count_hook();
  }
  ~CountTurn() { queue_.count_ends(); }
  CountTurn(const CountTurn&) = delete;
  CountTurn& operator=(const CountTurn&) = delete;

 private:
  const OfflineQueue& queue_;
};

void OfflineQueue::forget_count() const {
  counted_->valid = false;
  appends_->valid = false;
  // The count last told was of the file forgotten: beyond the bound of waiting reports, it
  // would be told for the file that replaces it.
  std::lock_guard waits(waits_->lock);
  waits_->known.reset();
}

namespace {

// Counts of the queue, at most, that one call makes while the file it counts is replaced under
// it (another process's flush renames its new file over the queue as it ends).
constexpr int kCountTries = 3;

}  // namespace

std::size_t OfflineQueue::len() const {
  for (int tries = 1;; ++tries) {
    Fd fd;
    std::uint64_t whole = 0;
    std::size_t unended = 0;
    Counted counted;
    {
      const Hold hold(*this);
      auto file = open_locked(path_, O_RDONLY, LOCK_SH, false);
      if (!file || !file->fd || !S_ISREG(file->st.st_mode)) {
        forget_count();
        return 0;
      }
      // Under the lock no append is half written; only a last line without its line feed (a
      // record that still reads as one, or an append cut short) may change once it is let go.
      auto last = unended_line(file->fd.get(), static_cast<std::uint64_t>(file->st.st_size));
      if (!last) return 0;
      whole = last->start;
      unended = last->record ? 1 : 0;
      counted = *counted_;
      pin_count(static_cast<std::uint64_t>(file->st.st_dev), static_cast<std::uint64_t>(file->st.st_ino), whole);
      (void)::flock(file->fd.get(), LOCK_UN);
      fd = std::move(file->fd);
    }
    // The whole lines before `whole` never change while the file bears the name (a rewrite or
    // flush puts a new file in its place): they are counted without the lock.
    const CountTurn turn(*this);
    auto records = count_into(counted, fd.get(), whole);
    if (!records) {
      tell_waiting(std::nullopt);
      return 0;
    }
    if (note_count_end(counted, fd.get())) return *records + unended;
    // Replaced while it was counted: what it held is no longer the queue's.
    if (tries == kCountTries) {
      forget_known();
      tell_waiting(std::nullopt);
      return 0;
    }
  }
}

void OfflineQueue::note_counted(const Counted& counted) const {
  const bool same = counted_->device == counted.device && counted_->inode == counted.inode;
  if (!counted_->valid || (same && counted_->offset < counted.offset)) {
    *counted_ = counted;
    return;
  }
  // A count of another file replaces the kept one when that file bears the queue's name now
  // (another process's flush or rewrite put it there): kept for the file that went, the count
  // would never go on again and every later `len` would count the whole queue anew.
  struct stat st {};
  if (!same && ::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == counted.device &&
      static_cast<std::uint64_t>(st.st_ino) == counted.inode) {
    *counted_ = counted;
  }
}

namespace {

// Points where a count began that are kept, at most (each count that runs at once has one).
constexpr std::size_t kCountPins = 16;

}  // namespace

std::optional<std::size_t> OfflineQueue::Appends::records_after(std::uint64_t dev, std::uint64_t ino,
                                                                std::uint64_t offset) const {
  if (!valid || dev != device || ino != inode) return std::nullopt;
  if (offset == end) return std::size_t{0};
  if (offset == from) return records;
  for (const auto& [at, before] : pins) {
    if (at == offset) return records - before;
  }
  return std::nullopt;
}

void OfflineQueue::note_append(std::uint64_t device, std::uint64_t inode, std::uint64_t at, std::uint64_t end,
                               std::size_t records) const {
  Appends& a = *appends_;
  if (!a.valid || a.device != device || a.inode != inode || a.end != at) a = Appends{true, device, inode, at, at, 0, {}};
  a.end = end;
  a.records += records;
  // An append at the start found the file empty: what was counted before was of another file,
  // even one under the same inode number (removed since, and its number taken again), and this
  // one is counted by its appends.
  if (at == 0) counted_->valid = false;
  std::lock_guard waits(waits_->lock);
  if (at == 0) {
    waits_->handed.reset();
    waits_->known = std::size_t{0};
  }
  if (waits_->known) *waits_->known += records;
}

void OfflineQueue::pin_count(std::uint64_t device, std::uint64_t inode, std::uint64_t offset) const {
  Appends& a = *appends_;
  if (!a.valid || a.device != device || a.inode != inode || a.end != offset) {
    a = Appends{true, device, inode, offset, offset, 0, {}};
    return;
  }
  if (offset == a.from || (!a.pins.empty() && a.pins.back().first == offset)) return;
  if (a.pins.size() >= kCountPins) a.pins.erase(a.pins.begin());
  a.pins.emplace_back(offset, a.records);
}

std::optional<std::size_t> OfflineQueue::known_count(bool* dropped) const {
  std::optional<Counted> handed;
  std::shared_ptr<Fd> handed_file;
  {
    std::lock_guard waits(waits_->lock);
    handed.swap(waits_->handed);
    handed_file.swap(waits_->handed_file);
  }
  struct stat st {};
  const bool named = ::stat(path_.c_str(), &st) == 0;
  const int named_error = named ? 0 : errno;
  if (handed && !(named && static_cast<std::uint64_t>(st.st_dev) == handed->device &&
                  static_cast<std::uint64_t>(st.st_ino) == handed->inode)) {
    // Of a file that no longer bears the queue's name (another process's flush renamed its new
    // file over it since, or it cannot be told): it tells nothing of the queue. (Its file was
    // held open until here, so no other file took its inode number meanwhile.)
    handed.reset();
    if (dropped != nullptr) *dropped = true;
  }
  handed_file.reset();
  if (handed) note_counted(*handed);
  // What the count ended with, when nothing better can be had: reports that waited for it
  // are told that rather than wait on. Without it, nothing is known: the count last told is
  // not told again for a file that may no longer hold it (replaced, cut back, unreadable).
  const std::optional<std::size_t> fallback_count =
      handed ? std::optional<std::size_t>(handed->records) : std::optional<std::size_t>();
  auto fallback = [&] {
    if (!fallback_count) {
      std::lock_guard waits(waits_->lock);
      waits_->known.reset();
    }
    return fallback_count;
  };
  Counted& c = *counted_;
  Appends& a = *appends_;
  if (!named) {
    if (named_error != ENOENT) return fallback();
    forget_count();
    return std::size_t{0};
  }
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  if (!c.valid || c.device != device || c.inode != inode) {
    // A file this value's appends made (from its first byte) is counted by them.
    if (!(a.valid && a.device == device && a.inode == inode && a.from == 0)) return fallback();
    c = Counted{true, device, inode, 0, 0, {}, {}};
  }
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !same_file(opened, st)) return fallback();
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  // The count goes on first from where it ended, over this value's appends since.
  if (a.end <= size) {
    if (const auto more = a.records_after(c.device, c.inode, c.offset)) {
      const std::uint64_t from = c.offset;
      c.records += *more;
      c.offset = a.end;
      a = Appends{true, c.device, c.inode, a.end, a.end, 0, {}};
      if (c.offset != from || c.head.size() < std::min<std::uint64_t>(kFingerprint, c.offset)) {
        const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(kFingerprint, c.offset));
        auto head = read_at(fd.get(), 0, keep);
        auto tail = read_at(fd.get(), c.offset - keep, keep);
        if (!head || !tail || head->size() != keep || tail->size() != keep) {
          forget_count();
          return fallback();
        }
        c.head = std::move(*head);
        c.tail = std::move(*tail);
      }
    }
  }
  if (c.offset == size) return c.records;
  // Lines others appended since (another process): counted here, but never the whole queue
  // again (a file that no longer holds what was counted is left for a count without the lock).
  if (c.offset > size) return fallback();
  auto head = read_at(fd.get(), 0, c.head.size());
  auto tail = read_at(fd.get(), c.offset - c.tail.size(), c.tail.size());
  if (!head || !tail || *head != c.head || *tail != c.tail) {
    forget_count();
    return fallback();
  }
  auto records = count_into(c, fd.get(), size);
  if (!records) return fallback();
  return *records;
}

void OfflineQueue::tell_waiting(std::optional<std::size_t> count) const {
  std::vector<CountReport> reports;
  {
    std::lock_guard waits(waits_->lock);
    if (count) waits_->known = count;
    // A count that failed with nothing known tells so: nothing else may come to tell them.
    count = waits_->known;
    reports.swap(waits_->reports);
  }
  for (auto& report : reports) report(count);
}

bool OfflineQueue::bears_name(int fd) const {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path_.c_str(), &named) == 0 && same_file(opened, named);
}

void OfflineQueue::forget_known() const {
  std::lock_guard waits(waits_->lock);
  waits_->known.reset();
}

bool OfflineQueue::note_count_end(const Counted& counted, int fd) const {
  // A count of a file that another process's flush replaced meanwhile is no count of the queue.
  if (!bears_name(fd)) return false;
  std::optional<std::size_t> count;
  {
    std::unique_lock lock(*lock_, std::try_to_lock);
    if (!lock.owns_lock()) {
      // Handed over with its file held open, so that the holder can tell whether that file
      // still bears the name (without it, by its device and inode alone).
      auto file = std::make_shared<Fd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      {
        std::lock_guard waits(waits_->lock);
        const bool same = waits_->handed && waits_->handed->device == counted.device &&
                          waits_->handed->inode == counted.inode;
        if (!same || waits_->handed->offset < counted.offset) {
          waits_->handed = counted;
          waits_->handed_file = std::move(file);
        }
      }
      // The holder notes it as it lets go, unless it did so before it was handed over: then
      // the lock is free again, or held by a later holder, which notes it.
      lock = std::unique_lock(*lock_, std::try_to_lock);
      if (!lock.owns_lock()) return true;
    } else {
      note_counted(counted);
    }
    count = known_count();
    if (!count) {
      // What the count ended with, when nothing better can be had (what was appended since
      // could not be read), as long as the file it counted is still the queue's.
      if (!bears_name(fd)) return false;
      count = counted.records;
    }
  }
  tell_waiting(count);
  return true;
}

void OfflineQueue::count_begins() const {
  std::lock_guard lock(waits_->lock);
  ++waits_->counting;
}

void OfflineQueue::count_ends() const {
  std::lock_guard lock(waits_->lock);
  --waits_->counting;
}

std::optional<std::size_t> OfflineQueue::len_without_waiting(error_code* failure) const {
  for (int tries = 1;; ++tries) {
    bool replaced = false;
    auto count = count_without_waiting(replaced, failure);
    if (!replaced) return count;
    // Replaced while it was counted: what it held is no longer the queue's.
    if (tries == kCountTries) {
      forget_known();
      tell_waiting(std::nullopt);
      return std::nullopt;
    }
  }
}

std::optional<std::size_t> OfflineQueue::count_without_waiting(bool& replaced, error_code* failure) const {
  auto failed = [failure](const error_code& ec) {
    if (failure != nullptr) *failure = ec;
  };
  std::optional<std::size_t> count;
  Fd fd;
  std::uint64_t whole = 0;
  std::size_t unended = 0;
  Counted counted;
  // The file could not be opened (other than for want of one) or read: its count is not known.
  bool unreadable = false;
  {
    std::unique_lock lock(*lock_, std::try_to_lock);
    if (lock.owns_lock()) {
      count = known_count();
      if (!count) {
        // Where no append is under way: from where the last count ended.
        counted = *counted_;
        auto file = open_locked(path_, O_RDONLY, LOCK_SH, false);
        unreadable = !file;
        if (!file) failed(file.error());
        if (file && file->fd && S_ISREG(file->st.st_mode)) {
          auto last = unended_line(file->fd.get(), static_cast<std::uint64_t>(file->st.st_size));
          unreadable = !last;
          if (!last) failed(last.error());
          if (last) {
            whole = last->start;
            unended = last->record ? 1 : 0;
            pin_count(static_cast<std::uint64_t>(file->st.st_dev), static_cast<std::uint64_t>(file->st.st_ino), whole);
          }
          (void)::flock(file->fd.get(), LOCK_UN);
          if (last) fd = std::move(file->fd);
        }
      }
    } else {
      // An append holds the lock (and the file's): the whole lines it has not begun to write
      // are counted from the start. Lines of the append under way may be among them; the count
      // then goes on from the end of that append once it is noted.
      fd = Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      unreadable = !fd && errno != ENOENT;
      if (unreadable) failed(last_error());
      struct stat st {};
      if (fd && ::fstat(fd.get(), &st) != 0) {
        unreadable = true;
        failed(last_error());
      }
      if (fd && !unreadable && S_ISREG(st.st_mode)) {
        auto last = unended_line(fd.get(), static_cast<std::uint64_t>(st.st_size));
        unreadable = !last;
        if (!last) failed(last.error());
        if (last) whole = last->start;
      }
      if (unreadable || !S_ISREG(st.st_mode)) fd.reset();
    }
  }
  if (count) {
    tell_waiting(count);
    return count;
  }
  if (unreadable) {
    tell_waiting(std::nullopt);
    return std::nullopt;
  }
  if (!fd) {
    // No file (or not one that holds records, as for `len`): an empty queue.
    tell_waiting(std::size_t{0});
    return std::size_t{0};
  }
  const CountTurn turn(*this);
  auto records = count_into(counted, fd.get(), whole);
  if (!records) {
    failed(records.error());
    tell_waiting(std::nullopt);
    return std::nullopt;
  }
  if (!note_count_end(counted, fd.get())) {
    replaced = true;
    return std::nullopt;
  }
  return *records + unended;
}

void OfflineQueue::when_counted(CountReport report) const {
  std::optional<std::size_t> count;
  bool dropped = false;
  {
    std::unique_lock lock(*lock_, std::try_to_lock);
    if (lock.owns_lock()) count = known_count(&dropped);
  }
  if (count) {
    tell_waiting(count);
    report(count);
    return;
  }
  // The count those waiting were to be told was of a file replaced since: none is known to them.
  if (dropped) tell_waiting(std::nullopt);
  bool count_here = false;
  bool told_now = false;
  {
    std::lock_guard waits(waits_->lock);
    if (waits_->reports.size() < kWaitingReports) {
      waits_->reports.push_back(std::move(report));
      count_here = waits_->counting == 0;
    } else {
      // As many wait already: told at once, with the count known so far, or with none while
      // none is (the first count of a long queue runs).
      count = waits_->known;
      told_now = true;
    }
  }
  if (told_now) {
    report(count);
    return;
  }
  if (count_here) (void)len_without_waiting();
}

namespace {

result<std::string> serialise(const std::vector<QueuedMessage>& messages) {
  std::string buffer;
  for (const auto& m : messages) {
    auto line = to_line(m);
    if (!line) return line.error();
    buffer += *line;
    buffer.push_back('\n');
  }
  return buffer;
}

}  // namespace

result<void> OfflineQueue::rewrite(const std::vector<QueuedMessage>& messages) {
  const Hold hold(*this);
  forget_count();
  if (messages.empty()) return remove_file(folder_, path_);
  auto buffer = serialise(messages);
  if (!buffer) return buffer.error();
  if (auto r = ensure_folder(folder_); !r) return r;
  return replace_file(folder_, path_, *buffer);
}

result<void> OfflineQueue::clear() {
  const Hold hold(*this);
  forget_count();
  return remove_file(folder_, path_);
}

result<bool> OfflineQueue::clear_if_len(std::size_t expected) {
  return clear_checked(expected == 0, [&](int fd, std::uint64_t end) -> result<bool> {
    auto records = count_records(fd, end);
    if (!records) return result<bool>(boost::system::in_place_error, records.error());
    return *records == expected;
  });
}

result<bool> OfflineQueue::clear_checked(bool when_missing,
                                         const std::function<result<bool>(int fd, std::uint64_t end)>& unchanged) {
  const Hold hold(*this);
  auto fail = [](error_code ec) { return result<bool>(boost::system::in_place_error, ec); };
  auto current = open_locked(path_, O_RDONLY, LOCK_EX, false);
  if (!current) return fail(current.error());
  if (!current->fd || !S_ISREG(current->st.st_mode)) {
    forget_count();
    return when_missing;
  }
  auto same = unchanged(current->fd.get(), static_cast<std::uint64_t>(current->st.st_size));
  if (!same || !*same) return same;
  forget_count();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(last_error());
  if (auto r = sync_folder(folder_); !r) return fail(r.error());
  return true;
}

namespace {

std::size_t line_digest(std::string_view line) { return std::hash<std::string_view>{}(line); }

// The digest of the line that ends the first `end` bytes of `fd` (its line feed, when
// it has one, left out), read backwards from there. The pieces are joined once at the
// end: putting each in front of the rest would copy a long last record over and over.
result<std::size_t> last_line_digest(int fd, std::uint64_t end) {
  constexpr std::size_t kStep = 64 * 1024;
  std::uint64_t stop = end;
  std::vector<std::string> pieces;  // last piece first
  bool first_chunk = true;
  while (stop > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, stop));
    auto chunk = read_at(fd, stop - want, want);
    if (!chunk) return chunk.error();
    std::string_view bytes = *chunk;
    if (first_chunk && !bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
    first_chunk = false;
    const auto lf = bytes.rfind('\n');
    if (lf != std::string_view::npos) {
      pieces.emplace_back(bytes.substr(lf + 1));
      break;
    }
    pieces.emplace_back(bytes);
    stop -= want;
  }
  std::string line;
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  line.reserve(size);
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) line += *piece;
  return line_digest(line);
}

// The digest of the first line of `fd`.
result<std::size_t> first_line_digest(int fd, std::uint64_t end) {
  LineReader lines(fd, 0, end);
  auto line = lines.next();
  if (!line) return line.error();
  return *line ? line_digest(**line) : 0;
}

}  // namespace

result<bool> OfflineQueue::clear_if(const Identity& expected) {
  return clear_checked(expected.records == 0, [&](int fd, std::uint64_t end) -> result<bool> {
    if (end != expected.size) return false;
    auto records = count_records(fd, end);
    if (!records) return result<bool>(boost::system::in_place_error, records.error());
    if (*records != expected.records) return false;
    auto first = first_line_digest(fd, end);
    if (!first) return result<bool>(boost::system::in_place_error, first.error());
    auto last = last_line_digest(fd, end);
    if (!last) return result<bool>(boost::system::in_place_error, last.error());
    return *first == expected.first && *last == expected.last;
  });
}

std::optional<OfflineQueue::Preview> OfflineQueue::try_preview(std::size_t limit, bool count) const {
  PreviewCursor fresh;
  return try_preview(fresh, limit, std::numeric_limits<std::size_t>::max(), count);
}

std::optional<OfflineQueue::Preview> OfflineQueue::try_preview(PreviewCursor& cursor, std::size_t limit,
                                                               std::size_t byte_limit, bool count) const {
  std::unique_lock lock(*lock_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  auto file = open_locked(path_, O_RDONLY, LOCK_SH | LOCK_NB, false);
  auto empty = [&] {
    forget_count();
    cursor = PreviewCursor{};
    Preview none;
    none.counted = true;  // unreadable counts as empty
    return none;
  };
  if (!file) {
    if (file.error() == boost::system::errc::operation_would_block) return std::nullopt;
    return empty();
  }
  if (!file->fd || !S_ISREG(file->st.st_mode)) return empty();
  const int fd = file->fd.get();
  Preview out;
  const auto end = static_cast<std::uint64_t>(file->st.st_size);
  std::size_t wanted = limit;
  if (count) {
    auto records = count_records(fd, end);
    out.total = records ? *records : 0;
    out.counted = true;
    wanted = std::min(limit, out.total);
  }

  // The file only grew since the cursor's last look: its records stand, reading goes on.
  bool goes_on = cursor.valid && cursor.device == static_cast<std::uint64_t>(file->st.st_dev) &&
                 cursor.inode == static_cast<std::uint64_t>(file->st.st_ino) && cursor.offset <= end;
  if (goes_on) {
    auto head = read_at(fd, 0, cursor.head.size());
    auto tail = read_at(fd, cursor.offset - cursor.tail.size(), cursor.tail.size());
    goes_on = head && tail && *head == cursor.head && *tail == cursor.tail;
  }
  if (!goes_on) {
    cursor = PreviewCursor{true, static_cast<std::uint64_t>(file->st.st_dev),
                           static_cast<std::uint64_t>(file->st.st_ino), 0, 0, 0, 0, {}, {}};
    auto first = first_line_digest(fd, end);
    cursor.first = first ? *first : 0;
  }
  out.resumed = goes_on;
  const std::uint64_t from = cursor.offset;
  LineReader lines(fd, from, end);
  while (cursor.records < wanted && (cursor.bytes < byte_limit || cursor.records == 0)) {
    auto line = lines.next();
    if (!line || !*line || !lines.complete()) break;  // a line still being written waits
    cursor.offset = lines.offset();
    cursor.bytes += (*line)->size() + 1;
    if (is_blank(**line)) continue;
    if (auto m = from_line(**line)) {
      out.first.push_back(std::move(*m));
      ++cursor.records;
    }
  }
  if (cursor.offset != from || cursor.head.size() < std::min<std::uint64_t>(kFingerprint, cursor.offset)) {
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(kFingerprint, cursor.offset));
    auto head = read_at(fd, 0, keep);
    auto tail = read_at(fd, cursor.offset - keep, keep);
    if (head && tail) {
      cursor.head = std::move(*head);
      cursor.tail = std::move(*tail);
    } else {
      cursor.valid = false;
    }
  }
  if (out.counted) {
    auto last = last_line_digest(fd, end);
    out.identity = Identity{out.total, end, end == 0 ? 0 : cursor.first, last ? *last : 0};
  }
  return out;
}

// ---- FlushPass -------------------------------------------------------------

struct FlushPass::State {
  // Reads `fd` from `from` up to `end` (whole lines).
  State(Fd fd, const struct stat& st, std::uint64_t end, std::uint64_t from = 0)
      : source(std::move(fd)), source_stat(st), end(end), lines(source.get(), from, end) {}

  // The queue file as it was when the pass began (held open: its inode cannot be
  // reused for another file while the pass runs).
  Fd source;
  struct stat source_stat;
  std::uint64_t end;
  LineReader lines;

  // The new file: records carried so far, written a block at a time.
  std::optional<TempFile> out;
  std::string pending;
  std::uint64_t written = 0;  // bytes carried, pending ones included
  std::size_t carried = 0;
  std::string head;  // first and last bytes carried, for the count of `len`
  std::string tail;
  // A pass taken up after an interrupted one: what the new file held already is not counted.
  bool count_known = true;

  // The progress record (`<queue>.progress`), held locked from the pass's start so that no
  // other pass of the queue begins meanwhile: written at each checkpoint, it names the new
  // file, which then stays when the pass is dropped unfinished.
  Fd progress;
  bool recorded = false;
  std::uint64_t settled = 0;  // the last checkpoint's
  std::uint64_t synced = 0;   // bytes of the new file synced

  result<void> write_pending(const fs::path& folder, const fs::path& path) {
    if (pending.empty()) return {};
    if (!out) {
      auto temp = make_temp(folder, path);
      if (!temp) return temp.error();
      out.emplace(std::move(*temp));
    }
    if (auto r = write_all(out->fd.get(), pending); !r) return r;
    pending.clear();
    return {};
  }

  // Carries bytes of whole lines (a line may come in several pieces), written a block at a
  // time.
  result<void> carry_bytes(std::string_view bytes, const fs::path& folder, const fs::path& path) {
    note_carried(bytes);
    pending.append(bytes);
    written += bytes.size();
    if (pending.size() >= (1 << 20)) return write_pending(folder, path);
    return {};
  }

  void note_carried(std::string_view line) {
    if (head.size() < kFingerprint) head.append(line.substr(0, kFingerprint - head.size()));
    if (line.size() >= kFingerprint) {
      tail.assign(line.substr(line.size() - kFingerprint));
    } else {
      tail.append(line);
      if (tail.size() > kFingerprint) tail.erase(0, tail.size() - kFingerprint);
    }
  }
};

FlushPass::FlushPass(OfflineQueue& queue, std::size_t total, std::unique_ptr<State> state)
    : queue_(queue), total_(total), state_(std::move(state)) {}

FlushPass::~FlushPass() {
  // The new file a progress record names stays, with the record, for the next pass to take
  // up; a record that says nothing yet goes (removed while still held).
  if (state_->recorded) return;
  if (state_->out && !state_->out->name.empty()) (void)::unlink(state_->out->name.c_str());
  if (state_->progress) (void)::unlink(progress_path(queue_.path_).c_str());
}

namespace {

std::mutex count_hook_lock;
std::function<void()> count_hook;  // guarded by count_hook_lock

// FNV-1a: a digest that stays the same from one build to the next (records outlive builds).
std::uint64_t stable_digest(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// What a progress record says: in the queue file (device, inode) every line before `settled`
// is settled, and the first `carried` bytes of the new file `temp` (a name in the queue's
// folder; "-" when nothing was carried) hold, synced, the ones kept from there. The digests of
// the bytes at the file's start and just before `settled` tell that file from another that
// took its inode.
struct ProgressRecord {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t settled = 0;
  std::uint64_t carried = 0;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::string temp;
};

constexpr std::string_view kProgressTag = "vorlent-flush-progress-1";

std::string progress_line(const ProgressRecord& r) {
  std::string line = fmt::format("{} {} {} {} {} {:016x} {:016x} {}", kProgressTag, r.device, r.inode, r.settled,
                                 r.carried, r.head, r.tail, r.temp.empty() ? std::string("-") : r.temp);
  line += fmt::format(" {:016x}\n", stable_digest(line));
  return line;
}

// The record that `bytes` (a record file's first bytes) hold; nothing when they do not read as
// one whole record (a write cut short).
std::optional<ProgressRecord> parse_progress(std::string_view bytes, const fs::path& path) {
  const auto lf = bytes.find('\n');
  if (lf == std::string::npos) return std::nullopt;
  const std::string_view line(bytes.data(), lf);
  const auto sum_at = line.rfind(' ');
  if (sum_at == std::string_view::npos || line.substr(sum_at + 1) != fmt::format("{:016x}", stable_digest(line.substr(0, sum_at))))
    return std::nullopt;
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at <= sum_at;) {
    const auto space = line.find(' ', at);
    words.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  if (words.size() != 8 || words[0] != kProgressTag) return std::nullopt;
  auto number = [](std::string_view w, int base, std::uint64_t& out) {
    if (w.empty()) return false;
    char* end = nullptr;
    const std::string text(w);
    errno = 0;
    out = std::strtoull(text.c_str(), &end, base);
    return errno == 0 && end == text.c_str() + text.size();
  };
  ProgressRecord r;
  if (!number(words[1], 10, r.device) || !number(words[2], 10, r.inode) || !number(words[3], 10, r.settled) ||
      !number(words[4], 10, r.carried) || !number(words[5], 16, r.head) || !number(words[6], 16, r.tail))
    return std::nullopt;
  if (words[7] != "-") {
    // Only a new file of this queue's passes, in its folder.
    const std::string prefix = temp_prefix(path);
    if (words[7].size() != prefix.size() + 6 || words[7].substr(0, prefix.size()) != prefix ||
        words[7].find('/') != std::string_view::npos)
      return std::nullopt;
    r.temp = std::string(words[7]);
  }
  return r;
}

// The record in `fd`; nothing when it does not read as one whole record, or cannot be read.
std::optional<ProgressRecord> read_progress(int fd, const fs::path& path) {
  auto bytes = read_at(fd, 0, 4096);
  if (!bytes) return std::nullopt;
  return parse_progress(*bytes, path);
}

// The digests of the first bytes of `fd` and of those just before `settled`.
result<std::pair<std::uint64_t, std::uint64_t>> settled_digests(int fd, std::uint64_t settled) {
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(kFingerprint, settled));
  auto head = read_at(fd, 0, keep);
  if (!head) return head.error();
  auto tail = read_at(fd, settled - keep, keep);
  if (!tail) return tail.error();
  if (head->size() != keep || tail->size() != keep) return system_error(EIO);
  return std::pair(stable_digest(*head), stable_digest(*tail));
}

// The name of a new file of this queue's passes that the record in `fd` holds, read from its
// words even when it is no whole record (cut short, a wrong digest); empty when none.
std::string named_new_file(int fd, const fs::path& path) {
  auto bytes = read_at(fd, 0, 4096);
  if (!bytes) return {};
  const std::string prefix = temp_prefix(path);
  for (std::size_t at = 0; at < bytes->size();) {
    const auto stop = bytes->find_first_of(" \n", at);
    const std::string_view word = std::string_view(*bytes).substr(at, stop == std::string::npos ? std::string::npos : stop - at);
    if (word.size() == prefix.size() + 6 && word.substr(0, prefix.size()) == prefix &&
        word.find('/') == std::string_view::npos)
      return std::string(word);
    if (stop == std::string::npos) break;
    at = stop + 1;
  }
  return {};
}

// Removes the new file `name` of this queue's passes unless a pass holds it (locked, as a
// running pass locks it).
void remove_new_file(const fs::path& folder, const std::string& name) {
  if (name.empty()) return;
  const fs::path file = folder / name;
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  (void)::unlink(file.c_str());
}

// Opens the queue's progress record (made empty when missing) and locks it as a running pass
// holds it; nothing while another pass holds it.
result<std::optional<Fd>> lock_progress(const fs::path& record) {
  for (;;) {
    Fd fd(::open(record.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return last_error();
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return std::optional<Fd>();
      return last_error();
    }
    // A pass that ended meanwhile removed the record it held: the lock counts only on the
    // record the name bears.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return last_error();
    if (::stat(record.c_str(), &named) == 0) {
      if (same_file(held, named)) return std::optional<Fd>(std::move(fd));
    } else if (errno != ENOENT) {
      return last_error();
    }
  }
}

// Records among the lines of the bytes [from, to) of `fd`.
result<std::size_t> records_between(int fd, std::uint64_t from, std::uint64_t to) {
  std::size_t records = 0;
  LineReader lines(fd, from, to);
  for (;;) {
    auto line = lines.next();
    if (!line) return line.error();
    if (!*line) return records;
    RecordLine fields;  // read without building the record
    if (!is_blank(**line) && scan_record(**line, fields)) ++records;
  }
}

}  // namespace

void set_count_hook(std::function<void()> hook) {
  std::lock_guard lock(count_hook_lock);
  count_hook = std::move(hook);
}

namespace {

void run_count_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(count_hook_lock);
    hook = count_hook;
  }
  if (hook) hook();
}

}  // namespace

std::unique_ptr<FlushPass> OfflineQueue::take_up_interrupted_pass(Fd& record_file, Fd& queue_file, std::uint64_t end,
                                                                 error_code& failure) {
  const int record_fd = record_file.get();
  const int file_fd = queue_file.get();
  struct stat record_st {};
  if (::fstat(record_fd, &record_st) != 0 || record_st.st_size == 0) return nullptr;  // none: a fresh pass
  // A read that fails says nothing of the record: it stays as it is for the next flush.
  auto bytes = read_at(record_fd, 0, 4096);
  if (!bytes) {
    failure = bytes.error();
    return nullptr;
  }
  const auto record = parse_progress(*bytes, path_);
  struct stat st {};
  const char* unusable = nullptr;
  if (!record) {
    unusable = "it is no whole record";
  } else if (::fstat(file_fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != record->device ||
             static_cast<std::uint64_t>(st.st_ino) != record->inode || record->settled > end) {
    unusable = "the queue file was replaced or cut since";
  } else if (record->settled > 0) {
    // Every checkpoint falls at a line's start.
    char before = 0;
    const ssize_t n = file_pread(file_fd, &before, 1, record->settled - 1);
    if (n < 0) {
      failure = last_error();
      return nullptr;
    }
    if (n != 1 || before != '\n') unusable = "its offset is not at a line's start";
  }
  if (unusable == nullptr) {
    // (The bytes it reads lie before `end`, in the file held locked: only a read that fails fails.)
    auto digests = settled_digests(file_fd, record->settled);
    if (!digests) {
      failure = digests.error();
      return nullptr;
    }
    if (digests->first != record->head || digests->second != record->tail) unusable = "the queue file was replaced since";
  }
  Fd temp;
  if (unusable == nullptr && !record->temp.empty()) {
    temp = Fd(::open((folder_ / record->temp).c_str(), O_RDWR | O_CLOEXEC));
    struct stat temp_st {};
    // (Locked as a running pass locks its new file, before it is cut back to what was synced.)
    const bool whole = temp && ::flock(temp.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(temp.get(), &temp_st) == 0 &&
                       static_cast<std::uint64_t>(temp_st.st_size) >= record->carried &&
                       ::ftruncate(temp.get(), static_cast<off_t>(record->carried)) == 0 &&
                       ::lseek(temp.get(), 0, SEEK_END) == static_cast<off_t>(record->carried);
    if (!whole) unusable = "its new file is missing or short";
  }
  if (unusable != nullptr) {
    // What it says applies to nothing left: the queue is flushed whole (its file is as the
    // interrupted pass found it, plus appends). The new file it names goes, as does any a
    // record that cannot be read named, unless a pass holds it; the record stays, emptied, as
    // this pass's own.
    logging::warn("queue", "the progress record of an interrupted offline flush was set aside ({}): the queue is "
                  "flushed from its start",
                  unusable);
    temp.reset();
    remove_new_file(folder_, record ? record->temp : named_new_file(record_fd, path_));
    if (!record) remove_abandoned_temps(folder_, path_, AbandonedTemps::Unheld);
    (void)::ftruncate(record_fd, 0);
    return nullptr;
  }
  auto state = std::make_unique<FlushPass::State>(std::move(queue_file), st, end, record->settled);
  if (temp) state->out.emplace(TempFile{std::move(temp), (folder_ / record->temp).string()});
  state->written = record->carried;
  state->synced = record->carried;
  state->settled = record->settled;
  state->count_known = false;
  state->progress = std::move(record_file);
  state->recorded = true;
  logging::info("queue", "taking up an offline flush that was interrupted: {} byte(s) of the queue had been settled",
                record->settled);
  return std::unique_ptr<FlushPass>(new FlushPass(*this, 0, std::move(state)));
}

std::unique_ptr<FlushPass> OfflineQueue::begin_flush(FlushStart* start, error_code* failure) {
  auto told = [start](FlushStart how) {
    if (start != nullptr) *start = how;
  };
  told(FlushStart::Nothing);
  // The file could not be opened or read: what it holds is not known, and it is left as it is
  // (its progress record too) for the next flush.
  auto unreadable = [&](const error_code& ec) {
    told(FlushStart::Unreadable);
    if (failure != nullptr) *failure = ec;
  };
  const fs::path record_path = progress_path(path_);
  std::unique_ptr<FlushPass> pass;
  Counted counted;
  {
    const Hold hold(*this);
    auto file = open_locked(path_, O_RDWR, LOCK_EX, false);
    const bool writable = file.has_value();
    if (!file) file = open_locked(path_, O_RDONLY, LOCK_EX, false);
    if (!file) {
      unreadable(file.error());
      return nullptr;
    }
    if (!file->fd || !S_ISREG(file->st.st_mode)) {
      // A record no pass holds applies to nothing now.
      if (::access(record_path.c_str(), F_OK) == 0) {
        if (auto held = lock_progress(record_path); held && *held) {
          remove_new_file(folder_, named_new_file((*held)->get(), path_));
          (void)::unlink(record_path.c_str());
        }
      }
      return nullptr;
    }
    const int fd = file->fd.get();
    // An append cut short by a crash is taken away under this lock before the pass fixes its
    // end, taken up or not: the pass ends at a line's end, and an append made while it runs
    // (which takes such a line away too) lands after it, never inside what it reads.
    auto size = static_cast<std::uint64_t>(file->st.st_size);
    auto cut = cut_append_start(fd, size);
    if (!cut) {
      unreadable(cut.error());
      return nullptr;
    }
    const std::uint64_t end = cut->value_or(size);
    if (*cut && writable) (void)drop_cut_append(fd, size);

    // No other pass of the queue may run beside this one (another process, another queue
    // value): the record is held from here on.
    Fd record;
    if (auto claimed = lock_progress(record_path)) {
      if (!*claimed) {
        told(FlushStart::Elsewhere);
        return nullptr;
      }
      record = std::move(**claimed);
    }  // (else no record can be made, a folder without write rights: the first checkpoint fails)
    if (record) {
      error_code taking_up;
      pass = take_up_interrupted_pass(record, file->fd, end, taking_up);
      if (taking_up) {
        unreadable(taking_up);
        return nullptr;
      }
    }
    if (!pass) {
      auto state = std::make_unique<FlushPass::State>(std::move(file->fd), file->st, end);
      state->progress = std::move(record);
      pass.reset(new FlushPass(*this, 0, std::move(state)));
      counted = *counted_;
      pin_count(static_cast<std::uint64_t>(file->st.st_dev), static_cast<std::uint64_t>(file->st.st_ino), end);
    }
    // Appends go on while the pass counts and runs, and land after its end.
    (void)::flock(pass->state_->source.get(), LOCK_UN);
  }
  remove_abandoned_temps(folder_, path_);
  // Counted without the lock appends take: the bytes the pass covers never change.
  FlushPass::State& s = *pass->state_;
  if (!s.count_known) {
    // Taken up: what it has to send, and the lines the interrupted pass kept, which stay in
    // the queue (offered again by the next flush, as any pass's kept lines are). Not a count
    // of the queue, which reports of the count would wait for in vain: they count it meanwhile.
    run_count_hook();
    auto unsent = records_between(s.source.get(), s.settled, s.end);
    auto kept = s.out ? records_between(s.out->fd.get(), 0, s.written) : result<std::size_t>(std::size_t{0});
    if (!unsent || !kept) {
      // Left as it is, record and all, for the next flush.
      unreadable(unsent ? kept.error() : unsent.error());
      return nullptr;
    }
    pass->total_ = *unsent + *kept;
    if (*unsent == 0) {
      // Nothing left to send: the settled lines leave the queue now.
      if (auto r = pass->finish(); !r)
        logging::error("queue", "an interrupted offline flush could not be taken up: {}", r.error().message());
      return nullptr;
    }
    told(FlushStart::Begun);
    return pass;
  }
  const CountTurn turn(*this);
  auto total = count_into(counted, s.source.get(), s.end);
  // The count goes on from here for `len`, and the reports waiting for it are told (that it is
  // not known, when it failed).
  if (!total) {
    tell_waiting(std::nullopt);
    unreadable(total.error());
    return nullptr;
  }
  if (!note_count_end(counted, s.source.get())) {
    // The file was replaced while it was counted (the pass goes on with the one it counted):
    // its count is not the queue's. The reports waiting for one are told that none is known,
    // and later ones count the file that bears the name.
    forget_known();
    tell_waiting(std::nullopt);
  }
  if (*total == 0) return nullptr;
  pass->total_ = *total;
  told(FlushStart::Begun);
  return pass;
}

std::optional<std::uint64_t> OfflineQueue::flush_progress() const {
  Fd fd(::open(progress_path(path_).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto record = read_progress(fd.get(), path_);
  if (!record) return std::nullopt;
  return record->settled;
}

std::uint64_t FlushPass::read_offset() const { return state_->lines.offset(); }

result<void> FlushPass::checkpoint(std::uint64_t settled) {
  State& s = *state_;
  if (settled <= s.settled || settled > s.end) return {};
  const fs::path& folder = queue_.folder_;
  const fs::path& path = queue_.path_;
  // What was carried first, then the record that counts on it.
  if (auto r = s.write_pending(folder, path); !r) return r;
  if (s.out && s.synced < s.written) {
    if (::fdatasync(s.out->fd.get()) != 0) return last_error();
    s.synced = s.written;
  }
  auto digests = settled_digests(s.source.get(), settled);
  if (!digests) return digests.error();
  ProgressRecord record{static_cast<std::uint64_t>(s.source_stat.st_dev),
                        static_cast<std::uint64_t>(s.source_stat.st_ino),
                        settled,
                        s.written,
                        digests->first,
                        digests->second,
                        s.out ? fs::path(s.out->name).filename().string() : std::string()};
  const fs::path record_path = progress_path(path);
  if (!s.progress) {
    // None could be made as the pass began. One that another pass holds is left as it is, and
    // this pass stops.
    auto claimed = lock_progress(record_path);
    if (!claimed) return claimed.error();
    if (!*claimed) return system_error(EWOULDBLOCK);
    if (::ftruncate((*claimed)->get(), 0) != 0) return last_error();
    s.progress = std::move(**claimed);
  }
  if (!s.recorded) {
    if (auto r = sync_folder(folder); !r) return r;
  }
  // One write of one short line at the start of the file: a later record never reads as an
  // earlier one (a record cut short fails its digest and is passed over).
  const std::string line = progress_line(record);
  if (::pwrite(s.progress.get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) return last_error();
  if (::fdatasync(s.progress.get()) != 0) return last_error();
  s.recorded = true;
  s.settled = settled;
  return {};
}

result<std::vector<QueuedMessage>> FlushPass::next(std::size_t batch_bytes) {
  auto lines = next_lines(batch_bytes);
  if (!lines) return lines.error();
  std::vector<QueuedMessage> messages;
  messages.reserve(lines->size());
  // The lines next_lines takes for records are the lines from_line reads.
  for (const auto& record : *lines) {
    if (auto m = from_line(record.line)) messages.push_back(std::move(*m));
  }
  return messages;
}

result<std::vector<RecordLine>> FlushPass::next_lines(std::size_t batch_bytes, std::size_t hold_below) {
  std::vector<RecordLine> records;
  std::string aside;
  std::size_t bytes = 0;
  while (bytes < batch_bytes || records.empty()) {
    const std::uint64_t start = state_->lines.offset();
    auto line = state_->lines.next();
    if (!line) return line.error();
    if (!*line) break;
    if (is_blank(**line)) continue;
    bytes += (*line)->size();
    RecordLine record;
    if (scan_record(**line, record)) {
      record.offset = start;
      record.length = state_->lines.offset() - start - (state_->lines.complete() ? 1 : 0);
      if ((*line)->size() < hold_below) {
        record.line = state_->lines.take_last();
      } else {
        record.in_file = true;
        state_->lines.drop_last();
      }
      records.push_back(std::move(record));
    } else {
      // Not sent, and not destroyed either.
      aside.append(**line);
      aside.push_back('\n');
      if (aside.size() >= batch_bytes) {
        if (auto r = set_aside(aside); !r) return r.error();
      }
    }
  }
  if (auto r = set_aside(aside); !r) return r.error();
  return records;
}

result<void> FlushPass::read_span(std::uint64_t at, std::uint64_t size,
                                  const std::function<void(std::string_view)>& piece) const {
  constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
  for (std::uint64_t done = 0; done < size;) {
    const auto want = static_cast<std::size_t>(std::min(kPiece, size - done));
    auto bytes = read_at(state_->source.get(), at + done, want);
    if (!bytes) return bytes.error();
    if (bytes->size() != want) return system_error(EIO);  // the file the pass reads only grows
    piece(*bytes);
    done += want;
  }
  return {};
}

result<void> FlushPass::carry_lines(const std::vector<LineSpan>& lines) {
  State& s = *state_;
  for (const auto& span : lines) {
    result<void> carried;
    auto read = read_span(span.offset, span.length, [&](std::string_view piece) {
      if (carried) carried = s.carry_bytes(piece, queue_.folder_, queue_.path_);
    });
    if (!read) return read;
    if (!carried) return carried;
    if (auto r = s.carry_bytes("\n", queue_.folder_, queue_.path_); !r) return r;
    ++s.carried;
  }
  return {};
}

result<void> FlushPass::set_aside(std::string& lines) {
  if (lines.empty()) return {};
  auto r = append_synced(queue_.folder_, unreadable_path(queue_.path_), lines);
  lines.clear();
  if (!r) return r.error();
  return {};
}

result<void> FlushPass::carry(const std::vector<QueuedMessage>& messages) {
  for (const auto& m : messages) {
    auto line = to_line(m);
    if (!line) return line.error();
    line->push_back('\n');
    state_->note_carried(*line);
    state_->pending += *line;
    state_->written += line->size();
    ++state_->carried;
    if (state_->pending.size() >= (1 << 20)) {
      if (auto r = state_->write_pending(queue_.folder_, queue_.path_); !r) return r;
    }
  }
  return {};
}

result<void> FlushPass::carry_rest() {
  State& s = *state_;
  constexpr std::size_t kHeld = std::size_t{1} << 20;  // longer lines are copied from the file
  for (;;) {
    auto batch = next_lines(kHeld, kHeld);
    if (!batch) return batch.error();
    if (batch->empty()) return {};
    for (auto& record : *batch) {
      if (record.in_file) {
        if (auto r = carry_lines({LineSpan{record.offset, record.length}}); !r) return r;
        continue;
      }
      if (auto r = s.carry_bytes(record.line, queue_.folder_, queue_.path_); !r) return r;
      if (auto r = s.carry_bytes("\n", queue_.folder_, queue_.path_); !r) return r;
      ++s.carried;
      std::string().swap(record.line);
    }
  }
}

result<void> FlushPass::finish() {
  // What was carried is written and synced before the lock appends take (a pass that kept the
  // rest of a long queue carried as much): under it, only what was appended meanwhile is.
  State& s = *state_;
  if (auto r = s.write_pending(queue_.folder_, queue_.path_); !r) return r;
  if (s.out && s.synced < s.written) {
    if (::fdatasync(s.out->fd.get()) != 0) return last_error();
    s.synced = s.written;
  }
  const OfflineQueue::Hold hold(queue_);
  return finish_locked();
}

result<void> FlushPass::finish_locked() {
  State& s = *state_;
  // Once the queue is replaced (or found cleared), the progress record applies to nothing.
  struct Unrecord {
    State& s;
    const fs::path& path;
    bool done = false;
    ~Unrecord() {
      if (!done) return;
      // Removed while still held, then let go: a pass that begins from here on makes its own.
      if (s.progress) (void)::unlink(progress_path(path).c_str());
      s.progress.reset();
      s.recorded = false;
    }
  } unrecord{s, queue_.path_};
  // Where the appends made while the pass ran end, when none was cut short.
  std::optional<std::uint64_t> appended_to;
  const OfflineQueue::Appends appends = *queue_.appends_;
  queue_.forget_count();
  const fs::path& folder = queue_.folder_;
  const fs::path& path = queue_.path_;
  if (auto r = s.write_pending(folder, path); !r) return r;

  // Under the lock no one appends: what the file holds beyond what the pass read
  // was appended meanwhile. A queue cleared or replaced while the pass ran (the
  // user's Clear) holds what its clearer left: the records this pass carried came
  // from the file that was cleared, and putting them back would undo the Clear.
  auto current = open_locked(path, O_RDONLY, LOCK_EX, false);
  if (!current) return current.error();
  if (!current->fd || !same_file(current->st, s.source_stat)) {
    unrecord.done = true;
    return {};
  }
  if (S_ISREG(current->st.st_mode)) {
    // An append cut short by a crash at the end is left behind with the old file.
    const auto had = static_cast<std::uint64_t>(current->st.st_size);
    auto cut = cut_append_start(current->fd.get(), had);
    if (!cut) return cut.error();
    const auto size = cut->value_or(had);
    if (*cut) log_cut_append(had - size);
    if (!*cut && size >= s.end) appended_to = size;
    // The pass ends at a line's end (a cut append was taken away before it began) and the
    // bytes it read never change: what lies beyond was appended meanwhile. A file cut back
    // below that end was cut by something else; it is kept whole rather than lose a line.
    std::uint64_t at = s.end;
    if (size < s.end) {
      logging::error("queue", "the offline queue file was cut back below what its flush read ({} of {} bytes); it "
                     "is kept whole",
                     size, s.end);
      at = 0;
    }
    bool leading = true;  // the line feed that closed a cut last line is dropped
    char last = '\n';
    while (at < size) {
      auto block = read_at(current->fd.get(), at, static_cast<std::size_t>(std::min<std::uint64_t>(size - at, 1 << 20)));
      if (!block) return block.error();
      if (block->empty()) break;
      at += block->size();
      std::string_view bytes(*block);
      if (leading) {
        const auto first = bytes.find_first_not_of("\r\n");
        if (first == std::string_view::npos) continue;
        bytes.remove_prefix(first);
        leading = false;
      }
      s.pending.append(bytes);
      last = bytes.back();
      if (auto r = s.write_pending(folder, path); !r) return r;
    }
    if (last != '\n') {
      s.pending.push_back('\n');
      if (auto r = s.write_pending(folder, path); !r) return r;
    }
  }

  if (!s.out) {
    // Nothing carried and nothing appended: the queue is empty.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    unrecord.done = true;
    return sync_folder(folder);
  }
  struct stat made {};
  if (::fsync(s.out->fd.get()) != 0 || ::fstat(s.out->fd.get(), &made) != 0) return last_error();
  if (::rename(s.out->name.c_str(), path.c_str()) != 0) return last_error();
  s.out->name.clear();
  // The queue file now: appends need not wait for the pass to be dropped.
  (void)::flock(s.out->fd.get(), LOCK_UN);
  unrecord.done = true;
  if (!s.count_known) return sync_folder(folder);
  // The carried records are counted already; `len` goes on from there.
  *queue_.counted_ = OfflineQueue::Counted{true,
                                           static_cast<std::uint64_t>(made.st_dev),
                                           static_cast<std::uint64_t>(made.st_ino),
                                           s.written,
                                           s.carried,
                                           s.head,
                                           s.tail};
  // And over what was appended meanwhile, when this value appended all of it (the appends it
  // noted run from the pass's end to the old file's): counted as it was appended.
  const auto more = appends.records_after(static_cast<std::uint64_t>(s.source_stat.st_dev),
                                          static_cast<std::uint64_t>(s.source_stat.st_ino), s.end);
  if (appended_to && more && appends.end == *appended_to) {
    const auto size = static_cast<std::uint64_t>(made.st_size);
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(kFingerprint, size));
    auto tail = read_at(s.out->fd.get(), size - keep, keep);
    OfflineQueue::Counted& c = *queue_.counted_;
    if (tail && tail->size() == keep && c.head.size() >= std::min<std::uint64_t>(kFingerprint, size)) {
      c.records += *more;
      c.offset = size;
      c.tail = std::move(*tail);
      *queue_.appends_ = OfflineQueue::Appends{true, c.device, c.inode, size, size, 0, {}};
    }
  }
  return sync_folder(folder);
}

void set_write_pace(std::chrono::milliseconds per_mib) { write_pace_ms.store(per_mib.count()); }

void set_read_fault(std::function<int(int fd)> fault) {
  std::lock_guard lock(read_fault_lock);
  read_fault_set.store(static_cast<bool>(fault), std::memory_order_release);
  read_fault = std::move(fault);
}

result<std::optional<QueueClaim>> QueueClaim::try_take(const OfflineQueue& queue) {
  if (auto r = ensure_folder(queue.path().parent_path()); !r) return r.error();
  fs::path path = queue.path();
  path += ".lock";
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return last_error();
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<QueueClaim>();
    if (errno != EINTR) return last_error();
  }
  // The file itself is never removed: a claim on a name that another process unlinked and
  // made anew would not exclude anyone.
  return std::optional<QueueClaim>(QueueClaim(fd.release()));
}

QueueClaim::QueueClaim(QueueClaim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

QueueClaim& QueueClaim::operator=(QueueClaim&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

QueueClaim::~QueueClaim() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vorlent::queue
