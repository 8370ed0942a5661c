#include "queue.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ids.hpp"
#include "paths.hpp"
#include "protocol/ascii.hpp"

namespace vorlent::queue {

namespace fs = std::filesystem;
using boost::system::error_code;
using boost::system::result;

namespace {

error_code last_error() { return error_code(errno, boost::system::system_category()); }

// ---- record lines --------------------------------------------------------

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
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
  boost::json::basic_parser<DuplicateKeyHandler> parser(boost::json::parse_options{});
  error_code ec;
  parser.write_some(false, line.data(), line.size(), ec);
  return ec || parser.handler().duplicate;
}

std::vector<std::string_view> split_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const auto end = content.find('\n');
    auto line = content.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return lines;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// ---- files ---------------------------------------------------------------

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
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return error_code(EIO, boost::system::system_category());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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
      if (!S_ISDIR(st.st_mode)) return error_code(ENOTDIR, boost::system::system_category());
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

struct FileContent {
  bool existed = false;
  std::string bytes;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Reads the whole file; a missing file is an empty, non-existent one.
result<FileContent> read_file(const fs::path& path) {
  FileContent content;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return content;
    return last_error();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return error_code(EISDIR, boost::system::system_category());
  content.existed = true;
  content.device = static_cast<std::uint64_t>(st.st_dev);
  content.inode = static_cast<std::uint64_t>(st.st_ino);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    content.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// Replaces `path` with `bytes` atomically: temporary file in the same folder,
// synced, renamed over the target, folder synced.
result<void> replace_file(const fs::path& folder, const fs::path& path, std::string_view bytes) {
  std::string name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));  // created 0600
  if (!fd) return last_error();
  auto fail = [&](error_code ec) -> result<void> {
    ::unlink(name.c_str());
    return ec;
  };
  if (auto r = write_all(fd.get(), bytes); !r) return fail(r.error());
  if (::fsync(fd.get()) != 0) return fail(last_error());
  fd.reset();
  if (::rename(name.c_str(), path.c_str()) != 0) return fail(last_error());
  return sync_folder(folder);
}

result<void> remove_file(const fs::path& folder, const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return last_error();
  }
  return sync_folder(folder);
}

// Appends `bytes` (whole lines) with one write and syncs it. A last line left
// without its line feed is closed first. A write cut short (full disk) is taken
// back so that no partial record stays behind.
result<void> append_synced(const fs::path& folder, const fs::path& path, std::string_view lines) {
  bool created = false;
  Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    fd = Fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    created = static_cast<bool>(fd);
    if (!fd && errno == EEXIST) fd = Fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  }
  if (!fd) return last_error();

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return error_code(EISDIR, boost::system::system_category());
  if ((st.st_mode & 0777) != 0600) (void)::fchmod(fd.get(), 0600);

  std::string buffer;
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) return last_error();
    if (last != '\n') buffer.push_back('\n');
  }
  buffer.append(lines);

  const ssize_t n = ::write(fd.get(), buffer.data(), buffer.size());
  if (n < 0 || static_cast<std::size_t>(n) != buffer.size()) {
    const error_code ec = n < 0 ? last_error() : error_code(ENOSPC, boost::system::system_category());
    if (n > 0) {
      // Take back the cut record (the file was at st_size before our write).
      (void)::ftruncate(fd.get(), st.st_size);
    }
    return ec;
  }
  if (::fdatasync(fd.get()) != 0) return last_error();
  if (created) return sync_folder(folder);
  return {};
}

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
  const auto parsed = boost::json::parse(line, ec);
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

// ---- endpoint ids ------------------------------------------------------------

std::string BadEndpointId::to_string() const {
  return fmt::format("endpoint id \"{}\" cannot name an offline queue file",
                     protocol::ascii::formatted_logs(protocol::ascii::log_text(id)));
}

// ---- OfflineQueue ----------------------------------------------------------

OfflineQueue::OfflineQueue(fs::path folder, std::string endpoint_id)
    : folder_(std::move(folder)),
      path_(folder_ / (endpoint_id + ".jsonl")),
      lock_(std::make_unique<std::mutex>()) {}

