#include "dicom/report.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <deque>
#include <map>
#include <set>
#include <system_error>

#include "blocking.hpp"
#include "config/json_read.hpp"
#include "dicom/settings.hpp"
#include "util/fd_io.hpp"
#include "vorlent-dicom/codec/bulk.hpp"
#include "vorlent-dicom/roles/move_registry.hpp"
#include "vorlent-dicom/spool/manifest.hpp"

namespace vorlent::dicom::report {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using boost::system::error_code;
using vorlent_dicom::DicomError;
using vorlent_dicom::StoredObject;
using Clock = std::chrono::steady_clock;

namespace {

error_code last_error() { return error_code(errno, boost::system::system_category()); }

// The error of a failed step while writing `temp`: `fd` (when open) is closed and
// `temp` removed, so nothing half-written is left.
error_code give_up_temp(int fd, const fs::path& temp) {
  const error_code ec = last_error();
  if (fd >= 0) ::close(fd);
  ::unlink(temp.c_str());
  return ec;
}

// Writes `bytes` to `path` whole or not at all: a temporary name in the same
// folder, synced, renamed over the target, the folder synced. Mode 0600.
error_code write_whole(const fs::path& path, std::string_view bytes) {
  fs::path temp = path;
  temp += ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  if (!util::write_all(fd, bytes) || ::fsync(fd) != 0) return give_up_temp(fd, temp);
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up_temp(-1, temp);
  if (!util::sync_dir(path.parent_path())) return last_error();
  return {};
}

std::optional<Clock::duration> millis_from_env(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::milliseconds(v);
}

}  // namespace

Options Options::from_environment() {
  Options o;
  if (auto v = millis_from_env("VORLENT_DICOM_QUIET_MS")) o.quiet_period = *v;
  if (auto v = millis_from_env("VORLENT_DICOM_TICK_MS"); v && *v > Clock::duration::zero()) o.tick = *v;
  if (auto v = millis_from_env("VORLENT_DICOM_RETRY_MS"); v && *v > Clock::duration::zero()) o.retry_interval = *v;
  return o;
}

// ---- pending records --------------------------------------------------------

std::string PendingReports::name_of(const StoredObject& object) {
  return vorlent_dicom::spool::sanitize_component(object.association_id + "-" + object.sop_instance_uid) + ".json";
}

std::optional<MoveMatch> match_move(const StoredObject& object) {
  const std::optional<std::string_view> originator =
      object.move_originator ? std::optional<std::string_view>(*object.move_originator) : std::nullopt;
  const std::string_view study = object.study_instance_uid;
  return vorlent_dicom::roles::move_registry::MoveRegistry::global().correlate(
      originator, object.move_originator_message_id, study);
}

std::string PendingReports::encode(const StoredObject& o, const std::optional<MoveMatch>& move) {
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
  return json::serialize(record);
}

std::optional<StoredObject> PendingReports::decode(std::string_view text, std::optional<MoveMatch>* move) {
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

}  // namespace

struct PendingReports::State {
  struct Entry {
    std::string text;         // the record (empty while an earlier version's file is unread)
    bool in_journal = false;  // the journal holds it
    bool file = false;        // a file <name> of an earlier version holds it
  };

  std::mutex lock;
  std::condition_variable cv;
  std::uint64_t max_live_bytes = kMaxLiveBytes;
  bool loaded = false;
  std::map<std::string, Entry> live;  // by name: oldest association first
  std::uint64_t live_bytes = 0;
  std::size_t in_journal = 0;  // live entries the journal holds
  std::size_t lines = 0;       // complete lines in the journal
  std::size_t skipped = 0;     // lines read that were no record
  bool torn = false;           // the journal read ends within a line
  // The journal was not read whole (too large, or a read error): never rewritten.
  bool keep_journal = false;
  bool cut_short = false;
  error_code read_error;
  std::vector<std::string> leftover_files;  // files of records the journal holds too

  int fd = -1;                // the journal, open for appending
  std::uint64_t epoch = 0;    // one per opened journal
  bool broken = false;        // a write or sync of the open journal failed
  error_code broken_error;
  std::uint64_t appended = 0;  // lines appended to the open journal
  std::uint64_t synced = 0;    // of them, synced
  bool syncing = false;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  void put(const std::string& name, std::string text, bool journal) {
    Entry& e = live[name];
    live_bytes -= e.text.size();
    live_bytes += text.size();
    e.text = std::move(text);
    if (journal && !e.in_journal) ++in_journal;
    e.in_journal = e.in_journal || journal;
  }
  void drop(std::map<std::string, Entry>::iterator it) {
    live_bytes -= it->second.text.size();
    if (it->second.in_journal) --in_journal;
    live.erase(it);
  }
  std::size_t dead() const { return lines > in_journal ? lines - in_journal : 0; }

