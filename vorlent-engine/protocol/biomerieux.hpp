// bioMérieux framing: frames are RS (0x1E), text, GS (0x1D) and two hexadecimal
// checksum characters, without CR LF, inside an ENQ ... EOT transmission.
// Functions work on analyzer text (one byte per character) and are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/astm.hpp"

namespace vorlent::protocol::biomerieux {

inline constexpr char RS = '\x1e';
inline constexpr char GS = '\x1d';

using astm::ChecksumCheck;

// True when `text` holds at least one RS and at least one GS, anywhere.
bool is_rs232(std::string_view text);

// Every complete frame of `text`, in order and without overlap: RS, at least one
// character, the first GS followed by two hexadecimal digits, those digits.
std::vector<std::string> extract_complete_frames(std::string_view text);

// Checks the first "RS, at least one character, GS, two hexadecimal digits" of
// `frame`; nothing when there is none. The sum runs over RS through GS, both
// included; `received` is the frame's digits in upper case.
std::optional<ChecksumCheck> validate_frame_checksum(std::string_view frame);

// Plain text of a transmission: removes every frame trailer (ETB, GS or ETX and
// the two letters or digits after it), then every STX with an optional digit
// after it, then every byte outside printable ASCII (blank to tilde).
std::string scrub(std::string_view text);

}  // namespace vorlent::protocol::biomerieux
