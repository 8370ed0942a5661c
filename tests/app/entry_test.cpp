// The process entry seen from outside: the executable run as a process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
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
  init_spawn_attr(attr);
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

// A local endpoint of a format other than DICOM is served by vorlent itself without the DICOM
// toolkit mapped; a run that may need it (a local DICOM endpoint, anything with a cloud link)
// continues as vorlent-full in the same process.
TEST(ProcessEntry, OnlyRunsThatMayNeedDicomMapTheDicomToolkit) {
  struct Case {
    std::vector<std::string> args;
    bool full;
  };
  const Case cases[] = {
      {{"serve", "--local", "--port", "0"}, false},
      {{"serve", "--local", "--port", "0", "--format", "astm"}, false},
      {{"serve", "--local", "--port", "0", "--format", "dicom"}, true},
  };
  for (const auto& c : cases) {
    TempDir home;
    ChildProcess child(VORLENT_BINARY, c.args, child_env(home.path()));
    ASSERT_NE(listening_port(child), 0) << child.out() << child.err();
    const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe").filename();
    std::ifstream maps_file("/proc/" + std::to_string(child.pid()) + "/maps");
    std::stringstream maps;
    maps << maps_file.rdbuf();
    EXPECT_EQ(exe, c.full ? "vorlent-full" : "vorlent") << c.args.back();
    EXPECT_EQ(maps.str().find("libdcmdata") != std::string::npos, c.full) << c.args.back();
    child.signal(SIGINT);
    const auto end = child.wait_exit();
    ASSERT_TRUE(end) << c.args.back();
    EXPECT_EQ(end->status, 0) << c.args.back() << child.err();
  }
}

}  // namespace
}  // namespace vorlent::test
