// MLLP blocks (VT, content, FS CR) and what the content holds per checksum mode:
// the payload alone, the payload and a two-digit hexadecimal byte sum, or the
// HLLP envelope (header, payload, five-digit length, three-digit checksum).
#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/checksum.hpp"
#include "protocol/hl7/errors.hpp"

namespace vorlent::protocol::hl7::mllp {

inline constexpr char kStart = '\x0b';             // VT
inline constexpr std::string_view kEnd = "\x1c\r";  // FS CR

// Largest value of the HLLP length field.
inline constexpr std::uint64_t kHllpMaxLength = 99999;

// The whole block around `payload` for `mode`. Only "hllp" can fail (a payload
// over 99994 bytes does not fit the length field).
boost::system::result<std::string, FrameError> frame(std::string_view payload, config::Checksum mode);

// Checks and strips a block's content (the bytes between VT and FS CR); the
// payload is a view into `content`.
boost::system::result<std::string_view, UnframeError> unframe(std::string_view content, config::Checksum mode);

// Positions of the first block in `text`: the first VT and the first FS CR that
// starts at least two bytes after it (so the content is never empty).
struct BlockPos {
  std::size_t start;  // index of VT
  std::size_t end;    // index of FS
};
std::optional<BlockPos> find_block(std::string_view text);

}  // namespace vorlent::protocol::hl7::mllp