  // One complete line of the journal; false once no more may be held.
  bool apply(std::string_view line) {
    const char kind = line.empty() ? '\0' : line.front();
    if (kind == '+') {
      const auto space = line.find(' ');
      const std::string name(line.substr(1, space == std::string_view::npos ? 0 : space - 1));
      if (space == std::string_view::npos || !is_record_name(name)) {
        ++skipped;
        return true;
      }
      const std::string_view text = line.substr(space + 1);
      if (live_bytes + text.size() > max_live_bytes) {
        cut_short = true;
        return false;
      }
      put(name, std::string(text), true);
      return true;
    }
    if (kind == '-' && is_record_name(line.substr(1))) {
      if (auto it = live.find(std::string(line.substr(1))); it != live.end()) drop(it);
      return true;
    }
    ++skipped;
    return true;
  }

  void read_journal(const fs::path& path) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      if (errno != ENOENT) {
        read_error = last_error();
        keep_journal = true;
      }
      return;
    }
    std::vector<char> buffer(1u << 16);
    std::string line;
    bool overlong = false;
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_error = last_error();
        keep_journal = true;
        break;
      }
      if (n == 0) {
        // What follows the last line break is a line cut short by a crash.
        if (!line.empty() || overlong) {
          torn = true;
          ++skipped;
        }
        break;
      }
      std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
      bool more = true;
      while (more && !chunk.empty()) {
        const auto end = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, end);
        if (!overlong) {
          if (line.size() + piece.size() > kMaxRecordBytes) {
            overlong = true;
            line.clear();
            line.shrink_to_fit();
          } else {
            line.append(piece);
          }
        }
        if (end == std::string_view::npos) break;
        chunk.remove_prefix(end + 1);
        ++lines;
        if (overlong) ++skipped;
        else more = apply(line);
        line.clear();
        overlong = false;
      }
      if (!more) {
        keep_journal = true;
        break;
      }
    }
    ::close(in);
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
      live[name].file = true;
    }
  }
};

PendingReports::PendingReports(fs::path dir, std::uint64_t max_live_bytes)
    : dir_(std::move(dir)), state_(std::make_unique<State>()) {
  state_->max_live_bytes = max_live_bytes;
}
PendingReports::~PendingReports() = default;

std::shared_ptr<const PendingReports> PendingReports::for_folder(const fs::path& dir) {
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
  auto made = std::make_shared<const PendingReports>(dir);
  open[key] = made;
  return made;
}

namespace {

// Loads the folder once (the caller holds the lock).
void ensure_loaded(PendingReports::State& st, const fs::path& dir, const fs::path& journal) {
  if (st.loaded) return;
  st.loaded = true;
  st.read_journal(journal);
  st.read_files(dir);
}

}  // namespace

// Rewrites the journal from memory and opens it for appending (the caller holds
// the lock and no sync runs).
static error_code rewrite_journal(PendingReports::State& st, const fs::path& dir, const fs::path& journal) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (!util::sync_dir(dir.parent_path())) return last_error();
  } else if (errno != EEXIST) {
    return last_error();
  }
  // Records of earlier versions that read whole go into the journal.
  std::vector<std::string> folded;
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
  bool ok = true;
  for (const auto& [name, e] : st.live) {
    if (e.text.empty()) continue;
    buffer += '+';
    buffer += name;
    buffer += ' ';
    buffer += e.text;
    buffer += '\n';
    ++lines;
    if (buffer.size() >= (1u << 16)) {
      ok = util::write_all(out, buffer);
      buffer.clear();
      if (!ok) break;
    }
  }
  if (ok) ok = util::write_all(out, buffer) && ::fsync(out) == 0;
  if (!ok) return give_up_temp(out, temp);
  ::close(out);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return give_up_temp(-1, temp);
  if (::rename(temp.c_str(), journal.c_str()) != 0) return give_up_temp(fd, temp);
  // From here on the new journal is the one at the path: lines go to it.
  if (st.fd >= 0) ::close(st.fd);
  st.fd = fd;
  st.appended = st.synced = 0;
  if (!util::sync_dir(dir)) {
    // The rename may not last: rewritten again before the next line, and the
    // lines waiting for a sync fail.
    st.broken = true;
    st.broken_error = last_error();
    return st.broken_error;
  }
  ++st.epoch;
  st.broken = false;
  st.lines = lines;
  st.in_journal = 0;
  st.torn = false;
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

