// The endpoint runner: brings one endpoint up against the cloud (connect, fetch the
// endpoint's configuration, flush its offline queue, keep the cloud link) and starts
// the transport the configuration names. The running endpoint is an EndpointServer
// (EndpointServer::stop ends it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "backend.hpp"
#include "config/endpoint.hpp"
#include "config/live.hpp"
#include "config/runtime.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "server.hpp"
#include "transport_start.hpp"

namespace vorlent::server {

// Time limits of a cloud-backed endpoint (shorter in tests).
struct RunnerTimings {
  std::chrono::steady_clock::duration request_limit = std::chrono::seconds(120);  // fetch_endpoint_config
  backend::Timings backend;                                                        // the backend and link task
};

// The cloud-backed endpoint: connects on "TCPServerChannel" for `endpoint_id`, fetches
// the endpoint's configuration, registers the process id, flushes the offline queue,
// starts the link task (configuration updates, reconnects; it runs for the rest of the
// process) and then the transport: serial line, TCP client or TCP server. Errors: the
// cloud link's (ProtocolError::Ws; also for a configuration that cannot be read or whose
// id cannot name files), or the transport start's.
boost::asio::awaitable<StartResult> start_ws(config::RuntimeConfig runtime, std::string endpoint_id,
                                             RunnerTimings timings = {});

}  // namespace vorlent::server
