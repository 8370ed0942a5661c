// Driving a real window under Xvfb with xdotool, as a user would with the pointer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace vorlent::test {

class Xdotool {
 public:
  // xdotool as found on the PATH of `env` (the environment it runs with, DISPLAY included);
  // each run may take up to `limit`, and a search is repeated for up to `search_limit`
  // (`limit` when not given).
  Xdotool(ChildProcess::Env env, std::chrono::milliseconds limit,
          std::optional<std::chrono::milliseconds> search_limit = std::nullopt);

  // The id of a visible window titled exactly `title`. A search fails now and then while
  // other windows come and go ("BadWindow" when one was destroyed while it walked the
  // tree): it is repeated until one gives an id, within the limit. Nothing when none did
  // (`error()` says why).
  std::optional<std::string> find_window(const std::string& title);

  // Runs xdotool with `args`; true when it ended with status 0.
  bool run(const std::vector<std::string>& args);

  // What the last failed run or search printed on standard error, or why it failed.
  const std::string& error() const { return error_; }

 private:
  ChildProcess::Env env_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds search_limit_;
  std::string program_;
  std::string error_;
};

}  // namespace vorlent::test
