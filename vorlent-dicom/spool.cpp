#include "vorlent-dicom/spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "util/fd_io.hpp"

namespace vorlent_dicom::spool {

namespace fs = std::filesystem;

std::string replace_unsafe_characters(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    const auto c = static_cast<unsigned char>(id[i]);
    std::size_t len = 1;
    // One "_" per character: a UTF-8 lead byte takes its continuation bytes along.
    if (c >= 0xC0) {
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      std::size_t k = 1;
      while (k < len && i + k < id.size() && (static_cast<unsigned char>(id[i + k]) & 0xC0) == 0x80) ++k;
      len = k;
    }
    const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   c == '-' || c == '.');
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  return out;
}

std::string sanitize_component(std::string_view id) {
  std::string out = replace_unsafe_characters(id);
  const auto first = out.find_first_not_of('.');
  if (first == std::string::npos) return "unknown";
  const auto last = out.find_last_not_of('.');
  out = out.substr(first, last - first + 1);
  return out.empty() ? "unknown" : out;
}

std::string path_component(std::string_view id) {
  std::string safe = sanitize_component(id);
  if (safe == id) return safe;
  // Ids that lose characters to the rule ("1/2" and "1_2") would share a name:
  // the original id's hash keeps them apart.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : id) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return fmt::format("{}-{:016x}", safe, h);
}

void sweep_incoming(const fs::path& incoming) {
  std::error_code ec;
  for (fs::directory_iterator it(incoming, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_directory(ignored)) continue;
    for (fs::directory_iterator f(it->path(), ignored), fend; !ignored && f != fend; f.increment(ignored)) {
      std::error_code gone;
      if (f->path().extension() == ".part" && f->is_regular_file(gone)) fs::remove(f->path(), gone);
    }
    fs::remove(it->path(), ignored);  // only when empty
  }
}

namespace {

constexpr const char* kLockName = "spool.lock";

// The spools this process holds, by the root folder's device and inode: one
// flock each, shared by every Spool opened on the root for its owner.
struct Held {
  int fd = -1;
  std::string owner;
  std::size_t users = 0;
};
using RootKey = std::pair<dev_t, ino_t>;
std::mutex g_held_mutex;
std::map<RootKey, Held> g_held;

using vorlent::util::last_error;

// A holder as lines name it.
std::string describe(std::string_view pid, std::string_view owner) {
  if (owner.empty()) return fmt::format("process {}", pid);
  return fmt::format("process {} for endpoint {}", pid, owner);
}

// The process that holds the flock on the file `fd` has open, as the kernel
// lists it in /proc/locks; nothing when it is not listed there.
std::optional<std::string> lock_owner(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(info.st_dev), minor(info.st_dev), info.st_ino);
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's line has "->" after the number.
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    if (!(fields >> number >> kind >> mode >> access >> pid >> where)) continue;
    if (kind != "FLOCK" || where != file) continue;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    return pid;
  }
  return std::nullopt;
}

// Who holds a spool: the lock's owner as the kernel knows it, with the endpoint its
// lock file names when that file was written by the same process (a holder that
// could not write the file leaves an earlier holder's words in it).
std::string holder_of(int fd) {
  const std::optional<std::string> owner_pid = lock_owner(fd);
  if (!owner_pid) return "a process whose id is unknown";
  char buf[256];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  const std::string_view text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  const auto line_end = text.find('\n');
  const std::string_view pid = text.substr(0, line_end);
  std::string_view owner = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 1);
  owner = owner.substr(0, owner.find('\n'));
  if (pid != *owner_pid) return describe(*owner_pid, {});
  // Written by another process: only the characters of a path component go into a line.
  return describe(pid, replace_unsafe_characters(owner));
}

}  // namespace

// One process's share of a spool's lock; the last share closes the lock file,
// which lets the flock go.
class Spool::Lock {
 public:
  explicit Lock(RootKey key) : key_(key) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() {
    std::lock_guard guard(g_held_mutex);
    auto it = g_held.find(key_);
    if (it == g_held.end() || --it->second.users > 0) return;
    ::close(it->second.fd);
    g_held.erase(it);
  }

