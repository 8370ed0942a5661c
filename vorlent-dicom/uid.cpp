/*
 * Builds the SOP class and transfer syntax lists an SCP accepts, from configuration or the
 * built-in tables, checks that DCMTK's data dictionary is loaded, and asks DCMTK whether it knows
 * a transfer syntax UID.
 */
#include "vorlent-dicom/uid.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

namespace vorlent_dicom::uid {

namespace {

constexpr std::array<std::string_view, 15> kDefaultSopClasses{
    "1.2.840.10008.5.1.4.1.1.1",     "1.2.840.10008.5.1.4.1.1.1.1",   "1.2.840.10008.5.1.4.1.1.1.1.1",
    "1.2.840.10008.5.1.4.1.1.2",     "1.2.840.10008.5.1.4.1.1.2.1",   "1.2.840.10008.5.1.4.1.1.4",
    "1.2.840.10008.5.1.4.1.1.4.1",   "1.2.840.10008.5.1.4.1.1.6.1",   "1.2.840.10008.5.1.4.1.1.7",
    "1.2.840.10008.5.1.4.1.1.12.1",  "1.2.840.10008.5.1.4.1.1.20",    "1.2.840.10008.5.1.4.1.1.88.11",
    "1.2.840.10008.5.1.4.1.1.104.1", "1.2.840.10008.5.1.4.1.1.128",   "1.2.840.10008.5.1.4.1.1.481.1",
};

constexpr std::array<std::string_view, 10> kDefaultTransferSyntaxes{
    "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2",      "1.2.840.10008.1.2.2",    "1.2.840.10008.1.2.1.99",
    "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91",
    "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.5",
};

// The configured list is copied as given, order and duplicates kept; the required UID is appended
// once at the end only when no entry equals it exactly. An empty SOP configuration gives the 15
// defaults plus Verification, 16 entries; the default transfer syntaxes already hold Implicit VR
// Little Endian as their second entry, so they stay at 10.
std::vector<std::string> with_required(const std::vector<std::string>& configured,
                                       std::span<const std::string_view> defaults, std::string_view required) {
  std::vector<std::string> out;
  if (!configured.empty()) {
    out = configured;
  } else {
    out.assign(defaults.begin(), defaults.end());
  }
  // A match is byte for byte, so an entry padded with a trailing space or NUL does not count and
  // the required UID is still appended.
  if (std::find(out.begin(), out.end(), required) == out.end()) out.emplace_back(required);
  return out;
}

}  // namespace

std::span<const std::string_view> default_sop_classes() { return kDefaultSopClasses; }
std::span<const std::string_view> default_transfer_syntaxes() { return kDefaultTransferSyntaxes; }

std::vector<std::string> accepted_sop_classes(const std::vector<std::string>& configured) {
  return with_required(configured, kDefaultSopClasses, kVerification);
}

std::vector<std::string> accepted_transfer_syntaxes(const std::vector<std::string>& configured) {
  return with_required(configured, kDefaultTransferSyntaxes, kImplicitVrLittleEndian);
}

std::optional<std::string> missing_dictionary() {
  if (dcmDataDict.isDictionaryLoaded()) return std::nullopt;
  // An unset or empty variable makes the message name DCMTK's default dictionary path instead.
  const char* env = std::getenv(DCM_DICT_ENVIRONMENT_VARIABLE);
  return fmt::format(
      "the DICOM data dictionary could not be loaded from {} (install DCMTK's dictionary, package libdcmtk17, "
      "or point {} at dicom.dic)",
      env != nullptr && *env != '\0' ? env : DCM_DICT_DEFAULT_PATH, DCM_DICT_ENVIRONMENT_VARIABLE);
}

bool is_known_transfer_syntax(std::string_view uid) {
  // Copied because DcmXfer takes a NUL-terminated string and a string_view need not end in one;
  // unlike the encoder's lookup, no trailing padding is trimmed.
  const std::string text(uid);
  const DcmXfer xfer(text.c_str());
  return xfer.getXfer() != EXS_Unknown;
}

}  // namespace vorlent_dicom::uid
