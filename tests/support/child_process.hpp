// The built executable run as a child process, the way a user or a supervisor runs it:
// its own environment, its standard output and error collected, signals, bounded waits.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorlent::test {

// How long a program a test started may take to print what it is waited for, or to end by
// itself: far longer than it takes on an idle machine, for a loaded one or the sanitizer
// build (VORLENT_TEST_START_LIMIT_MS, default 30 s).
std::chrono::milliseconds program_limit();

// How long a helper process asked to stop may take before it is killed (stop_child).
std::chrono::milliseconds stop_grace();

// Initialises `attr` so that a child spawned with it starts with default signal dispositions
// and an empty signal mask, whatever the spawning thread has, and sets `flags` besides
// (POSIX_SPAWN_SETPGROUP, say). Destroy it with posix_spawnattr_destroy.
void init_spawn_attr(posix_spawnattr_t& attr, short flags = 0);

// How a child ended: its exit status, or the signal that killed it.
struct ChildExit {
  std::optional<int> status;
  std::optional<int> signal;
};

class ChildProcess {
 public:
  using Env = std::map<std::string, std::string>;

  // Starts `program` with `args` (without argv[0]) and exactly the environment `env`.
  // Standard input is /dev/null.
  // With `own_group` it leads a process group of its own (its id is the child's pid), as a
  // service manager or a terminal job would start it, so a test can signal the whole group.
  // Without `read_stdout` its standard output is a pipe of the smallest size that nobody reads
  // (a console that does not take its bytes); out() stays empty.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const Env& env,
               bool own_group = false, bool read_stdout = true);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the child when it still runs. What its output pipes still hold is collected for
  // a bounded time: a process it left behind that keeps them open never holds up the test.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Waits until standard output (or error) holds `text`; false after `limit`.
  bool wait_stdout(std::string_view text, std::chrono::milliseconds limit = program_limit());
  bool wait_stderr(std::string_view text, std::chrono::milliseconds limit = program_limit());

  std::string out() const;
  std::string err() const;

  void signal(int sig) const;
  // Waits for the child to end; nothing after `limit` (the child is left running). Once it
  // has ended, its output is collected until its pipes close, for program_limit() at most.
  std::optional<ChildExit> wait_exit(std::chrono::milliseconds limit = program_limit());

 private:
  bool wait_for(const std::string& which, std::string_view text, std::chrono::milliseconds limit);
  void reader(int fd, std::string* sink);
  // Waits (bounded) for the output pipes to close, then ends the readers.
  void finish_readers();

  pid_t pid_ = -1;
  int unread_fd_ = -1;  // the read end of an unread standard output
  std::optional<ChildExit> exit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int readers_running_ = 0;
  std::atomic<bool> stop_readers_{false};
  std::thread out_thread_;
  std::thread err_thread_;
};

// Waits for child `pid` (one this process started by other means than ChildProcess) to end and
// collects it; when it has not ended within `limit`, kills it (SIGKILL), collects it and gives
// nothing: a child that hangs fails its test instead of holding it up.
std::optional<ChildExit> reap_child(pid_t pid, std::chrono::milliseconds limit = program_limit());

// Ends helper process `pid` and collects it: asks it to stop (SIGTERM), and kills it (SIGKILL)
// when it has not ended within `grace` (VORLENT_TEST_STOP_GRACE_MS, default 2 s). A helper
// that misses or ignores the request never holds up a test.
void stop_child(pid_t pid, std::chrono::milliseconds grace = stop_grace());

// The environment for a run of the executable: PATH, NO_COLOR and private
// configuration and data folders below `home`, plus `extra`.
ChildProcess::Env child_env(const std::filesystem::path& home, const ChildProcess::Env& extra = {});

// The port named by a serving run's "Listening on port N. Press Ctrl-C to stop." once it
// prints it; 0 otherwise.
unsigned short listening_port(ChildProcess& child);

// A TCP port on 127.0.0.1 that was free a moment ago, from below the ports the kernel hands
// out by itself.
unsigned short free_tcp_port();

// A socket of this process listening on every interface at a port the kernel picked, as
// another program holding the port would (close `fd` to let go); fd -1 when that failed.
struct HeldPort {
  int fd = -1;
  unsigned short port = 0;
};
HeldPort hold_any_port();

}  // namespace vorlent::test
