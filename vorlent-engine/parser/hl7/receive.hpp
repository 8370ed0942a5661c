// The HL7 receive loop: one exchange on an HL7 connection. It answers the health
// probe, refuses input without a start block ("AR"), or collects one MLLP block,
// unframes, parses and (optionally) checks it, forwards the message to the
// backend and only then acknowledges it ("AA"; "AE" for what cannot be read).
// Bidirectional messages continue in the HL7 bidirectional loop; asynchronous
// answers that the cloud pushed to the connection are delivered from here too.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "net/connection.hpp"

namespace vorlent::parser::hl7 {

// One exchange. Success: the exchange ended in order, answered or not;
// HealthcheckClosed: the probe was answered; any other error comes from the
// stream, the framing of an answer, the backend, or the size guard (the
// connection is then marked to close).
boost::asio::awaitable<net::connection::Result<void>> parse_hl7_stream(
    net::connection::Connection& conn);

// Writes an acknowledgement with `code` and `text` that answers no parsed request
// (the fields copied from a request stay empty), framed for the endpoint's mode.
boost::asio::awaitable<net::connection::Result<void>> send_hl7_ack(
    net::connection::Connection& conn, std::string_view code, std::string_view text);

}  // namespace vorlent::parser::hl7
