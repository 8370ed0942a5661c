#include "support/pty_pair.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/child_process.hpp"
#include "support/eventually.hpp"

namespace vorlent::test {

PtyPair::PtyPair(const std::filesystem::path& dir) : device(dir / "device"), analyzer(dir / "analyzer") {
  const std::string a = "pty,raw,echo=0,link=" + device.string();
  const std::string b = "pty,raw,echo=0,link=" + analyzer.string();
  std::string prog = "socat";
  char* argv[] = {prog.data(), const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Whatever the spawning thread has, the stop signal reaches socat.
  posix_spawnattr_t attr;
  init_spawn_attr(attr);
  if (::posix_spawnp(&pid_, "socat", &actions, &attr, argv, environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ <= 0) return;
  // A loaded machine can take seconds to start socat: the links are waited for as long as a
  // program's start, unless socat gives up first.
  (void)vorlent::testing::eventually(
      [&] {
        if (std::filesystem::exists(device) && std::filesystem::exists(analyzer)) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
      },
      program_limit());
}

// socat can miss a SIGTERM that arrives while it is still setting up (its handler leaves the
// exit to a main loop that then blocks in select for good): it is killed after a grace.
PtyPair::~PtyPair() { stop_child(pid_); }

bool PtyPair::ready() const {
  return pid_ > 0 && std::filesystem::exists(device) && std::filesystem::exists(analyzer);
}

}  // namespace vorlent::test
