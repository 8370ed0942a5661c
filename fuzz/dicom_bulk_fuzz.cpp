// Bulk value and bulk set containers on arbitrary bytes: decoding never
// crashes or over-allocates, and whatever decodes writes back to a container
// that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorlent-dicom/codec/bulk.hpp"

using vorlent_dicom::codec::BulkSet;
using vorlent_dicom::codec::BulkValue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto value = BulkValue::decode(in)) {
    auto again = BulkValue::decode(value->encode());
    if (!again || !(*again == *value)) std::abort();
  }
  if (auto set = BulkSet::decode(in)) {
    auto again = BulkSet::decode(set->encode());
    if (!again || !(*again == *set)) std::abort();
  }
  return 0;
}
