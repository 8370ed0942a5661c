#include "net/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "logging.hpp"
#include "net/connection.hpp"
#include "net/proxy_protocol.hpp"
#include "net/socket_opts.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/spawn.hpp"
#include "rt/workers.hpp"
#include "util/uuid.hpp"

namespace vorlent::net::listener {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kBindTarget = "vorlent_engine::net::listener";

asio::awaitable<boost::system::result<tcp::acceptor, ProtocolError>> bind_listener(std::uint16_t port,
                                                                                   BindRetry retry, bool listen) {
  auto ex = co_await asio::this_coro::executor;
  constexpr int kRetries = 5;
  auto pause_for = retry.pause;
  bool waited = false;
  bool said_waiting = false;
  for (int attempt = 0;; ++attempt) {
    tcp::acceptor listener(ex);
    boost::system::error_code ec;
    const tcp::endpoint where(asio::ip::address_v4::any(), port);
    listener.open(where.protocol(), ec);
    if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener.bind(where, ec);
    if (!ec && listen) listener.listen(128, ec);
    if (!ec) {
      if (waited) logging::info(kBindTarget, "port {} is free now", port);
      co_return std::move(listener);
    }
    if (ec != asio::error::address_in_use || (!retry.until_free && attempt >= kRetries)) {
      co_return ProtocolError::bind(port, ec);
    }
    if (retry.until_free) {
      if (!retry.earlier_process_holds || retry.earlier_process_holds()) {
        if (!said_waiting) {
          logging::warn(kBindTarget,
                        "port {} is in use ({}); waiting until it is free (an earlier process of this endpoint may "
                        "still be stopping)",
                        port, ec.message());
          said_waiting = true;
        }
      } else {
        // Another program holds the port: said at every attempt while it lasts.
        logging::error(kBindTarget, "{}; trying again", ProtocolError::bind(port, ec).to_string());
        said_waiting = false;
      }
      waited = true;
    }
    asio::steady_timer pause(ex, pause_for);
    co_await pause.async_wait(asio::use_awaitable);
    if (retry.until_free) pause_for = std::min(pause_for * 2, retry.longest_pause);
  }
}

}  // namespace

asio::awaitable<boost::system::result<tcp::acceptor, ProtocolError>> bind_listener(std::uint16_t port,
                                                                                   BindRetry retry) {
  return bind_listener(port, retry, true);
}

asio::awaitable<boost::system::result<BoundListener, ProtocolError>> bind_listener_port(std::uint16_t port,
                                                                                        BindRetry retry) {
  auto bound = co_await bind_listener(port, retry);
  if (!bound) co_return bound.error();
  boost::system::error_code ec;
  const auto local = bound->local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    bound->close(ignored);
    co_return ProtocolError(ec);
  }
  co_return BoundListener{std::move(*bound), local.port()};
}

asio::awaitable<boost::system::result<WorkerListeners, ProtocolError>> bind_worker_listeners(
    std::uint16_t port, BindRetry retry, std::optional<ListenerOptions> options) {
  // A socket that fails to take the options still listens: its connections set their own.
  bool options_set = options.has_value();
  const auto set_options = [&](tcp::acceptor& acceptor) {
    if (options_set && !socket_opts::apply(acceptor, options->tcp_nodelay, options->tcp_keepalive)) {
      options_set = false;
    }
  };
  auto* workers = rt::process_workers();
  if (workers == nullptr || workers->size() < 2) {
    auto bound = co_await bind_listener(port, retry, false);
    if (!bound) co_return bound.error();
    set_options(*bound);
    boost::system::error_code ec;
    bound->listen(128, ec);
    WorkerListeners one;
    if (!ec) one.port = bound->local_endpoint(ec).port();
    if (ec) co_return ProtocolError::bind(port, ec);
    one.acceptors.push_back(std::move(*bound));
    if (options_set) one.options = std::move(options);
    co_return one;
  }
  // The reservation: SO_REUSEADDR without SO_REUSEPORT, not listening. Its bind fails while
  // anyone listens on the port (sharing or not), and it leaves room for the shared sockets
  // below, which it keeps the port for until they listen.
  auto reserved = co_await bind_listener(port, retry, false);
  if (!reserved) co_return reserved.error();
  boost::system::error_code ec;
  const auto local = reserved->local_endpoint(ec);
  if (ec) co_return ProtocolError(ec);
  WorkerListeners set;
  set.port = local.port();
  const tcp::endpoint where(asio::ip::address_v4::any(), set.port);
  for (std::size_t i = 0; i < workers->size(); ++i) {
    tcp::acceptor acceptor(workers->context(i));
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) {
      const int one = 1;
      if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec.assign(errno, boost::system::system_category());
      }
    }
    if (!ec) acceptor.bind(where, ec);
    if (!ec) set_options(acceptor);
    if (!ec) acceptor.listen(128, ec);
    if (ec) co_return ProtocolError::bind(set.port, ec);
    set.acceptors.push_back(std::move(acceptor));
  }
  if (options_set) set.options = std::move(options);
  co_return set;
}