// Opens the journal for appending: rewritten, or as it is when it was not read
// whole (a line cut short at its end is closed first so that it stays apart).
static error_code open_journal(PendingReports::State& st, std::unique_lock<std::mutex>& held, const fs::path& dir,
                               const fs::path& journal) {
  st.cv.wait(held, [&] { return !st.syncing; });
  if (!st.keep_journal) return rewrite_journal(st, dir, journal);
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
  ++st.epoch;
  st.broken = false;
  st.appended = st.synced = 0;
  return {};
}

PendingReports::Recovered PendingReports::recover() const {
  State& st = *state_;
  std::unique_lock held(st.lock);
  ensure_loaded(st, dir_, journal_path());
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
  out.cut_short = st.cut_short;
  out.read_error = st.read_error;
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
  std::string line;
  line.reserve(text.size() + name.size() + 3);
  line += '+';
  line += name;
  line += ' ';
  line += text;
  line += '\n';

  State& st = *state_;
  std::unique_lock held(st.lock);
  ensure_loaded(st, dir_, journal);
  if (st.fd < 0 || st.broken) {
    if (const error_code ec = open_journal(st, held, dir_, journal)) return DicomError::spool_io(journal, ec);
  }
  if (!util::write_all(st.fd, line)) {
    // Part of the line may be in the file: the journal is rewritten before the next line.
    st.broken = true;
    st.broken_error = last_error();
    return DicomError::spool_io(journal, st.broken_error);
  }
  ++st.lines;
  st.put(name, std::move(text), true);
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

bool PendingReports::remove(const std::string& name) const {
  State& st = *state_;
  std::lock_guard held(st.lock);
  ensure_loaded(st, dir_, journal_path());
  auto it = st.live.find(name);
  if (it == st.live.end()) return false;
  if (it->second.file) ::unlink((dir_ / name).c_str());
  if (it->second.in_journal && st.fd >= 0 && !st.broken) {
    std::string line;
    line.reserve(name.size() + 2);
    line += '-';
    line += name;
    line += '\n';
    // Not synced: a lost line only means the report is repeated. A line not
    // written breaks nothing either: the next rewrite leaves the record out.
    if (util::write_all(st.fd, line)) {
      ++st.lines;
    } else {
      st.broken = true;
      st.broken_error = last_error();
    }
  }
  st.drop(it);
  return !st.keep_journal && st.fd >= 0 && st.dead() > std::max(kCompactAfter, st.in_journal);
}

error_code PendingReports::compact() const {
  State& st = *state_;
  std::unique_lock held(st.lock);
  ensure_loaded(st, dir_, journal_path());
  if (st.keep_journal) return {};
  st.cv.wait(held, [&] { return !st.syncing; });
  return rewrite_journal(st, dir_, journal_path());
}

std::size_t PendingReports::dead_lines() const {
  State& st = *state_;
  std::lock_guard held(st.lock);
  ensure_loaded(st, dir_, journal_path());
  return st.dead() + (st.torn ? 1 : 0);
}

std::vector<std::string> PendingReports::list() const {
  State& st = *state_;
  std::lock_guard held(st.lock);
  ensure_loaded(st, dir_, journal_path());
  std::vector<std::string> names;
  names.reserve(st.live.size());
  // Association ids are the time of the association in hexadecimal: of one
  // length for centuries, so the names sort oldest first.
  for (const auto& [name, e] : st.live) names.push_back(name);
  return names;
}

PendingReports::Loaded PendingReports::load(const std::string& name, std::optional<MoveMatch>* move) const {
  Loaded out;
  State& st = *state_;
  std::lock_guard held(st.lock);
  ensure_loaded(st, dir_, journal_path());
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

boost::system::result<fs::path, error_code> PendingReports::set_aside(const std::string& name) const {
  State& st = *state_;
  std::lock_guard held(st.lock);
  ensure_loaded(st, dir_, journal_path());
  auto it = st.live.find(name);
  if (it == st.live.end()) return error_code(ENOENT, boost::system::system_category());
  const fs::path aside = dir_ / "unreadable";
  if (::mkdir(aside.c_str(), 0700) == 0) {
    if (!util::sync_dir(dir_)) return last_error();
  } else if (errno != EEXIST) {
    return last_error();
  }
  const fs::path to = aside / name;
  if (it->second.file && it->second.text.empty()) {
    if (::rename((dir_ / name).c_str(), to.c_str()) != 0) return last_error();
    util::sync_dir(aside);
    util::sync_dir(dir_);
    it->second.file = false;
  } else {
    if (const error_code ec = write_whole(to, it->second.text)) return ec;
    if (it->second.file) ::unlink((dir_ / name).c_str());
    it->second.file = false;
  }
  if (it->second.in_journal && st.fd >= 0 && !st.broken) {
    const std::string line = "-" + name + "\n";
    if (util::write_all(st.fd, line)) ++st.lines;
    else {
      st.broken = true;
      st.broken_error = last_error();
    }
  }
  st.drop(it);
  return to;
}

// ---- the queue ----------------------------------------------------------------

struct Shared {
  std::shared_ptr<const config::EndpointConfig> config;
  std::shared_ptr<const logging::Logger> logger;
  std::shared_ptr<const vorlent_dicom::spool::Spool> spool;
  std::shared_ptr<const PendingReports> journal;
  const PendingReports& pending;
  std::size_t capacity = kQueueCapacity;
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> full_noted{false};
  rt::Notify room;
  // Records whose object is queued or being reported.
  std::mutex in_flight_lock;
  std::multiset<std::string> in_flight;
  // The C-MOVE each kept object arrived for (by record), until it is submitted.
  std::map<std::string, std::optional<MoveMatch>> arrived_for;
  // Kept records a retry round took over before their submit came (the C-STORE-RSP was
  // slow to go out, or the association ended first): the submit leaves the report to the
  // round. At most kMaxTakenOver are remembered; forgetting one costs a second report,
  // never a lost one.
  static constexpr std::size_t kMaxTakenOver = 4096;
  std::set<std::string> taken_over;

  Shared(std::shared_ptr<const config::EndpointConfig> c, std::shared_ptr<const logging::Logger> l,
         std::shared_ptr<const vorlent_dicom::spool::Spool> s)
      : config(std::move(c)), logger(std::move(l)), spool(std::move(s)), journal(PendingReports::for_folder(spool->root() / "pending")),
        pending(*journal) {}

  void log(std::string_view text, std::string_view level) const { logger->log(*config, text, level); }
  void hold(const std::string& name) {
    std::lock_guard lock(in_flight_lock);
    in_flight.insert(name);
  }
  void release(const std::string& name) {
    std::lock_guard lock(in_flight_lock);
    if (auto it = in_flight.find(name); it != in_flight.end()) in_flight.erase(it);
  }
  bool held(const std::string& name) {
    std::lock_guard lock(in_flight_lock);
    return in_flight.contains(name);
  }
};

boost::system::result<void, DicomError> Reporter::keep(const StoredObject& object) {
  // Matched now, while the archive is still sending for the move: the move's
  // ticket is gone once the move ends, which may be long before the report.
  std::optional<MoveMatch> move = match_move(object);
  const std::string record = PendingReports::name_of(object);
  {
    // Noted before the record is written: a retry round that finds the record then
    // knows that a submit may follow.
    std::lock_guard lock(shared_->in_flight_lock);
    shared_->arrived_for[record] = move;
    shared_->taken_over.erase(record);  // a new record: its submit reports it
  }
  auto written = shared_->pending.write(object, move);
  if (!written) {
    std::lock_guard lock(shared_->in_flight_lock);
    shared_->arrived_for.erase(record);
    shared_->taken_over.erase(record);
  }
  return written;
}

asio::awaitable<void> Reporter::submit(StoredObject object) {
  Shared& s = *shared_;
  Item item{std::move(object), {}, {}};
  item.record = PendingReports::name_of(item.object);
  const std::string record = item.record;
  std::optional<std::optional<MoveMatch>> arrived;
  {
    std::lock_guard lock(s.in_flight_lock);
    // A retry round reports it already (or did): queued as well, it would be reported twice.
    if (s.taken_over.erase(record) > 0) co_return;
    if (auto it = s.arrived_for.find(record); it != s.arrived_for.end()) {
      arrived = std::move(it->second);
      s.arrived_for.erase(it);
    }
  }
  item.move = arrived ? std::move(*arrived) : match_move(item.object);
  // Held while queued, so that a retry round does not report it beside the queue.
  s.hold(record);
  for (;;) {
    if (s.closed.load() || tx_.is_closed()) {
      // The object stays pending on disk and is reported when the reporter starts again.
      s.log("DICOM reporting queue is full, object not reported: channel closed", "error");
      s.release(record);
      s.room.notify_one();  // wake the next waiter, which meets the same end
      co_return;
    }
    std::size_t n = s.queued.load();
    if (n < s.capacity) {
      if (!s.queued.compare_exchange_weak(n, n + 1)) continue;
      if (!tx_.send(Item{item})) {
        s.queued.fetch_sub(1);
        s.closed.store(true);
        continue;
      }
      s.full_noted.store(false);
      co_return;
    }
    if (!s.full_noted.exchange(true)) {
      s.log(fmt::format("DICOM reporting queue is full ({} objects); associations wait for room", s.capacity),
            "warning");
    }
    try {
      co_await s.room.notified();
    } catch (...) {
      // The association was stopped while it waited: the record stays for a later round.
      s.release(record);
      throw;
    }
  }
}

std::size_t Reporter::queued() const { return shared_->queued.load(); }

bool Reporter::ended() const { return shared_->closed.load(); }

// ---- one object -------------------------------------------------------------------

asio::awaitable<boost::system::result<std::optional<std::string>, std::string>> deliver_bulk(
    const StoredObject& object, const Context& context) {
  using R = boost::system::result<std::optional<std::string>, std::string>;
  const std::string& uid = object.sop_instance_uid;
  const fs::path bulk =
      context.spool->bulk_path(object.study_instance_uid, object.series_instance_uid, object.sop_instance_uid);
  upload::init_crypto();  // here, not on the pool's thread
  auto summing = blocking::run([bulk]() -> std::optional<boost::system::result<std::pair<std::string, std::uint64_t>, ProtocolError>> {
    std::error_code fec;
    if (!fs::is_regular_file(bulk, fec) || fec) return std::nullopt;
    return upload::checksum_of(bulk);
  });
  auto sum = co_await std::move(summing);
  if (!sum) co_return R(std::optional<std::string>());
  if (!*sum) co_return R(boost::system::in_place_error, fmt::format("could not checksum bulk for {}: {}", uid, sum->error().to_string()));
  auto [checksum, size] = **sum;

  auto asking = context.backend.request_upload_url(context.config->id, uid, checksum, size);
  auto target = co_await std::move(asking);
  if (!target)
    co_return R(boost::system::in_place_error, fmt::format("could not get an upload URL for {}: {}", uid, target.error().to_string()));
  if (target->duplicate) {
    context.logger->log(*context.config, fmt::format("{} is already stored; no bulk uploaded", uid), "debug");
    co_return R(std::optional<std::string>());
  }
  std::optional<std::string> signed_id = target->signed_id;
  auto putting = upload::put_bulk(std::move(*target), bulk, context.put_limits, context.cancel);
  auto put = co_await std::move(putting);
  if (!put) co_return R(boost::system::in_place_error, fmt::format("could not upload bulk for {}: {}", uid, put.error().to_string()));
  co_return R(std::move(signed_id));
}

namespace {

// Whether the file holds `line` as one of its lines. Read in pieces: a manifest
// may be long, and its lines are never held whole beyond the one looked for.
bool holds_line(const fs::path& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Looked for with the line breaks around it; the file's start counts as one.
  std::string needle;
  needle.reserve(line.size() + 2);
  needle += '\n';
  needle += line;
  needle += '\n';
  std::string window = "\n";
  std::vector<char> buffer(65536);
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    window.append(buffer.data(), static_cast<std::size_t>(n));
    if (window.find(needle) != std::string::npos) {
      found = true;
      break;
    }
    // Keep what could still be the start of a match.
    if (window.size() >= needle.size()) window.erase(0, window.size() - (needle.size() - 1));
  }
  ::close(fd);
  return found;
}

// Render and keep the bulk file: the document, or the line to log and whether
// the object can never be rendered.
struct Rendered {
  std::optional<std::string> metadata;
  std::string failure;
  bool unreadable = false;
};

Rendered render_and_keep_bulk(const StoredObject& object, const vorlent_dicom::spool::Spool& spool,
                              std::uint64_t max_object_bytes) {
  Rendered out;
  const std::string& uid = object.sop_instance_uid;
  std::optional<boost::system::result<upload::RenderedObject, DicomError>> attempt;
  try {
    attempt.emplace(upload::render_object(object.path, kBulkThreshold, uid, max_object_bytes));
  } catch (const std::bad_alloc&) {
    // Memory ran out for a large object: that may pass.
    out.failure = fmt::format("could not split {}: {}", uid, std::strerror(ENOMEM));
    return out;
  }
  auto& rendered = *attempt;
  if (!rendered) {
    out.failure = fmt::format("could not split {}: {}", uid, rendered.error().to_string());
    // Only a file that reads whole and does not render can never be reported.
    out.unreadable = !upload::may_pass(rendered.error());
    return out;
  }
  const fs::path bulk = spool.bulk_path(object.study_instance_uid, object.series_instance_uid, uid);
  if (!rendered->bulk.empty()) {
    vorlent_dicom::codec::BulkSet set;
    for (auto& element : rendered->bulk) set.insert(element.key, std::move(element.value));
    const auto bytes = set.encode();
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto ec = write_whole(bulk, view)) {
      out.failure = fmt::format("could not write bulk for {}: {}", uid, ec.message());
      return out;
    }
  } else if (::unlink(bulk.c_str()) != 0 && errno != ENOENT) {
    // A bulk file of an earlier object with this UID must not travel with this one.
    out.failure = fmt::format("could not write bulk for {}: {}", uid, last_error().message());
    return out;
  }
  out.metadata = std::move(rendered->metadata);
  return out;
}

}  // namespace

