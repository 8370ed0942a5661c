// Serving an endpoint over a serial line: opening the device (as a configured serial port
// or as a raw byte stream), the long-lived endpoint task and its periodic health report.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include "backend.hpp"
#include "config/endpoint.hpp"
#include "config/live.hpp"
#include "io_error.hpp"
#include "logging.hpp"
#include "rt/cancel.hpp"

namespace vorlent::serial {

// An open line: a configured serial port, or the device opened as a plain file for
// reading and writing with no line settings applied.
using SerialLink = std::variant<boost::asio::serial_port, boost::asio::posix::stream_descriptor>;

inline bool is_raw(const SerialLink& link) { return link.index() == 1; }

// Opens `settings.path`. Raw: as a plain file (never created or truncated; a regular file is
// refused with ENODEV). Otherwise as an exclusive serial port in raw mode with the line
// settings; when that fails, as a plain file after all; when that fails too, the serial
// port's error.
boost::system::result<SerialLink, IoError> open_link(const boost::asio::any_io_executor& ex,
                                                     const config::SerialSettings& settings, bool raw);

// The connection on an open line: the link, the client label ("serial:<path>"), the session
// id and the endpoint's token. Returns when the exchange on the line ends.
using LinkSession = std::function<boost::asio::awaitable<void>(SerialLink, std::string, std::string,
                                                               rt::CancellationToken)>;

struct Timing {
  std::chrono::steady_clock::duration retry_pause = std::chrono::seconds(2);
  std::chrono::steady_clock::duration health_period = std::chrono::seconds(30);
};

// Every `period` until `token` is cancelled: a success report for `endpoint_id`.
boost::asio::awaitable<void> report_health_periodically(backend::Backend backend, std::string endpoint_id,
                                                        rt::CancellationToken token,
                                                        std::chrono::steady_clock::duration period =
                                                            std::chrono::seconds(30));

// The connection loop of the endpoint (its analyzer protocol) on an open line.
LinkSession connection_session(config::LiveConfig live, logging::Logger logger, backend::Backend backend);

// The endpoint task: opens the configured device, reports health, runs `session` on the line
// until it returns or `token` is cancelled, reports the line closed, waits and opens it again.
// Ends when `token` is cancelled, or at once when no device is configured.
boost::asio::awaitable<void> run_serial_endpoint(backend::Backend backend, config::LiveConfig live,
                                                 logging::Logger logger, rt::CancellationToken token, bool raw,
                                                 LinkSession session, Timing timing = {});
// The same over the endpoint's connection loop.
boost::asio::awaitable<void> run_serial_endpoint(backend::Backend backend, config::LiveConfig live,
                                                 logging::Logger logger, rt::CancellationToken token, bool raw);

}  // namespace vorlent::serial
