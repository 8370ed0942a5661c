// bioMérieux framing: frame extraction, checksum and scrubbing on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/biomerieux.hpp"

namespace bio = vorlent::protocol::biomerieux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool rs232 = bio::is_rs232(text);
  std::size_t pos = 0;
  for (const auto& frame : bio::extract_complete_frames(text)) {
    const std::size_t at = text.find(frame, pos);
    if (!rs232 || at == std::string_view::npos || frame.size() < 5 || frame.front() != bio::RS) std::abort();
    pos = at + frame.size();
    const auto check = bio::validate_frame_checksum(frame);
    if (!check || check->computed.size() != 2 || check->received.size() != 2) std::abort();
  }
  (void)bio::validate_frame_checksum(text);

  // Scrubbed text is printable ASCII only and never longer than its input.
  const std::string plain = bio::scrub(text);
  if (plain.size() > size) std::abort();
  for (char c : plain) {
    if (c < ' ' || c > '~') std::abort();
  }
  return 0;
}