asio::awaitable<Outcome> report_object(StoredObject object, const Context& context,
                                       vorlent_dicom::spool::StudyTracker& tracker,
                                       std::optional<std::optional<MoveMatch>> move, bool again) {
  const std::string uid = object.sop_instance_uid;
  auto log = [&](std::string text, std::string_view level) { context.logger->log(*context.config, text, level); };

  auto rendering = blocking::run([&object, spool = context.spool, budget = settings::max_object_bytes(*context.config)]() {
    return render_and_keep_bulk(object, *spool, budget);
  });
  Rendered rendered = co_await std::move(rendering);
  if (!rendered.metadata) {
    log(rendered.failure, "error");
    co_return rendered.unreadable ? Outcome::Unreadable : Outcome::Failed;
  }

  std::optional<std::string> blob_signed_id;
  const auto& dicom = context.config->dicom;
  if (dicom && dicom->uploads_bulk()) {
    auto delivering = deliver_bulk(object, context);
    auto delivered = co_await std::move(delivering);
    if (!delivered) {
      log(delivered.error(), "error");
      co_return Outcome::Failed;
    }
    blob_signed_id = std::move(*delivered);
  }

  vorlent_dicom::spool::ManifestEntry entry;
  entry.sop_instance_uid = uid;
  entry.sop_class_uid = object.sop_class_uid;
  entry.series_instance_uid = object.series_instance_uid;
  entry.transfer_syntax_uid = object.transfer_syntax_uid;
  entry.bytes = object.bytes;
  entry.delivery = vorlent_dicom::spool::Delivery::Pending;
  const fs::path study_dir = context.spool->study_dir(object.study_instance_uid);
  auto appending = blocking::run([study_dir, entry, again]() -> boost::system::result<void, DicomError> {
    const auto manifest = vorlent_dicom::spool::StudyManifest::in_study_dir(study_dir);
    // An object offered again may have its line from an earlier attempt.
    if (again && holds_line(manifest.path(), vorlent_dicom::spool::StudyManifest::format_line(entry))) return {};
    return manifest.append(entry);
  });
  if (auto appended = co_await std::move(appending); !appended)
    log(fmt::format("could not record {} in the manifest: {}", uid, appended.error().to_string()), "error");

  std::optional<std::string> move_action_run_id;
  if (auto match = move ? std::move(*move) : match_move(object)) {
    log(fmt::format("{} arrived for the C-MOVE on action run {}{}", uid, match->key,
                    match->by_secondary_key ? " (matched on the study, because the archive sent no move originator)"
                                            : ""),
        "info");
    move_action_run_id = match->key;
  }

  auto reporting = context.backend.create_dicom_message(
      context.config->id, std::move(*rendered.metadata), fmt::format("{}:{}", object.association_id, uid),
      object.study_instance_uid, fmt::format("{}.dcm", uid), std::move(blob_signed_id), std::move(move_action_run_id));
  auto reported = co_await std::move(reporting);
  if (!reported) {
    log(fmt::format("could not report {} to Ostravine: {}", uid, reported.error().to_string()), "error");
    co_return Outcome::Failed;
  }
  tracker.record(object.study_instance_uid, object.series_instance_uid, uid, object.bytes);
  co_return Outcome::Reported;
}