result<OfflineQueue, BadEndpointId> OfflineQueue::for_endpoint(std::string_view endpoint_id) {
  return in_folder(paths::data_dir() / "queue", endpoint_id);
}

result<OfflineQueue, BadEndpointId> OfflineQueue::in_folder(fs::path folder,
                                                            std::string_view endpoint_id) {
  if (!ids::is_safe_id(endpoint_id)) return BadEndpointId{std::string(endpoint_id)};
  return OfflineQueue(std::move(folder), std::string(endpoint_id));
}

result<void> OfflineQueue::enqueue(const QueuedMessage& message) {
  std::lock_guard lock(*lock_);
  auto line = to_line(message);
  if (!line) return line.error();
  line->push_back('\n');
  if (auto r = ensure_folder(folder_); !r) return r;
  return append_synced(folder_, path_, *line);
}

OfflineQueue::Snapshot OfflineQueue::load_snapshot() const {
  Snapshot snapshot;
  std::lock_guard lock(*lock_);
  auto content = read_file(path_);
  if (!content) return snapshot;
  snapshot.existed = content->existed;
  snapshot.device = content->device;
  snapshot.inode = content->inode;
  snapshot.size = content->bytes.size();
  snapshot.digest = std::hash<std::string_view>{}(content->bytes);
  // Each line stands alone: a damaged line (invalid UTF-8, cut by a crash) is
  // skipped without hiding the records around it.
  for (const auto line : split_lines(content->bytes)) {
    if (is_blank(line)) continue;
    if (auto m = from_line(line)) snapshot.messages.push_back(std::move(*m));
    else snapshot.unreadable.emplace_back(line);
  }
  return snapshot;
}

std::vector<QueuedMessage> OfflineQueue::load() const { return load_snapshot().messages; }

std::size_t OfflineQueue::len() const { return load().size(); }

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
  std::lock_guard lock(*lock_);
  if (messages.empty()) return remove_file(folder_, path_);
  auto buffer = serialise(messages);
  if (!buffer) return buffer.error();
  if (auto r = ensure_folder(folder_); !r) return r;
  return replace_file(folder_, path_, *buffer);
}

result<void> OfflineQueue::clear() {
  std::lock_guard lock(*lock_);
  return remove_file(folder_, path_);
}

result<void> OfflineQueue::rewrite_since(const Snapshot& snapshot,
                                         const std::vector<QueuedMessage>& remaining) {
  std::lock_guard lock(*lock_);
  auto buffer = serialise(remaining);
  if (!buffer) return buffer.error();

  auto current = read_file(path_);
  if (!current) return current.error();
  std::string_view appended;
  if (current->existed) {
    appended = current->bytes;
    const bool same_file = snapshot.existed && current->device == snapshot.device &&
                           current->inode == snapshot.inode &&
                           current->bytes.size() >= snapshot.size &&
                           std::hash<std::string_view>{}(std::string_view(current->bytes).substr(
                               0, snapshot.size)) == snapshot.digest;
    // Appends only ever add to the end of the file the snapshot saw; a file
    // replaced or emptied by someone else (its inode may be reused, hence the
    // digest of the loaded bytes) is all new.
    if (same_file) appended.remove_prefix(snapshot.size);
    while (!appended.empty() && (appended.front() == '\n' || appended.front() == '\r'))
      appended.remove_prefix(1);
  }
  *buffer += appended;
  if (!buffer->empty() && buffer->back() != '\n') buffer->push_back('\n');

  if (!snapshot.unreadable.empty()) {
    // Lines that could not be read are not sent, but they are not destroyed either.
    std::string aside;
    for (const auto& line : snapshot.unreadable) {
      aside += line;
      aside.push_back('\n');
    }
    fs::path side = path_;
    side += ".unreadable";
    if (auto r = append_synced(folder_, side, aside); !r) return r;
  }

  if (buffer->empty()) return remove_file(folder_, path_);
  if (auto r = ensure_folder(folder_); !r) return r;
  return replace_file(folder_, path_, *buffer);
}

}  // namespace vorlent::queue
