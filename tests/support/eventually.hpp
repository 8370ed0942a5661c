// A polling wait for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace vorlent::testing {

// The limit of a wait for a condition, in milliseconds from the environment variable `name`
// when it is set, else `fallback`: a slow or loaded machine can be given longer without
// changing what the test checks.
inline std::chrono::milliseconds limit_from_env(const char* name, std::chrono::milliseconds fallback) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return std::chrono::milliseconds(std::stol(v));
  return fallback;
}

// Polls `pred` every 5 ms until it holds (true) or `limit` passes (false). The default limit
// is generous (a loaded machine): it is only reached when the test fails.
template <class Pred>
bool eventually(Pred pred,
                std::chrono::milliseconds limit = limit_from_env("VORLENT_EVENTUALLY_LIMIT_MS",
                                                                 std::chrono::milliseconds(20000))) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vorlent::testing
