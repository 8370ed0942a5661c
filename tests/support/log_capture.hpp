// A capture of the diagnostic log for tests: what it writes to the console while the capture
// lives.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "logging.hpp"

namespace vorlent::testing {

// Records what the diagnostic log writes to the console (standard output)
// while it lives, with the filter at debug. Lines read "<level> <target>: <message>".
class LogCapture {
 public:
  LogCapture() {
    ::setenv("NO_COLOR", "1", 1);
    ::setenv(std::string(logging::filter_env_var).c_str(), "debug", 1);
    logging::init_tracing();
    logging::reload_filter(false);
    logging::flush();
    std::fflush(stdout);
    char path[] = "/tmp/vorlent-log-XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file_, STDOUT_FILENO);
  }
  ~LogCapture() {
    logging::flush();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "captured log:\n%s\n", text().c_str());
    ::close(file_);
  }
  std::string text() {
    logging::flush();
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  bool contains(const std::string& s) { return text().find(s) != std::string::npos; }
  // Waits until `s` appears (the reader logs from its own task).
  bool wait_for(const std::string& s, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (contains(s)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace vorlent::testing
