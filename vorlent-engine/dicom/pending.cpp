#include "dicom/pending.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "config/json_read.hpp"
#include "util/fd_io.hpp"
#include "vorlent-dicom/spool.hpp"

namespace vorlent::dicom::pending {

namespace json = boost::json;
namespace fs = std::filesystem;
using boost::system::error_code;
using vorlent_dicom::DicomError;
using vorlent_dicom::StoredObject;

namespace {

using util::last_error;

// The error of a failed step while writing `temp`: `fd` (when open) is closed and
// `temp` removed, so nothing half-written is left.
error_code give_up_temp(int fd, const fs::path& temp) {
  const error_code ec = last_error();
  if (fd >= 0) ::close(fd);
  ::unlink(temp.c_str());
  return ec;
}

}  // namespace

std::string PendingReports::name_of(const StoredObject& object) {
  return vorlent_dicom::spool::path_component(object.association_id + "-" + object.sop_instance_uid) + ".json";
}

std::string PendingReports::encode(const StoredObject& o, const std::optional<MoveMatch>& move,
                                   const Attempts& attempts) {
  json::object record;
  record["sop_class_uid"] = o.sop_class_uid;
  record["sop_instance_uid"] = o.sop_instance_uid;
  record["study_instance_uid"] = o.study_instance_uid;
  record["series_instance_uid"] = o.series_instance_uid;
  record["transfer_syntax_uid"] = o.transfer_syntax_uid;
  record["association_id"] = o.association_id;
  if (o.move_originator) record["move_originator"] = *o.move_originator;
  else record["move_originator"] = nullptr;
  if (o.move_originator_message_id) record["move_originator_message_id"] = *o.move_originator_message_id;
  else record["move_originator_message_id"] = nullptr;
  record["bytes"] = o.bytes;
  if (move) record["move_action_run_id"] = move->key;
  else record["move_action_run_id"] = nullptr;
  record["move_matched_on_study"] = move && move->by_secondary_key;
  if (attempts.any()) {
    json::object a;
    a["failures"] = attempts.failures;
    a["missing"] = attempts.missing;
    a["retry_at"] = attempts.retry_at_ms;
    a["run"] = attempts.run;
    if (attempts.logged != 0) a["logged"] = attempts.logged;
    record["attempts"] = std::move(a);
  }
  return json::serialize(record);
}

namespace {

// The attempts member of a record; none when it is absent or not as written.
Attempts read_attempts(const json::object& record) {
  Attempts out;
  const json::value* v = record.if_contains("attempts");
  if (v == nullptr || !v->is_object()) return out;
  const json::object& a = v->as_object();
  auto count = [&](const char* key) -> unsigned {
    const json::value* m = a.if_contains(key);
    if (m == nullptr) return 0;
    if (m->is_uint64()) return static_cast<unsigned>(std::min<std::uint64_t>(m->as_uint64(), 1u << 20));
    if (m->is_int64() && m->as_int64() >= 0)
      return static_cast<unsigned>(std::min<std::int64_t>(m->as_int64(), 1 << 20));
    return 0;
  };
  out.failures = count("failures");
  out.missing = count("missing");
  if (const json::value* at = a.if_contains("retry_at"); at != nullptr) {
    if (at->is_int64()) out.retry_at_ms = at->as_int64();
    else if (at->is_uint64() && at->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      out.retry_at_ms = static_cast<std::int64_t>(at->as_uint64());
  }
  if (const json::value* run = a.if_contains("run"); run != nullptr) {
    if (run->is_uint64()) out.run = run->as_uint64();
    else if (run->is_int64() && run->as_int64() >= 0) out.run = static_cast<std::uint64_t>(run->as_int64());
  }
  if (const json::value* logged = a.if_contains("logged"); logged != nullptr) {
    if (logged->is_uint64()) out.logged = logged->as_uint64();
    else if (logged->is_int64() && logged->as_int64() >= 0) out.logged = static_cast<std::uint64_t>(logged->as_int64());
  }
  return out;
}

}  // namespace

Attempts PendingReports::attempts_of(std::string_view text) {
  // Most records hold none: those are not parsed.
  if (text.find("\"attempts\"") == std::string_view::npos) return {};
  Attempts out;
  (void)decode(text, nullptr, &out);
  return out;
}

std::optional<StoredObject> PendingReports::decode(std::string_view text, std::optional<MoveMatch>* move,
                                                   Attempts* attempts) {
  boost::system::error_code ec;
  // UIDs are a device's bytes.
  json::value v = config::json_read::parse_document(text, ec, config::json_read::Utf8::AsWritten);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& r = v.as_object();
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    const json::value* m = r.if_contains(key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return std::string(m->as_string());
  };
  StoredObject o;
  auto sop_class = text_of("sop_class_uid");
  auto sop_instance = text_of("sop_instance_uid");
  auto study = text_of("study_instance_uid");
  auto series = text_of("series_instance_uid");
  auto ts = text_of("transfer_syntax_uid");
  auto association = text_of("association_id");
  const json::value* bytes = r.if_contains("bytes");
  if (!sop_class || !sop_instance || !study || !series || !ts || !association || bytes == nullptr ||
      (!bytes->is_uint64() && !(bytes->is_int64() && bytes->as_int64() >= 0)))
    return std::nullopt;
  o.sop_class_uid = std::move(*sop_class);
  o.sop_instance_uid = std::move(*sop_instance);
  o.study_instance_uid = std::move(*study);
  o.series_instance_uid = std::move(*series);
  o.transfer_syntax_uid = std::move(*ts);
  o.association_id = std::move(*association);
  o.move_originator = text_of("move_originator");
  if (const json::value* id = r.if_contains("move_originator_message_id"); id != nullptr) {
    if (id->is_uint64() && id->as_uint64() <= 0xFFFF) o.move_originator_message_id = static_cast<std::uint16_t>(id->as_uint64());
    else if (id->is_int64() && id->as_int64() >= 0 && id->as_int64() <= 0xFFFF)
      o.move_originator_message_id = static_cast<std::uint16_t>(id->as_int64());
  }
  o.bytes = bytes->is_uint64() ? bytes->as_uint64() : static_cast<std::uint64_t>(bytes->as_int64());
  if (move != nullptr) {
    move->reset();
    if (auto run = text_of("move_action_run_id")) {
      const json::value* on_study = r.if_contains("move_matched_on_study");
      *move = MoveMatch{std::move(*run), on_study != nullptr && on_study->is_bool() && on_study->as_bool()};
    }
  }
  if (attempts != nullptr) *attempts = read_attempts(r);
  return o;
}

// ---- the journal --------------------------------------------------------------

namespace {

// A record's name as the journal and the folder hold it: a sanitized component
// ending in ".json" (which also keeps a name cut short from reading as another).
bool is_record_name(std::string_view name) {
  return name.size() > 5 && name.size() <= 4096 && name.ends_with(".json") &&
         vorlent_dicom::spool::sanitize_component(name) == name;
}

// A small file's bytes: the error, or the text (`longer` when it holds more than `limit`).
struct SmallFile {
  error_code error;
  bool missing = false;
  bool longer = false;
  std::string text;
};

SmallFile read_small_file(const fs::path& path, std::size_t limit) {
  SmallFile out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.missing = errno == ENOENT;
    out.error = last_error();
    return out;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = last_error();
      break;
    }
    if (n == 0) break;
    if (out.text.size() + static_cast<std::size_t>(n) > limit) {
      out.longer = true;
      break;
    }
    out.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// One line of the journal as read.
struct Line {
  enum class Kind { Record, Done, Unreadable } kind = Kind::Unreadable;
  std::string_view name;
  std::string_view text;  // of a record
};

// `whole`: the line ended with its line break. A line that ends where zeros
// begin (a block a power loss left unwritten) counts only when its record reads
// whole: most often it is the start of a line whose rest is lost.
Line classify(std::string_view line, bool whole) {
  Line out;
  if (line.starts_with('+')) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return out;
    out.name = line.substr(1, space - 1);
    out.text = line.substr(space + 1);
    if (!is_record_name(out.name) || (!whole && !PendingReports::decode(out.text))) return Line{};
    out.kind = Line::Kind::Record;
  } else if (line.starts_with('-') && is_record_name(line.substr(1))) {
    out.name = line.substr(1);
    out.kind = Line::Kind::Done;
  }
  return out;
}

// What a pass over the journal met besides its lines.
struct Pass {
  std::size_t lines = 0;          // lines that count (records and ends)
  std::size_t unreadable = 0;     // lines that were no record (a line cut short by a crash among them)
  std::uint64_t zero_bytes = 0;   // bytes of zeros passed over
  bool torn = false;              // the journal ends within a line
  std::uint64_t end = 0;          // where the last line that counts ends
  error_code error;               // a read failed there
};

// Hands every line of the journal from `from` up to `to` (or its end) to `fn`
// (the line, where it starts, whether it ended with its line break). Zeros are
// no part of any line: a run of them ends the line before it and the next line
// starts after them, so the records a zeroed block did not cover are all kept.
// Lines longer than kMaxRecordBytes are unreadable and never held whole.
// `stopping`, when given, is asked before each block: true gives the pass up
// there, as a read error (operation_canceled).
template <typename Fn>
Pass read_lines(int fd, std::uint64_t from, std::uint64_t to, Fn&& fn, const std::function<bool()>* stopping = nullptr) {
  Pass pass;
  pass.end = from;
  std::vector<char> buffer(1u << 16);
  std::string line;
  std::uint64_t start = from;  // where `line` starts
  bool overlong = false;
  std::uint64_t at = from;
  auto finish = [&](bool whole) {
    if (overlong || line.empty()) {
      if (overlong) ++pass.unreadable;
    } else if (classify(line, whole).kind == Line::Kind::Unreadable) {
      ++pass.unreadable;
    } else {
      ++pass.lines;
      fn(std::string_view(line), start, whole);
      pass.end = at;
    }
    line.clear();
    overlong = false;
  };
  while (at < to) {
    if (stopping && *stopping && (*stopping)()) {
      pass.error = make_error_code(boost::system::errc::operation_canceled);
      return pass;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - at));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      pass.error = last_error();
      return pass;
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      if (chunk.front() == '\0') {
        // A run of zeros: the line before it (if any) ends here.
        if (!line.empty() || overlong) finish(false);
        const auto run = std::min(chunk.find_first_not_of('\0'), chunk.size());
        pass.zero_bytes += run;
        at += run;
        chunk.remove_prefix(run);
        start = at;
        continue;
      }
      const auto stop = chunk.find_first_of(std::string_view("\n\0", 2));
      const std::string_view piece = chunk.substr(0, stop);
      if (!overlong) {
        if (line.size() + piece.size() > PendingReports::kMaxRecordBytes) {
          overlong = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(piece);
        }
      }
      at += piece.size();
      chunk.remove_prefix(piece.size());
      if (stop == std::string_view::npos) break;
      if (chunk.front() == '\n') {
        at += 1;
        chunk.remove_prefix(1);
        const bool had_text = !line.empty() || overlong;
        finish(true);
        if (!had_text) pass.end = at;  // an empty line
        start = at;
      }
    }
  }
  // What follows the last line break is a line cut short by a crash.
  if (!line.empty() || overlong) {
    pass.torn = true;
    ++pass.unreadable;
  }
  return pass;
}

