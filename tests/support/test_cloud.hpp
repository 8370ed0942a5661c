// A small ActionCable server for tests: plain ws on 127.0.0.1, ephemeral port,
// its own thread. It greets, confirms or rejects subscriptions, records every
// text frame it receives, answers "message" commands by correlation id from
// scripts per action (payload, no payload, delay, drop, close the socket), and
// can push arbitrary frames. Usable in-process by unit tests and by tests that
// start the `vorlent` executable against `url()`.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlent::testing {

class TestCloud {
 public:
  using Clock = std::chrono::steady_clock;

  // What the server answers in the Sec-WebSocket-Protocol header of its 101.
  enum class Subprotocol { Accept, Omit, Other };
  // How the server answers a "subscribe" command.
  enum class Subscription { Confirm, Reject, Silent };
  // The identifier a confirmation carries.
  enum class ConfirmIdentifier { Echo, None, Custom };

  // The server's answer to one performed action.
  struct Reply {
    enum class Mode { Send, Drop, CloseSocket };
    Mode mode = Mode::Send;
    std::string action;  // "action" of the reply message; empty: none
    std::optional<boost::json::value> payload;  // absent: no "payload" key
    std::chrono::milliseconds delay{0};
    // Kept by the server, unsent, until the test calls `release_held` (after `delay`, if any).
    bool held = false;

    static Reply with(boost::json::value payload, std::chrono::milliseconds delay = {});
    static Reply error(std::string text);  // action "error", payload {"error": text}
    static Reply drop();
    static Reply close_socket(std::chrono::milliseconds delay = {});
    // This reply, kept until `release_held`: a test decides when the cloud answers.
    Reply hold() const;
  };
  using Script = std::function<Reply(const boost::json::object& data)>;

  // One text frame the server received.
  struct Frame {
    int connection = 0;  // 1 for the first accepted connection, then 2, ...
    std::string text;
  };

  TestCloud();
  ~TestCloud();
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // ws://127.0.0.1:<port>/cable

  // Behaviour of connections accepted from now on.
  void set_subprotocol(Subprotocol mode);
  void set_silent_upgrade(bool silent);  // accept TCP, never answer the upgrade
  // Frames sent right after the upgrade (default: one welcome frame); empty:
  // silent. `then_close` closes the WebSocket after them.
  void set_greeting(std::vector<std::string> frames, bool then_close = false);
  void set_subscription(Subscription mode);
  void set_confirm_identifier(ConfirmIdentifier mode, std::string custom = {});

  // Answers for performed actions. Without a script an action gets no answer,
  // except "refresh_broadcast_token", answered with a fresh token.
  void on(const std::string& action, Script script);
  void reply(const std::string& action, boost::json::value payload,
             std::chrono::milliseconds delay = {});

  // Sends a frame on every subscribed connection.
  void push(std::string frame);
  // Pushes {"identifier": <the connection's identifier>, "message": message}.
  void push_message(boost::json::value message);
  // Sends a WebSocket ping control frame (payload at most 125 bytes) on every subscribed
  // connection; one at a time: wait for its pong before the next.
  void ping_control(std::string payload);
  // Payloads of the pong control frames received, in order.
  std::vector<std::string> pongs() const;
  bool wait_pongs(std::size_t n, Clock::duration timeout) const;
  // Closes every connection's socket at once (no close frame).
  void drop_connections();
  // Replies kept by `Reply::hold`: how many are kept now, a wait until at least `n` are, and
  // sending them all, in the order they were kept (a reply whose connection is gone is lost).
  std::size_t held() const;
  bool wait_held(std::size_t n, Clock::duration timeout) const;
  void release_held();

  // Observation. Recording (on by default) keeps every received frame; long load
  // runs turn it off.
  void set_recording(bool on);
  std::vector<Frame> frames() const;
  int connections() const;  // accepted so far
  bool wait_connections(int n, Clock::duration timeout) const;
  std::optional<Frame> wait_frame(const std::function<bool(const Frame&)>& match,
                                  Clock::duration timeout) const;
  // Waits until at least `n` received frames match.
  bool wait_count(const std::function<bool(const Frame&)>& match, std::size_t n,
                  Clock::duration timeout) const;
  // Waits for the n-th (0-based) "message" command performing `action` and
  // gives its data object.
  std::optional<boost::json::object> wait_action(const std::string& action,
                                                 Clock::duration timeout,
                                                 std::size_t nth = 0) const;
  std::vector<boost::json::object> performed(const std::string& action) const;
  // The request target (path and query) of every upgrade request, in order.
  std::vector<std::string> upgrade_targets() const;
  // The Sec-WebSocket-Protocol values of every upgrade request.
  std::vector<std::string> requested_subprotocols() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorlent::testing
