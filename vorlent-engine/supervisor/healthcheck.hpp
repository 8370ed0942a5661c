// Health checks the cloud asks for ("perform_healthcheck"): the supervisor checks one of its
// endpoints itself, by a C-ECHO to a DICOM node or a TCP probe that the endpoint's connection
// loop answers, and reports the outcome with "report_healthcheck_result".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "handle.hpp"
#include "ws/client.hpp"

namespace vorlent::supervisor {

// Time limit of the whole TCP probe.
inline constexpr std::chrono::seconds kProbeLimit{5};

// Time limit of the whole C-ECHO to a DICOM node, and the AE title it calls from and to.
inline constexpr std::chrono::seconds kEchoLimit{4};
inline constexpr std::string_view kHealthAeTitle = "VORLENT-HC";

// What a C-ECHO came to: the peer's status, an AE title the DICOM toolkit refused, or the
// toolkit's error (an elapsed limit reads "C-ECHO timed out").
struct EchoOutcome {
  enum class Kind { Status, InvalidAeTitle, Failed };
  Kind kind = Kind::Failed;
  std::uint16_t status = 0;  // Status
  std::string error;         // InvalidAeTitle, Failed: the DICOM error text
};

// The C-ECHO of the DICOM toolkit, which lies above the engine: the process installs it
// (vorlent::dicom::install). Takes "host:port", the AE title (calling and called) and the limit.
using DicomEcho = std::function<boost::asio::awaitable<EchoOutcome>(std::string address, std::string ae_title,
                                                                   std::chrono::milliseconds limit)>;
void install_dicom_echo(DicomEcho echo);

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

// The C-ECHO check of a DICOM node on 127.0.0.1:`port` from and to "VORLENT-HC": status
// 0x0000 is success; another status "C-ECHO returned status 0x{:04X}"; an error "C-ECHO
// failed: {}"; a refused AE title "healthcheck AE title invalid: {}".
boost::asio::awaitable<HealthOutcome> dicom_echo_check(std::uint16_t port,
                                                       std::chrono::milliseconds limit = kEchoLimit);

// Decides and runs the check of one endpoint: no child -> "no running child process"; an
// endpoint that does not listen (no port, a serial line or a client-mode endpoint, whose row
// may still carry a port some other process listens on) is not probed: success, or
// "endpoint reports itself down" when its child's last report (`last_health`) said so; a
// DICOM node (format exactly "dicom") -> the C-ECHO check; otherwise the TCP probe.
boost::asio::awaitable<HealthOutcome> check_endpoint(std::optional<ws::EndpointSummary> summary, bool has_child,
                                                     std::chrono::steady_clock::duration probe_limit = kProbeLimit,
                                                     std::optional<handle::EndpointHealth> last_health = {});

// The task of one request: checks, logs ("healthcheck OK for {}" / "healthcheck failed for
// {}: {}") and sends "report_healthcheck_result" {endpoint_id, success, error}.
boost::asio::awaitable<void> perform_healthcheck(std::shared_ptr<ws::WsClient> client, std::string endpoint_id,
                                                 std::optional<ws::EndpointSummary> summary, bool has_child,
                                                 std::optional<handle::EndpointHealth> last_health = {});

}  // namespace vorlent::supervisor
