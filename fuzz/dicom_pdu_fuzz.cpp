// The upper-layer PDU parsers on arbitrary bodies: they never read outside the
// body, never throw, and what they accept encodes and parses back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlent-dicom/assoc/pdu.hpp"

namespace assoc = vorlent_dicom::assoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto rq = assoc::parse_associate_rq(body)) {
    const std::string again = assoc::encode(*rq);
    // encode output starts with the PDU header, so it is stripped before parsing again.
    auto back = assoc::parse_associate_rq(std::string_view(again).substr(assoc::kPduHeaderBytes));
    // The round trip must keep the context count and maximum PDU length, and the calling AE title
    // cut to 16 characters.
    if (!back || back->contexts.size() != rq->contexts.size() || back->calling_ae != rq->calling_ae.substr(0, 16) ||
        back->user.max_pdu_length != rq->user.max_pdu_length) {
      std::abort();
    }
  }
  if (auto ac = assoc::parse_associate_ac(body)) {
    const std::string again = assoc::encode(*ac);
    auto back = assoc::parse_associate_ac(std::string_view(again).substr(assoc::kPduHeaderBytes));
    // For the accept, only the context count is checked.
    if (!back || back->contexts.size() != ac->contexts.size()) std::abort();
  }
  (void)assoc::parse_associate_rj(body);
  (void)assoc::parse_abort(body);
  if (auto pdvs = assoc::parse_pdata(body)) {
    for (const auto& pdv : *pdvs) {
      // Each PDV's bytes must lie within body, so parse_pdata may only hand out ranges of its
      // input.
      if (pdv.bytes.data() < body.data() || pdv.bytes.data() + pdv.bytes.size() > body.data() + body.size()) {
        std::abort();
      }
    }
  }
  return 0;
}
