// Errors of HL7 parsing and of MLLP/HLLP block framing.
#pragma once

#include <cstdint>
#include <string>

namespace vorlent::protocol::hl7 {

// Error of Message::parse / Message::parse_llp. TooLarge: reading the message
// would take more memory than the whole parse budget (`Message::parse`); Busy:
// more than other messages being read leave of it now.
enum class Hl7Error { NoMsh, InvalidLlp, TooLarge, Busy };

// Display text ("No MSH segment present in message", ...).
std::string to_string(Hl7Error e);
// Diagnostic rendering: the variant name ("NoMsh", "InvalidLlp", "TooLarge", "Busy").
std::string debug_string(Hl7Error e);

// Error of mllp::frame: the HLLP length field has five digits.
struct FrameError {
  std::uint64_t len = 0;
  std::uint64_t max = 99999;
  // "HLLP block too long: {len} bytes, and a five-digit length field describes at most {max}"
  std::string to_string() const;
  // "BlockTooLong { len: N, max: M }"
  std::string debug_string() const;
};

// Error of mllp::unframe.
struct UnframeError {
  enum class Kind { ChecksumMismatch, LengthMismatch, Malformed };
  Kind kind = Kind::Malformed;
  std::string expected;  // mismatches only
  std::string received;  // mismatches only
  std::string to_string() const;
};

}  // namespace vorlent::protocol::hl7
