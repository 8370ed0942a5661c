// The ASTM bidirectional loop: carries the cloud's answer to an analyzer's query
// (or an answer the cloud pushed to the connection) to the analyzer with the
// E1381 low-level protocol: a neutral check for the analyzer's own traffic
// (with optional contention handling), ENQ, the frames, EOT, a reply read after
// the ENQ and after each frame, retransmission after a NAK and EOT after too
// many. At the end the record of the exchange goes to the cloud as a
// bidirectional result.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bidi/message_record.hpp"
#include "bidi/service.hpp"
#include "net/connection.hpp"

namespace vorlent::parser::astm {

// The process's wait for the cloud's confirmation of an ASTM message before it is queued
// instead (`AstmTimings::confirm_wait`, 4 s unless set; tests and benchmarks change it).
std::chrono::steady_clock::duration default_confirm_wait();
void set_confirm_wait(std::chrono::steady_clock::duration wait);

// Fixed waits of the ASTM loops (shorter in tests).
struct AstmTimings {
  // Pause before a text the analyzer refused with NAK is sent again.
  std::chrono::steady_clock::duration nak_retry_delay = std::chrono::seconds(1);
  // How long the neutral check listens for the analyzer's own traffic.
  std::chrono::steady_clock::duration neutral_listen = std::chrono::milliseconds(50);
  // How long the frame that completes a message waits for the cloud's confirmation before
  // the message is written to the offline queue instead (its ACK goes out once either is
  // done). With the group-commit write of a full waiting budget (about 3.5 s at 10 MB/s) it
  // stays well within the 15 s an analyzer waits for that ACK.
  std::chrono::steady_clock::duration confirm_wait = default_confirm_wait();
};

// The answer belongs to a forwarded message whose exchange waits here: the loop
// first waits for the cloud (record), then takes the answer from the service.
struct AstmBidiService {
  bidi::BidiService service;
  bidi::MessageRecordPtr record;
};
// The answer was pushed to the connection and is ready to send.
struct AstmBidiAsync {
  std::optional<std::string> action_run_id;
  // The caller offers the answer again when the analyzer refuses it (its ENQ): a refused run
  // posts nothing, as on an endpoint that sends asynchronous answers.
  bool offered_again = false;
};
using BidiOrigin = std::variant<AstmBidiService, AstmBidiAsync>;

// Runs one exchange. `texts` are instrument bytes ready to write (cloud text
// goes through ascii::utf8_to_instrument_bytes and astm_normalize_send first);
// with an AstmBidiService origin they are empty and come from the cloud's
// answer. Gives success or the error that ended the run (logged as "ASTM
// bidirectional flow ended: {}"); a failed write of the protocol returns at once
// without a post. Never closes the connection.
boost::asio::awaitable<net::connection::Result<void>> astm_bidirectional_loop(
    net::connection::Connection& conn, std::vector<std::string> texts, BidiOrigin origin,
    AstmTimings timings = {});

// Remembers `text` as the last text sent (before writing it), then writes it.
boost::asio::awaitable<net::connection::Result<void>> send_and_remember(
    net::connection::Connection& conn, std::string_view text, std::optional<std::string>& last_sent);

// What the analyzer gets when the cloud could not answer: a lone NAK (or NAK
// EOT with send_eot_after_nack_for_terminating_session) when
// astm_error_response_strategy is exactly "nack"; nothing otherwise.
std::vector<std::string> error_response(const net::connection::Connection& conn);

// One read of at most `max` bytes within `timeout`: the analyzer text, the
// read's error, or nullopt when the time ran out.
boost::asio::awaitable<net::connection::Result<std::optional<std::string>>> read_with_timeout(
    net::connection::Connection& conn, std::chrono::steady_clock::duration timeout, std::size_t max);

}  // namespace vorlent::parser::astm
