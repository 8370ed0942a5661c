/*
 * Opens an endpoint's serial device and serves it for as long as the endpoint runs. open_link
 * tries a configured, exclusive serial port first and falls back to a plain non-blocking
 * descriptor. run_serial_endpoint loops: open the link, report health, start a periodic reporter
 * on a child token, and run the session from connection_session until it returns or the token is
 * cancelled. It then stops and awaits the reporter, reports the line closed and pauses before the
 * next open. Within one call, a reporter is always stopped and awaited before the next one is
 * spawned.
 */
#include "serial.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "net/connection.hpp"
#include "rt/channel.hpp"
#include "supervisor/waits.hpp"
#include "util/uuid.hpp"

namespace vorlent::serial {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Opens the path without O_CREAT or O_TRUNC, so a missing path fails with ENOENT instead of
// creating a file. O_NONBLOCK suits the descriptor to asio's async reads, and O_NOCTTY keeps a
// terminal device from becoming the controlling terminal. On success the stream_descriptor owns
// the fd; on each failure path the fd is closed here.
boost::system::result<asio::posix::stream_descriptor, IoError> open_plain(const asio::any_io_executor& ex,
                                                                        const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return IoError(error_code(errno, boost::system::system_category()));
  // Only devices, pipes and sockets are lines: a regular file would be read as analyzer
  // data and have acknowledgements written into it.
  struct stat st{};
  // A failed fstat is reported as ENODEV too, not with its own errno; directories are refused like
  // regular files.
  if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return IoError(error_code(ENODEV, boost::system::system_category()));
  }
  asio::posix::stream_descriptor d(ex);
  error_code ec;
  // assign takes the fd only on success; on failure it is still held here, hence the close below.
  d.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return IoError(ec);
  }
  return d;
}

// Sets baud, character size, parity, stop bits, flow control and then exclusive use, in that
// order. The first failing step's error is returned and the later steps are skipped; open_link
// then closes the port.
error_code configure(asio::serial_port& port, const config::SerialSettings& s) {
  error_code ec;
  using SP = asio::serial_port_base;
  port.set_option(SP::baud_rate(s.baud_rate), ec);
  if (ec) return ec;
  // Only 5, 6 and 7 are kept; any other value becomes 8. Example: 7 gives 7, while 0 or 9 gives 8.
  const unsigned size = (s.data_bits >= 5 && s.data_bits <= 7) ? s.data_bits : 8;
  port.set_option(SP::character_size(size), ec);
  if (ec) return ec;
  // Any parity other than Even or Odd is applied as none.
  const auto parity = s.parity == config::Parity::Even  ? SP::parity::even
                      : s.parity == config::Parity::Odd ? SP::parity::odd
                                                        : SP::parity::none;
  port.set_option(SP::parity(parity), ec);
  if (ec) return ec;
  // Only exactly 2 gives two stop bits; 1, 0 or 3 all give one.
  port.set_option(SP::stop_bits(s.stop_bits == 2 ? SP::stop_bits::two : SP::stop_bits::one), ec);
  if (ec) return ec;
  const auto flow = s.flow_control == config::FlowControl::Hardware   ? SP::flow_control::hardware
                    : s.flow_control == config::FlowControl::Software ? SP::flow_control::software
                                                                      : SP::flow_control::none;
  port.set_option(SP::flow_control(flow), ec);
  if (ec) return ec;
  // Exclusive use: other openers of the device are refused while it is held.
  if (::ioctl(port.native_handle(), TIOCEXCL) != 0) return error_code(errno, boost::system::system_category());
  return {};
}

}  // namespace

// Index 0 of SerialLink holds the configured serial_port and index 1 the plain descriptor; is_raw
// and the in_place_index values below rely on this.
boost::system::result<SerialLink, IoError> open_link(const asio::any_io_executor& ex,
                                                     const config::SerialSettings& settings, bool raw) {
  if (raw) {
    auto plain = open_plain(ex, settings.path);
    if (!plain) return plain.error();
    return SerialLink(std::in_place_index<1>, std::move(*plain));
  }
  // Opening sets raw line discipline (no canonical input, echo or translation; receiver
  // enabled, modem lines ignored); the line settings follow.
  asio::serial_port port(ex);
  error_code ec;
  port.open(settings.path, ec);
  // configure runs only after a successful open, so ec holds whichever step failed first.
  if (!ec) ec = configure(port, settings);
  if (!ec) return SerialLink(std::in_place_index<0>, std::move(port));
  error_code ignored;
  // The serial port is closed before the fallback open, so this process never holds the device
  // twice.
  port.close(ignored);
  // A device that can be read and written but not configured is served as a raw device.
  auto plain = open_plain(ex, settings.path);
  if (plain) return SerialLink(std::in_place_index<1>, std::move(*plain));
  // When the fallback fails too, the serial port's error is returned, not the plain open's.
  return IoError(ec);
}

// The first report is sent one full period after the start, because the sleep comes first. Each
// report is an unconditional success; nothing here looks at the line itself.
asio::awaitable<void> report_health_periodically(backend::Backend backend, std::string endpoint_id,
                                                 rt::CancellationToken token,
                                                 std::chrono::steady_clock::duration period) {
  for (;;) {
    const auto slept = co_await supervisor::sleep_until_cancelled(token, period);
    if (slept == supervisor::SleepOutcome::Cancelled) co_return;
    backend.report_healthcheck(endpoint_id, true, std::nullopt);
  }
}