// ---- the task -----------------------------------------------------------------------

namespace {

void announce_complete(vorlent_dicom::spool::StudyTracker& tracker, const Shared& s) {
  for (const auto& study : tracker.take_complete()) {
    s.log(fmt::format("DICOM study complete: {}, {} series, {} instance(s), {} bytes", study.study_instance_uid,
                      study.series, study.instances, study.bytes),
          "info");
  }
  tracker.remove_reported();
}

// What the task waits for: an object, or the next tick.
asio::awaitable<std::optional<Item>> next_item(rt::Receiver<Item>& rx, Clock::time_point due, bool& closed) {
  asio::steady_timer timer(co_await asio::this_coro::executor, due);
  auto receiving = rx.recv();
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto racing = rt::race(std::move(receiving), std::move(waiting));
  auto first = co_await std::move(racing);
  if (first.index() == 0) {
    auto& got = std::get<0>(first);
    if (!got) closed = true;
    co_return std::move(got);
  }
  co_return std::nullopt;
}

// Sets aside the record of an object that can never be reported, with one line.
void set_aside(const Shared& s, const std::string& name) {
  auto moved = s.pending.set_aside(name);
  if (moved) {
    s.log(fmt::format("the pending report {} can never be sent; it is kept in {}", name, moved->string()), "error");
  } else {
    // Left where it is: offered again later, never lost.
    s.log(fmt::format("the pending report {} can never be sent and could not be set aside: {}", name,
                      moved.error().message()),
          "error");
  }
}

// Reports one object and settles its pending record: gone once reported, set
// aside when the object can never be reported, kept for a later round otherwise.
asio::awaitable<Outcome> report_item(Shared& s, Item item, const Context& context,
                                     vorlent_dicom::spool::StudyTracker& tracker) {
  std::optional<std::optional<MoveMatch>> move(std::move(item.move));
  auto reporting = report_object(std::move(item.object), context, tracker, std::move(move), item.again);
  const Outcome outcome = co_await std::move(reporting);
  if (outcome == Outcome::Reported) {
    // The journal's line, and its rewrite when dead lines dominate, off the runtime's
    // threads: both may wait for another store's sync.
    auto settling = blocking::run([&s, &item]() -> error_code {
      return s.pending.remove(item.record) ? s.pending.compact() : error_code{};
    });
    if (const error_code ec = co_await std::move(settling))
      s.log(fmt::format("could not rewrite the pending reports journal: {}", ec.message()), "warning");
  }
  if (outcome == Outcome::Unreadable) set_aside(s, item.record);
  s.release(item.record);
  co_return outcome;
}

// When a record whose report failed is offered again.
struct Backoff {
  unsigned failures = 0;
  Clock::time_point due;
};

}  // namespace

