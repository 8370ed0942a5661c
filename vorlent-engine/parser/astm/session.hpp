// One ASTM session of a connection: waits for the start of a transmission (or a
// cloud message pushed to the connection), answers the health probe, hands the
// transmission to the ASTM receive, and sends the cloud's asynchronous answers
// with the ASTM bidirectional loop, keeping the back-off after a refused ENQ.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "net/connection.hpp"

namespace vorlent::parser::astm {

// One session; protocol-phase errors that end a session normally come back as
// success (settle_session_result).
boost::asio::awaitable<net::connection::Result<void>> run_astm_session(net::connection::Connection& conn);

// The analyzer's refusals of a send the connector started (contention, EOT or NAK
// instead of the ACK of its ENQ, an unexpected answer): the message is offered
// again later.
bool is_send_refusal(const ProtocolError& error);

// What the connection loop makes of a session's result: success stays success;
// the phase errors of a normal end become success; NoResponseToSentFrame,
// EnqReceivedInTransferPhase and EotReceivedInTransferPhase become success after
// an EOT is sent; everything else is returned unchanged.
boost::asio::awaitable<net::connection::Result<void>> settle_session_result(
    net::connection::Result<void> result, net::connection::Connection& conn);

// Time left before a cloud message may be sent after the analyzer refused the
// connector's ENQ; nothing when no back-off is running.
std::optional<std::chrono::steady_clock::duration> enq_backoff_remaining(
    const net::connection::Connection& conn);

// Notes now as the time of a refused ENQ, on the connection and in the cloud
// ("enq_last_nacked_at", RFC 3339 UTC with whole seconds and "Z").
void record_enq_nack(net::connection::Connection& conn);

}  // namespace vorlent::parser::astm
