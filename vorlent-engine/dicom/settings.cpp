/*
 * Turns an endpoint's configuration into what its DICOM side needs: the spool folder, the
 * per-object size cap and the SCP settings. scp_settings fails with an invalid_argument-coded
 * ProtocolError when the DICOM block is missing or its AE title does not parse. Otherwise it
 * copies the acceptance lists and query and retrieval flags as they stand and fills each absent
 * key with its default.
 */
#include "dicom/settings.hpp"

#include <boost/system/errc.hpp>

#include <chrono>
#include <string>

#include "io_error.hpp"
#include "paths.hpp"
#include "vorlent-dicom/ae.hpp"
#include "vorlent-dicom/spool.hpp"

namespace vorlent::dicom::settings {

namespace {

// Wraps `text` with the invalid_argument code, so every settings failure carries the same code.
ProtocolError invalid(std::string text) {
  return ProtocolError::io(
      IoError(boost::system::errc::make_error_code(boost::system::errc::invalid_argument), std::move(text)));
}

}  // namespace

std::filesystem::path spool_root(const config::EndpointConfig& config) {
  // An empty storage_directory counts as unset and falls through to the default folder.
  if (config.dicom && config.dicom->storage_directory && !config.dicom->storage_directory->empty()) {
    return std::filesystem::path(*config.dicom->storage_directory);
  }
  // The id comes from the cloud: it becomes one folder below dicom/, never a way out of it.
  return paths::data_dir() / "dicom" / vorlent_dicom::spool::sanitize_component(config.id);
}

std::uint64_t max_object_bytes(const config::EndpointConfig& config) {
  // 100 × 1024 × 1024 bytes, which is 100 MiB.
  constexpr std::uint64_t kDefault = 104'857'600;
  return config.dicom ? config.dicom->max_upload_bytes.value_or(kDefault) : kDefault;
}

boost::system::result<vorlent_dicom::assoc::ScpSettings, ProtocolError> scp_settings(
    const config::EndpointConfig& config) {
  if (!config.dicom) return invalid("endpoint '" + config.name + "' has format dicom but no dicom configuration");
  const config::DicomConfig& block = *config.dicom;
  auto ae = vorlent_dicom::AeTitle::parse(block.ae_title);
  if (!ae) return invalid("endpoint '" + config.name + "': " + ae.error().to_string());

  vorlent_dicom::assoc::ScpSettings s(std::move(*ae));
  s.accepted_calling_ae_titles = block.accepted_calling_ae_titles;
  s.accepted_sop_classes = block.accepted_sop_classes;
  s.accepted_transfer_syntaxes = block.accepted_transfer_syntaxes;
  // Whole seconds; a value no clock deadline could hold is held at about 31 years.
  auto seconds = [](std::optional<std::uint64_t> v, std::uint64_t fallback) {
    constexpr std::uint64_t kMax = 1'000'000'000;
    const std::uint64_t n = v.value_or(fallback);
    return std::chrono::milliseconds(static_cast<std::int64_t>(n > kMax ? kMax : n) * 1000);
  };
  s.association_timeout = seconds(block.association_timeout_seconds, 30);
  s.dimse_timeout = seconds(block.dimse_timeout_seconds, 60);
  s.max_object_bytes = max_object_bytes(config);
  // The default PDU length of 16384 applies only when the key is absent; a configured value is
  // taken as it stands.
  s.max_pdu_length = block.max_pdu_length.value_or(16'384);
  s.answers_queries = block.answers_queries;
  s.answers_retrievals = block.answers_retrievals;
  return s;
}

}  // namespace vorlent::dicom::settings
