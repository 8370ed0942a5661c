// Deflated Explicit VR Little Endian data sets: the input is deflated here, so
// the fuzzer shapes what inflates; the raw input is also read as a deflate
// stream. Reads stay within the inflation cap, and the full check (with its
// fault's text), the head read and the full read agree with reading the same
// bytes uncompressed; and what the store would acknowledge its report reads.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "report_property.hpp"
#include "vorlent-dicom/dataset.hpp"

namespace vd = vorlent_dicom;

namespace {

constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";
constexpr const char* kExplicit = "1.2.840.10008.1.2.1";
constexpr std::uint64_t kCap = 64 * 1024;

std::string deflate_raw(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view plain(reinterpret_cast<const char*>(data), size);
  const std::string packed = deflate_raw(plain);

  auto checked = vd::check_dataset(packed, kDeflated, kCap);
  if (plain.size() <= kCap) {
    // Within the cap, inflating changes nothing about what the bytes hold: the
    // check of the inflated bytes as they come says what the check of them
    // whole says.
    auto plain_checked = vd::check_dataset(plain, kExplicit);
    if (checked.has_value() != plain_checked.has_value()) std::abort();
    if (checked && *checked != plain.size()) std::abort();
    if (!checked && checked.error().to_string() != plain_checked.error().to_string()) std::abort();
    if (!checked && vd::decode_dataset(packed, kDeflated, kCap)) std::abort();
  } else if (checked || checked.error().kind() != vd::DicomError::Kind::TooLarge) {
    std::abort();
  }
  auto head = vd::decode_dataset_head(packed, kDeflated, 0x0020, 0x000F, kCap);
  auto plain_head = vd::decode_dataset_head(plain, kExplicit, 0x0020, 0x000F);
  if (plain.size() <= kCap && head.has_value() != plain_head.has_value()) std::abort();
  if (head && plain_head) {
    if (vd::string_of(**head, 0x0020, 0x000D) != vd::string_of(**plain_head, 0x0020, 0x000D)) std::abort();
  }
  if (auto ds = vd::decode_dataset(packed, kDeflated, kCap)) (void)vd::encode_dataset(**ds, kExplicit);
  vorlent_fuzz::expect_reported(packed, kDeflated, plain, kExplicit, kCap);

  // The input itself as a deflate stream (damaged, truncated, a bomb).
  (void)vd::check_dataset(plain, kDeflated, kCap);
  (void)vd::decode_dataset_head(plain, kDeflated, 0x0020, 0x000F, kCap);
  (void)vd::decode_dataset(plain, kDeflated, kCap);
  return 0;
}
