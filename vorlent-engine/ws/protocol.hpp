// ActionCable frames of the cloud link (extended JSON dialect,
// subprotocol "actioncable-v1-ext-json"): the three commands the connector
// sends and the parsing of every frame it receives. Pure functions, no I/O.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlent::ws::protocol {

inline constexpr std::string_view kSubprotocol = "actioncable-v1-ext-json";

// One received frame. Every field but `raw` is optional: a key that is missing
// or holds a value of another JSON kind leaves its field absent.
struct CableMessage {
  std::optional<std::string> type;
  std::optional<std::string> identifier;
  std::optional<boost::json::value> message;
  std::optional<std::string> sid;
  std::optional<bool> restored;
  std::optional<std::vector<std::string>> restored_ids;
  std::optional<std::string> stream_id;
  std::optional<std::string> epoch;
  std::optional<std::int64_t> offset;
  boost::json::value raw;  // the whole parsed frame, object or not
};

// Ordered identifier parameters of a subscription.
using Params = std::vector<std::pair<std::string, boost::json::value>>;

// {"command":"subscribe","identifier":"{\"channel\":...,<params>}"}
std::string subscribe_command(std::string_view channel, const Params& params);

// {"command":"message","identifier":<identifier>,"data":"<data with action>"}.
// Data that is not an object counts as an empty object; "action" is appended,
// or replaced where it stands.
std::string perform_command(std::string_view identifier, std::string_view action,
                            boost::json::value data);
// The same frame with the data object given as JSON text: `members` are its members in
// order, as written between its braces, commas included; "correlation_id" and "action"
// follow them. The frame is built with one pass over the pieces (a large value is copied
// once, escaped as the frame's string).
std::string perform_command_text(std::string_view identifier, std::string_view action,
                                 const std::vector<std::string_view>& members, std::string_view correlation_id);
// The same frame in parts, for one built a piece at a time: `frame_open` up to the data
// object's first member, then its members' JSON text through `append_frame_text` (which
// escapes it as the frame's string; `frame_text_size` gives the bytes that takes), then
// `frame_close` (after members, or of an object without).
std::string frame_open(std::string_view identifier);
void append_frame_text(std::string& frame, std::string_view json_text);
std::size_t frame_text_size(std::string_view json_text);
std::string frame_close(std::string_view action, std::string_view correlation_id, bool after_members);

// {"command":"pong"}
std::string pong_command();

// None for blank text, text that is not JSON, or JSON followed by more text.
std::optional<CableMessage> parse_message(std::string_view text);

// The diagnostic rendering of an optional frame type: None, or Some("...") with
// quotes, backslashes and control characters escaped.
std::string debug_type(const std::optional<std::string>& type);

// Compact JSON text that is always valid UTF-8: bytes that do not form valid
// UTF-8 are taken as Latin-1 characters and re-encoded.
std::string to_json_text(const boost::json::value& v);

// A copy of a frame's text fit for the debug log: broadcast tokens, license
// keys, header values and the query of URLs (signed upload URLs) are replaced
// by "[redacted]". Text that is not JSON is returned unchanged.
std::string redact_for_log(std::string_view frame);

}  // namespace vorlent::ws::protocol