// What a record costs in memory: its text and name and the map's share.
std::uint64_t cost_of(std::string_view name, std::string_view text) {
  return name.size() + text.size() + PendingReports::kEntryOverhead;
}

}  // namespace

namespace {

// Finds the reported part at the start of what a window leaves out: walks the
// records from where the window stopped taking them, in step with the ends of
// records read after them, and passes over each record whose own end comes
// later. Reports run oldest first, so the ends come in the records' order and
// one pass over the journal finds where the live records start, instead of a
// read of the whole rest for every window of reported records. A record is
// passed over only on its own name's end read after it; an end out of that
// order stops nothing but the walk, so what is passed over is always done.
class ReportedPrefix {
 public:
  explicit ReportedPrefix(int fd) : fd_(fd) {}

  // Where the walk starts (the first record the window left out).
  void start(std::uint64_t at) {
    at_ = skip_ = at;
    started_ = true;
  }
  bool started() const { return started_; }
  // The end of record `name`, or a record written again under its name (with
  // its attempts), read at `end_at`: the earlier lines of that name are done.
  void ended(std::string_view name, std::uint64_t end_at) {
    if (!started_ || stopped_) return;
    if (!next_ && !read_next(end_at)) {
      remember(name, end_at);
      return;
    }
    if (next_->start >= end_at || next_->name != name) {
      // An end out of turn (a record written again, a report that failed
      // first): the walk meets its record later.
      remember(name, end_at);
      return;
    }
    pass_next();
    // Ends read out of turn that belong to the records after it.
    while (!early_.empty() && read_next(end_at)) {
      const auto it = early_.find(next_->name);
      if (it == early_.end()) break;
      const bool before = next_->start < it->second;
      early_bytes_ -= it->first.size() + kEarlyOverhead;
      early_.erase(it);
      if (!before) break;  // a record written after that end
      pass_next();
    }
  }
  // Where the records not known to be done start, and the lines before it from
  // where the walk started.
  std::uint64_t skip() const { return skip_; }
  std::size_t lines() const { return lines_; }

