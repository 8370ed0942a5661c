// What /proc says about a process: its name, descendants, whether it runs, its
// resident memory and its CPU time. For tests and benchmarks that watch real
// processes (a window's web process, an endpoint child).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorlent::test {

// The text of a file below /proc; "" once the process is gone (it may end while
// the file is read).
std::string read_proc(const std::filesystem::path& path);

// Processes below `root` whose name starts with `prefix` ("WebKitWebProces").
std::vector<pid_t> descendants(pid_t root, const std::string& prefix);

// Whether `pid` runs (exists and is not a zombie).
bool running(pid_t pid);

// Whether every thread of `pid` is stopped (SIGSTOP has taken effect); false once it is gone.
bool stopped(pid_t pid);

// Resident memory of `pid` in MiB; -1 when it is gone.
long rss_mib(pid_t pid);

// User plus system CPU time of `pid`, in clock ticks; 0 when it is gone.
long cpu_ticks(pid_t pid);

// When `pid` started, in clock ticks after boot (what tells it from a later process of
// the same pid); 0 when it is gone.
unsigned long long start_ticks(pid_t pid);

// Whether `sig` was sent to `pid` and not yet delivered (the process has not run since): a
// second one sent now would merge with it into one delivery.
bool signal_pending(pid_t pid, int sig);

// Bytes `pid` has read so far, from files and pipes alike (rchar); -1 when unknown.
long long bytes_read(pid_t pid);

}  // namespace vorlent::test
