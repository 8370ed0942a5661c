// Reads of the offline queue's files that fail, as on a disk that fails them, for tests of what
// the queue and its flush tell then.
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "queue.hpp"

namespace vorlent::testing {

// While it lives, the reads of the queues' files (of `only` alone, when given) fail with `code`.
class FailingReads {
 public:
  explicit FailingReads(int code, const std::filesystem::path& only = {}) {
    struct stat file {};
    const bool one = !only.empty() && ::stat(only.c_str(), &file) == 0;
    queue::set_read_fault([code, one, inode = file.st_ino](int fd) {
      struct stat read {};
      return !one || (::fstat(fd, &read) == 0 && read.st_ino == inode) ? code : 0;
    });
  }
  ~FailingReads() { queue::set_read_fault({}); }
  FailingReads(const FailingReads&) = delete;
  FailingReads& operator=(const FailingReads&) = delete;
};

}  // namespace vorlent::testing
