// Well-known UIDs, the built-in tables of SOP classes and transfer syntaxes an
// SCP accepts when its configuration names none, and the data dictionary check.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlent_dicom::uid {

inline constexpr std::string_view kVerification = "1.2.840.10008.1.1";
inline constexpr std::string_view kApplicationContext = "1.2.840.10008.3.1.1.1";

inline constexpr std::string_view kImplicitVrLittleEndian = "1.2.840.10008.1.2";
inline constexpr std::string_view kExplicitVrLittleEndian = "1.2.840.10008.1.2.1";
inline constexpr std::string_view kExplicitVrBigEndian = "1.2.840.10008.1.2.2";
inline constexpr std::string_view kDeflatedExplicitVrLittleEndian = "1.2.840.10008.1.2.1.99";

inline constexpr std::string_view kStudyRootFind = "1.2.840.10008.5.1.4.1.2.2.1";
inline constexpr std::string_view kPatientRootFind = "1.2.840.10008.5.1.4.1.2.1.1";
inline constexpr std::string_view kStudyRootMove = "1.2.840.10008.5.1.4.1.2.2.2";
inline constexpr std::string_view kPatientRootMove = "1.2.840.10008.5.1.4.1.2.1.2";

// The program's own implementation class UID and version name (file meta of the
// objects it writes).
inline constexpr std::string_view kImplementationClassUid = "1.2.826.0.1.3680043.10.7731.1";
inline constexpr std::string_view kImplementationVersionName = "VORLENT_APP_1";

// The 15 storage SOP classes accepted by default, in order.
std::span<const std::string_view> default_sop_classes();
// The 10 transfer syntaxes accepted by default, in order.
std::span<const std::string_view> default_transfer_syntaxes();

// The configured list unchanged (or the defaults when it is empty), with
// Verification appended when no entry equals it byte for byte.
std::vector<std::string> accepted_sop_classes(const std::vector<std::string>& configured);
// The same with the default transfer syntaxes and Implicit VR Little Endian.
std::vector<std::string> accepted_transfer_syntaxes(const std::vector<std::string>& configured);

// Nothing when DCMTK's data dictionary is loaded; otherwise the error text to
// stop with. Without the dictionary no data set can be read by name or VR.
std::optional<std::string> missing_dictionary();

// True when DCMTK knows the transfer syntax (can read and write data sets in it).
bool is_known_transfer_syntax(std::string_view uid);

}  // namespace vorlent_dicom::uid
