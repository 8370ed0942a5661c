// What the transport starts share: the connection loop over a TCP connection. The starts
// themselves are EndpointServer's (server.hpp).
#pragma once

#include <memory>

#include "backend.hpp"
#include "config/live.hpp"
#include "logging.hpp"
#include "net/listener.hpp"

namespace vorlent::server {

// The connection loop over an accepted or dialled TCP connection.
net::listener::TcpSession tcp_session(backend::Backend backend, config::LiveConfig live,
                                      std::shared_ptr<const logging::Logger> logger);

}  // namespace vorlent::server
