#include "dicom/pending.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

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

error_code last_error() { return error_code(errno, boost::system::system_category()); }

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
  return vorlent_dicom::spool::sanitize_component(object.association_id + "-" + object.sop_instance_uid) + ".json";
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
    if (!util::write_file_whole(to, it->second.text)) return last_error();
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

}  // namespace vorlent::dicom::pending