struct ReporterTask {
  std::shared_ptr<Shared> shared;
  rt::Receiver<Item> rx;
  Context context;
  Options options;
  std::deque<std::string> backlog;
};

// The reporter task: reports pending records left from before, then every
// queued object in order, announces quiet studies on each tick, and offers the
// records of failed reports again: those that failed while the cloud link was
// down as soon as it is back, the others after a wait that doubles with each
// failure of the record.
asio::awaitable<void> run_reporter(std::unique_ptr<ReporterTask> task) {
  std::shared_ptr<Shared> shared = task->shared;
  rt::Receiver<Item>& rx = task->rx;
  const Context& context = task->context;
  const Options& options = task->options;
  std::deque<std::string>& backlog = task->backlog;
  Shared& s = *shared;
  vorlent_dicom::spool::StudyTracker tracker(options.quiet_period, options.now);
  Clock::time_point next_tick = Clock::now();
  Clock::time_point next_retry = Clock::now() + options.retry_interval;
  bool prefer_backlog = true;
  // A report failed while the link was down: a round starts when it is back.
  bool waiting_for_link = false;
  std::map<std::string, Backoff> backoff;
  const rt::CancellationToken& cancel = context.cancel;

  // Settles what a failed report means for the rounds; true when the link is down.
  auto note_outcome = [&](const std::string& name, Outcome outcome) {
    if (outcome != Outcome::Failed) {
      backoff.erase(name);
      return false;
    }
    if (!context.backend.link_up()) {
      waiting_for_link = true;
      return true;
    }
    Backoff& b = backoff[name];
    b.failures = std::min(b.failures + 1, kMaxRetryDoublings + 1);
    b.due = Clock::now() + options.retry_interval * (1u << (b.failures - 1));
    return false;
  };

  for (;;) {
    if (cancel.is_cancelled()) break;
    const auto now = Clock::now();
    if (now >= next_tick) {
      announce_complete(tracker, s);
      next_tick += options.tick;
      if (next_tick <= now) next_tick = now + options.tick;
      if (waiting_for_link && context.backend.link_up()) {
        waiting_for_link = false;
        next_retry = now;
      }
      // A round starts once the queue and the last round are done.
      if (now >= next_retry && backlog.empty() && s.queued.load() == 0) {
        next_retry = now + options.retry_interval;
        {
          std::map<std::string, Backoff> still;
          for (auto& name : s.pending.list()) {
            if (auto b = backoff.find(name); b != backoff.end()) {
              still.insert(*b);
              if (b->second.due > now) continue;
            }
            if (!s.held(name)) {
              s.hold(name);
              backlog.push_back(std::move(name));
            }
          }
          backoff = std::move(still);  // records gone meanwhile are forgotten
        }
      }
      continue;
    }

    std::optional<Item> item;
    if (backlog.empty() || !prefer_backlog) item = rx.try_recv();
    if (!item && !backlog.empty()) {
      prefer_backlog = false;
      const std::string name = std::move(backlog.front());
      backlog.pop_front();
      std::optional<MoveMatch> move;
      auto loaded = s.pending.load(name, &move);
      {
        // An object kept but not handed over yet (or never: its association ended first):
        // this round reports it, and its submit, if it still comes, leaves it be.
        std::lock_guard lock(s.in_flight_lock);
        if (s.arrived_for.erase(name) > 0) {
          if (s.taken_over.size() >= Shared::kMaxTakenOver) s.taken_over.clear();
          s.taken_over.insert(name);
        }
      }
      if (loaded.state != PendingReports::Loaded::State::Read) {
        if (loaded.state == PendingReports::Loaded::State::Damaged) {
          s.log(fmt::format("could not read the pending report {}", name), "error");
          set_aside(s, name);
          backoff.erase(name);
        } else if (loaded.state == PendingReports::Loaded::State::Unavailable) {
          // Kept for the next round.
          s.log(fmt::format("could not read the pending report {}: {}", name, loaded.error.message()), "error");
          note_outcome(name, Outcome::Failed);
        }
        s.release(name);
        continue;
      }
      StoredObject& object = *loaded.object;
      object.path =
          s.spool->object_path(object.study_instance_uid, object.series_instance_uid, object.sop_instance_uid);
      Item again{std::move(object), name, std::move(move), true};
      auto reporting = report_item(s, std::move(again), context, tracker);
      const Outcome outcome = co_await std::move(reporting);
      if (note_outcome(name, outcome)) {
        // The cloud is away: the rest waits until it is back.
        for (const auto& rest : backlog) s.release(rest);
        backlog.clear();
      }
      continue;
    }
    if (!item) {
      bool closed = false;
      auto waiting = next_item(rx, next_tick, closed);
      auto next = co_await rt::until_cancelled(cancel, std::move(waiting));
      if (!next || closed) break;  // cancelled, or every Reporter is gone
      if (!*next) continue;        // the tick is due
      item = std::move(*next);
    }
    s.queued.fetch_sub(1);
    s.room.notify_one();
    prefer_backlog = true;
    const std::string name = item->record;
    auto reporting = report_item(s, std::move(*item), context, tracker);
    note_outcome(name, co_await std::move(reporting));
  }

  s.closed.store(true);
  rx.close();
  // Objects still queued stay pending on disk; their records are reported at the next start.
  while (auto left = rx.try_recv()) s.release(left->record);
  s.queued.store(0);
  s.room.notify_one();
}

