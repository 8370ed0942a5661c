// The SCP's read path on a byte stream as a peer sends it: each PDU header is
// checked against what we announced before its body is taken (a configured
// maximum of 0 or 4 GiB included), P-DATA-TF bodies are split into PDVs and
// assembled into messages. Nothing throws, nothing is held beyond the bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlent-dicom/assoc/assembler.hpp"
#include "vorlent-dicom/assoc/pdu.hpp"

namespace assoc = vorlent_dicom::assoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the configured maximum PDU length.
  static constexpr std::uint32_t kConfigured[] = {0, 4096, 16384, 0xFFFFFFFFu};
  const std::uint32_t limit = assoc::capped_pdu_length(kConfigured[data[0] % 4]);
  if (limit > assoc::kMaxPduLengthCap) std::abort();
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::uint64_t kObjectLimit = 1 << 20;
  assoc::MessageAssembler m(kObjectLimit);
  while (stream.size() >= assoc::kPduHeaderBytes) {
    const auto* h = reinterpret_cast<const unsigned char*>(stream.data());
    const std::uint8_t type = h[0];
    const std::uint32_t length = (std::uint32_t{h[2]} << 24) | (std::uint32_t{h[3]} << 16) | (h[4] << 8) | h[5];
    auto admitted = assoc::check_pdu_header(type, length, limit);
    if (!admitted) return 0;  // the association ends here
    if (length > limit && type == 0x04) std::abort();
    stream.remove_prefix(assoc::kPduHeaderBytes);
    if (stream.size() < length) return 0;  // the peer closed mid-PDU
    const std::string_view body = stream.substr(0, length);
    stream.remove_prefix(length);
    if (type != 0x04) continue;
    auto pdvs = assoc::parse_pdata(body);
    if (!pdvs) return 0;
    for (const auto& pdv : *pdvs) {
      if (!m.push(pdv)) return 0;
    }
    if (m.data_size() > kObjectLimit) std::abort();
    if (m.is_complete()) {
      auto message = std::move(m).take();
      if (message && message->data && message->data->size() > kObjectLimit) std::abort();
      m = assoc::MessageAssembler(kObjectLimit);
    }
  }
  return 0;
}
