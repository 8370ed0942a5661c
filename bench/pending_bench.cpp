// Memory of the journal of pending reports against the backlog: a journal of 0,
// 100,000 and 500,000 pending records (as a long outage leaves it) is opened as a
// DICOM endpoint's start opens it (read, rewritten, the names listed and held for
// the reporter's first round), each in a fresh process, and the process's RSS is
// printed before the journal is opened and after, with the peak, and the time
// the start took: the read and rewrite a store waits for, then the first
// listing. An argument N:R gives N records of which the first R were reported
// (their ends after the records, as a crash half-way through a backlog leaves them).
//
//   bench_pending [N[:R] ...]
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>

#include "dicom/pending.hpp"
#include "support/pending_journal.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorlent::dicom::pending::PendingReports;

// A line of /proc/self/status ("VmRSS:   1234 kB"), in MiB.
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::string_view(key).size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

void run(std::size_t records, std::size_t reported) {
  vorlent::test::TempDir dir;
  const auto folder = dir.path() / "pending";
  std::filesystem::create_directories(folder);
  vorlent::test::write_pending_journal(folder, records, reported);
  const double before = status_mib("VmRSS:");
  const auto started = std::chrono::steady_clock::now();
  PendingReports pending(folder);
  (void)pending.recover();
  const auto read = std::chrono::steady_clock::now();
  // The reporter's first round holds the names it was given.
  std::deque<std::string> backlog;
  for (auto& name : pending.list()) backlog.push_back(std::move(name));
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - started).count();
  const double recover_seconds = std::chrono::duration<double>(read - started).count();
  const double after = status_mib("VmRSS:");
  fmt::print("{:>8} records {:>8} reported  {:>6} first window  RSS {:7.1f} MiB -> {:7.1f} MiB (+{:6.1f}), peak "
             "{:7.1f} MiB, start {:5.2f} s (read and rewrite {:5.2f} s)\n",
             records, reported, backlog.size(), before, after, after - before, status_mib("VmHWM:"), seconds,
             recover_seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::size_t, std::size_t>> counts{{0, 0}, {100000, 0}, {500000, 0}, {500000, 250000}};
  if (argc > 1) {
    counts.clear();
    for (int i = 1; i < argc; ++i) {
      char* end = nullptr;
      const std::size_t n = std::strtoull(argv[i], &end, 10);
      counts.emplace_back(n, end != nullptr && *end == ':' ? std::strtoull(end + 1, nullptr, 10) : 0);
    }
  }
  for (const auto& [n, reported] : counts) {
    // A fresh process for each, so that each peak is its own.
    const pid_t child = ::fork();
    if (child == 0) {
      run(n, reported);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  return 0;
}
