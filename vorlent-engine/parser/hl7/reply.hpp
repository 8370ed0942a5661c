// Helpers of the HL7 connection loops between the codecs and the wire: framing
// a built message, re-framing text to send for the endpoint's checksum mode,
// reading an analyzer's reply, and the negative acknowledgement of a failed
// bidirectional flow.
//
// Texts here are analyzer text (one byte per character). Cloud text (UTF-8)
// goes through ascii::utf8_to_instrument_bytes before it is re-framed.
#pragma once

#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/checksum.hpp"
#include "parser/error_hash.hpp"
#include "protocol/hl7/errors.hpp"
#include "protocol/hl7/message.hpp"

namespace vorlent::parser::hl7 {

using parser::error_hash;
using protocol::hl7::FrameError;
using protocol::hl7::Message;
using protocol::hl7::UnframeError;

// The block to write for `message`: its HL7 text framed for `mode`.
boost::system::result<std::string, FrameError> llp_bytes(const Message& message, config::Checksum mode);

// The bytes to write for a text that is to be sent. Mode "none": the text as
// it is. Other modes: the content of its first VT ... FS CR block framed anew
// for `mode` (whatever block type it held); a text without such a block as it is.
boost::system::result<std::string, FrameError> reframe(std::string_view text, config::Checksum mode);

// Reads an analyzer's reply. A parsed message; nullopt when no block was found
// or its text does not parse; an UnframeError when the block fails its check.
// Mode "none" parses the whole reply with Message::parse_llp; the other modes
// unframe the first VT ... FS CR block for `mode` and parse its payload.
boost::system::result<std::optional<Message>, UnframeError> parse_reply(std::string_view bytes,
                                                                        config::Checksum mode);

// What the analyzer gets when the bidirectional flow of `query` fails: one
// plain LLP block (VT, the "AE" acknowledgement without text, FS CR). The
// endpoint's mode is applied later by reframe.
std::vector<std::string> hl7_failure_response(const Message& query);

}  // namespace vorlent::parser::hl7
