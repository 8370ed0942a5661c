/*
 * Checks whether an endpoint's child is actually serving. A listening non-DICOM endpoint gets a
 * loopback TCP probe, a DICOM node gets a C-ECHO through a function installed at run time, and
 * other endpoints are judged by their last self-reported health. perform_healthcheck runs
 * check_endpoint, logs the outcome and reports it to the cloud without waiting. The installed echo
 * function is shared state guarded by a mutex.
 */
#include "supervisor/healthcheck.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "config/endpoint.hpp"
#include "logging.hpp"
#include "net/connection.hpp"
#include "protocol/ascii.hpp"
#include "rt/on_strand.hpp"
#include "supervisor/context.hpp"

namespace vorlent::supervisor {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Results come back as (error, value) tuples instead of exceptions, so every failure can be mapped
// to a ProbeOutcome.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The probe itself, on a strand: the deadline closes the socket, which ends the pending step.
asio::awaitable<ProbeOutcome> probe_on_strand(std::uint16_t port, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(ex);
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(ex);
  timer.expires_after(limit);
  // The socket and flag are held by shared_ptr so the handler can still touch them after the
  // coroutine frame is gone. A nonzero ec means the wait was cancelled, and then nothing is
  // closed.
  timer.async_wait([socket, timed_out](error_code ec) {
    if (ec) return;
    *timed_out = true;
    error_code ignored;
    socket->close(ignored);
  });
  // An error raised after the timer fired comes from the timer's own close, so it is reported as
  // TimedOut rather than IoError.
  auto io_error = [&](const error_code& ec) {
    timer.cancel();
    if (*timed_out) return ProbeOutcome{ProbeOutcome::Kind::TimedOut, false, {}};
    return ProbeOutcome{ProbeOutcome::Kind::IoError, false, ec.message()};
  };

  const tcp::endpoint peer(asio::ip::address_v4::loopback(), port);
  auto [cec] = co_await socket->async_connect(peer, use_tuple);
  if (cec) co_return io_error(cec);
  auto [wec, written] = co_await asio::async_write(*socket, asio::buffer(net::connection::kProbeWord), use_tuple);
  if (wec) co_return io_error(wec);
  std::array<char, 16> buf{};
  // Only one read of at most 16 bytes is examined. EOF is accepted, and with n = 0 the reply is
  // empty, so `answered` is false.
  auto [rec, n] = co_await socket->async_read_some(asio::buffer(buf), use_tuple);
  if (rec && rec != asio::error::eof) co_return io_error(rec);
  timer.cancel();
  error_code ignored;
  socket->close(ignored);
  const std::string reply = protocol::ascii::lossy_utf8(std::string_view(buf.data(), n));
  co_return ProbeOutcome{ProbeOutcome::Kind::Replied, reply.find(net::connection::kProbeAnswer) != std::string::npos, {}};
}

std::mutex g_echo_mutex;
DicomEcho g_echo;

}  // namespace

// The echo function is copied in under the lock, and a later install replaces it.
void install_dicom_echo(DicomEcho echo) {
  std::lock_guard lock(g_echo_mutex);
  g_echo = std::move(echo);
}

asio::awaitable<HealthOutcome> dicom_echo_check(std::uint16_t port, std::chrono::milliseconds limit) {
  // The function is copied under the lock and called outside it, so an install during a check
  // neither blocks nor changes that check.
  DicomEcho echo;
  {
    std::lock_guard lock(g_echo_mutex);
    echo = g_echo;
  }
  if (!echo) co_return HealthOutcome{false, "C-ECHO failed: this process cannot send a C-ECHO"};
  auto echoing = echo(fmt::format("127.0.0.1:{}", port), std::string(kHealthAeTitle), limit);
  const EchoOutcome outcome = co_await std::move(echoing);
  switch (outcome.kind) {
    case EchoOutcome::Kind::Status:
      // Only status 0x0000 counts as success. Any other status is reported in four hex digits; for
      // example, 0x110 becomes "C-ECHO returned status 0x0110".
      if (outcome.status == 0x0000) co_return HealthOutcome{true, std::nullopt};
      co_return HealthOutcome{false, fmt::format("C-ECHO returned status 0x{:04X}", outcome.status)};
    case EchoOutcome::Kind::InvalidAeTitle:
      co_return HealthOutcome{false, "healthcheck AE title invalid: " + outcome.error};
    case EchoOutcome::Kind::Failed:
      break;
  }
  co_return HealthOutcome{false, "C-ECHO failed: " + outcome.error};
}

