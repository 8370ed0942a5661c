// Starting an endpoint's transport on a backend: the serial line, the TCP client,
// the refusal of DICOM nodes, and the offline (local) TCP and serial endpoints with
// the in-memory backend. Each start gives the running endpoint as an EndpointServer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <memory>

#include "backend.hpp"
#include "config/endpoint.hpp"
#include "config/live.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "net/listener.hpp"
#include "server.hpp"

namespace vorlent::server {

using StartResult = boost::system::result<EndpointServer, ProtocolError>;

// The connection loop over an accepted or dialled TCP connection.
net::listener::TcpSession tcp_session(backend::Backend backend, config::LiveConfig live,
                                      std::shared_ptr<const logging::Logger> logger);

// The serial-line transport: the endpoint task on the configured device; cannot fail.
boost::asio::awaitable<EndpointServer> start_serial(backend::Backend backend, config::LiveConfig live,
                                                   std::shared_ptr<const logging::Logger> logger, bool raw);

// The TCP-client transport: the endpoint task dialling the configured analyzer; cannot fail.
boost::asio::awaitable<EndpointServer> start_tcp_client(backend::Backend backend, config::LiveConfig live,
                                                       std::shared_ptr<const logging::Logger> logger);

// DICOM nodes are not served by this build: logs why (in the endpoint log and the
// process log) and gives ProtocolError::Io (operation not supported).
boost::asio::awaitable<StartResult> start_dicom_endpoint(const config::EndpointConfig& config,
                                                         const logging::Logger& logger);

// Offline TCP endpoint with a new local backend. DICOM endpoints are refused.
boost::asio::awaitable<StartResult> start_local(config::EndpointConfig config);

// Offline serial endpoint with a new local backend; `raw` opens the device as a plain
// byte stream. A missing device does not fail the start: the endpoint task reports it.
boost::asio::awaitable<EndpointServer> start_local_serial(config::EndpointConfig config, bool raw);

}  // namespace vorlent::server
