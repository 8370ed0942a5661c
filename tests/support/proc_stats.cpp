/*
 * Reads Linux /proc files for tests that watch real processes. read_proc returns the whole text of
 * one file, or "" when it cannot be opened or a read fails part-way; every other function parses
 * that text and maps "" to its own "gone" value. The stat lines are split after the last ')',
 * because the command name inside the parentheses may itself hold spaces or parentheses.
 */
#include "support/proc_stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>

namespace vorlent::test {

std::string read_proc(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error after some bytes discards them, so callers never parse a truncated file.
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<pid_t> descendants(pid_t root, const std::string& prefix) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  std::error_code ec;
  // The error_code form makes iteration stop, rather than throw, when /proc cannot be read.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc(it->path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After ") " come field 3 (the state) and field 4 (the parent pid).
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = std::stoi(name);
    // Builds a map from each parent to its children over every process listed.
    children[parent].push_back(pid);
    names[pid] = stat.substr(open + 1, close - open - 1);
  }
  // Breadth-first walk from `root`; the root itself is never in the result, even if its name
  // matches. The name is the kernel's short command name, which it cuts to 15 characters, so
  // `prefix` must fit that length.
  std::vector<pid_t> below{root}, found;
  for (std::size_t i = 0; i < below.size(); ++i) {
    for (pid_t c : children[below[i]]) {
      below.push_back(c);
      if (names[c].rfind(prefix, 0) == 0) found.push_back(c);
    }
  }
  return found;
}

bool running(pid_t pid) {
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  // The state letter sits right after ") "; 'Z' marks a zombie.
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

bool stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string stat = read_proc(it->path() / "stat");
    const auto close = stat.rfind(')');
    // Any thread not in state 'T', or one that vanished and reads as "", makes the answer false.
    if (close == std::string::npos || stat.size() <= close + 2 || stat[close + 2] != 'T') return false;
    any = true;
  }
  // A process with no readable tasks (gone) gives false.
  return any && !ec;
}

long rss_mib(pid_t pid) {
  std::istringstream in(read_proc("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // VmRSS is given in kB; integer division truncates, e.g. 150000 kB gives 146 MiB.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

namespace {

// Fields `first` to `last` of /proc/<pid>/stat (counted from 1, the pid); fewer when
// it is gone.
std::vector<std::string> stat_fields(pid_t pid, int first, int last) {
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos || stat.size() < close + 2) return out;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // The count starts at 3 because the first token after ") " is field 3.
  for (int i = 3; i <= last && rest >> field; ++i) {
    if (i >= first) out.push_back(field);
  }
  return out;
}

}  // namespace

long cpu_ticks(pid_t pid) {
  // Fields 14 and 15 are utime and stime; a gone process yields no fields and a total of 0.
  const auto fields = stat_fields(pid, 14, 15);
  long total = 0;
  for (const auto& field : fields) total += std::stol(field);
  return total;
}

unsigned long long start_ticks(pid_t pid) {
  // Field 22 is starttime.
  const auto fields = stat_fields(pid, 22, 22);
  return fields.empty() ? 0 : std::stoull(fields.front());
}

bool signal_pending(pid_t pid, int sig) {
  std::istringstream in(read_proc("/proc/" + std::to_string(pid) + "/status"));
  // Signal n is bit n-1 of the mask: SIGTERM (15) is bit 14, 0x4000.
  const unsigned long long bit = 1ULL << (sig - 1);
  for (std::string line; std::getline(in, line);) {
    // Pending for one thread (SigPnd) or for the whole process (ShdPnd), in hexadecimal.
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    // Both labels are 7 characters long; stoull skips the tab that follows.
    if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
  }
  return false;
}

long long bytes_read(pid_t pid) {
  std::istringstream in(read_proc("/proc/" + std::to_string(pid) + "/io"));
  for (std::string line; std::getline(in, line);) {
    // rchar counts bytes handed back by read-like calls, including those served from cache.
    if (line.rfind("rchar:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

}  // namespace vorlent::test
