// ASTM receive: one E1381 transmission from an analyzer (ENQ answered by ACK,
// each frame by ACK or NAK, EOT), turned into one message and forwarded with
// Backend::create_message. Queries of an endpoint with bidirectional responses
// wait here for the cloud's answer (ASTM bidirectional loop) or register for an
// answer pushed to the connection later. bioMérieux framing (RS ... GS and two
// checksum digits) is recognised on "biomerieux" endpoints.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/connection.hpp"
#include "parser/astm/bidirectional.hpp"

namespace vorlent::parser::astm {

// Verdict of one frame check.
enum class FrameVerdict { Valid, Invalid, Unreadable, NotChecked };

struct FrameCheck {
  // Valid, Invalid, or Unreadable when the frame shows no checksum.
  FrameVerdict checksum = FrameVerdict::Unreadable;
  // Valid, Invalid, or NotChecked when validate_frame_sequence is off.
  FrameVerdict sequence = FrameVerdict::NotChecked;
  // The frame number expected next (only when the number was checked).
  std::optional<std::uint32_t> next_expected;
};

// Checks one frame's checksum (bioMérieux or ASTM rules) and, when
// validate_frame_sequence is on, its number against `expected` (modulo 8).
FrameCheck validate_frame(const net::connection::Connection& conn, std::string_view frame,
                          std::uint32_t expected);

// Removes every ENQ EOT pair (empty transmissions), then drops what comes before
// the first ENQ left, if any.
std::string strip_empty_sessions(const net::connection::Connection& conn, std::string_view text);

// Receives one transmission; `text` holds its ENQ (and maybe what followed it in
// the same read). Protocol-phase errors come back as errors for the session to
// settle. A transmission growing past the message limit without its EOT ends
// with an error and the connection is marked to close.
boost::asio::awaitable<net::connection::Result<void>> parse_astm_stream(
    std::string text, net::connection::Connection& conn, AstmTimings timings = {});

}  // namespace vorlent::parser::astm