std::shared_ptr<Reporter> spawn(const asio::any_io_executor& ex, std::shared_ptr<const config::EndpointConfig> config,
                                backend::Backend backend, std::shared_ptr<const vorlent_dicom::spool::Spool> spool,
                                std::shared_ptr<const logging::Logger> logger, rt::CancellationToken cancel,
                                std::optional<Options> options) {
  Options opts = options ? std::move(*options) : Options::from_environment();
  auto shared = std::make_shared<Shared>(config, logger, spool);
  shared->capacity = std::max<std::size_t>(opts.capacity, 1);
  // Records left by an earlier run (a stop or a crash) are taken before any
  // association can add new ones.
  const auto recovered = shared->pending.recover();
  const std::string journal = shared->pending.journal_path().string();
  if (recovered.skipped_lines > 0)
    shared->log(fmt::format("{} line(s) of {} were no pending report and were left out (a line cut short by a "
                            "crash is one)",
                            recovered.skipped_lines, journal),
                "warning");
  if (recovered.cut_short)
    shared->log(fmt::format("{} holds more than {} MiB of pending reports: the first {} are reported now, the "
                            "rest after a later start",
                            journal, PendingReports::kMaxLiveBytes >> 20, recovered.records),
                "error");
  if (recovered.read_error)
    shared->log(fmt::format("could not read {} whole: {}; it is kept as it is", journal,
                            recovered.read_error.message()),
                "error");
  if (recovered.compact_error)
    shared->log(fmt::format("could not rewrite {}: {}", journal, recovered.compact_error.message()), "error");
  std::deque<std::string> backlog;
  for (auto& name : shared->pending.list()) {
    shared->hold(name);
    backlog.push_back(std::move(name));
  }
  auto [tx, rx] = rt::unbounded_channel<Item>();
  Context context{std::move(config), std::move(backend), std::move(spool), std::move(logger), opts.put_limits,
                  std::move(cancel)};
  auto task = std::make_unique<ReporterTask>(
      ReporterTask{shared, std::move(rx), std::move(context), std::move(opts), std::move(backlog)});
  asio::co_spawn(ex, run_reporter(std::move(task)), asio::detached);
  return std::make_shared<Reporter>(std::move(shared), std::move(tx));
}

}  // namespace vorlent::dicom::report
