// P-DATA message assembly on arbitrary P-DATA-TF bodies: limits hold, a message
// that is complete can be taken, and nothing throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlent-dicom/assoc/assembler.hpp"
#include "vorlent-dicom/assoc/pdu.hpp"

namespace assoc = vorlent_dicom::assoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte splits the rest into two PDUs.
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
  constexpr std::uint64_t kLimit = 4096;
  assoc::MessageAssembler m(kLimit);
  for (std::string_view body : {input.substr(0, cut), input.substr(cut)}) {
    auto pdvs = assoc::parse_pdata(body);
    if (!pdvs) continue;
    for (const auto& pdv : *pdvs) {
      if (!m.push(pdv)) break;
    }
    if (m.data_size() > kLimit) std::abort();
    if (m.is_complete()) {
      auto message = std::move(m).take();
      if (message && message->data && message->data->size() > kLimit) std::abort();
      return 0;
    }
  }
  return 0;
}
