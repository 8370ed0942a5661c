#include "support/xdotool.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

namespace vorlent::test {

namespace {

// The first executable `name` in the folders of `path` (a PATH value).
std::string on_path(const std::string& path, const std::string& name) {
  std::istringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = (std::filesystem::path(folder) / name).string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/" + name;
}

}  // namespace

Xdotool::Xdotool(ChildProcess::Env env, std::chrono::milliseconds limit,
                 std::optional<std::chrono::milliseconds> search_limit)
    : env_(std::move(env)),
      limit_(limit),
      search_limit_(search_limit.value_or(limit)),
      program_(on_path(env_.count("PATH") ? env_.at("PATH") : "", "xdotool")) {}

bool Xdotool::run(const std::vector<std::string>& args) {
  ChildProcess tool(program_, args, env_);
  const auto ended = tool.wait_exit(limit_);
  if (ended && ended->status == 0) return true;
  error_ = ended ? tool.err() : "xdotool did not end within the limit";
  return false;
}

std::optional<std::string> Xdotool::find_window(const std::string& title) {
  // Each search may take the run's limit to end (a loaded machine), and a failed one is
  // repeated until the search's own limit has passed: the last one that ended says why.
  const auto give_up = std::chrono::steady_clock::now() + search_limit_;
  auto pause = std::chrono::milliseconds(20);
  for (;;) {
    ChildProcess tool(program_, {"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}, env_);
    const auto ended = tool.wait_exit(limit_);
    if (ended && ended->status == 0) {
      // One id a line; the first that is a number.
      std::istringstream lines(tool.out());
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isdigit(c); })) {
          return line;
        }
      }
      error_ = "the search printed no window id: " + tool.out();
    } else {
      error_ = ended ? tool.err() : "the search did not end within the limit";
    }
    if (!ended || std::chrono::steady_clock::now() + pause >= give_up) return std::nullopt;
    // Windows come and go meanwhile: the next search finds the tree settled.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

}  // namespace vorlent::test