namespace {

// Starts `report_health_periodically` and gives a receiver that wakes when it has ended.
rt::OneshotReceiver<bool> spawn_reporter(const asio::any_io_executor& ex, const backend::Backend& backend,
                                         const std::string& endpoint_id, const rt::CancellationToken& token,
                                         std::chrono::steady_clock::duration period) {
  auto [done_tx, done_rx] = rt::oneshot<bool>();
  // The completion handler sends true however the task ended, exception included, so waiting on
  // the receiver always finishes once the reporter returns.
  auto tx = std::make_shared<rt::OneshotSender<bool>>(std::move(done_tx));
  asio::co_spawn(ex, report_health_periodically(backend, endpoint_id, token, period),
                 [tx](std::exception_ptr) { tx->send(true); });
  return std::move(done_rx);
}

}  // namespace

namespace {

asio::awaitable<void> run_link(SerialLink link, config::LiveConfig live, std::shared_ptr<const logging::Logger> logger,
                               backend::Backend backend, std::string client, std::string id,
                               rt::CancellationToken token) {
  // Moves whichever alternative the link holds into one byte_stream, so the connection code treats
  // a serial port and a raw descriptor alike.
  auto stream = std::visit([](auto& s) { return net::connection::byte_stream(std::move(s)); }, link);
  net::connection::Connection conn(std::move(stream), std::move(live), std::move(logger), std::move(backend),
                                   std::move(client), std::move(id));
  co_await net::connection::run_connection(conn, std::move(token));
}

}  // namespace

// The logger is moved into one shared_ptr here, so every session the returned callable starts
// shares it; live and backend are copied into the lambda and copied again for each call.
LinkSession connection_session(config::LiveConfig live, logging::Logger logger, backend::Backend backend) {
  auto shared_logger = std::make_shared<const logging::Logger>(std::move(logger));
  return [live, shared_logger, backend](SerialLink link, std::string client, std::string id,
                                        rt::CancellationToken token) -> asio::awaitable<void> {
    // The lambda is not itself a coroutine: it returns run_link's awaitable, and the arguments are
    // moved into run_link's frame.
    return run_link(std::move(link), live, shared_logger, backend, std::move(client), std::move(id), std::move(token));
  };
}

asio::awaitable<void> run_serial_endpoint(backend::Backend backend, config::LiveConfig live, logging::Logger logger,
                                          rt::CancellationToken token, bool raw) {
  // The session is built from copies before the originals are moved into the general overload.
  auto session = connection_session(live, logger, backend);
  co_await run_serial_endpoint(std::move(backend), std::move(live), std::move(logger), std::move(token), raw,
                               std::move(session));
}

asio::awaitable<void> run_serial_endpoint(backend::Backend backend, config::LiveConfig live,
                                          logging::Logger logger, rt::CancellationToken token, bool raw,
                                          LinkSession session, Timing timing) {
  auto ex = co_await asio::this_coro::executor;
  // The device path and line settings are read once: later configuration changes to them do not
  // reach this loop. Each pass re-reads the configuration only for its id and for logging.
  const auto start = live.current();
  const config::SerialSettings settings = start->serial_settings();
  const std::string label = "serial:" + settings.path;

  // With no path there is one failure report and the task ends, with no retry.
  if (settings.path.empty()) {
    logger.log(*start, "Serial endpoint has no receiving_serial_port configured", "error");
    backend.report_healthcheck(start->id, false, "no receiving_serial_port configured");
    co_return;
  }
  if (!start->always_open_connection) {
    logger.log(*start, "Serial endpoint without always_open_connection — the port will be reopened after every message",
               "warning");
  }

  for (;;) {
    if (token.is_cancelled()) co_return;
    const auto cfg = live.current();
    auto link = open_link(ex, settings, raw);
    if (!link) {
      const std::string why = link.error().to_string();
      backend.report_healthcheck(cfg->id, false, fmt::format("failed to open serial port {}: {}", settings.path, why));
      logger.log(*cfg, fmt::format("Failed to open serial port {}: {}", settings.path, why), "error", label);
    } else {
      // Even with raw false, this can be true when configuring the port failed and open_link fell
      // back to the plain open.
      const bool is_raw_link = is_raw(*link);
      logger.log(*cfg,
                 fmt::format("Serial port {} open ({} baud, {}{}{}{})", settings.path, settings.baud_rate,
                             settings.data_bits, config::parity_letter(settings.parity), settings.stop_bits,
                             is_raw_link ? ", raw" : ""),
                 "info", label);
      backend.report_healthcheck(cfg->id, true, std::nullopt);
      // The reporter gets its own token derived from the endpoint's, so it can be stopped without
      // cancelling the endpoint.
      auto reporter_token = token.child();
      auto reporter_done = spawn_reporter(ex, backend, cfg->id, reporter_token, timing.health_period);

      const std::string session_id = util::uuid_v4();
      logger.log(*cfg, "Connection started by client", "debug", label, session_id);
      auto serving = session(std::move(*link), label, session_id, token);
      co_await rt::until_cancelled(token, std::move(serving));  // the line closes with the session

      // The reporter is stopped and awaited before the closed report, so a late success report
      // cannot follow "serial port closed".
      reporter_token.cancel();
      co_await reporter_done.wait();
      // A cancelled endpoint ends without a closed report or pause.
      if (token.is_cancelled()) co_return;
      backend.report_healthcheck(cfg->id, false, "serial port closed");
    }
    // Both a failed open and a closed session wait here. Example with the defaults: a missing
    // device is reported, then the next attempt comes 2 s later.
    const auto paused = co_await supervisor::sleep_until_cancelled(token, timing.retry_pause);
    if (paused == supervisor::SleepOutcome::Cancelled) co_return;
  }
}

}  // namespace vorlent::serial
