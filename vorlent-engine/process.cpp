/*
 * Wraps posix_spawn and posix_spawnp. The optional output pipes are made first. File actions and
 * attributes then describe the child's descriptors, signal mask and signal actions, and process
 * group. argv and envp are pointer arrays into owned string copies that must outlive the spawn
 * call. On failure every pipe end is closed; on success the parent keeps only the read ends.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vorlent::process {

using boost::system::error_code;

boost::system::result<Spawned, error_code> spawn(const std::string& program, const std::vector<std::string>& args,
                                                const SpawnOptions& options) {
  auto last_error = [] { return error_code(errno, boost::system::system_category()); };
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (options.capture) {
    // O_CLOEXEC keeps these ends out of other processes this one starts. The dup2 in the child
    // makes fresh descriptors 1 and 2 without that flag, so only those survive exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return last_error();
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      const auto ec = last_error();
      close_all();
      return ec;
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture) {
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // no inherited sockets, pipes or files
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this, signals this process ignores or blocks would carry over into the child; here
  // every signal gets its default action and none is blocked.
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (options.env) {
    // The spawn calls take non-const char*, hence the owned copy of options.env that envp points
    // into.
    env_text = *options.env;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** env = options.env ? envp.data() : environ;

  pid_t pid = -1;
  const int rc = options.search_path ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), env)
                                     : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    // posix_spawn returns its error number instead of setting errno.
    return error_code(rc, boost::system::system_category());
  }
  Spawned p;
  p.pid = pid;
  // Closing the write ends here lets a reader see end of file once the child and its descendants
  // have closed theirs.
  if (options.capture) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    p.stdout_fd = out_pipe[0];
    p.stderr_fd = err_pipe[0];
  }
  return p;
}

}  // namespace vorlent::process
