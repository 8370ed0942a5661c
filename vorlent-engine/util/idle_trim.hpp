// Gives memory back to the operating system when the process goes idle. After a
// burst of messages the heap and the per-thread block caches hold the peak's
// memory; an endpoint process that then idles for hours (and a supervisor runs
// one per endpoint) should come back close to its idle size.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "rt/cancel.hpp"

namespace vorlent::util {

struct IdleTrimOptions {
  // How often the process's CPU time is looked at.
  std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
  // Below this share of one core over an interval the process counts as idle.
  double idle_cpu_share = 0.02;
  // The process's CPU time so far; empty reads the process's own CPU clock. Tests give
  // a clock of their own to decide which intervals look busy.
  std::function<std::chrono::nanoseconds()> cpu_time;
};

// Empties every thread's block cache and returns the heap's free pages
// (all malloc arenas) to the operating system.
void release_free_memory() noexcept;

// Calls release_free_memory once each time the process goes idle after it
// worked (used more CPU than the idle share in some interval); runs until
// `stop` is cancelled. `trims`, when given, counts the releases.
boost::asio::awaitable<void> trim_when_idle(rt::CancellationToken stop, IdleTrimOptions options = {},
                                            std::atomic<std::uint64_t>* trims = nullptr);

}  // namespace vorlent::util
