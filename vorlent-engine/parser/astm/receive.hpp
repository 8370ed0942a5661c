// ASTM receive: one E1381 transmission from an analyzer (ENQ answered by ACK,
// each frame by ACK or NAK, EOT), cut into messages where their terminator records
// end, each forwarded before the ACK of its last frame. On an endpoint with
// bidirectional responses every message that holds a query record, or that the
// cloud marks bidirectional, is answered after the EOT, in order: the connection
// waits here for each answer (ASTM bidirectional loop) or registers for answers
// pushed to it later. bioMérieux framing (RS ... GS and two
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

// The process-wide budget of what ASTM receives hold (see docs/conventions.md, Memory): a
// connection whose buffers (the frames being read and the record text made of them, each
// byte counted twice, and two reads) pass `kLargeReceive` takes their room from it in steps
// before it reads on, and waits for room without reading (so without acknowledging the frame
// under way) when none may be granted.
inline constexpr std::size_t kLargeReceive = std::size_t{1} << 20;
inline constexpr std::size_t kDefaultReceiveBudget = std::size_t{512} << 20;
// Replaces the budget (tests, benchmarks); returns the previous one.
std::size_t set_receive_budget(std::size_t bytes);
// Bytes taken now, and the most taken at once since the last call of `take_receive_peak`.
std::size_t receive_budget_in_use();
std::size_t take_receive_peak();

// Receives one transmission; `text` holds its ENQ (and maybe what followed it in
// the same read). Protocol-phase errors come back as errors for the session to
// settle. A transmission growing past the message limit without its EOT ends
// with an error and the connection is marked to close.
boost::asio::awaitable<net::connection::Result<void>> parse_astm_stream(
    std::string text, net::connection::Connection& conn, AstmTimings timings = {});

}  // namespace vorlent::parser::astm
