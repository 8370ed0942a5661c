/*
 * Reads an endpoint's configuration from JSON and derives views from its text fields. from_json
 * uses a json_read field table, reading the nested dicom block through DicomConfig. The views
 * parse the stored strings only when they are asked for, and keep defaults where a string doesn't
 * read. Serial settings come from decimal and keyword strings. The logging filter matches a peer's
 * host against exact addresses or against networks in address/prefix form, parsed with inet_pton.
 */
#include "config/endpoint.hpp"

#include <arpa/inet.h>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace vorlent::config {

namespace jr = json_read;
using jr::member;

std::string default_format() { return "hl7"; }

// Maps parity to its one-letter code; the final return is reached only for a value outside the
// enum.
std::string_view parity_letter(Parity p) {
  switch (p) {
    case Parity::None: return "N";
    case Parity::Even: return "E";
    case Parity::Odd: return "O";
  }
  return "N";
}

namespace {

// JSON null means no dicom block. Any other value must read as a DicomConfig, and its error is
// passed on unchanged.
jr::Result<std::optional<DicomConfig>> optional_dicom(const boost::json::value& v) {
  if (v.is_null()) return std::optional<DicomConfig>{};
  auto d = DicomConfig::from_json(v);
  if (!d) return d.error();
  return std::optional<DicomConfig>{std::move(*d)};
}

}  // namespace

jr::Result<EndpointConfig> EndpointConfig::from_json(const boost::json::value& v) {
  using E = EndpointConfig;
  using OptU64 = std::uint64_t;
  // The array size comes from kFieldCount, so adding a key also means raising that constant.
  static const std::array<jr::Field<E>, kFieldCount> fields = {{
      {"id", &member<&E::id, &jr::text>, true},
      {"name", &member<&E::name, &jr::text>},
      {"format", &member<&E::format, &jr::text>},
      {"account_id", &member<&E::account_id, &jr::optional_text>},
      {"receiving_tcp_server_port", &member<&E::receiving_tcp_server_port, &jr::unsigned_or_zero<std::uint16_t>>},
      {"retrieval_method", &member<&E::retrieval_method, &jr::optional_text>},
      {"receiving_serial_port", &member<&E::receiving_serial_port, &jr::optional_text>},
      {"receiving_serial_baud_rate", &member<&E::receiving_serial_baud_rate, &jr::optional_text>},
      {"receiving_serial_data_bits", &member<&E::receiving_serial_data_bits, &jr::optional_text>},
      {"receiving_serial_stop_bits", &member<&E::receiving_serial_stop_bits, &jr::optional_text>},
      {"receiving_serial_parity", &member<&E::receiving_serial_parity, &jr::optional_text>},
      {"receiving_serial_flow_control", &member<&E::receiving_serial_flow_control, &jr::optional_text>},
      {"tcp_connection_mode", &member<&E::tcp_connection_mode, &jr::optional_text>},
      {"client_tcp_hostname", &member<&E::client_tcp_hostname, &jr::optional_text>},
      {"client_tcp_port", &member<&E::client_tcp_port, &jr::unsigned_or_zero<std::uint16_t>>},
      {"client_tcp_ssl", &member<&E::client_tcp_ssl, &jr::flag>},
      {"always_open_connection", &member<&E::always_open_connection, &jr::flag>},
      {"close_client_connection_for_error", &member<&E::close_client_connection_for_error, &jr::flag>},
      {"enable_bidirectional_response", &member<&E::enable_bidirectional_response, &jr::flag>},
      {"enable_line_feed", &member<&E::enable_line_feed, &jr::flag>},
      {"enable_hl7_ihe_25_cardinality_and_usage_validation",
       &member<&E::enable_hl7_ihe_25_cardinality_and_usage_validation, &jr::flag>},
      {"hl7_checksum_mode", &member<&E::hl7_checksum_mode, &read_checksum>},
      {"tcp_send_async_responses", &member<&E::tcp_send_async_responses, &jr::flag>},
      {"tcp_send_message_timeout", &member<&E::tcp_send_message_timeout, &jr::optional_unsigned<OptU64>>},
      {"tcp_receive_message_timeout", &member<&E::tcp_receive_message_timeout, &jr::optional_unsigned<OptU64>>},
      {"timeout_seconds", &member<&E::timeout_seconds, &jr::optional_unsigned<OptU64>>},
      {"tcp_nodelay", &member<&E::tcp_nodelay, &jr::optional_text>},
      {"tcp_keepalive", &member<&E::tcp_keepalive, &jr::optional_text>},
      {"tcp_ignore_logging_ips", &member<&E::tcp_ignore_logging_ips, &jr::text_list>},
      {"min_concurrent_connections", &member<&E::min_concurrent_connections, &jr::optional_unsigned<OptU64>>},
      {"max_concurrent_connections", &member<&E::max_concurrent_connections, &jr::optional_unsigned<OptU64>>},
      {"send_eot_after_nack_for_terminating_session",
       &member<&E::send_eot_after_nack_for_terminating_session, &jr::flag>},
      {"astm_error_response_strategy", &member<&E::astm_error_response_strategy, &jr::optional_text>},
      {"astm_enable_enq_contention_handling", &member<&E::astm_enable_enq_contention_handling, &jr::flag>},
      {"validate_frame_checksum", &member<&E::validate_frame_checksum, &jr::flag>},
      {"validate_frame_sequence", &member<&E::validate_frame_sequence, &jr::flag>},
      {"include_stx_checksum", &member<&E::include_stx_checksum, &jr::flag>},
      {"include_etx_checksum", &member<&E::include_etx_checksum, &jr::flag>},
      {"wait_seconds_before_resending_enq_after_nack",
       &member<&E::wait_seconds_before_resending_enq_after_nack, &jr::optional_unsigned<OptU64>>},
      {"enq_last_nacked_at", &member<&E::enq_last_nacked_at, &jr::optional_text>},
      {"encoding", &member<&E::encoding, &jr::optional_text>},
      {"enable_tcp_persistent_logging", &member<&E::enable_tcp_persistent_logging, &jr::flag>},
      {"persistent_log_file_path", &member<&E::persistent_log_file_path, &jr::optional_text>},
      {"dicom", &member<&E::dicom, &optional_dicom>},
  }};
  return jr::read_record(v, "EndpointConfig", fields);
}