 private:
  struct Record {
    std::string name;
    std::uint64_t start = 0;
    std::uint64_t end = 0;    // after its line break
    std::size_t lines = 0;    // lines that count from the last record read up to and with it
  };

  // Ends out of turn kept at most (names and their share of the map).
  static constexpr std::size_t kEarlyBytes = 1u << 20;
  static constexpr std::size_t kEarlyOverhead = 64;

  void pass_next() {
    skip_ = next_->end;
    lines_ += next_->lines;
    next_.reset();
  }
  void remember(std::string_view name, std::uint64_t at) {
    if (early_bytes_ + name.size() + kEarlyOverhead > kEarlyBytes) return;  // the walk may stop there
    auto [it, added] = early_.try_emplace(std::string(name), at);
    if (added) early_bytes_ += name.size() + kEarlyOverhead;
    else it->second = at;
  }

  // Reads up to the next record before `limit`; false when there is none there
  // or the walk had to stop (zeros, an overlong line, a read error).
  bool read_next(std::uint64_t limit) {
    for (;;) {
      if (at_ >= limit) return false;
      const auto stop = buffer_.find('\n', scanned_);
      if (stop == std::string::npos) {
        scanned_ = buffer_.size();
        if (buffer_.size() > PendingReports::kMaxRecordBytes) return halt();
        char chunk[1u << 16];
        const std::uint64_t want_at = at_ + buffer_.size();
        const ssize_t n = ::pread(fd_, chunk, sizeof chunk, static_cast<off_t>(want_at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return halt();
        buffer_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const std::string_view text(buffer_.data(), stop);
      const std::uint64_t start = at_;
      if (text.find('\0') != std::string_view::npos) return halt();
      const Line line = classify(text, true);
      const std::uint64_t end = start + stop + 1;
      if (line.kind == Line::Kind::Record) {
        next_ = Record{std::string(line.name), start, end, passed_ + 1};
        passed_ = 0;
        drop(stop + 1);
        return true;
      }
      if (line.kind == Line::Kind::Done) ++passed_;
      drop(stop + 1);
    }
  }
  void drop(std::size_t n) {
    buffer_.erase(0, n);
    at_ += n;
    scanned_ = 0;
  }
  bool halt() {
    stopped_ = true;
    return false;
  }

  int fd_;
  bool started_ = false;
  bool stopped_ = false;
  std::uint64_t at_ = 0;     // where `buffer_` starts
  std::uint64_t skip_ = 0;
  std::size_t lines_ = 0;
  std::string buffer_;
  std::size_t scanned_ = 0;  // of `buffer_`, searched for a line break
  std::size_t passed_ = 0;   // ends of records read since the last record
  std::optional<Record> next_;
  std::unordered_map<std::string, std::uint64_t> early_;  // ends out of turn: where each was read
  std::size_t early_bytes_ = 0;
};

}  // namespace

struct PendingReports::State {
  struct Entry {
    std::string text;         // the record (empty while an earlier version's file is unread)
    bool in_journal = false;  // the journal holds it
    bool file = false;        // a file <name> of an earlier version holds it
  };

  // Records gathered by reading the journal from some point on, while they fit.
  struct Window {
    std::uint64_t room = 0;
    std::uint64_t used = 0;
    std::map<std::string, Entry> records;
    std::optional<std::uint64_t> beyond;  // where the first record left out starts
    std::size_t tail_lines = 0;           // lines from there on
    ReportedPrefix* reported = nullptr;   // walks the reported records from `beyond` on

    void apply(std::string_view text_line, std::uint64_t start, bool whole) {
      const Line line = classify(text_line, whole);
      if (beyond) ++tail_lines;
      if (line.kind == Line::Kind::Done) {
        if (auto it = records.find(std::string(line.name)); it != records.end()) {
          used -= cost_of(it->first, it->second.text);
          records.erase(it);
        } else if (beyond && reported != nullptr) {
          reported->ended(line.name, start);
        }
        return;
      }
      // A record written again with its attempts passes over its earlier line.
      if (beyond && reported != nullptr && PendingReports::attempts_of(line.text).any())
        reported->ended(line.name, start);
      const std::string name(line.name);
      // A later record of the same name replaces the earlier one.
      if (auto it = records.find(name); it != records.end()) {
        used -= cost_of(it->first, it->second.text);
        records.erase(it);
      }
      const std::uint64_t cost = cost_of(line.name, line.text);
      if (!beyond && (used + cost <= room || (records.empty() && used == 0))) {
        used += cost;
        records.emplace(name, Entry{std::string(line.text), true, false});
        return;
      }
      if (!beyond) {
        beyond = start;
        tail_lines = 1;
        if (reported != nullptr) reported->start(start);
      }
    }

    // Passes over the records left out that are known to be done: they are
    // neither read again for the next window nor copied by a rewrite.
    void pass_reported() {
      if (!beyond || reported == nullptr || !reported->started() || reported->skip() <= *beyond) return;
      beyond = reported->skip();
      tail_lines -= std::min(tail_lines, reported->lines());
    }
  };

  std::mutex lock;
  std::condition_variable cv;
  std::uint64_t max_live_bytes = kMaxLiveBytes;
  bool loaded = false;
  std::map<std::string, Entry> live;  // the records in memory, by name: oldest association first
  std::uint64_t live_bytes = 0;       // what they cost (cost_of)
  std::size_t in_journal = 0;         // live entries the journal holds
  std::size_t lines = 0;              // lines in the journal that count
  // The journal holds records from here on that are not in memory (they did not
  // fit); every record in memory is written before this point.
  std::optional<std::uint64_t> beyond;
  std::size_t tail_lines = 0;  // lines from `beyond` on
  std::uint64_t size = 0;      // where the next line goes
  bool torn = false;           // the journal read ends within a line
  // What the first read could not read: lines that were no record, and zeros.
  std::size_t skipped = 0;
  std::uint64_t zero_bytes = 0;
  // What a line cut short at the journal's end held, set aside as it was opened.
  std::size_t tail_skipped = 0;
  std::uint64_t tail_zero_bytes = 0;
  // The journal could not be read (a read error): never rewritten.
  bool keep_journal = false;
  error_code read_error;
  std::vector<std::string> leftover_files;  // files of records the journal holds too

  int fd = -1;                  // the journal, open for appending
  std::uint64_t epoch = 0;      // one per opened journal (synced)
  std::uint64_t generation = 0; // one per file at the journal's path
  bool broken = false;          // a write or sync of the open journal failed
  error_code broken_error;
  std::uint64_t appended = 0;  // lines appended to the open journal
  std::uint64_t synced = 0;    // of them, synced
  bool syncing = false;
  bool refilling = false;      // a read for more records runs
  // The first read: running (stores append meanwhile, their lines read at its
  // end), and where the journal ended when it was opened before it (early).
  bool reading = false;
  bool opened_early = false;
  bool rewriting = false;      // a rewrite copies the journal's lines without the lock
  std::uint64_t early_end = 0;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  bool fits(std::uint64_t cost) const { return live_bytes + cost <= max_live_bytes || live.empty(); }
  void put(const std::string& name, std::string text, bool journal) {
    Entry& e = live[name];
    if (!e.text.empty() || e.in_journal || e.file) live_bytes -= cost_of(name, e.text);
    live_bytes += cost_of(name, text);
    e.text = std::move(text);
    if (journal && !e.in_journal) ++in_journal;
    e.in_journal = e.in_journal || journal;
  }
  void drop(std::map<std::string, Entry>::iterator it) {
    live_bytes -= cost_of(it->first, it->second.text);
    if (it->second.in_journal) --in_journal;
    live.erase(it);
  }
  std::size_t dead() const {
    const std::size_t counted = tail_lines + in_journal;
    return lines > counted ? lines - counted : 0;
  }

  // Takes the records a window gathered (every one of them is newer than the
  // records in memory).
  void take(Window& w) {
    for (auto& [name, e] : w.records) put(name, std::move(e.text), true);
    beyond = w.beyond;
    tail_lines = w.tail_lines;
  }

  // The first read of the journal: every record that fits, and the ends of
  // records past that point too, so that the records in memory are exactly the
  // live ones before it. With the journal opened early, what it held then is
  // read without the lock (`held`), stores appending meanwhile, and the lines
  // they appended with it.
  void read_journal(const fs::path& path, std::unique_lock<std::mutex>& held, const std::function<bool()>& stopping) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      if (errno != ENOENT) {
        read_error = last_error();
        keep_journal = true;
      }
      return;
    }
    Window w;
    w.room = max_live_bytes;
    ReportedPrefix reported(in);
    w.reported = &reported;
    auto apply = [&w](std::string_view line, std::uint64_t start, bool whole) { w.apply(line, start, whole); };
    const bool early = opened_early;
    Pass pass;
    if (early) {
      const std::uint64_t to = early_end;
      held.unlock();
      pass = read_lines(in, 0, to, apply, &stopping);
      held.lock();
      if (!pass.error) {
        // The lines stores appended meanwhile (whole: each was written in one piece).
        const Pass appended = read_lines(in, to, size, apply);
        pass.lines += appended.lines;
        pass.unreadable += appended.unreadable;
        pass.zero_bytes += appended.zero_bytes;
        if (appended.error) pass.error = appended.error;
      }
    } else {
      pass = read_lines(in, 0, std::numeric_limits<std::uint64_t>::max(), apply, &stopping);
    }
    ::close(in);
    if (!pass.error) w.pass_reported();
    take(w);
    lines = pass.lines;
    torn = pass.torn;
    if (!early) size = pass.end;
    skipped = pass.unreadable + std::exchange(tail_skipped, 0);
    zero_bytes = pass.zero_bytes + std::exchange(tail_zero_bytes, 0);
    if (pass.error) {
      // The rest is read again later; the journal is kept as it is.
      read_error = pass.error;
      keep_journal = true;
      if (!beyond) beyond = pass.end;
    }
  }

