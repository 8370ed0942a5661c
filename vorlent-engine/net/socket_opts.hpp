// Per-endpoint TCP options (TCP_NODELAY, SO_KEEPALIVE) on a connected socket, and the
// keep-alive timing of the cloud link.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <string>

#include "config/endpoint.hpp"
#include "io_error.hpp"

namespace vorlent::net::socket_opts {

// Sets TCP_NODELAY from `tcp_nodelay` and then SO_KEEPALIVE from `tcp_keepalive`:
// exactly "enabled" writes 1, exactly "disabled" writes 0, anything else (or nothing)
// leaves the option as the system made it. Stops at the first failure, whose text is
// "setsockopt <OPTION>=<0|1>: <system text>". Never waits, logs nothing.
boost::system::result<void, IoError> apply(boost::asio::ip::tcp::socket& socket,
                                           const std::optional<std::string>& tcp_nodelay,
                                           const std::optional<std::string>& tcp_keepalive);

// The same on a listening socket: on Linux the sockets it accepts start with its options.
boost::system::result<void, IoError> apply(boost::asio::ip::tcp::acceptor& listener,
                                           const std::optional<std::string>& tcp_nodelay,
                                           const std::optional<std::string>& tcp_keepalive);

// The same with the endpoint's `tcp_nodelay` and `tcp_keepalive`.
boost::system::result<void, IoError> apply(boost::asio::ip::tcp::socket& socket,
                                           const config::EndpointConfig& config);

// TCP keep-alive timing: probes start after `idle` seconds of silence, follow every
// `interval` seconds, and `count` unanswered ones end the connection (0: the system's count).
struct KeepAlive {
  int idle = 30;
  int interval = 10;
  int count = 3;
};

// Turns SO_KEEPALIVE on with `timing` (TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT). Errors as
// for apply().
boost::system::result<void, IoError> enable_keepalive(boost::asio::ip::tcp::socket& socket, KeepAlive timing = {});

}  // namespace vorlent::net::socket_opts
