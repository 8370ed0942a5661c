// TCP listening sockets for endpoints: binding with its retry rule, the cancellable accept,
// connection permits and the accept loop that runs one task per connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "backend.hpp"
#include "config/live.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "rt/cancel.hpp"

namespace vorlent::net::listener {

// Connections served at once when the endpoint sets no limit.
inline constexpr std::uint64_t kDefaultMaxConnections = 100;

// What a bind does while another process listens on its port. By default the port is tried
// again after `pause`, six attempts in all, and then refused. `until_free` tries again until
// the port is free, the pause doubling up to `longest_pause`: while an earlier process of the
// same endpoint, still stopping, holds it (`earlier_process_holds` says so; always, without
// it), it says once what it waits for; otherwise (another program holds the port) each failed
// attempt is an error naming the port.
struct BindRetry {
  BindRetry() : BindRetry(std::chrono::seconds(1)) {}
  template <class Rep, class Period>
  BindRetry(std::chrono::duration<Rep, Period> pause)  // NOLINT(google-explicit-constructor)
      : pause(std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause)), longest_pause(this->pause) {}
  static BindRetry until_port_free(std::chrono::steady_clock::duration first_pause,
                                   std::chrono::steady_clock::duration longest = std::chrono::seconds(8),
                                   std::function<bool()> earlier_process_holds = {}) {
    BindRetry retry(first_pause);
    retry.until_free = true;
    retry.longest_pause = std::max(first_pause, longest);
    retry.earlier_process_holds = std::move(earlier_process_holds);
    return retry;
  }
  std::chrono::steady_clock::duration pause;
  bool until_free = false;
  std::chrono::steady_clock::duration longest_pause;
  // Asked after each attempt that found the port in use: true while an earlier process of the
  // same endpoint is still there (and may hold the port).
  std::function<bool()> earlier_process_holds;
};

// Binds 0.0.0.0:`port` (SO_REUSEADDR, backlog 128). A port in use is tried again as `retry`
// says; any other failure ends at once. The error is ProtocolError::Bind with the port and the
// last attempt's system error.
boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::acceptor, ProtocolError>> bind_listener(
    std::uint16_t port, BindRetry retry = {});

// A bound listener and the port it listens on (the system's choice for port 0).
struct BoundListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

// bind_listener, then the bound port; when that cannot be read the socket is closed and the
// error is ProtocolError::Io with the system's text.
boost::asio::awaitable<boost::system::result<BoundListener, ProtocolError>> bind_listener_port(
    std::uint16_t port, BindRetry retry = {});

// Socket options (as socket_opts::apply reads them) set on listening sockets before they
// listen: every socket they accept starts with them.
struct ListenerOptions {
  std::optional<std::string> tcp_nodelay;
  std::optional<std::string> tcp_keepalive;
};

// Listening sockets on one port, one per process worker, each registered with its worker's
// context: a connection is accepted by the worker that then serves it. `options`: the
// options every socket got before it listened (nothing when none was asked for or a set
// failed: each connection then sets its own).
struct WorkerListeners {
  std::vector<boost::asio::ip::tcp::acceptor> acceptors;
  std::uint16_t port = 0;
  std::optional<ListenerOptions> options;
};

// Binds 0.0.0.0:`port` once per process worker (SO_REUSEADDR and SO_REUSEPORT, backlog 128
// each), the kernel spreading new connections over the sockets; with fewer than two workers,
// one socket as bind_listener_port makes it. The port is first taken by a socket that does
// not share it, so a port that another process listens on (a second instance of this one
// included) is refused as bind_listener refuses it, with the same retry rule and errors.
// `options` are set on each socket before it listens.
boost::asio::awaitable<boost::system::result<WorkerListeners, ProtocolError>> bind_worker_listeners(
    std::uint16_t port, BindRetry retry = {}, std::optional<ListenerOptions> options = std::nullopt);

struct Cancelled {};
struct Accepted {
  boost::asio::ip::tcp::socket stream;
  boost::asio::ip::tcp::endpoint peer;
};
struct AcceptFailed {
  boost::system::error_code error;
};
using AcceptOutcome = std::variant<Cancelled, Accepted, AcceptFailed>;

// One accept, or Cancelled when `token` fires first.
boost::asio::awaitable<AcceptOutcome> accept_until_cancelled(rt::CancellationToken token,
                                                             boost::asio::ip::tcp::acceptor& listener);

