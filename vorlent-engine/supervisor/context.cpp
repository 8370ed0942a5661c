/*
 * Turns the supervisor's tables into the window's endpoint rows and formats values for log lines.
 * endpoint_rows derives each row's transport from the cloud summary and its run state from three
 * tables: a child in `children` means Running, a pending entry in `restarts` or a retiring child
 * flagged for restart means Restarting, and anything else means Stopped. publish_state sends those
 * rows through `state_tx`. SupervisorLog::emit writes one line to each log outlet that is present.
 */
#include "supervisor/context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "logging.hpp"
#include "protocol/ascii.hpp"

namespace vorlent::supervisor {

using handle::EndpointHealth;
using handle::EndpointInfo;
using handle::EndpointRunState;
using handle::EndpointTransport;

namespace {

// Missing fields become "" or port 0 rather than failing. Any summary that is neither serial nor a
// TCP client is shown as a TCP server.
EndpointTransport transport_of(const ws::EndpointSummary& s) {
  if (s.retrieval_method == "receiving_connector_serial") {
    return {EndpointTransport::Serial{s.receiving_serial_port.value_or("")}};
  }
  if (s.tcp_connection_mode == "client") {
    return {EndpointTransport::TcpClient{s.client_tcp_hostname.value_or(""), s.client_tcp_port.value_or(0)}};
  }
  return {EndpointTransport::TcpServer{s.receiving_tcp_server_port.value_or(0)}};
}

// Serial rows sort as port 0, so they come before every listener with a nonzero port.
std::uint16_t sort_port(const EndpointTransport& t) {
  if (const auto* server = std::get_if<EndpointTransport::TcpServer>(&t.kind)) return server->port;
  if (const auto* client = std::get_if<EndpointTransport::TcpClient>(&t.kind)) return client->port;
  return 0;
}

}  // namespace

std::string shown(std::string_view outside) {
  return protocol::ascii::formatted_logs(protocol::ascii::log_text(outside));
}

// The duration is cut to whole milliseconds first. For example, 250 ms gives "0.25", 2000 ms gives
// "2", and anything under 1 ms gives "0".
std::string seconds_text(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}", ms / 1000);
  return fmt::format("{}", static_cast<double>(ms) / 1000.0);
}

std::vector<EndpointInfo> endpoint_rows(const Tables& tables) {
  // The views point into the tables' own strings, so they stay valid only because the tables are
  // not changed during this call.
  std::set<std::string_view> restarting;
  for (const auto& [id, due] : tables.restarts) restarting.insert(id);
  for (const auto& r : tables.retiring) {
    if (r.restart) restarting.insert(r.endpoint_id);
  }

  std::vector<EndpointInfo> rows;
  rows.reserve(tables.summaries.size());
  for (const auto& [id, summary] : tables.summaries) {
    EndpointInfo row{summary.id, summary.format.value_or(""), transport_of(summary), EndpointHealth::Unknown,
                     EndpointRunState::Stopped};
    // A running child takes precedence over a pending restart. Health is shown only while a child
    // runs; otherwise the row stays Unknown even when an old report remains in `health`.
    if (tables.children.contains(id)) {
      row.run_state = EndpointRunState::Running;
      const auto h = tables.health.find(id);
      if (h != tables.health.end()) row.health = h->second;
    } else if (restarting.contains(id)) {
      row.run_state = EndpointRunState::Restarting;
    }
    rows.push_back(std::move(row));
  }
  // Ties on port are broken by id, so the order is total and stable across publications.
  std::sort(rows.begin(), rows.end(), [](const EndpointInfo& a, const EndpointInfo& b) {
    return std::forward_as_tuple(sort_port(a.transport), a.id) < std::forward_as_tuple(sort_port(b.transport), b.id);
  });
  return rows;
}

void Ctx::publish_state(const Tables& tables) const {
  if (!state_tx) return;
  handle::EngineState::set_endpoints(*state_tx, endpoint_rows(tables));
}

void SupervisorLog::emit(std::string_view line) const {
  logging::info("supervisor", "{}", line);
  if (log_tx_) log_tx_->send(std::string(line));
  if (broadcaster_) broadcaster_->push(line);
}

}  // namespace vorlent::supervisor