  // Records of earlier versions, one file each.
  void read_files(const fs::path& dir) {
    std::error_code fec;
    for (fs::directory_iterator it(dir, fec), end; !fec && it != end; it.increment(fec)) {
      std::string name = it->path().filename().string();
      if (!is_record_name(name)) continue;
      if (auto e = live.find(name); e != live.end()) {
        if (e->second.in_journal) {
          leftover_files.push_back(std::move(name));  // folded before; its removal did not last
          continue;
        }
      }
      if (!fits(cost_of(name, {}))) continue;  // read at a later start
      auto& entry = live[name];
      if (!entry.file) live_bytes += cost_of(name, {});
      entry.file = true;
    }
  }
};

PendingReports::PendingReports(fs::path dir, std::uint64_t max_live_bytes)
    : dir_(std::move(dir)), state_(std::make_unique<State>()) {
  state_->max_live_bytes = max_live_bytes;
}
PendingReports::~PendingReports() = default;

std::shared_ptr<const PendingReports> PendingReports::for_folder(const fs::path& dir, std::uint64_t max_live_bytes) {
  static std::mutex lock;
  static std::map<fs::path, std::weak_ptr<const PendingReports>> open;
  std::error_code fec;
  fs::path key = fs::absolute(dir, fec).lexically_normal();
  if (fec) key = dir.lexically_normal();
  std::lock_guard held(lock);
  std::erase_if(open, [](const auto& kv) { return kv.second.expired(); });
  if (auto found = open.find(key); found != open.end()) {
    if (auto existing = found->second.lock()) return existing;
  }
  auto made = std::make_shared<const PendingReports>(dir, max_live_bytes);
  open[key] = made;
  return made;
}

namespace {

// Where the line that the journal's last bytes belong to starts (just past the
// last line break; 0 when there is none), read backwards a block at a time.
std::optional<std::uint64_t> last_line_start(int fd, std::uint64_t size) {
  std::vector<char> buffer(1u << 16);
  for (std::uint64_t end = size; end > 0;) {
    const std::uint64_t from = end > buffer.size() ? end - buffer.size() : 0;
    const auto want = static_cast<std::size_t>(end - from);
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(want)) return std::nullopt;
    const std::string_view block(buffer.data(), want);
    if (const auto at = block.rfind('\n'); at != std::string_view::npos) return from + at + 1;
    end = from;
  }
  return 0;
}

// Sets aside the bytes past the journal's last line break: a line a crash cut
// short (with zeros of a block it left unwritten, perhaps). A line is
// acknowledged only once it is synced whole with its line break, so nothing
// acknowledged is in them: their first kMaxRecordBytes are kept in
// unreadable/ beside the journal for a person to look at, and the journal is
// cut back to its last whole line, counting what they held as the read would
// have. The journal's size now; nothing when that cannot be done now (the
// journal is then read first, as it stands).
std::optional<std::uint64_t> set_torn_tail_aside(PendingReports::State& st, int fd, const fs::path& journal,
                                                 std::uint64_t size) {
  const auto from = last_line_start(fd, size);
  if (!from) return std::nullopt;
  const Pass tail = read_lines(fd, *from, size, [](std::string_view, std::uint64_t, bool) {});
  if (tail.error) return std::nullopt;
  const fs::path dir = journal.parent_path();
  const fs::path aside = dir / "unreadable";
  if (::mkdir(aside.c_str(), 0700) == 0) {
    if (!util::sync_dir(dir)) return std::nullopt;
  } else if (errno != EEXIST) {
    return std::nullopt;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  const std::uint64_t keep = std::min<std::uint64_t>(size - *from, PendingReports::kMaxRecordBytes);
  const bool kept = util::write_file_whole(aside / fmt::format("{}.cut-{}", journal.filename().string(), ms), [&](int out) {
    std::vector<char> buffer(1u << 16);
    for (std::uint64_t at = *from; at < *from + keep;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *from + keep - at));
      const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (!util::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
      at += static_cast<std::uint64_t>(n);
    }
    return true;
  });
  if (!kept || ::ftruncate(fd, static_cast<off_t>(*from)) != 0 || ::fsync(fd) != 0) return std::nullopt;
  st.tail_skipped = tail.lines + tail.unreadable;
  st.tail_zero_bytes = tail.zero_bytes;
  return from;
}

// Opens the journal as a start finds it for appending, before it is read, so
// that a store right after a start waits only for its own line. A journal that
// ends within a line has that line set aside first by a caller that writes to
// it (`writer`); else it is read first, and the line cut short is left out by
// the rewrite: one that only reads never cuts a line another may be writing.
// The caller holds the lock.
bool open_early(PendingReports::State& st, const fs::path& journal, bool writer) {
  if (st.opened_early || st.fd >= 0) return st.opened_early;
  const int fd = ::open(journal.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  char last = '\n';
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) != 1)) {
    ::close(fd);
    return false;
  }
  auto size = static_cast<std::uint64_t>(info.st_size);
  if (last != '\n') {
    const auto whole = writer ? set_torn_tail_aside(st, fd, journal, size) : std::nullopt;
    if (!whole) {
      ::close(fd);
      return false;
    }
    size = *whole;
  }
  st.fd = fd;
  st.opened_early = true;
  st.early_end = st.size = size;
  ++st.generation;
  ++st.epoch;
  st.broken = false;
  st.appended = st.synced = 0;
  return true;
}

