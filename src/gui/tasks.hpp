// The window's background work on the async runtime: the tunnel tasks and the
// engine-state watcher.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "handle.hpp"

namespace vorlent::gui {

// wg-quick down (result ignored), then up with `config`; logs "tunnel up" or
// "tunnel up failed: {}".
boost::asio::awaitable<void> restart_tunnel(std::string config);
// wg-quick down; the result is ignored and nothing is logged.
boost::asio::awaitable<void> stop_tunnel();

// Hands every state the engine publishes to `deliver` (with the generation it
// belongs to) until `deliver` answers false (a later start or Disconnect made
// this watcher stale) or the engine side goes away.
boost::asio::awaitable<void> watch_engine_state(
    handle::EngineHandle engine, std::uint64_t generation,
    std::function<boost::asio::awaitable<bool>(std::uint64_t, handle::EngineState)> deliver);

}  // namespace vorlent::gui
