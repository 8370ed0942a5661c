// The process entry seen from outside: the executable run as a process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;

// Waits up to `limit` for `pid` to end; its wait status, or nothing.
std::optional<int> wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// A run whose log reader has gone (a closed pipe on standard output) keeps serving and still
// ends with status 0 on Ctrl-C: a failed log write never kills the process.
TEST(ProcessEntry, LogReaderGoneDoesNotEndTheRun) {
  TempDir home;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : child_env(home.path())) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_text = {VORLENT_BINARY, "serve", "--local", "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ASSERT_EQ(rc, 0);

  // Read until the run serves, then nobody reads what it prints any more.
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (seen.find(". Press Ctrl-C to stop.") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ASSERT_NE(seen.find(". Press Ctrl-C to stop."), std::string::npos) << seen;
  if (const auto early = wait_for_end(pid, 0ms)) {
    FAIL() << "the run ended while serving, signal " << (WIFSIGNALED(*early) ? WTERMSIG(*early) : 0);
  }
  ::kill(pid, SIGINT);
  auto status = wait_for_end(pid, 10s);
  if (!status) {
    ::kill(pid, SIGKILL);
    status = wait_for_end(pid, 5s);
    FAIL() << "no end after Ctrl-C";
  }
  EXPECT_TRUE(WIFEXITED(*status)) << "signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0);
}

}  // namespace
}  // namespace vorlent::test