// Loads the folder once; a caller that finds it being loaded waits for that
// (the caller holds the lock, which the read lets go while it reads what the
// journal held when it was opened).
void ensure_loaded(PendingReports::State& st, std::unique_lock<std::mutex>& held, const fs::path& dir,
                   const fs::path& journal, const std::function<bool()>& stopping = {}, bool writer = false) {
  if (st.loaded) {
    st.cv.wait(held, [&] { return !st.reading; });
    return;
  }
  st.loaded = true;
  st.reading = true;
  (void)open_early(st, journal, writer);
  st.read_journal(journal, held, stopping);
  st.read_files(dir);
  st.reading = false;
  st.cv.notify_all();
}

// One record's line of the journal: "+<name> <text>".
std::string record_line(const std::string& name, const std::string& text) {
  std::string line;
  line.reserve(text.size() + name.size() + 3);
  line += '+';
  line += name;
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

}  // namespace

// Rewrites the journal: the records in memory, then the lines from where the
// records not in memory start (copied as they are, without what could not be
// read), and opens it for appending. The caller holds the lock (`held`) and no
// sync runs; the lock is let go while the bulk of those lines is copied.
static error_code rewrite_journal(PendingReports::State& st, std::unique_lock<std::mutex>& held, const fs::path& dir,
                                  const fs::path& journal) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (!util::sync_dir(dir.parent_path())) return last_error();
  } else if (errno != EEXIST) {
    return last_error();
  }
  // Records of earlier versions that read whole go into the journal.
  for (auto& [name, e] : st.live) {
    if (!e.file || !e.text.empty()) continue;
    SmallFile f = read_small_file(dir / name, PendingReports::kMaxRecordBytes);
    if (f.error || f.longer || !PendingReports::decode(f.text)) continue;  // left to the reporter
    if (st.live_bytes + f.text.size() > st.max_live_bytes) continue;
    st.live_bytes += f.text.size();
    e.text = std::move(f.text);
  }
  fs::path temp = journal;
  temp += ".tmp";
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return last_error();
  std::string buffer;
  std::size_t lines = 0;
  std::uint64_t written = 0;
  bool ok = true;
  auto emit = [&](std::string_view a, std::string_view b, std::string_view c) {
    buffer += a;
    buffer += b;
    buffer += c;
    buffer += '\n';
    ++lines;
    if (buffer.size() >= (1u << 16)) {
      written += buffer.size();
      ok = ok && util::write_all(out, buffer);
      buffer.clear();
    }
  };
  for (const auto& [name, e] : st.live) {
    if (!e.text.empty()) emit("+" + name, " ", e.text);
  }
  std::optional<std::uint64_t> beyond;
  std::size_t tail_lines = 0;
  if (st.beyond && ok) {
    beyond = written + buffer.size();
    const int in = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return give_up_temp(out, temp);
    const std::size_t before = lines;
    auto copy = [&](std::string_view line, std::uint64_t, bool) { emit(line, {}, {}); };
    // The lines up to where the journal ends now are copied and synced without
    // the lock: stores go on appending meanwhile (their lines, and ends of the
    // records copied above, follow in a short second pass with the lock).
    const std::uint64_t from = *st.beyond;
    const std::uint64_t upto = st.size;
    const std::uint64_t generation = st.generation;
    st.rewriting = true;
    held.unlock();
    Pass pass = read_lines(in, from, upto, copy);
    if (!pass.error && ok) {
      written += buffer.size();
      ok = util::write_all(out, buffer) && ::fsync(out) == 0;
      buffer.clear();
    }
    held.lock();
    st.cv.wait(held, [&] { return !st.syncing; });
    st.rewriting = false;
    st.cv.notify_all();
    if (!pass.error && ok && st.generation == generation && !st.broken) {
      pass = read_lines(in, upto, st.size, copy);
    } else if (!pass.error) {
      // The journal was replaced or broke meanwhile: the next rewrite starts anew.
      pass.error = st.broken ? st.broken_error : error_code(EAGAIN, boost::system::system_category());
    }
    ::close(in);
    if (pass.error) {
      errno = pass.error.value();
      return give_up_temp(out, temp);
    }
    tail_lines = lines - before;
  }
  written += buffer.size();
  if (ok) ok = util::write_all(out, buffer) && ::fsync(out) == 0;
  if (!ok) return give_up_temp(out, temp);
  ::close(out);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return give_up_temp(-1, temp);
  if (::rename(temp.c_str(), journal.c_str()) != 0) return give_up_temp(fd, temp);
  // From here on the new journal is the one at the path: lines go to it.
  if (st.fd >= 0) ::close(st.fd);
  st.fd = fd;
  ++st.generation;
  st.appended = st.synced = 0;
  st.size = written;
  st.lines = lines;
  st.beyond = beyond;
  st.tail_lines = tail_lines;
  st.torn = false;
  if (!util::sync_dir(dir)) {
    // The rename may not last: rewritten again before the next line, and the
    // lines waiting for a sync fail.
    st.broken = true;
    st.broken_error = last_error();
    return st.broken_error;
  }
  ++st.epoch;
  st.broken = false;
  st.in_journal = 0;
  for (auto& [name, e] : st.live) {
    e.in_journal = !e.text.empty();
    if (e.in_journal) ++st.in_journal;
    if (e.file && e.in_journal) {
      // The journal holds it now. Should the removal not last, the journal's
      // line still wins at the next start.
      ::unlink((dir / name).c_str());
      e.file = false;
    }
  }
  for (const auto& name : st.leftover_files) ::unlink((dir / name).c_str());
  st.leftover_files.clear();
  return {};
}

