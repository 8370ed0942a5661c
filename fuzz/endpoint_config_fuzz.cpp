// Endpoint configuration from cloud JSON: the strict record readers, the
// derived views and the ignore-list matcher on arbitrary input.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/endpoint.hpp"
#include "config/live.hpp"

namespace config = vorlent::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input's first line (up to a newline) doubles as a peer text.
  const std::string_view peer = text.substr(0, text.find('\n'));

  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec) return 0;

  auto r = config::EndpointConfig::from_json(v);
  if (!r) {
    if (r.error().to_string().empty()) std::abort();
    return 0;
  }
  const config::EndpointConfig& cfg = *r;
  if (cfg.id.empty() && !v.is_array() && !v.as_object().contains("id")) std::abort();

  const auto serial = cfg.serial_settings();
  if (serial.data_bits < 5 || serial.data_bits > 8) std::abort();
  if (serial.stop_bits != 1 && serial.stop_bits != 2) std::abort();
  if (cfg.is_serial() && (cfg.client_mode() || cfg.is_dicom())) std::abort();

  (void)cfg.should_ignore_logging_for_ip(peer);
  for (const auto& entry : cfg.tcp_ignore_logging_ips) (void)cfg.should_ignore_logging_for_ip(entry);
  if (cfg.should_ignore_logging_for_ip("")) std::abort();

  // Applying a configuration to itself changes nothing.
  const config::LiveConfig live{cfg};
  auto same = live.apply(cfg);
  if (!same || *same) std::abort();
  return 0;
}
