/*
 * Reads the DICOM endpoint block and the cloud's upload target from JSON through json_read's
 * table-driven record reader. Each table pairs a JSON key with a member reader that parses that
 * key's value into one field. read_record walks the table and uses the struct name it is given in
 * its error texts.
 */
#include "config/dicom.hpp"

#include <boost/json.hpp>

#include <array>

namespace vorlent::config {

namespace jr = json_read;
using jr::member;

json_read::Result<DicomConfig> DicomConfig::from_json(const boost::json::value& v) {
  using D = DicomConfig;
  // Built once as a static. Its order is the positional order used for JSON arrays, so a new field
  // must go where it falls in the struct, and the array size must grow with it.
  static const std::array<jr::Field<D>, 19> fields = {{
      {"ae_title", &member<&D::ae_title, &jr::text>},
      {"accepted_calling_ae_titles", &member<&D::accepted_calling_ae_titles, &jr::text_list>},
      {"answers_queries", &member<&D::answers_queries, &jr::flag>},
      {"answers_retrievals", &member<&D::answers_retrievals, &jr::flag>},
      {"accepted_sop_classes", &member<&D::accepted_sop_classes, &jr::text_list>},
      {"accepted_transfer_syntaxes", &member<&D::accepted_transfer_syntaxes, &jr::text_list>},
      {"max_pdu_length", &member<&D::max_pdu_length, &jr::optional_unsigned<std::uint32_t>>},
      {"association_timeout_seconds", &member<&D::association_timeout_seconds, &jr::optional_unsigned<std::uint64_t>>},
      {"dimse_timeout_seconds", &member<&D::dimse_timeout_seconds, &jr::optional_unsigned<std::uint64_t>>},
      {"payload_mode", &member<&D::payload_mode, &jr::optional_text>},
      {"storage_directory", &member<&D::storage_directory, &jr::optional_text>},
      {"max_upload_bytes", &member<&D::max_upload_bytes, &jr::optional_unsigned<std::uint64_t>>},
      {"peer_hostname", &member<&D::peer_hostname, &jr::optional_text>},
      {"peer_port", &member<&D::peer_port, &jr::unsigned_or_zero<std::uint16_t>>},
      {"peer_called_ae_title", &member<&D::peer_called_ae_title, &jr::optional_text>},
      {"peer_calling_ae_title", &member<&D::peer_calling_ae_title, &jr::optional_text>},
      {"peer_max_pdu_length", &member<&D::peer_max_pdu_length, &jr::optional_unsigned<std::uint32_t>>},
      {"peer_timeout_seconds", &member<&D::peer_timeout_seconds, &jr::optional_unsigned<std::uint64_t>>},
      {"peer_roles", &member<&D::peer_roles, &jr::text_list>},
  }};
  return jr::read_record(v, "DicomConfig", fields);
}

json_read::Result<UploadTarget> UploadTarget::from_json(const boost::json::value& v) {
  using U = UploadTarget;
  // The same scheme for the four upload fields. headers reads as a map of text to text, which is
  // added to the PUT request as given.
  static const std::array<jr::Field<U>, 4> fields = {{
      {"duplicate", &member<&U::duplicate, &jr::flag>},
      {"signed_id", &member<&U::signed_id, &jr::optional_text>},
      {"url", &member<&U::url, &jr::optional_text>},
      {"headers", &member<&U::headers, &jr::text_map>},
  }};
  return jr::read_record(v, "UploadTarget", fields);
}

}  // namespace vorlent::config
