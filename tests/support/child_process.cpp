#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "support/eventually.hpp"

namespace vorlent::test {

namespace {

ChildExit exit_of(int status) {
  ChildExit e;
  if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

// How child `pid` ended, once it has within `limit`; nothing while it runs on. A pid that is
// no child of this process (any more) counts as ended, with neither status nor signal.
std::optional<ChildExit> exit_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return exit_of(status);
    if (r < 0 && errno != EINTR) return ChildExit{};
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Kills child `pid` and collects it (a killed process always ends).
ChildExit kill_and_collect(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return exit_of(status);
    if (r < 0 && errno != EINTR) return ChildExit{};
  }
}

}  // namespace

void init_spawn_attr(posix_spawnattr_t& attr, short flags) {
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

std::optional<ChildExit> reap_child(pid_t pid, std::chrono::milliseconds limit) {
  if (auto ended = exit_within(pid, limit)) return ended;
  kill_and_collect(pid);
  return std::nullopt;
}

void stop_child(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!exit_within(pid, grace)) kill_and_collect(pid);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const Env& env,
                           bool own_group, bool read_stdout) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  init_spawn_attr(attr, own_group ? POSIX_SPAWN_SETPGROUP : 0);
  if (own_group) posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
  }
  readers_running_ = read_stdout ? 2 : 1;
  if (read_stdout) {
    out_thread_ = std::thread([this, fd = out_pipe[0]] { reader(fd, &out_); });
  } else {
    ::fcntl(out_pipe[0], F_SETPIPE_SZ, 4096);
    unread_fd_ = out_pipe[0];
  }
  err_thread_ = std::thread([this, fd = err_pipe[0]] { reader(fd, &err_); });
}

ChildProcess::~ChildProcess() {
  if (!exit_) kill_and_collect(pid_);
  finish_readers();
  if (unread_fd_ >= 0) ::close(unread_fd_);
}

void ChildProcess::reader(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    // Once told to stop, it takes only what the pipe holds at that moment.
    const bool stopping = stop_readers_.load();
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, stopping ? 0 : 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (ready == 0 && stopping)) break;
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink->append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  --readers_running_;
  changed_.notify_all();
}

void ChildProcess::finish_readers() {
  // The pipes close when the child and whatever it started that shares them have ended; a
  // process left behind that holds them is not waited for past the limit.
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, program_limit(), [&] { return readers_running_ == 0; });
  }
  stop_readers_ = true;
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

bool ChildProcess::wait_for(const std::string& which, std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::string& s = which == "out" ? out_ : err_;
  return changed_.wait_for(lock, limit, [&] { return s.find(text) != std::string::npos; });
}

bool ChildProcess::wait_stdout(std::string_view text, std::chrono::milliseconds limit) {
  return wait_for("out", text, limit);
}
bool ChildProcess::wait_stderr(std::string_view text, std::chrono::milliseconds limit) {
  return wait_for("err", text, limit);
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}
std::string ChildProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

std::optional<ChildExit> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (exit_) return exit_;
  exit_ = exit_within(pid_, limit);
  // The pipes close with the child: collect what is left of its output.
  if (exit_) finish_readers();
  return exit_;
}

ChildProcess::Env child_env(const std::filesystem::path& home, const ChildProcess::Env& extra) {
  ChildProcess::Env env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path != nullptr ? path : "/usr/bin:/bin";
  env["HOME"] = home.string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["NO_COLOR"] = "1";
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

std::chrono::milliseconds program_limit() {
  return vorlent::testing::limit_from_env("VORLENT_TEST_START_LIMIT_MS", std::chrono::seconds(30));
}

std::chrono::milliseconds stop_grace() {
  return vorlent::testing::limit_from_env("VORLENT_TEST_STOP_GRACE_MS", std::chrono::seconds(2));
}

unsigned short listening_port(ChildProcess& child) {
  if (!child.wait_stdout(". Press Ctrl-C to stop.")) return 0;
  static const std::regex re("Listening on port ([0-9]+)\\. Press Ctrl-C to stop\\.");
  std::smatch m;
  const std::string out = child.out();
  if (!std::regex_search(out, m, re)) return 0;
  return static_cast<unsigned short>(std::stoi(m[1]));
}

namespace {

// The first port the kernel hands out by itself (to a socket bound to port 0, or to an
// outgoing connection); 0 when unknown.
unsigned first_automatic_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0;
  return range >> first ? first : 0;
}

// Whether a listening socket can take `port` on 127.0.0.1 now; with `port` 0 the port the
// kernel chose goes into it.
bool bindable(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (ok) port = ntohs(addr.sin_port);
  return ok;
}

}  // namespace

unsigned short free_tcp_port() {
  // Picked below the kernel's own range: no socket of another test bound to port 0, and no
  // outgoing connection, can take it between this pick and the program's bind. Each test
  // process starts at a place of its own (by its pid) and goes on from there.
  constexpr unsigned kSpan = 12000;
  const unsigned first = first_automatic_port();
  if (first > kSpan + 1024) {
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
    for (unsigned tries = 0; tries < kSpan; ++tries) {
      auto port = static_cast<unsigned short>(first - kSpan + next.fetch_add(1) % kSpan);
      if (bindable(port)) return port;
    }
  }
  unsigned short port = 0;
  return bindable(port) ? port : 0;
}

HeldPort hold_any_port() {
  HeldPort held;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return held;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    return held;
  }
  held.fd = fd;
  held.port = ntohs(addr.sin_port);
  return held;
}

}  // namespace vorlent::test
