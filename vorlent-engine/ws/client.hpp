// The ActionCable client of one process: one WebSocket to the cloud, subscribed
// to one channel, with a reader task (routes everything the cloud sends) and a
// writer task (the only writer of the socket), requests answered by correlation
// id, one-way actions and the queues of configuration updates and supervisor
// events.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brand.hpp"
#include "config/runtime.hpp"
#include "broadcast_token.hpp"
#include "error.hpp"
#include "net/resolve.hpp"
#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "ws/protocol.hpp"

namespace vorlent::bidi {
class BidiHub;
class MessageRecord;
}  // namespace vorlent::bidi

namespace vorlent::ws {

// The error of every cloud-link operation.
class WsError {
 public:
  enum class Kind { Connect, Protocol, Timeout, Disconnected, Server };

  WsError() = default;  // Disconnected
  static WsError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static WsError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static WsError timeout(std::string action) { return {Kind::Timeout, std::move(action)}; }
  static WsError disconnected() { return {Kind::Disconnected, {}}; }
  static WsError server(std::string text) { return {Kind::Server, std::move(text)}; }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  const std::string& text() const { return text_; }  // the carried text
  // Connect errors, time-outs and a link already gone: the cloud is away and a
  // message may wait in the offline queue. Protocol and server errors are not.
  bool is_offline() const {
    return kind_ == Kind::Connect || kind_ == Kind::Timeout || kind_ == Kind::Disconnected;
  }

  std::string to_string() const;
  std::string debug_string() const;  // Timeout("fetch_brand"), Disconnected, ...
  bool operator==(const WsError&) const = default;

 private:
  WsError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_ = Kind::Disconnected;
  std::string text_;
};

// ProtocolError::Ws holding the display text; the variant is not kept, so
// decide on it before converting.
ProtocolError to_protocol_error(const WsError& e);

// One row of the cloud's list of a connector's active endpoints.
struct EndpointSummary {
  std::string id;
  std::optional<std::uint16_t> receiving_tcp_server_port;
  std::optional<std::string> format;
  std::optional<std::string> retrieval_method;
  std::optional<std::string> tcp_connection_mode;
  std::optional<std::string> receiving_serial_port;
  std::optional<std::string> client_tcp_hostname;
  std::optional<std::uint16_t> client_tcp_port;

  // From an object by key or an array of exactly eight values by position;
  // nothing when the row cannot be read.
  static std::optional<EndpointSummary> from_json(const boost::json::value& v);
  bool operator==(const EndpointSummary&) const = default;
};

// A process-control event from the cloud for the connector supervisor.
struct SupervisorEvent {
  enum class Kind { Brand, ReloadEndpoints, RestartEndpoint, StopEndpoint, PerformHealthcheck };
  Kind kind;
  std::string endpoint_id;         // RestartEndpoint, StopEndpoint, PerformHealthcheck
  std::optional<brand::Brand> brand;  // Brand

  // The event a channel message makes, if any.
  static std::optional<SupervisorEvent> parse(std::string_view action,
                                              const boost::json::object& message);
};

// Tasks that carry out cloud instructions ("send_via_tcp_action...",
// "send_via_dicom_action"). The reader calls the handler with the client
// identifier, a copy of the whole channel message and a sender of the outgoing
// frame queue; the handler starts its own task and returns at once.
using InstructionHandler = std::function<void(std::string identifier, boost::json::value message,
                                              rt::Sender<std::string> outgoing)>;
void set_send_via_tcp_handler(InstructionHandler handler);
void set_dicom_action_handler(InstructionHandler handler);

// Time limits of a connection (shorter in tests).
struct ConnectOptions {
  std::chrono::steady_clock::duration step_limit = std::chrono::seconds(30);  // each step of connect
  std::chrono::steady_clock::duration mint_interval = std::chrono::seconds(15);  // token requests
  net::Lookup lookup = net::system_lookup;  // the cloud's name; abandoned after step_limit
};

class WsClient {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Json = boost::json::value;

  using Options = ConnectOptions;

  static constexpr Duration kRequestLimit = std::chrono::seconds(120);
  static constexpr Duration kBrandLimit = std::chrono::seconds(10);

  // Opens the WebSocket at the configuration's WebSocket URL (with its license
  // key), waits for the welcome, subscribes to `channel` with `params` and
  // waits for the confirmation, then starts the reader and writer tasks.
  static boost::asio::awaitable<boost::system::result<std::shared_ptr<WsClient>, WsError>> connect(
      const config::RuntimeConfig& config, std::string channel, protocol::Params params,
      std::optional<BroadcastChannel> broadcast = std::nullopt,
      std::shared_ptr<bidi::BidiHub> hub = nullptr, Options options = {});
  // The same with the WebSocket URL and license key given directly.
  static boost::asio::awaitable<boost::system::result<std::shared_ptr<WsClient>, WsError>> connect(
      std::string websocket_url, std::string license_key, std::string channel,
      protocol::Params params, std::optional<BroadcastChannel> broadcast = std::nullopt,
      std::shared_ptr<bidi::BidiHub> hub = nullptr, Options options = {});

