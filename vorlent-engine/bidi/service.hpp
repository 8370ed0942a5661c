// The reading side of a synchronous bidirectional exchange: the cloud's answer
// to one forwarded message arrives as text on the queue the hub gave for its
// request id; await_bidi_response takes it within a time limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/channel.hpp"

namespace vorlent::bidi {

// The cloud's bidirectional answer.
struct BidiResponse {
  // Packets for the analyzer, in order (the answer's "message" array).
  std::vector<boost::json::value> message;
  std::optional<std::string> return_queue_name;
  std::optional<std::string> request_id;
  std::optional<std::string> action_run_id;

  // Never fails: text that is not a JSON object gives an empty response.
  static BidiResponse parse(std::string_view text);
  // A response holding the one packet {"error": text}.
  static BidiResponse error(std::string_view text);

  // True when some packet is an object with the key "error" (every error response is).
  bool has_error() const;
};

// One synchronous exchange as the waiting task holds it.
struct BidiService {
  std::string request_id;
  // The action_run_id of the last answer taken from the queue.
  std::optional<std::string> action_run_id;
  std::optional<BidiResponse> last_response;
  // Limit of each wait; the endpoint's timeout_seconds, 10 s when unset.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
  rt::Receiver<std::string> responses;
};

// Logs each answer still queued for the request as dropped, taking it from the queue: the
// exchange ends without sending it (`why` says why).
void log_unsent_answers(rt::Receiver<std::string>& responses, std::string_view request_id, std::string_view why);

// Default limit of a wait for an endpoint whose timeout_seconds is unset.
inline constexpr std::chrono::seconds kDefaultBidiTimeout{10};

// Takes the next answer, waiting at most the service's timeout. Never fails: a
// timeout gives the error response "timed out after waiting {}s for a message"
// (whole seconds), a closed and empty queue "bidirectional channel closed".
// Cancelling the awaiting coroutine takes nothing from the queue.
boost::asio::awaitable<BidiResponse> await_bidi_response(BidiService& service);

}  // namespace vorlent::bidi
