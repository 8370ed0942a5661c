// One endpoint's configuration as the cloud keeps it (one analyzer connection
// or one DICOM node), read from the cloud's JSON, and the views through which
// the rest of the engine reads its loosely typed settings.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/checksum.hpp"
#include "config/dicom.hpp"
#include "config/json_read.hpp"

namespace vorlent::config {

// The value of `format` when the configuration has no `format` key: "hl7".
std::string default_format();

enum class Parity : std::uint8_t { None, Even, Odd };
enum class FlowControl : std::uint8_t { None, Hardware, Software };

// "N", "E" or "O", as the parity is shown to a person.
std::string_view parity_letter(Parity p);

// The serial line of an endpoint.
struct SerialSettings {
  std::string path;  // empty when the configuration names none
  std::uint32_t baud_rate = 9600;
  std::uint8_t data_bits = 8;  // 5 to 8
  std::uint8_t stop_bits = 1;  // 1 or 2
  Parity parity = Parity::None;
  FlowControl flow_control = FlowControl::None;

  bool operator==(const SerialSettings&) const = default;
};

// The value of `retrieval_method` that marks a serial endpoint.
inline constexpr std::string_view kSerialRetrievalMethod = "receiving_connector_serial";

// The 44 fields in declaration order (also the order of the array form).
// Absent optional values stay absent here; the component that reads a field
// applies its own fallback (30 s, 10 s, 100 connections, ...).
struct EndpointConfig {
  std::string id;  // required
  std::string name;
  std::string format = default_format();
  std::optional<std::string> account_id;
  std::uint16_t receiving_tcp_server_port = 0;  // JSON null reads as 0
  std::optional<std::string> retrieval_method;
  std::optional<std::string> receiving_serial_port;
  std::optional<std::string> receiving_serial_baud_rate;
  std::optional<std::string> receiving_serial_data_bits;
  std::optional<std::string> receiving_serial_stop_bits;
  std::optional<std::string> receiving_serial_parity;
  std::optional<std::string> receiving_serial_flow_control;
  std::optional<std::string> tcp_connection_mode;
  std::optional<std::string> client_tcp_hostname;
  std::uint16_t client_tcp_port = 0;  // JSON null reads as 0
  bool client_tcp_ssl = false;
  bool always_open_connection = false;
  bool close_client_connection_for_error = false;
  bool enable_bidirectional_response = false;
  bool enable_line_feed = false;
  bool enable_hl7_ihe_25_cardinality_and_usage_validation = false;
  Checksum hl7_checksum_mode = Checksum::None;
  bool tcp_send_async_responses = false;
  std::optional<std::uint64_t> tcp_send_message_timeout;
  std::optional<std::uint64_t> tcp_receive_message_timeout;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::string> tcp_nodelay;
  std::optional<std::string> tcp_keepalive;
  std::vector<std::string> tcp_ignore_logging_ips;
  std::optional<std::uint64_t> min_concurrent_connections;
  std::optional<std::uint64_t> max_concurrent_connections;
  bool send_eot_after_nack_for_terminating_session = false;
  std::optional<std::string> astm_error_response_strategy;
  bool astm_enable_enq_contention_handling = false;
  bool validate_frame_checksum = false;
  bool validate_frame_sequence = false;
  bool include_stx_checksum = false;
  bool include_etx_checksum = true;  // the one switch that defaults to true
  std::optional<std::uint64_t> wait_seconds_before_resending_enq_after_nack;
  std::optional<std::string> enq_last_nacked_at;
  std::optional<std::string> encoding;
  bool enable_tcp_persistent_logging = false;
  std::optional<std::string> persistent_log_file_path;
  std::optional<DicomConfig> dicom;

  static constexpr std::size_t kFieldCount = 44;

  // Every field equal: texts byte for byte, optionals both absent or both
  // present and equal, lists element by element, the DICOM block likewise.
  bool operator==(const EndpointConfig&) const = default;

  // Reads the record from a JSON object by key (undeclared keys ignored,
  // `id` required: "missing field `id`") or an array of up to 44 fields in
  // order. Any field of the wrong kind fails the whole record with the
  // reader's text ("invalid type: ...", "invalid value: ...").
  static json_read::Result<EndpointConfig> from_json(const boost::json::value& v);

  // True for a serial endpoint: `retrieval_method` is "receiving_connector_serial".
  bool is_serial() const;
  // True when the connector dials the analyzer: `tcp_connection_mode` is
  // "client" and the endpoint is not a serial one.
  bool client_mode() const;
  // True when the endpoint is served as a DICOM node: `format` is "dicom" and
  // the endpoint is not a serial one.
  bool is_dicom() const;
  // The serial line; values that cannot be understood take their defaults.
  SerialSettings serial_settings() const;
  // True when lines about the peer are left out of the endpoint's log. `peer`
  // is the peer as the connection names it: a bare address ("10.0.0.7",
  // "::1"), host and port ("10.0.0.7:5000") or a bracketed IPv6 address with
  // port ("[::1]:5000"); the host is taken out with peer_host(). Entries of
  // `tcp_ignore_logging_ips` holding "/" are CIDR networks matched against the
  // host's address (same family only); other entries must equal the host text.
  // An empty peer is never ignored.
  bool should_ignore_logging_for_ip(std::string_view peer) const;
};

// The host part of a peer text: the text inside brackets for "[v6]:port", the
// whole text when it holds two or more colons (a bare IPv6 address) or none,
// else the part before the colon ("10.0.0.7:5000" gives "10.0.0.7").
std::string_view peer_host(std::string_view peer);

}  // namespace vorlent::config
