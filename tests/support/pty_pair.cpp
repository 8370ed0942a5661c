#include "support/pty_pair.hpp"

#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/child_process.hpp"

namespace vorlent::test {

PtyPair::PtyPair(const std::filesystem::path& dir) : device(dir / "device"), analyzer(dir / "analyzer") {
  const std::string a = "pty,raw,echo=0,link=" + device.string();
  const std::string b = "pty,raw,echo=0,link=" + analyzer.string();
  std::string prog = "socat";
  char* argv[] = {prog.data(), const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (::posix_spawnp(&pid_, "socat", &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; i < 200 && pid_ > 0 && !(std::filesystem::exists(device) && std::filesystem::exists(analyzer)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// socat can miss a SIGTERM that arrives while it is still setting up (its handler leaves the
// exit to a main loop that then blocks in select for good): it is killed after a grace.
PtyPair::~PtyPair() { stop_child(pid_); }

bool PtyPair::ready() const {
  return pid_ > 0 && std::filesystem::exists(device) && std::filesystem::exists(analyzer);
}

}  // namespace vorlent::test