// Opens the journal for appending: rewritten, or as it is when it could not be
// read (a line cut short at its end is closed first so that it stays apart).
static error_code open_journal(PendingReports::State& st, std::unique_lock<std::mutex>& held, const fs::path& dir,
                               const fs::path& journal) {
  st.cv.wait(held, [&] { return !st.syncing && !st.refilling && !st.rewriting; });
  if (!st.keep_journal) return rewrite_journal(st, held, dir, journal);
  // Opened again as it stands. Lines whose write or sync failed belong to
  // stores that were refused (or are ends of reports, which may be repeated);
  // a line cut short is closed so that the next one stays whole.
  const int fd = ::open(journal.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return last_error();
  struct stat info {};
  char last = '\n';
  if (::fstat(fd, &info) != 0 || (info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) != 1)) {
    const error_code ec = last_error();
    ::close(fd);
    return ec;
  }
  if (last != '\n' && !util::write_all(fd, "\n")) {
    const error_code ec = last_error();
    ::close(fd);
    return ec;
  }
  if (st.fd >= 0) ::close(st.fd);
  st.fd = fd;
  st.size = static_cast<std::uint64_t>(info.st_size) + (last != '\n' ? 1 : 0);
  ++st.generation;
  ++st.epoch;
  st.broken = false;
  st.appended = st.synced = 0;
  return {};
}

PendingReports::Recovered PendingReports::recover(const std::function<bool()>& stopping) const {
  State& st = *state_;
  std::unique_lock held(st.lock);
  ensure_loaded(st, held, dir_, journal_path(), stopping, true);
  Recovered out;
  std::size_t files = 0;
  for (const auto& [name, e] : st.live) files += e.file ? 1 : 0;
  std::error_code fec;
  if (fs::exists(dir_, fec)) {
    out.compact_error = open_journal(st, held, dir_, journal_path());
    for (const auto& [name, e] : st.live) files -= e.file ? 1 : 0;
    out.folded_files = files;
  }
  out.records = st.live.size();
  out.skipped_lines = st.skipped;
  out.zero_bytes = st.zero_bytes;
  out.cut_short = st.beyond.has_value();
  out.read_error = st.read_error;
  if (out.read_error == boost::system::errc::operation_canceled) {
    // Not a fault of the journal: what the read gathered is let go, and a later
    // start of this spool in this process reads the journal anew (with the lines
    // stores appended meanwhile), as a start of the next process would.
    out.stopped = true;
    out.read_error = {};
    st.live.clear();
    st.live_bytes = 0;
    st.in_journal = 0;
    st.lines = st.tail_lines = st.skipped = 0;
    st.zero_bytes = 0;
    st.beyond.reset();
    st.torn = false;
    st.keep_journal = false;
    st.read_error = {};
    st.leftover_files.clear();
    st.loaded = false;
  }
  return out;
}

