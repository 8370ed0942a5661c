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

// A record as a modality's store leaves it: UIDs of real length.
vorlent_dicom::StoredObject object(std::size_t i) {
  vorlent_dicom::StoredObject o;
  const std::string root = "1.2.826.0.1.3680043.8.498.";
  o.sop_class_uid = "1.2.840.10008.5.1.4.1.1.2";
  o.sop_instance_uid = fmt::format("{}{:020}.{}", root, 10000000000000000000ull + i, i % 512);
  o.study_instance_uid = fmt::format("{}{:020}", root, 12000000000000000000ull + i / 512);
  o.series_instance_uid = fmt::format("{}{:020}.1", root, 12000000000000000000ull + i / 512);
  o.transfer_syntax_uid = "1.2.840.10008.1.2.4.70";
  o.association_id = fmt::format("{:016x}", 0x18a2f0c4d5e6f708ull + i / 512);
  o.move_originator = "ARCHIVE";
  o.move_originator_message_id = 7;
  o.bytes = 524288 + i;
  return o;
}

void run(std::size_t records, std::size_t reported) {
  vorlent::test::TempDir dir;
  const auto folder = dir.path() / "pending";
  std::filesystem::create_directories(folder);
  {
    std::FILE* out = std::fopen((folder / PendingReports::kJournalName).c_str(), "w");
    for (std::size_t i = 0; i < records; ++i) {
      const auto o = object(i);
      const std::string line = fmt::format("+{} {}\n", PendingReports::name_of(o), PendingReports::encode(o));
      std::fwrite(line.data(), 1, line.size(), out);
    }
    for (std::size_t i = 0; i < reported && i < records; ++i) {
      const std::string line = fmt::format("-{}\n", PendingReports::name_of(object(i)));
      std::fwrite(line.data(), 1, line.size(), out);
    }
    std::fclose(out);
  }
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
