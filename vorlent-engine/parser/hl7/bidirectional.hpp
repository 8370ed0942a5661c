// The HL7 bidirectional loop: carries the cloud's answer to an analyzer's query
// back over the same connection (one framed message per packet, one reply read
// for each), answers "AE" from the query when the cloud's orchestration failed,
// and posts the record of the exchange to the cloud as a bidirectional result.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bidi/message_record.hpp"
#include "bidi/service.hpp"
#include "net/connection.hpp"
#include "protocol/hl7/message.hpp"

namespace vorlent::parser::hl7 {

// Where the packets come from.
struct Hl7BidiService {
  // The exchange of the forwarded query (its answer queue and time limit).
  bidi::BidiService service;
  // The forwarded query, for the "AE" of the failure flow.
  protocol::hl7::Message query;
  bidi::MessageRecordPtr record;
};
struct Hl7BidiAsync {
  std::optional<std::string> action_run_id;
};
using Hl7BidiOrigin = std::variant<Hl7BidiService, Hl7BidiAsync>;

// Runs one bidirectional exchange. `packets` are the cloud's texts (UTF-8; each
// becomes instrument bytes before it is framed and written); with origin
// Hl7BidiService and no packets the loop first waits for the cloud. Never fails:
// whatever ends the run is logged ("Bidirectional flow ended with error: {}") and
// posted, and the loop returns. It never closes the connection.
boost::asio::awaitable<void> hl7_bidirectional_loop(net::connection::Connection& conn,
                                                    std::vector<std::string> packets,
                                                    Hl7BidiOrigin origin);

}  // namespace vorlent::parser::hl7