boost::system::result<void, DicomError> PendingReports::write(const StoredObject& object,
                                                              const std::optional<MoveMatch>& move) const {
  const std::string name = name_of(object);
  std::string text = encode(object, move);
  const fs::path journal = journal_path();
  if (text.size() + name.size() + 3 > kMaxRecordBytes) {
    return DicomError::spool_io(journal, error_code(E2BIG, boost::system::system_category()));
  }
  const std::string line = record_line(name, text);

  State& st = *state_;
  std::unique_lock held(st.lock);
  // Until the first read is done, a line goes to the journal as a start found
  // it, and the read takes it in with what the journal held: a store right
  // after a start does not wait for the read.
  const bool before_read = (!st.loaded || st.reading) && !st.broken && open_early(st, journal, true);
  if (!before_read) {
    ensure_loaded(st, held, dir_, journal, {}, true);
    if (st.fd < 0 || st.broken) {
      if (const error_code ec = open_journal(st, held, dir_, journal)) return DicomError::spool_io(journal, ec);
    }
  }
  if (!util::write_all(st.fd, line)) {
    // Part of the line may be in the file: the journal is rewritten before the next line.
    st.broken = true;
    st.broken_error = last_error();
    return DicomError::spool_io(journal, st.broken_error);
  }
  const std::uint64_t start = st.size;
  st.size += line.size();
  if (!before_read) {
    // (A line appended before the first read is done is counted and taken by the read.)
    ++st.lines;
    if (!st.beyond && st.fits(cost_of(name, text))) {
      st.put(name, std::move(text), true);
    } else {
      // Kept in the journal alone, read once the records in memory are done.
      if (!st.beyond) {
        st.beyond = start;
        st.tail_lines = 0;
      }
      ++st.tail_lines;
      if (auto it = st.live.find(name); it != st.live.end()) st.drop(it);  // this record replaces it
    }
  }
  const std::uint64_t epoch = st.epoch;
  const std::uint64_t mine = ++st.appended;
  // One sync covers every line appended before it: a store that finds one
  // running waits for it, and the next covers all that came meanwhile.
  for (;;) {
    if (st.epoch != epoch) return {};  // rewritten with this record and synced
    if (st.broken) return DicomError::spool_io(journal, st.broken_error);
    if (st.synced >= mine) return {};
    if (st.syncing) {
      st.cv.wait(held);
      continue;
    }
    st.syncing = true;
    const std::uint64_t upto = st.appended;
    const int fd = st.fd;
    held.unlock();
    const int rc = ::fdatasync(fd);
    const int err = errno;
    held.lock();
    st.syncing = false;
    if (rc == 0) {
      st.synced = std::max(st.synced, upto);
    } else {
      // The lines may be lost whatever a later sync says: written again in a
      // new journal before the next line.
      st.broken = true;
      st.broken_error = error_code(err, boost::system::system_category());
    }
    st.cv.notify_all();
  }
}

namespace {

// Appends the end of a record (not synced: a lost one only means the report is
// repeated; a line not written breaks nothing either, the next rewrite leaves
// the record out). The caller holds the lock.
void append_done(PendingReports::State& st, const std::string& name) {
  if (st.fd < 0 || st.broken) return;
  std::string line;
  line.reserve(name.size() + 2);
  line += '-';
  line += name;
  line += '\n';
  if (util::write_all(st.fd, line)) {
    st.size += line.size();
    ++st.lines;
    if (st.beyond) ++st.tail_lines;
  } else {
    st.broken = true;
    st.broken_error = last_error();
  }
}

}  // namespace

namespace {

// Whether dead lines dominate the journal (the caller holds the lock).
bool due_for_rewrite(const PendingReports::State& st) {
  return !st.keep_journal && st.fd >= 0 &&
         st.dead() > std::max(PendingReports::kCompactAfter, st.in_journal + st.tail_lines);
}

}  // namespace

boost::system::result<bool, error_code> PendingReports::defer(const StoredObject& object,
                                                              const std::optional<MoveMatch>& move,
                                                              const Attempts& attempts) const {
  using Deferred = boost::system::result<bool, error_code>;
  auto failed = [](error_code ec) { return Deferred(boost::system::in_place_error, ec); };
  const std::string name = name_of(object);
  const std::string text = encode(object, move, attempts);
  if (text.size() + name.size() + 3 > kMaxRecordBytes) return failed(error_code(E2BIG, boost::system::system_category()));
  const std::string line = record_line(name, text);

  State& st = *state_;
  std::unique_lock held(st.lock);
  ensure_loaded(st, held, dir_, journal_path(), {}, true);
  auto it = st.live.find(name);
  // A record of an earlier version's file stays where it is until it is folded in.
  if (it != st.live.end() && !it->second.in_journal) return failed(error_code(ENOTSUP, boost::system::system_category()));
  if (st.fd < 0 || st.broken) {
    if (const error_code ec = open_journal(st, held, dir_, journal_path())) return failed(ec);
    it = st.live.find(name);
  }
  if (!util::write_all(st.fd, line)) {
    st.broken = true;
    st.broken_error = last_error();
    return failed(st.broken_error);
  }
  if (!st.beyond) {
    st.beyond = st.size;
    st.tail_lines = 0;
  }
  st.size += line.size();
  ++st.lines;
  ++st.tail_lines;
  if (it != st.live.end()) st.drop(it);
  return due_for_rewrite(st);
}

bool PendingReports::remove(const std::string& name) const {
  State& st = *state_;
  std::unique_lock held(st.lock);
  ensure_loaded(st, held, dir_, journal_path(), {}, true);
  auto it = st.live.find(name);
  if (it == st.live.end()) {
    // Its record may be among those not in memory.
    if (st.beyond) append_done(st, name);
    return false;
  }
  if (it->second.file) ::unlink((dir_ / name).c_str());
  if (it->second.in_journal) append_done(st, name);
  st.drop(it);
  return due_for_rewrite(st);
}

error_code PendingReports::compact() const {
  State& st = *state_;
  std::unique_lock held(st.lock);
  ensure_loaded(st, held, dir_, journal_path(), {}, true);
  if (st.keep_journal) return {};
  st.cv.wait(held, [&] { return !st.syncing && !st.refilling && !st.rewriting; });
  return rewrite_journal(st, held, dir_, journal_path());
}