  // The cable URL: the WebSocket URL with the license key added as the query
  // parameter license_key, percent-encoded ('&' when the URL has a query).
  static std::string cable_url(std::string_view websocket_url, std::string_view license_key);

  // Performs `action` with a fresh correlation id and waits at most `limit` for
  // the reply's payload (null when it has none).
  boost::asio::awaitable<boost::system::result<Json, WsError>> request_within(std::string action,
                                                                              Json data,
                                                                              Duration limit);
  boost::asio::awaitable<boost::system::result<Json, WsError>> request(std::string action,
                                                                       Json data);

  // A request whose frame is on its way: its reply is waited for with `reply`.
  class Sent {
   public:
    // The reply's payload within `limit`, as request_within gives it (a link that was gone
    // when the request was made: disconnected). Once.
    boost::asio::awaitable<boost::system::result<Json, WsError>> reply(Duration limit);

   private:
    friend class WsClient;
    struct Waiting;
    std::shared_ptr<Waiting> waiting_;  // none: the link was gone
  };
  // Performs `action` with a data object given as JSON text: `members` are its members in
  // order as written between its braces, commas included (the correlation id and the
  // action follow them). The frame is built and queued before this returns: the pieces
  // may go at once, before the reply is waited for.
  Sent send_text(std::string action, const std::vector<std::string_view>& members);
  // The same with the frame built by the caller up to its data object's last member
  // (protocol::frame_open, then the members through protocol::append_frame_text): the
  // correlation id and the action are added in place (leave room for about 256 bytes).
  Sent send_open_frame(std::string action, std::string open_frame, bool after_members = true);
  boost::asio::awaitable<boost::system::result<std::vector<EndpointSummary>, WsError>>
  fetch_active_endpoints(std::string connector_id);
  // "create_message"; the record is built from the reply and registered nowhere.
  boost::asio::awaitable<boost::system::result<std::shared_ptr<bidi::MessageRecord>, WsError>>
  create_message(std::string endpoint_id, std::string data, std::string message_format,
                 std::string request_id, std::string session_id,
                 std::optional<std::string> filename);

  // One-way action: queued, never reports a failure.
  void fire_and_forget(std::string_view action, Json data);
  void register_pid(std::string_view endpoint_id, std::uint32_t pid);

  // The receivers of the two inbound queues: the first call gets it, later
  // calls get nothing. The queues end when the connection ends.
  std::optional<rt::Receiver<Json>> take_config_updates();
  std::optional<rt::Receiver<SupervisorEvent>> take_supervisor_events();

  const std::string& identifier() const { return identifier_; }
  const rt::Sender<std::string>& outgoing() const { return outgoing_; }
  const std::shared_ptr<bidi::BidiHub>& bidi_hub() const { return bidi_hub_; }
  // The link's strand: work that belongs to the link rather than to one connection (the
  // flush of messages queued for want of room) runs there, as long as the link does.
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // Cancelled once, when the connection ends (or by a holder, to end it).
  const rt::CancellationToken& cancel() const { return cancel_; }
  const BroadcastChannel& broadcast() const { return broadcast_; }
  std::size_t pending_requests() const;

  // Pending-request map: correlation id -> reply slot, behind "pending lock".
  struct Pending {
    mutable std::mutex mutex;
    std::unordered_map<std::string, rt::OneshotSender<Json>> slots;
  };

  struct Parts;
  explicit WsClient(Parts parts);

 private:
  // Registers the request's reply slot and queues its frame, made by `frame` from the
  // correlation id (unless the link is gone).
  Sent send_frame(std::string action, const std::function<std::string(std::string_view cid)>& frame);

  std::string identifier_;
  rt::Sender<std::string> outgoing_;
  std::shared_ptr<Pending> pending_;
  std::shared_ptr<bidi::BidiHub> bidi_hub_;
  rt::CancellationToken cancel_;
  BroadcastChannel broadcast_;
  std::mutex config_mutex_;  // "config_rx lock"
  std::optional<rt::Receiver<Json>> config_rx_;
  std::mutex supervisor_mutex_;  // "supervisor_rx lock"
  std::optional<rt::Receiver<SupervisorEvent>> supervisor_rx_;
  boost::asio::any_io_executor executor_;
};

// A new random (version 4) UUID: 36 lower-case characters with hyphens.
std::string new_correlation_id();

}  // namespace vorlent::ws