namespace {

// A stream socket over a descriptor that accept4 made non-blocking and close-on-exec: asio
// is told both, so it neither sets the mode again before the first wait nor unregisters the
// descriptor from epoll before closing it (closing the only reference does that).
class AcceptedSocket : public tcp::socket {
 public:
  using tcp::socket::socket;
  void mark_accepted() {
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
  }
};

// The peer of an accepted socket from the address accept4 gave.
tcp::endpoint peer_of(const sockaddr_storage& address, socklen_t length) {
  tcp::endpoint peer;
  if (length <= peer.capacity()) {
    std::memcpy(peer.data(), &address, length);
    peer.resize(length);
  }
  return peer;
}

// One accept4 on the (non-blocking) listener without waiting: the socket, registered with
// `target`; nothing when no connection waits; the error otherwise. A connection that the
// peer aborted before it was taken is skipped, as asio's own accept skips it.
std::optional<AcceptOutcome> try_accept(tcp::acceptor& listener, asio::io_context* target) {
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return std::nullopt;
      return AcceptOutcome{AcceptFailed{boost::system::error_code(error, boost::system::system_category())}};
    }
    const auto peer = peer_of(address, length);
    AcceptedSocket stream = target != nullptr ? AcceptedSocket(*target) : AcceptedSocket(listener.get_executor());
    boost::system::error_code ec;
    stream.assign(peer.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return AcceptOutcome{AcceptFailed{ec}};
    }
    stream.mark_accepted();
    return AcceptOutcome{Accepted{tcp::socket(std::move(stream)), peer}};
  }
}

// With `spread`, the accepted socket belongs to the next process worker (its connection runs
// there from start to end); otherwise, or when the process has no workers, to the listener's
// executor.
asio::io_context* accept_target(bool spread) {
  auto* workers = spread ? rt::process_workers() : nullptr;
  return workers != nullptr ? &workers->next() : nullptr;
}