// Views ----------------------------------------------------------------------

namespace {

// A decimal unsigned number: one optional leading "+", then digits only, at
// most `max`. Anything else (signs, spaces, empty) is nothing.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  // A single leading plus is dropped first, so a text that is only "+" becomes empty and fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying. With max 255, value 25 and digit 6 give (255 - 6) /
    // 10 = 24, which is below 25, so 256 is refused; digit 5 gives 25, which is not above 25, so
    // 255 passes.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool equals(const std::optional<std::string>& v, std::string_view text) { return v && *v == text; }

// An IP address read from its whole text (no brackets, port or zone).
struct IpAddress {
  // Stays zero until a parse succeeds; size() treats anything other than AF_INET as 16 bytes.
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<IpAddress> parse_ip(std::string_view text) {
  // The length bound rejects over-long text before the copy. The copy exists because inet_pton
  // needs a null-terminated string.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s{text};
  IpAddress a;
  // IPv4 is tried first. The 16-byte array has room for either family.
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// True when `entry`, an address, "/" and a prefix length (whole entry, host
// bits allowed), is a network that holds `addr`. An entry that does not read
// holds nothing.
bool network_contains(std::string_view entry, const std::optional<IpAddress>& addr) {
  const auto slash = entry.find('/');
  const auto net = parse_ip(entry.substr(0, slash));
  if (!net) return false;
  const std::string_view len_text = entry.substr(slash + 1);
  // Requires one to three decimal digits, so no sign reaches parse_decimal. parse_decimal then
  // caps the length at 32 or 128, depending on the network's family.
  if (len_text.empty() || len_text.size() > 3 ||
      !std::all_of(len_text.begin(), len_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto prefix = parse_decimal(len_text, 8 * net->size());
  if (!prefix) return false;
  if (!addr || addr->family != net->family) return false;
  std::size_t bits = *prefix;
  // Compares whole bytes while 8 or more bits remain, then the top bits of one more byte. For /20,
  // bytes 0 and 1 compare fully, byte 2 compares under mask 0xF0, and then bits is 0. A /0
  // compares nothing and holds every address of its family.
  for (std::size_t i = 0; bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((addr->bytes[i] & mask) != (net->bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace

// A serial retrieval method overrides the other modes: a serial endpoint is never in client mode
// and never DICOM.
bool EndpointConfig::is_serial() const { return equals(retrieval_method, kSerialRetrievalMethod); }

bool EndpointConfig::client_mode() const { return equals(tcp_connection_mode, "client") && !is_serial(); }

bool EndpointConfig::is_dicom() const { return format == "dicom" && !is_serial(); }

// Each setting keeps the SerialSettings default unless its string reads. For example, a baud rate
// of "9600x" or a data-bits value of "9" leaves the defaults in place.
SerialSettings EndpointConfig::serial_settings() const {
  SerialSettings s;
  if (receiving_serial_port) s.path = *receiving_serial_port;
  if (receiving_serial_baud_rate) {
    if (auto b = parse_decimal(*receiving_serial_baud_rate, std::numeric_limits<std::uint32_t>::max())) {
      s.baud_rate = static_cast<std::uint32_t>(*b);
    }
  }
  if (receiving_serial_data_bits) {
    if (auto d = parse_decimal(*receiving_serial_data_bits, 255); d && *d >= 5 && *d <= 8) {
      s.data_bits = static_cast<std::uint8_t>(*d);
    }
  }
  // Only the exact text "2" changes the stop bits. Parity and flow control take exact lower-case
  // words, and any other text keeps the defaults.
  if (equals(receiving_serial_stop_bits, "2")) s.stop_bits = 2;
  if (equals(receiving_serial_parity, "even")) s.parity = Parity::Even;
  if (equals(receiving_serial_parity, "odd")) s.parity = Parity::Odd;
  if (equals(receiving_serial_flow_control, "hardware")) s.flow_control = FlowControl::Hardware;
  if (equals(receiving_serial_flow_control, "software")) s.flow_control = FlowControl::Software;
  return s;
}

std::string_view peer_host(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    const auto close = peer.find(']');
    if (close != std::string_view::npos) return peer.substr(1, close - 1);
    return peer;
  }
  const auto colons = std::count(peer.begin(), peer.end(), ':');
  if (colons == 1) return peer.substr(0, peer.find(':'));
  return peer;  // no port, or a bare IPv6 address
}

bool EndpointConfig::should_ignore_logging_for_ip(std::string_view peer) const {
  const std::string_view ip = peer_host(peer);
  // An empty host or an empty list matches nothing.
  if (ip.empty() || tcp_ignore_logging_ips.empty()) return false;
  // The host is parsed once and may fail to parse. In that case no network entry can hold it, and
  // only an exact text entry matches.
  const auto addr = parse_ip(ip);
  for (const std::string& entry : tcp_ignore_logging_ips) {
    if (entry.find('/') != std::string::npos) {
      if (network_contains(entry, addr)) return true;
    } else if (entry == ip) {
      return true;
    }
  }
  return false;
}

}  // namespace vorlent::config
