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

// Resident memory of `pid` in MiB; -1 when it is gone.
long rss_mib(pid_t pid);

// User plus system CPU time of `pid`, in clock ticks; 0 when it is gone.
long cpu_ticks(pid_t pid);

}  // namespace vorlent::test