// Waits until a connection is there and takes it. The wait comes first: it re-arms the
// listener's readiness in epoll, which reports at once when connections are still waiting, so
// taking one connection per wait misses none and costs no failed accept when the queue is empty.
asio::awaitable<AcceptOutcome> accept_one(tcp::acceptor& listener, bool spread) {
  if (!rt::on_worker_thread()) {
    // Another thread may run this context's event loop: asio's accept registers under its own
    // lock, so no readiness slips between a try and the wait.
    tcp::endpoint peer;
    if (auto* target = accept_target(spread)) {
      auto [ec, stream] = co_await listener.async_accept(*target, peer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return AcceptFailed{ec};
      co_return Accepted{std::move(stream), peer};
    }
    auto [ec, stream] = co_await listener.async_accept(peer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return AcceptFailed{ec};
    co_return Accepted{std::move(stream), peer};
  }
  for (;;) {
    auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return AcceptFailed{ec};
    if (auto taken = try_accept(listener, accept_target(spread))) co_return std::move(*taken);
  }
}

asio::awaitable<AcceptOutcome> accept_until_cancelled(rt::CancellationToken token, tcp::acceptor& listener,
                                                     bool spread) {
  if (token.is_cancelled()) co_return Cancelled{};
  if (!listener.non_blocking()) {
    boost::system::error_code ec;
    listener.non_blocking(true, ec);
    if (ec) co_return AcceptFailed{ec};
  }
  auto accept = accept_one(listener, spread);
  auto outcome = co_await rt::until_cancelled(token, std::move(accept));
  if (!outcome) co_return Cancelled{};
  // The accept that the cancellation itself aborted is no failure of the listener.
  if (const auto* failed = std::get_if<AcceptFailed>(&*outcome);
      failed != nullptr && failed->error == boost::asio::error::operation_aborted && token.is_cancelled()) {
    co_return Cancelled{};
  }
  co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<AcceptOutcome> accept_until_cancelled(rt::CancellationToken token, tcp::acceptor& listener) {
  return accept_until_cancelled(std::move(token), listener, true);
}

// ---- permits

struct ConnectionPermits::State {
  mutable std::mutex mutex;
  std::uint64_t available = 0;
  std::uint64_t capacity = 0;
  rt::Notify freed;

  bool try_take() {
    std::lock_guard lock(mutex);
    if (available == 0) return false;
    --available;
    return true;
  }
  void give_back() {
    {
      std::lock_guard lock(mutex);
      ++available;
    }
    freed.notify_one();
  }
};

struct ConnectionPermits::Permit::Release {
  explicit Release(std::shared_ptr<ConnectionPermits::State> s) : state(std::move(s)) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { state->give_back(); }
  std::shared_ptr<ConnectionPermits::State> state;
};

ConnectionPermits::Permit& ConnectionPermits::Permit::operator=(Permit&& other) noexcept {
  held_ = std::move(other.held_);
  return *this;
}

ConnectionPermits::Permit::~Permit() = default;

ConnectionPermits::ConnectionPermits(std::uint64_t count) : state_(std::make_shared<State>()) {
  state_->available = count == 0 ? kDefaultMaxConnections : count;
  state_->capacity = state_->available;
}

std::uint64_t ConnectionPermits::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

asio::awaitable<std::optional<ConnectionPermits::Permit>> ConnectionPermits::acquire(rt::CancellationToken token) {
  for (;;) {
    if (token.is_cancelled()) co_return std::nullopt;
    if (state_->try_take()) {
      Permit permit;
      permit.held_ = std::make_shared<Permit::Release>(state_);
      co_return std::optional<Permit>(std::move(permit));
    }
    // A permit given back after try_take() is stored by the Notify, so it is not missed.
    auto freed = state_->freed.notified();
    if (!co_await rt::until_cancelled(token, std::move(freed))) co_return std::nullopt;
  }
}

asio::awaitable<bool> ConnectionPermits::all_returned(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->available == state_->capacity) co_return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline - now);
    auto freed = state_->freed.notified();
    auto expiring = timer.async_wait(asio::use_awaitable);
    co_await rt::race(std::move(freed), std::move(expiring));
  }
}

// ---- accept loop

