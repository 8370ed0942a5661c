// ASTM frame codec: frame extraction, checksum, frame number, transmission
// extraction, record text and send normalisation on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parser/astm/helpers.hpp"
#include "protocol/astm.hpp"

namespace astm = vorlent::protocol::astm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::size_t pos = 0;
  for (const auto& frame : astm::extract_complete_frames(text)) {
    // Frames are found in order, without overlap, each STX ... CR LF.
    const std::size_t at = text.find(frame, pos);
    if (at == std::string_view::npos || frame.size() < 6 || frame.front() != astm::STX ||
        frame.substr(frame.size() - 2) != "\r\n") {
      std::abort();
    }
    pos = at + frame.size();
    // Every combination of the two flags must yield a checksum with two-character computed and
    // received values.
    for (bool stx : {false, true}) {
      for (bool etx : {false, true}) {
        const auto check = astm::validate_frame_checksum(frame, stx, etx);
        if (!check || check->computed.size() != 2 || check->received.size() != 2) std::abort();
      }
    }
    if (!astm::extract_frame_sequence(frame)) std::abort();
  }
  (void)astm::validate_frame_checksum(text, size > 0 && data[0] & 1, size > 0 && data[0] & 2);
  (void)astm::extract_frame_sequence(text);

  const auto whole = astm::extract_first_llp_segment(text, false);
  const auto inner = astm::extract_first_llp_segment(text, true);
  // Both calls must agree on whether a segment exists; the whole one is the inner one with ENQ
  // before and EOT after, so two bytes longer.
  if (whole.has_value() != inner.has_value()) std::abort();
  if (whole && (whole->size() != inner->size() + 2 || whole->substr(1, inner->size()) != *inner ||
                whole->front() != astm::ENQ || whole->back() != astm::EOT)) {
    std::abort();
  }

  const std::string records = astm::to_astm(text);
  // Record text may only come out when an ENQ…EOT segment was found.
  if (!whole && !records.empty()) std::abort();
  // Neither of the two listed control bytes may survive into record text.
  if (records.find_first_of("\x03\x17") != std::string::npos) std::abort();

  // Send normalisation of the input cut in two texts.
  const std::size_t cut = size / 2;
  const auto sent = vorlent::parser::astm::astm_normalize_send(
      {std::string(text.substr(0, cut)), std::string(text.substr(cut))});
  // For empty input both parts are empty, yet the result must still hold at least two entries.
  if (sent.size() == 1 || sent.empty()) std::abort();
  return 0;
}
