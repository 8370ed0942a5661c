// Framing checksum mode of an HL7 endpoint (the `hl7_checksum_mode` key).
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/json_read.hpp"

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

// The mode named by its exact JSON text; nothing for any other text.
std::optional<Checksum> checksum_from_text(std::string_view text);

// Reads the mode from JSON: the string "none", "sum_mod_256" or "hllp"
// (case-sensitive), or an object whose one key is such a name and whose value
// is null ({"hllp": null}). Anything else fails ("unknown variant `HLLP`, ...",
// "invalid type: null, expected string or map",
// "invalid value: map, expected map with a single key", ...).
json_read::Result<Checksum> read_checksum(const boost::json::value& v);

}  // namespace vorlent::config
