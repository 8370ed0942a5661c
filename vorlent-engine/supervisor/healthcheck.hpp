// Health checks the cloud asks for ("perform_healthcheck"): the supervisor checks one of its
// endpoints itself, by a TCP probe that the endpoint's connection loop answers, and reports
// the outcome with "report_healthcheck_result".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ws/client.hpp"

namespace vorlent::supervisor {

// Time limit of the whole TCP probe.
inline constexpr std::chrono::seconds kProbeLimit{5};

// What a TCP probe came to.
struct ProbeOutcome {
  enum class Kind { Replied, IoError, TimedOut };
  Kind kind = Kind::TimedOut;
  bool answered = false;  // Replied: the reply held the answer word
  std::string error;      // IoError: the system's text
};

// Connects to 127.0.0.1:`port`, writes the probe word, reads once (16 bytes at most) and
// looks for the answer word; all within `limit`.
boost::asio::awaitable<ProbeOutcome> tcp_health_probe(std::uint16_t port,
                                                      std::chrono::steady_clock::duration limit = kProbeLimit);

// The outcome of one check: success, or the error text.
struct HealthOutcome {
  bool success = false;
  std::optional<std::string> error;
  bool operator==(const HealthOutcome&) const = default;
};

// Decides and runs the check of one endpoint: no child -> "no running child process"; no
// listening port -> success without a connection; otherwise the TCP probe.
boost::asio::awaitable<HealthOutcome> check_endpoint(std::optional<ws::EndpointSummary> summary, bool has_child,
                                                     std::chrono::steady_clock::duration probe_limit = kProbeLimit);

// The task of one request: checks, logs ("healthcheck OK for {}" / "healthcheck failed for
// {}: {}") and sends "report_healthcheck_result" {endpoint_id, success, error}.
boost::asio::awaitable<void> perform_healthcheck(std::shared_ptr<ws::WsClient> client, std::string endpoint_id,
                                                 std::optional<ws::EndpointSummary> summary, bool has_child);

}  // namespace vorlent::supervisor
