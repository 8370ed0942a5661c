// A DIMSE status code and its text form ("0x" and four upper-case hex digits).
#pragma once

#include <cstdint>
#include <string>

namespace vorlent_dicom::dimse {

struct Status {
  std::uint16_t code = 0;

  // "0x0000", "0xA700", ...
  std::string to_string() const;
  // Four upper-case hex digits without prefix, as the cloud's answers carry it.
  std::string bare_hex() const;

  bool is_pending() const { return code == 0xFF00 || code == 0xFF01; }
  bool is_success() const { return code == 0x0000; }
  bool is_cancel() const { return code == 0xFE00; }
  // 0x0001, 0x0107 and every 0xBxxx.
  bool is_warning() const { return code == 0x0001 || code == 0x0107 || (code & 0xF000) == 0xB000; }
  bool operator==(const Status&) const = default;
};

// Status codes the toolkit itself answers with.
namespace status {
inline constexpr std::uint16_t kSuccess = 0x0000;
inline constexpr std::uint16_t kPending = 0xFF00;
inline constexpr std::uint16_t kUnrecognisedOperation = 0x0211;
inline constexpr std::uint16_t kProcessingFailure = 0xC000;
inline constexpr std::uint16_t kMoveDestinationUnknown = 0xA801;
inline constexpr std::uint16_t kSubOperationsFailed = 0xB000;
}  // namespace status

}  // namespace vorlent_dicom::dimse
