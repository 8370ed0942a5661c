// The control surface between a running connector supervisor and whoever watches it: the
// published engine state, the activity-log broadcast and the command queue; plus the
// vocabulary of that state and the reader of the health-marker lines of endpoint children.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brand.hpp"
#include "rt/broadcast.hpp"
#include "rt/channel.hpp"
#include "rt/watch.hpp"

namespace vorlent::handle {

enum class EngineStatus : std::uint8_t {
  Connecting = 0,  // before each connection attempt and after the cloud connection is lost
  Up = 1,          // connected and subscribed
  Down = 2,        // the supervisor is shutting down
};

enum class EndpointHealth : std::uint8_t { Unknown = 0, Up = 1, Down = 2 };

enum class EndpointRunState : std::uint8_t {
  Starting = 0,
  Running = 1,     // a child process is alive
  Restarting = 2,  // the child exited and a restart is due
  Stopped = 3,     // no child and none due
};

// How an endpoint is reached.
struct EndpointTransport {
  struct TcpServer {
    std::uint16_t port = 0;
    bool operator==(const TcpServer&) const = default;
  };
  struct TcpClient {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const TcpClient&) const = default;
  };
  struct Serial {
    std::string path;  // may be empty
    bool operator==(const Serial&) const = default;
  };

  std::variant<TcpServer, TcpClient, Serial> kind;

  // ":2575", "host:2575", or the serial path ("serial" when it is empty).
  std::string target() const;

  bool operator==(const EndpointTransport&) const = default;
};

// One endpoint row of the engine state.
struct EndpointInfo {
  std::string id;
  std::string format;  // "hl7", "astm", ...; empty when the cloud gives none
  EndpointTransport transport;
  EndpointHealth health = EndpointHealth::Unknown;
  EndpointRunState run_state = EndpointRunState::Starting;

  bool operator==(const EndpointInfo&) const = default;
};

// The published state of a running supervisor.
struct EngineState {
  std::string connector_id;  // empty until the supervisor first sets its status
  std::vector<EndpointInfo> endpoints;
  std::optional<brand::Brand> brand;
  EngineStatus status = EngineStatus::Connecting;

  bool operator==(const EngineState&) const = default;

  // Setters used by the supervisor on the engine's side of the watch value. Each replaces
  // its part under the watch's lock and wakes every watcher, except as noted.

  // Replaces the endpoint list; wakes watchers even when the list is unchanged.
  static void set_endpoints(const rt::WatchSender<EngineState>& state,
                            std::vector<EndpointInfo> endpoints);
  // Sets the connector id text and the status; always wakes watchers.
  static void set_status(const rt::WatchSender<EngineState>& state, std::string_view connector_id,
                         EngineStatus status);
  // Sets the brand unless the same brand is already shown: then nobody is woken and the result
  // is false.
  static bool set_brand(const rt::WatchSender<EngineState>& state, brand::Brand brand);
};

// Commands from the window to the supervisor, handled in the order sent.
struct ReloadEndpoints {
  bool operator==(const ReloadEndpoints&) const = default;
};
struct RestartEndpoint {
  std::string endpoint_id;
  bool operator==(const RestartEndpoint&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
using EngineCommand = std::variant<ReloadEndpoints, RestartEndpoint, Shutdown>;

// Lines a receiver of the activity log may fall behind before it loses the oldest.
inline constexpr std::size_t kLogCapacity = 2000;

// What the supervisor keeps: the writing ends of the state and the log, and the commands.
struct EngineSide {
  rt::WatchSender<EngineState> state;
  rt::BroadcastSender<std::string> log;
  rt::Receiver<EngineCommand> commands;
};

// The watcher's side; cheap to copy, copies share the same channels.
class EngineHandle {
 public:
  // Creates the three channels with the initial state (empty id and list, no brand,
  // Connecting): the handle and the engine's side.
  static std::pair<EngineHandle, EngineSide> create();

  // A snapshot of the current state.
  EngineState state() const { return state_rx.borrow(); }

  rt::WatchReceiver<EngineState> state_rx;
  rt::BroadcastSender<std::string> log_tx;  // subscribe() for a receiver of the activity log
  rt::Sender<EngineCommand> command_tx;

 private:
  EngineHandle(rt::WatchReceiver<EngineState> s, rt::BroadcastSender<std::string> l,
               rt::Sender<EngineCommand> c)
      : state_rx(std::move(s)), log_tx(std::move(l)), command_tx(std::move(c)) {}
};

// The start of a health-marker line: byte 0x01, "VORLENT_HEALTH" and a blank.
inline constexpr std::string_view kHealthMarkerPrefix{"\x01VORLENT_HEALTH ", 16};

// Reads one line (without its line end) of an endpoint child's standard output: the health it
// reports, or nullopt when the line is ordinary output.
std::optional<EndpointHealth> parse_health_marker(std::string_view line);

}  // namespace vorlent::handle
