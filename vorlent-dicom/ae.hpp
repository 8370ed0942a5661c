// A validated application entity title.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

#include "vorlent-dicom/error.hpp"

namespace vorlent_dicom {

class AeTitle {
 public:
  static constexpr std::size_t kMaxBytes = 16;

  // Trims Unicode white space from both ends, then requires 1 to 16 bytes with
  // no backslash and no control character (U+0000-U+001F, U+007F-U+009F).
  // Failures are DicomError::InvalidAeTitle with the reason.
  static boost::system::result<AeTitle, DicomError> parse(std::string_view text);

  const std::string& text() const { return text_; }
  const std::string& to_string() const { return text_; }
  bool operator==(const AeTitle&) const = default;

 private:
  explicit AeTitle(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace vorlent_dicom