asio::awaitable<ProbeOutcome> tcp_health_probe(std::uint16_t port, std::chrono::steady_clock::duration limit) {
  // Each probe gets a fresh strand, so the timer's close and the socket steps never run at once on
  // a multi-threaded executor.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto probing = rt::on_strand(strand, probe_on_strand(port, limit));
  co_return co_await std::move(probing);
}

asio::awaitable<HealthOutcome> check_endpoint(std::optional<ws::EndpointSummary> summary, bool has_child,
                                              std::chrono::steady_clock::duration probe_limit,
                                              std::optional<handle::EndpointHealth> last_health) {
  if (!has_child) co_return HealthOutcome{false, "no running child process"};
  // What the child serves, tested in the runner's order: a DICOM node (which always
  // listens), a serial line, a TCP client, a TCP listener.
  const bool serial = summary && summary->retrieval_method.value_or("") == config::kSerialRetrievalMethod;
  const bool dicom = summary && !serial && summary->format.value_or("") == "dicom";
  const bool client = summary && summary->tcp_connection_mode.value_or("") == "client";
  // For example, a serial row with port 5000 is not a listener: dicom is false, and !serial fails.
  // A DICOM row counts as a listener even in client mode. A port of 0 never counts, which is why
  // the dereferences below are valid.
  const bool listens = summary && summary->receiving_tcp_server_port.value_or(0) != 0 && (dicom || (!serial && !client));
  if (!listens) {
    // Whatever answers on a port such a row names is not this endpoint's child.
    if (last_health == handle::EndpointHealth::Down) co_return HealthOutcome{false, "endpoint reports itself down"};
    co_return HealthOutcome{true, std::nullopt};
  }
  // A DICOM node answers a C-ECHO; every other listener the TCP probe (a format written in
  // another letter case included).
  if (dicom) {
    // The echo runs with its default limit, not `probe_limit`.
    auto echoing = dicom_echo_check(*summary->receiving_tcp_server_port);
    co_return co_await std::move(echoing);
  }
  const ProbeOutcome probe = co_await tcp_health_probe(*summary->receiving_tcp_server_port, probe_limit);
  switch (probe.kind) {
    case ProbeOutcome::Kind::Replied:
      if (probe.answered) co_return HealthOutcome{true, std::nullopt};
      co_return HealthOutcome{false, "unexpected healthcheck response"};
    case ProbeOutcome::Kind::IoError:
      co_return HealthOutcome{false, "healthcheck failed: " + probe.error};
    case ProbeOutcome::Kind::TimedOut:
      break;
  }
  co_return HealthOutcome{false, "healthcheck timed out"};
}

asio::awaitable<void> perform_healthcheck(std::shared_ptr<ws::WsClient> client, std::string endpoint_id,
                                          std::optional<ws::EndpointSummary> summary, bool has_child,
                                          std::optional<handle::EndpointHealth> last_health) {
  auto checking = check_endpoint(std::move(summary), has_child, kProbeLimit, last_health);
  const HealthOutcome outcome = co_await std::move(checking);
  if (outcome.success) {
    logging::info("supervisor", "healthcheck OK for {}", shown(endpoint_id));
  } else {
    logging::warn("supervisor", "healthcheck failed for {}: {}", shown(endpoint_id), outcome.error.value_or(""));
  }
  boost::json::object data;
  data["endpoint_id"] = endpoint_id;
  data["success"] = outcome.success;
  if (outcome.error) {
    data["error"] = *outcome.error;
  } else {
    data["error"] = nullptr;
  }
  // "error" is always present, holding null on success, so the cloud sees the same fields every
  // time.
  client->fire_and_forget("report_healthcheck_result", boost::json::value(std::move(data)));
}

}  // namespace vorlent::supervisor
