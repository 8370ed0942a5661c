/*
 * Implements the endpoint target text, the EngineState setters that write through the watch
 * sender, the creation of the handle's three channels, and the reading of health-marker lines.
 */
#include "handle.hpp"

#include <fmt/format.h>

namespace vorlent::handle {

std::string EndpointTransport::target() const {
  struct Target {
    std::string operator()(const TcpServer& t) const { return fmt::format(":{}", t.port); }
    std::string operator()(const TcpClient& t) const {
      return fmt::format("{}:{}", t.host, t.port);
    }
    std::string operator()(const Serial& t) const { return t.path.empty() ? "serial" : t.path; }
  };
  // std::visit picks the formatter matching the active transport alternative.
  return std::visit(Target{}, kind);
}

void EngineState::set_endpoints(const rt::WatchSender<EngineState>& state,
                                std::vector<EndpointInfo> endpoints) {
  // The lambda captures `endpoints` by reference and moves it into the state inside send_modify's
  // call, so no copy of the list is made.
  state.send_modify([&](EngineState& s) { s.endpoints = std::move(endpoints); });
}

void EngineState::set_status(const rt::WatchSender<EngineState>& state,
                             std::string_view connector_id, EngineStatus status) {
  state.send_modify([&](EngineState& s) {
    s.connector_id.assign(connector_id);
    s.status = status;
  });
}

bool EngineState::set_brand(const rt::WatchSender<EngineState>& state, brand::Brand brand) {
  return state.send_if_modified([&](EngineState& s) {
    // Returning false tells send_if_modified not to wake watchers. A brand equal to the one shown
    // therefore changes nothing.
    if (s.brand && *s.brand == brand) return false;
    s.brand = std::move(brand);
    return true;
  });
}

std::pair<EngineHandle, EngineSide> EngineHandle::create() {
  auto [state_tx, state_rx] = rt::watch_channel<EngineState>(EngineState{});
  // The broadcast sender is copied into the handle and then moved into the side, so both ends
  // publish to and subscribe from the same log.
  auto log_tx = rt::broadcast_channel<std::string>(kLogCapacity);
  auto [command_tx, command_rx] = rt::unbounded_channel<EngineCommand>();
  EngineHandle handle(std::move(state_rx), log_tx, std::move(command_tx));
  EngineSide side{std::move(state_tx), std::move(log_tx), std::move(command_rx)};
  return {std::move(handle), std::move(side)};
}

std::optional<EndpointHealth> parse_health_marker(std::string_view line) {
  if (!line.starts_with(kHealthMarkerPrefix)) return std::nullopt;
  auto rest = line.substr(kHealthMarkerPrefix.size());
  // The word ends at the first tab or the line's end. "\x01VORLENT_HEALTH up\tdetail" gives Up,
  // while "UP" or an empty word gives nullopt, since matching is case-sensitive.
  const auto word = rest.substr(0, rest.find('\t'));
  if (word == "up") return EndpointHealth::Up;
  if (word == "down") return EndpointHealth::Down;
  return std::nullopt;
}

}  // namespace vorlent::handle