 private:
  RootKey key_;
};

boost::system::result<std::shared_ptr<const Spool>, DicomError> Spool::open(fs::path root, std::string_view owner) {
  for (const char* sub : {"incoming", "studies"}) {
    const fs::path dir = root / sub;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return DicomError::spool_io(dir, boost::system::error_code(ec.value(), boost::system::system_category()));
  }
  auto same = assert_same_filesystem(root);
  if (!same) return same.error();

  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return DicomError::spool_io(root, last_error());
  const RootKey key{st.st_dev, st.st_ino};
  const std::string name = replace_unsafe_characters(owner);
  auto spool = std::make_shared<Spool>(root);
  // Held through the sweep: a second open of the same owner waits for it.
  std::lock_guard guard(g_held_mutex);
  if (auto it = g_held.find(key); it != g_held.end()) {
    if (it->second.owner != name) {
      return DicomError::spool_io(root, fmt::format("in use by {} (lock {})",
                                                    describe(std::to_string(::getpid()), it->second.owner),
                                                    (root / kLockName).string()));
    }
    ++it->second.users;
    spool->lock_ = std::make_shared<const Lock>(key);
    return spool;
  }

  // Another process's (a second process of the endpoint, or another endpoint on
  // the same folder) would be taken over: its stores and journal are its own.
  const fs::path lock_path = root / kLockName;
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const bool writable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);  // another user's file
  if (fd < 0) return DicomError::spool_io(lock_path, last_error());
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    std::string text = err == EWOULDBLOCK
                           ? fmt::format("in use by {} (lock {})", holder_of(fd), lock_path.string())
                           : fmt::format("could not lock {}: {}", lock_path.string(), last_error().message());
    ::close(fd);
    return DicomError::spool_io(root, std::move(text));
  }
  if (writable) {
    // Read by a process that finds the spool taken; not synced (a stale one names a holder that is gone,
    // and its lock went with it).
    const std::string who = fmt::format("{}\n{}\n", ::getpid(), name);
    if (::ftruncate(fd, 0) == 0) (void)vorlent::util::write_all(fd, who);
  }
  g_held.emplace(key, Held{fd, name, 1});
  spool->lock_ = std::make_shared<const Lock>(key);

  // Objects a stop or a crash left half-written were never acknowledged: the
  // devices send them again.
  sweep_incoming(root / "incoming");
  return spool;
}

void Spool::remove_association_dir(std::string_view association_id) const {
  std::error_code ignored;
  fs::remove_all(association_dir(association_id), ignored);
}

boost::system::result<void, DicomError> Spool::assert_same_filesystem(const fs::path& root) {
  struct stat a {};
  struct stat b {};
  if (::stat((root / "incoming").c_str(), &a) != 0 || ::stat((root / "studies").c_str(), &b) != 0) return {};
  if (a.st_dev != b.st_dev) {
    return DicomError::spool_io(root,
                                "incoming/ and studies/ are on different filesystems, so publishing an object could "
                                "not be atomic");
  }
  return {};
}

std::optional<std::uint64_t> Spool::free_bytes() const {
  const std::string path = root_.string();
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

fs::path Spool::association_dir(std::string_view association_id) const {
  return root_ / "incoming" / sanitize_component(association_id);
}

fs::path Spool::partial_path(std::string_view association_id, std::string_view name) const {
  return association_dir(association_id) / (path_component(name) + ".part");
}

fs::path Spool::study_dir(std::string_view study) const { return root_ / "studies" / sanitize_component(study); }

fs::path Spool::object_path(std::string_view study, std::string_view series, std::string_view instance) const {
  return study_dir(study) / sanitize_component(series) / (path_component(instance) + ".dcm");
}

fs::path Spool::bulk_path(std::string_view study, std::string_view series, std::string_view instance) const {
  return study_dir(study) / sanitize_component(series) / (path_component(instance) + ".bulk");
}

}  // namespace vorlent_dicom::spool
