// Reading a data set from arbitrary bytes under each uncompressed transfer
// syntax and two encapsulated ones (the first byte picks it): failures are
// results, memory stays bounded by the input, what is read encodes again, and
// what the store would acknowledge its report reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "report_property.hpp"
#include "vorlent-dicom/dataset.hpp"

namespace vd = vorlent_dicom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr const char* kSyntaxes[] = {"1.2.840.10008.1.2",      "1.2.840.10008.1.2.1",
                                              "1.2.840.10008.1.2.2",    "1.2.840.10008.1.2.1.99",
                                              "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.5"};
  const char* ts = kSyntaxes[data[0] % 6];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto ds = vd::decode_dataset(bytes, ts);
  if (ds) (void)vd::encode_dataset(**ds, "1.2.840.10008.1.2.1");
  (void)vd::decode_dataset_head(bytes, ts, 0x0020, 0x000F);
  // The deflated syntax reads the bytes as a deflate stream: its property is
  // the dicom_deflated target's.
  if (data[0] % 6 != 3) vorlent_fuzz::expect_reported(bytes, ts, bytes, ts, vd::kMaxInflatedBytes);
  return 0;
}
