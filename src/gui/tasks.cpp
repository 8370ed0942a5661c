/*
 * Coroutines the window runs on the async runtime: restarting and stopping the tunnel through the
 * wireguard module, and a loop that forwards each engine state to the window together with its
 * generation.
 */
#include "gui/tasks.hpp"

#include "logging.hpp"
#include "wireguard.hpp"

namespace vorlent::gui {

boost::asio::awaitable<void> restart_tunnel(std::string config) {
  auto going_down = wireguard::down();
  (void)co_await std::move(going_down);
  auto going_up = wireguard::up(std::move(config));
  auto up = co_await std::move(going_up);
  if (up) {
    logging::info("gui", "tunnel up");
  } else {
    logging::error("gui", "tunnel up failed: {}", up.error().to_string());
  }
}

boost::asio::awaitable<void> stop_tunnel() {
  auto going_down = wireguard::down();
  (void)co_await std::move(going_down);
}

boost::asio::awaitable<void> watch_engine_state(
    handle::EngineHandle engine, std::uint64_t generation,
    std::function<boost::asio::awaitable<bool>(std::uint64_t, handle::EngineState)> deliver) {
  auto rx = engine.state_rx;
  for (;;) {
    // The current state goes out before any change is awaited, so a watcher started late still
    // delivers the latest state.
    auto delivering = deliver(generation, rx.borrow_and_update());
    if (!co_await std::move(delivering)) co_return;
    auto changing = rx.changed();
    if (!co_await std::move(changing)) co_return;
  }
}

}  // namespace vorlent::gui
