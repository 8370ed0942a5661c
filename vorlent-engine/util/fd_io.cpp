/*
 * Writes to file descriptors. write_all loops until every byte is written. write_file_whole writes
 * into a "<path>.tmp" sibling, fsyncs it, renames it over the target, and fsyncs the folder. On a
 * failure before the rename, the temporary file is removed and errno is left as the first failing
 * step set it.
 */
#include "util/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vorlent::util {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write advances the view by the `n` bytes written and tries the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  // errno is saved before close, which may overwrite it.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

bool write_file_whole(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_whole(path, [bytes](int fd) { return write_all(fd, bytes); });
}

bool write_file_whole(const std::filesystem::path& path, const std::function<bool(int fd)>& fill) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = false;
  try {
    ok = fill(fd) && ::fsync(fd) == 0;
  } catch (...) {
    // Memory that ran out, say: nothing of the attempt is left behind.
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // Keeps errno from a failing `fill` or fsync. A close or rename error replaces it only when
  // every earlier step succeeded.
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = saved;
    return false;
  }
  // On this path the rename has already happened, so a false result means only that the folder
  // sync failed.
  return sync_dir(path.parent_path());
}

}  // namespace vorlent::util
