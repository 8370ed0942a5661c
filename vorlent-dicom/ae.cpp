/*
 * Validates an application entity title by trimming surrounding white space, bounding its byte
 * length, and rejecting backslashes and C0 or C1 control code points before keeping the trimmed
 * text.
 */
#include "vorlent-dicom/ae.hpp"

#include <fmt/format.h>

#include "protocol/ascii.hpp"

namespace vorlent_dicom {

namespace ascii = vorlent::protocol::ascii;

boost::system::result<AeTitle, DicomError> AeTitle::parse(std::string_view text) {
  const std::string_view trimmed = ascii::trim_white_space(text);
  if (trimmed.empty()) return DicomError::invalid_ae_title("must not be blank");
  // The limit counts UTF-8 bytes, not characters: nine two-byte characters make 18 bytes and are
  // refused.
  if (trimmed.size() > kMaxBytes) {
    return DicomError::invalid_ae_title(
        fmt::format("{} is {} characters, the maximum is {}", trimmed, trimmed.size(), kMaxBytes));
  }
  for (char32_t c : ascii::utf8_decode(trimmed)) {
    if (c == U'\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      return DicomError::invalid_ae_title(fmt::format("{} contains a backslash or control character", trimmed));
    }
  }
  return AeTitle(std::string(trimmed));
}

}  // namespace vorlent_dicom