// A counting semaphore of connection permits. A permit goes back when its holder drops it,
// on whichever thread; acquire() is for one acquiring task at a time (the accept loop).
class ConnectionPermits {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class ConnectionPermits;
    struct Release;
    std::shared_ptr<void> held_;
  };

  // `count` permits; 0 is taken as kDefaultMaxConnections (no connection could ever be served).
  explicit ConnectionPermits(std::uint64_t count);

  // Waits until a permit is free, or gives nothing once `token` is cancelled.
  boost::asio::awaitable<std::optional<Permit>> acquire(rt::CancellationToken token);
  std::uint64_t available() const;
  // Waits until every permit is back (true), at most `limit` (false).
  boost::asio::awaitable<bool> all_returned(std::chrono::steady_clock::duration limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The task of one accepted connection: the stream, its peer and a child token of the loop's.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(
    boost::asio::ip::tcp::socket, boost::asio::ip::tcp::endpoint, rt::CancellationToken)>;

struct AcceptLoopOptions {
  std::uint64_t max_connections = kDefaultMaxConnections;
  std::chrono::steady_clock::duration error_pause = std::chrono::milliseconds(100);
  // Told of each failed accept (before the pause).
  std::function<void(const boost::system::error_code&)> on_accept_error;
  // Once stopped, how long the loop waits for its connections to end: a connection that is
  // handing a message over (to the cloud or the offline queue) finishes that first. Well
  // under the 10 s a supervisor or container gives a SIGTERMed process before SIGKILL.
  std::chrono::steady_clock::duration drain_limit = std::chrono::seconds(5);
};

// Accepts until `token` is cancelled. Each accepted connection waits for a permit (while the
// loop accepts nothing more), then gets its own detached task running `handler`, which holds
// the permit until it ends. Cancelling `token` also ends the wait for a permit and cancels every
// connection's token; the listener is closed when the loop ends, which then waits (at most
// `drain_limit`) until the connections have ended.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor listener,
                                                rt::CancellationToken token, ConnectionHandler handler,
                                                AcceptLoopOptions options = {});
// The same over several listening sockets (bind_worker_listeners): one accept loop per
// socket, on the socket's own executor, all sharing the one set of permits (a loop that
// waits for a permit holds its one accepted connection); returns once every loop has ended
// and the connections have drained.
boost::asio::awaitable<void> accept_connections(std::vector<boost::asio::ip::tcp::acceptor> listeners,
                                                rt::CancellationToken token, ConnectionHandler handler,
                                                AcceptLoopOptions options = {});

// The connection loop on an accepted connection: the stream, the client address text (from
// the PROXY header or the socket peer), the connection id and the connection's token.
using TcpSession = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, std::string,
                                                              std::string, rt::CancellationToken)>;

// The connection loop of the endpoint (its analyzer protocol) as a TcpSession.
TcpSession connection_session(config::LiveConfig live, logging::Logger logger, backend::Backend backend);
TcpSession connection_session(config::LiveConfig live, std::shared_ptr<const logging::Logger> logger,
                              backend::Backend backend);

// One accepted connection: names it (a new connection id), logs "Connection started by
// client" with the socket peer, reads an optional PROXY header (at most `first_bytes_limit` for
// the first bytes), then runs `session` until it returns or `token` is cancelled.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket stream, boost::asio::ip::tcp::endpoint peer,
                                              config::LiveConfig live, logging::Logger logger,
                                              rt::CancellationToken token, TcpSession session,
                                              std::chrono::steady_clock::duration first_bytes_limit);

// The endpoint's accept loop: `max_concurrent_connections` permits (100 when unset), failed
// accepts logged as "Error accepting connection: {}" with a 100 ms pause, each connection
// served by serve_connection. `inherited`: the options the listening sockets had before they
// listened (WorkerListeners::options); a connection then sets its own only once the
// configuration asks for others.
boost::asio::awaitable<void> accept_loop(std::vector<boost::asio::ip::tcp::acceptor> listeners,
                                         config::LiveConfig live, logging::Logger logger, rt::CancellationToken token,
                                         TcpSession session, std::chrono::steady_clock::duration first_bytes_limit,
                                         std::optional<ListenerOptions> inherited = std::nullopt);

}  // namespace vorlent::net::listener
