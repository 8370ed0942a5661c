// What one SCP endpoint accepts: its AE title, the calling AE titles it admits,
// SOP classes and transfer syntaxes, time limits and size limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent-dicom/ae.hpp"

namespace vorlent_dicom::assoc {

struct ScpSettings {
  explicit ScpSettings(AeTitle ae) : ae_title(std::move(ae)) {}

  AeTitle ae_title;
  std::vector<std::string> accepted_calling_ae_titles;
  std::vector<std::string> accepted_sop_classes;
  std::vector<std::string> accepted_transfer_syntaxes;
  std::chrono::milliseconds association_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds dimse_timeout{std::chrono::seconds(60)};
  std::uint64_t max_object_bytes = 104'857'600;
  std::uint32_t max_pdu_length = 16'384;
  bool answers_queries = false;
  bool answers_retrievals = false;

  // The SOP classes an association may propose: the accepted (or default)
  // classes with Verification, then the query and retrieve models when answered.
  std::vector<std::string> sop_classes() const;
  // Whether a calling AE title may associate (an empty list admits everyone;
  // otherwise an exact match after trimming both sides).
  bool admits(std::string_view calling_ae_title) const;
};

}  // namespace vorlent_dicom::assoc
