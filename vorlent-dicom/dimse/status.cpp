/*
 * Renders a status code as four upper-case hex digits, with or without the "0x" prefix.
 */
#include "vorlent-dicom/dimse/status.hpp"

#include <fmt/format.h>

namespace vorlent_dicom::dimse {

std::string Status::to_string() const { return fmt::format("0x{:04X}", code); }
std::string Status::bare_hex() const { return fmt::format("{:04X}", code); }

}  // namespace vorlent_dicom::dimse
