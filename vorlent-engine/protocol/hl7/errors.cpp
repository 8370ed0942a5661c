/*
 * Turns HL7 error values into text: display sentences and variant names for Hl7Error, and
 * formatted messages carrying the lengths or the expected and received values of framing errors.
 */
#include "protocol/hl7/errors.hpp"

#include <fmt/format.h>

namespace vorlent::protocol::hl7 {

std::string to_string(Hl7Error e) {
  switch (e) {
    case Hl7Error::NoMsh: return "No MSH segment present in message";
    case Hl7Error::InvalidLlp: return "Invalid LLP message, header and trailer were expected";
    case Hl7Error::TooLarge:
      return "Message holds too many segments, fields or separators to read within its memory budget";
    case Hl7Error::Busy: return "Messages being read hold the memory this one needs";
  }
  // Reached only for a value outside the enumerators, which then yields an empty string; the same
  // holds for the other switches.
  return {};
}

std::string debug_string(Hl7Error e) {
  switch (e) {
    case Hl7Error::NoMsh: return "NoMsh";
    case Hl7Error::InvalidLlp: return "InvalidLlp";
    case Hl7Error::TooLarge: return "TooLarge";
    case Hl7Error::Busy: return "Busy";
  }
  return {};
}

std::string FrameError::to_string() const {
  return fmt::format("HLLP block too long: {} bytes, and a five-digit length field describes at most {}", len, max);
}

std::string FrameError::debug_string() const {
  // In fmt, doubled braces print as literal braces, giving for example "BlockTooLong { len:
  // 100000, max: 99999 }".
  return fmt::format("BlockTooLong {{ len: {}, max: {} }}", len, max);
}

std::string UnframeError::to_string() const {
  switch (kind) {
    // Expected and received are printed as stored, for example "checksum mismatch: expected 3F,
    // received 41".
    case Kind::ChecksumMismatch: return fmt::format("checksum mismatch: expected {}, received {}", expected, received);
    case Kind::LengthMismatch: return fmt::format("block length mismatch: expected {}, received {}", expected, received);
    case Kind::Malformed: return "malformed block";
  }
  return {};
}

}  // namespace vorlent::protocol::hl7
