// Framing checksum mode of an HL7 endpoint (the `hl7_checksum_mode` key).
#pragma once

#include <cstdint>
#include <string_view>

namespace vorlent::config {

enum class Checksum : std::uint8_t {
  None,       // "none": the MLLP block holds the message alone
  SumMod256,  // "sum_mod_256": message + two upper-case hex digits of its byte sum
  Hllp,       // "hllp": HLLP envelope (header, message, length, checksum)
};

// The JSON text of a mode ("none", "sum_mod_256", "hllp").
constexpr std::string_view to_string(Checksum c) {
  switch (c) {
    case Checksum::None: return "none";
    case Checksum::SumMod256: return "sum_mod_256";
    case Checksum::Hllp: return "hllp";
  }
  return "none";
}

}  // namespace vorlent::config
