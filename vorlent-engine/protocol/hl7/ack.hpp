// The connector's replies to HL7 messages (Message::build_ack): general
// acknowledgements and, for queries, query responses or error replies.
#pragma once

#include <string>
#include <string_view>

#include "protocol/hl7/message.hpp"

namespace vorlent::protocol::hl7::ack {

inline constexpr std::string_view kSendingApplication = "Ostravine";
inline constexpr std::string_view kSendingFacility = "Zendria";

// HL7 versions are compared as texts, byte by byte (so "2.10" < "2.5").
bool version_from_2_5(std::string_view version);      // version >= "2.5"
bool version_up_to_2_5_1(std::string_view version);   // version <= "2.5.1"

// MSH-10 of a reply: 20 lower-case hex characters of a new UUID for versions up
// to 2.5.1, otherwise 40 characters taken from two UUIDs.
std::string message_control_id(std::string_view version);

// The current UTC time as 14 digits, YYYYMMDDHHMMSS.
std::string timestamp_now();

}  // namespace vorlent::protocol::hl7::ack
