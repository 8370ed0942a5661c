// A socat PTY pair standing in for a serial cable: the connector opens `device`, the
// test plays the analyzer on `analyzer` (socat PTYs carry 8N1 only).
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace vorlent::test {

class PtyPair {
 public:
  // Creates both ends as links in `dir` and waits (bounded) until they exist.
  explicit PtyPair(const std::filesystem::path& dir);
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  ~PtyPair();

  bool ready() const;

  std::filesystem::path device;
  std::filesystem::path analyzer;

 private:
  pid_t pid_ = -1;
};

}  // namespace vorlent::test
