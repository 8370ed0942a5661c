// Starting a helper or child process the safe way: signal mask and dispositions reset, no
// inherited descriptor beyond the standard three, standard input /dev/null, and standard
// output and error either piped back or shared with this process. Collecting it is the
// caller's business, by its pid only.
#pragma once

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vorlent::process {

// A started process and, when its output is captured, the reading ends of its pipes
// (close-on-exec; the caller owns them).
struct Spawned {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

struct SpawnOptions {
  bool search_path = false;  // look `program` up in PATH (else it is a path)
  bool capture = false;      // pipe standard output and error back
  bool new_process_group = false;  // the process leads a group of its own (kill(-pid, ...))
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: this process's
};

// Starts `program` with `args` (without argv[0]).
boost::system::result<Spawned, boost::system::error_code> spawn(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const SpawnOptions& options);

}  // namespace vorlent::process
