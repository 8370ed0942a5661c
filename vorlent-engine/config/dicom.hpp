// The DICOM block of an endpoint's configuration and the cloud's upload target
// for the bulk data of one received object. Both are read from the cloud's JSON.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/json_read.hpp"

namespace vorlent::config {

// The `dicom` key of an endpoint configuration. No field is required; a missing
// key takes the default below. Where a field is absent, the DICOM endpoint
// applies its own default (PDU 16384, association 30 s, DIMSE 60 s, 100 MiB).
struct DicomConfig {
  std::string ae_title;
  std::vector<std::string> accepted_calling_ae_titles;
  bool answers_queries = false;
  bool answers_retrievals = false;
  std::vector<std::string> accepted_sop_classes;
  std::vector<std::string> accepted_transfer_syntaxes;
  std::optional<std::uint32_t> max_pdu_length;
  std::optional<std::uint64_t> association_timeout_seconds;
  std::optional<std::uint64_t> dimse_timeout_seconds;
  std::optional<std::string> payload_mode;  // exactly "upload" uploads bulk data
  std::optional<std::string> storage_directory;
  std::optional<std::uint64_t> max_upload_bytes;
  std::optional<std::string> peer_hostname;
  std::uint16_t peer_port = 0;  // JSON null reads as 0
  std::optional<std::string> peer_called_ae_title;
  std::optional<std::string> peer_calling_ae_title;
  std::optional<std::uint32_t> peer_max_pdu_length;
  std::optional<std::uint64_t> peer_timeout_seconds;
  std::vector<std::string> peer_roles;

  bool operator==(const DicomConfig&) const = default;

  // From a JSON object by key or a JSON array of the 19 fields in order (a short
  // array leaves the rest at their defaults). Any other kind fails with
  // "invalid type: ..., expected struct DicomConfig".
  static json_read::Result<DicomConfig> from_json(const boost::json::value& v);

  // True when bulk data is uploaded: `payload_mode` is exactly "upload".
  bool uploads_bulk() const { return payload_mode && *payload_mode == "upload"; }
};

// The cloud's reply to `request_upload_url`.
struct UploadTarget {
  bool duplicate = false;  // the cloud holds the bulk already: upload nothing
  std::optional<std::string> signed_id;
  std::optional<std::string> url;                // where the bulk is PUT
  std::map<std::string, std::string> headers;  // added to the PUT request

  bool operator==(const UploadTarget&) const = default;

  // From a JSON object by key or an array of the 4 fields in order. Any other
  // kind fails with "invalid type: ..., expected struct UploadTarget".
  static json_read::Result<UploadTarget> from_json(const boost::json::value& v);
};

}  // namespace vorlent::config
