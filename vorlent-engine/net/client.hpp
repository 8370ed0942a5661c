// An endpoint in client mode: the connector dials the analyzer, serves the connection and
// dials again after it ends, reporting the endpoint's health along the way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "backend.hpp"
#include "config/live.hpp"
#include "logging.hpp"
#include "net/resolve.hpp"
#include "rt/cancel.hpp"

namespace vorlent::net::client {

// The connection to the analyzer: the stream, the client label ("host:port"), the session id
// and the endpoint's token. Returns when the exchange on the connection ends.
using TcpSession = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, std::string,
                                                              std::string, rt::CancellationToken)>;

struct Timing {
  std::chrono::steady_clock::duration retry_pause = std::chrono::seconds(2);
  std::chrono::steady_clock::duration health_period = std::chrono::seconds(30);
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(5);  // resolution included
  Lookup lookup = system_lookup;  // name resolution, abandoned when the connect limit passes
};

// Every `period` until `token` is cancelled: a success report for `endpoint_id`.
boost::asio::awaitable<void> report_health_periodically(backend::Backend backend, std::string endpoint_id,
                                                        rt::CancellationToken token,
                                                        std::chrono::steady_clock::duration period =
                                                            std::chrono::seconds(30));

// The endpoint task. Reads host, port and `client_tcp_ssl` once; ends at once when the target
// is incomplete or TLS is asked for; otherwise connects, runs `session` until it returns or
// `token` is cancelled, and tries again after a pause, without limit.
boost::asio::awaitable<void> run_client_endpoint(backend::Backend backend, config::LiveConfig live,
                                                 logging::Logger logger, rt::CancellationToken token,
                                                 TcpSession session, Timing timing = {});
// The same over the endpoint's connection loop.
boost::asio::awaitable<void> run_client_endpoint(backend::Backend backend, config::LiveConfig live,
                                                 logging::Logger logger, rt::CancellationToken token);

}  // namespace vorlent::net::client