namespace {

// The connection context over `stream`, served until the loop returns or `token` fires; the
// stream closes with the context.
asio::awaitable<void> run_session(std::unique_ptr<connection::ByteStream> stream, config::LiveConfig live,
                                  std::shared_ptr<const logging::Logger> logger, backend::Backend backend,
                                  std::string client, std::string id, rt::CancellationToken token,
                                  std::optional<ListenerOptions> inherited = std::nullopt) {
  connection::Connection conn(std::move(stream), std::move(live), std::move(logger), std::move(backend),
                              std::move(client), std::move(id));
  if (inherited) conn.socket_options_preset(inherited->tcp_nodelay, inherited->tcp_keepalive);
  co_await connection::run_until_cancelled(conn, std::move(token));
}

// The handler is shared by all connections of the loop: each holds it, not a copy of it.
asio::awaitable<void> serve_one(ConnectionPermits::Permit permit, std::shared_ptr<const ConnectionHandler> handler,
                                tcp::socket stream, tcp::endpoint peer, rt::CancellationToken token) {
  co_await (*handler)(std::move(stream), peer, std::move(token));
  // The permit goes back with this frame, however the handler ended.
  (void)permit;
}

// Accepts on `listener` until `token` fires, each connection served where its socket lives
// once it has a permit; closes the listener at the end.
asio::awaitable<void> accept_on(tcp::acceptor& listener, rt::CancellationToken token,
                                std::shared_ptr<const ConnectionHandler> handler, const AcceptLoopOptions& options,
                                ConnectionPermits permits, bool spread) {
  for (;;) {
    auto outcome = co_await accept_until_cancelled(token, listener, spread);
    if (std::holds_alternative<Cancelled>(outcome)) break;
    if (auto* failed = std::get_if<AcceptFailed>(&outcome)) {
      if (options.on_accept_error) options.on_accept_error(failed->error);
      if (!co_await rt::sleep_for(options.error_pause, token)) break;
      continue;
    }
    auto& accepted = std::get<Accepted>(outcome);
    auto permit = co_await permits.acquire(token);
    if (!permit) break;  // stopping: the unserved connection is closed with the loop
    // The connection runs where its socket lives: on a worker that accepts for itself, it
    // starts at once, in this turn.
    auto connection_ex = accepted.stream.get_executor();
    auto serving = serve_one(std::move(*permit), handler, std::move(accepted.stream), accepted.peer, token.child());
    if (!spread && rt::on_worker_thread()) {
      rt::spawn_here(std::move(connection_ex), std::move(serving));
    } else {
      asio::co_spawn(connection_ex, std::move(serving), asio::detached);
    }
  }
  boost::system::error_code ignored;
  listener.close(ignored);
}

// One worker's accept loop over its own listening socket; `done` is told when it has ended.
asio::awaitable<void> worker_accept_loop(tcp::acceptor listener, rt::CancellationToken token,
                                         std::shared_ptr<const ConnectionHandler> handler,
                                         std::shared_ptr<const AcceptLoopOptions> options, ConnectionPermits permits,
                                         rt::OneshotSender<bool> done) {
  co_await accept_on(listener, std::move(token), std::move(handler), *options, std::move(permits), false);
  done.send(true);
}

}  // namespace

asio::awaitable<void> accept_connections(tcp::acceptor listener, rt::CancellationToken token,
                                         ConnectionHandler handler, AcceptLoopOptions options) {
  ConnectionPermits permits(options.max_connections);
  auto shared_handler = std::make_shared<const ConnectionHandler>(std::move(handler));
  co_await accept_on(listener, std::move(token), std::move(shared_handler), options, permits, true);
  co_await permits.all_returned(options.drain_limit);
}

asio::awaitable<void> accept_connections(std::vector<tcp::acceptor> listeners, rt::CancellationToken token,
                                         ConnectionHandler handler, AcceptLoopOptions options) {
  if (listeners.size() == 1) {
    co_await accept_connections(std::move(listeners.front()), std::move(token), std::move(handler),
                                std::move(options));
    co_return;
  }
  ConnectionPermits permits(options.max_connections);
  auto shared_handler = std::make_shared<const ConnectionHandler>(std::move(handler));
  auto shared_options = std::make_shared<const AcceptLoopOptions>(std::move(options));
  std::vector<rt::OneshotReceiver<bool>> loops;
  loops.reserve(listeners.size());
  for (auto& listener : listeners) {
    auto [done_tx, done_rx] = rt::oneshot<bool>();
    loops.push_back(std::move(done_rx));
    auto listener_ex = listener.get_executor();
    asio::co_spawn(listener_ex,
                   worker_accept_loop(std::move(listener), token, shared_handler, shared_options, permits,
                                      std::move(done_tx)),
                   asio::detached);
  }
  // A loop dropped unfinished (its worker stopped) wakes its receiver as well.
  for (auto& loop : loops) co_await loop.wait();
  co_await permits.all_returned(shared_options->drain_limit);
}

namespace {

// The endpoint's own connection loop as a TcpSession. serve_connection recognises it and hands
// it the bytes that the PROXY header check read, instead of leaving them in the socket for a
// second read.
struct ConnectionSession {
  config::LiveConfig live;
  std::shared_ptr<const logging::Logger> logger;
  backend::Backend backend;