std::size_t PendingReports::dead_lines() const {
  State& st = *state_;
  std::unique_lock held(st.lock);
  ensure_loaded(st, held, dir_, journal_path());
  return st.dead() + (st.torn ? 1 : 0);
}

bool PendingReports::more() const {
  State& st = *state_;
  std::unique_lock held(st.lock);
  ensure_loaded(st, held, dir_, journal_path());
  return st.beyond.has_value();
}

// Reads on from where the records not in memory start, while they fit. The
// journal is read without the lock (stores go on appending meanwhile); the
// lines appended during the read are then read with it, so the records taken
// are exactly the live ones up to where reading stopped. A journal rewritten
// meanwhile is read at the next call. True when it got on (records taken, or
// where the records not in memory start moved on).
// `waiting`: the bytes of the records in memory that wait for a later attempt,
// which count as done.
static bool refill(PendingReports::State& st, std::unique_lock<std::mutex>& held, const fs::path& journal,
                   std::uint64_t waiting = 0) {
  if (!st.beyond || st.refilling || st.rewriting || (st.live_bytes - waiting) * 2 > st.max_live_bytes) return false;
  if (st.live_bytes >= st.max_live_bytes && !st.live.empty()) return false;  // no room
  const std::uint64_t from = *st.beyond;
  const std::uint64_t to = st.size;
  const std::uint64_t generation = st.generation;
  const int in = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  PendingReports::State::Window w;
  w.room = st.max_live_bytes - st.live_bytes;
  ReportedPrefix reported(in);
  w.reported = &reported;
  auto apply = [&w](std::string_view line, std::uint64_t start, bool whole) { w.apply(line, start, whole); };
  st.refilling = true;
  held.unlock();
  const Pass pass = read_lines(in, from, to, apply);
  held.lock();
  st.refilling = false;
  st.cv.notify_all();
  // (What could not be read there was counted by the first read.)
  bool got_on = false;
  if (!pass.error && st.generation == generation && !st.broken && !read_lines(in, to, st.size, apply).error) {
    w.pass_reported();
    got_on = !w.records.empty() || w.beyond != st.beyond;
    st.take(w);
  }
  ::close(in);
  return got_on;
}

namespace {

// What the records in memory that wait for a later attempt cost.
std::uint64_t waiting_bytes(const PendingReports::State& st, const PendingReports::Waiting& waiting) {
  if (!waiting) return 0;
  std::uint64_t bytes = 0;
  for (const auto& [name, e] : st.live) {
    if (!e.text.empty() && waiting(name, PendingReports::attempts_of(e.text))) bytes += cost_of(name, e.text);
  }
  return bytes;
}

}  // namespace

std::vector<PendingReports::Listed> PendingReports::listing(const Waiting& waiting) const {
  State& st = *state_;
  std::unique_lock held(st.lock);
  ensure_loaded(st, held, dir_, journal_path());
  // The records a window read may all be done further on, or wait for a later
  // attempt: read on then.
  std::uint64_t held_back = waiting_bytes(st, waiting);
  while (refill(st, held, journal_path(), held_back)) {
    held_back = waiting_bytes(st, waiting);
    if (st.live_bytes > held_back) break;
  }
  std::vector<Listed> out;
  out.reserve(st.live.size());
  // Association ids are the time of the association in hexadecimal: of one
  // length for centuries, so the names sort oldest first.
  for (const auto& [name, e] : st.live) out.push_back(Listed{name, attempts_of(e.text)});
  return out;
}

std::vector<std::string> PendingReports::list() const {
  std::vector<std::string> names;
  for (auto& listed : listing()) names.push_back(std::move(listed.name));
  return names;
}

PendingReports::Loaded PendingReports::load(const std::string& name, std::optional<MoveMatch>* move) const {
  Loaded out;
  State& st = *state_;
  std::unique_lock held(st.lock);
  ensure_loaded(st, held, dir_, journal_path());
  auto it = st.live.find(name);
  if (it == st.live.end()) return out;  // reported meanwhile
  std::string text = it->second.text;
  if (text.empty() && it->second.file) {
    // A record of an earlier version, not folded into the journal yet.
    SmallFile f = read_small_file(dir_ / name, kMaxRecordBytes);
    if (f.missing) {
      st.drop(it);
      return out;
    }
    if (f.error) {
      out.state = Loaded::State::Unavailable;
      out.error = f.error;
      return out;
    }
    text = std::move(f.text);
  }
  out.object = decode(text, move);
  out.state = out.object ? Loaded::State::Read : Loaded::State::Damaged;
  return out;
}

std::optional<StoredObject> PendingReports::read(const std::string& name, std::optional<MoveMatch>* move) const {
  return load(name, move).object;
}

boost::system::result<fs::path, error_code> PendingReports::set_aside(const std::string& name,
                                                                     std::string_view record) const {
  State& st = *state_;
  std::unique_lock held(st.lock);
  ensure_loaded(st, held, dir_, journal_path(), {}, true);
  auto it = st.live.find(name);
  // Past the records in memory, the caller's text of it stands for its line.
  const bool beyond = it == st.live.end() && st.beyond && !record.empty() && is_record_name(name);
  if (it == st.live.end() && !beyond) return error_code(ENOENT, boost::system::system_category());
  const fs::path aside = dir_ / "unreadable";
  if (::mkdir(aside.c_str(), 0700) == 0) {
    if (!util::sync_dir(dir_)) return last_error();
  } else if (errno != EEXIST) {
    return last_error();
  }
  const fs::path to = aside / name;
  if (beyond) {
    if (!util::write_file_whole(to, record)) return last_error();
    // Read on later, its line meets its end and is passed over.
    append_done(st, name);
    return to;
  }
  if (it->second.file && it->second.text.empty()) {
    if (::rename((dir_ / name).c_str(), to.c_str()) != 0) return last_error();
    util::sync_dir(aside);
    util::sync_dir(dir_);
    it->second.file = false;
  } else {
    if (!util::write_file_whole(to, it->second.text)) return last_error();
    if (it->second.file) ::unlink((dir_ / name).c_str());
    it->second.file = false;
  }
  if (it->second.in_journal) append_done(st, name);
  st.drop(it);
  return to;
}

}  // namespace vorlent::dicom::pending