  asio::awaitable<void> operator()(tcp::socket stream, std::string client, std::string id,
                                   rt::CancellationToken token) const {
    return start(std::move(stream), {}, std::move(client), std::move(id), std::move(token), std::nullopt);
  }
  asio::awaitable<void> start(tcp::socket stream, std::string first_bytes, std::string client, std::string id,
                              rt::CancellationToken token, std::optional<ListenerOptions> inherited) const {
    return run_session(connection::byte_stream(std::move(stream), std::move(first_bytes)), live, logger, backend,
                       std::move(client), std::move(id), std::move(token), std::move(inherited));
  }
};

// What the connections of one endpoint's accept loop share, kept once for the loop and read
// by each connection in place. `inherited`: the options of the listening sockets.
struct AcceptShared {
  config::LiveConfig live;
  logging::Logger logger;
  TcpSession session;
  std::chrono::steady_clock::duration first_bytes_limit;
  std::optional<ListenerOptions> inherited;
};

// serve_connection with `shared`, which outlives the connection.
asio::awaitable<void> serve_accepted(tcp::socket stream, tcp::endpoint peer, const AcceptShared& shared,
                                     rt::CancellationToken token);

}  // namespace

TcpSession connection_session(config::LiveConfig live, logging::Logger logger, backend::Backend backend) {
  return connection_session(std::move(live), std::make_shared<const logging::Logger>(std::move(logger)),
                            std::move(backend));
}

TcpSession connection_session(config::LiveConfig live, std::shared_ptr<const logging::Logger> logger,
                              backend::Backend backend) {
  return ConnectionSession{std::move(live), std::move(logger), std::move(backend)};
}

asio::awaitable<void> serve_connection(tcp::socket stream, tcp::endpoint peer, config::LiveConfig live,
                                       logging::Logger logger, rt::CancellationToken token, TcpSession session,
                                       std::chrono::steady_clock::duration first_bytes_limit) {
  const AcceptShared shared{std::move(live), std::move(logger), std::move(session), first_bytes_limit, std::nullopt};
  auto serving = serve_accepted(std::move(stream), peer, shared, std::move(token));
  co_await std::move(serving);
}

namespace {

asio::awaitable<void> serve_accepted(tcp::socket stream, tcp::endpoint peer, const AcceptShared& shared,
                                     rt::CancellationToken token) {
  const std::string connection_id = util::uuid_v4();
  const std::string peer_text = proxy_protocol::endpoint_text(peer);
  shared.logger.log(*shared.live.current(), "Connection started by client", "debug", peer_text, connection_id);
  if (const auto* own = shared.session.target<ConnectionSession>()) {
    auto reading = proxy_protocol::read_header_and_first_bytes(stream, peer, token, shared.first_bytes_limit,
                                                               connection::kReadChunk);
    auto first = co_await std::move(reading);
    if (token.is_cancelled()) co_return;
    // The connection loop ends by itself when `token` fires: no second race around it.
    auto serving = own->start(std::move(stream), std::move(first.bytes), std::move(first.client), connection_id,
                              std::move(token), shared.inherited);
    co_await std::move(serving);
    co_return;
  }
  std::string client = co_await proxy_protocol::read_header(stream, peer, token, shared.first_bytes_limit);
  if (token.is_cancelled()) co_return;
  auto serving = shared.session(std::move(stream), std::move(client), connection_id, token);
  co_await rt::until_cancelled(token, std::move(serving));
}

}  // namespace

asio::awaitable<void> accept_loop(std::vector<tcp::acceptor> listeners, config::LiveConfig live,
                                  logging::Logger logger, rt::CancellationToken token, TcpSession session,
                                  std::chrono::steady_clock::duration first_bytes_limit,
                                  std::optional<ListenerOptions> inherited) {
  AcceptLoopOptions options;
  options.max_connections = live.current()->max_concurrent_connections.value_or(kDefaultMaxConnections);
  options.on_accept_error = [live, logger](const boost::system::error_code& ec) {
    logger.log(*live.current(), fmt::format("Error accepting connection: {}", ec.message()), "error");
  };
  // Each connection holds the handler (accept_connections shares it), which holds `shared`.
  auto shared = std::make_shared<const AcceptShared>(
      AcceptShared{live, logger, std::move(session), first_bytes_limit, std::move(inherited)});
  ConnectionHandler handler = [shared](tcp::socket stream, tcp::endpoint peer,
                                       rt::CancellationToken connection_token) -> asio::awaitable<void> {
    return serve_accepted(std::move(stream), peer, *shared, std::move(connection_token));
  };
  co_await accept_connections(std::move(listeners), std::move(token), std::move(handler), std::move(options));
}

}  // namespace vorlent::net::listener
