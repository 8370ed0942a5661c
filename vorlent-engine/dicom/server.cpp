/*
 * Starts a DICOM endpoint and serves its associations. start_endpoint checks the SCP settings,
 * opens the spool and binds the port before anything runs. It then builds one Shared record:
 * settings, spool, config, logger, and the reporter, query and retrieval helpers spawned under
 * children of a new endpoint token. It spawns accept_loop on the acceptor's executor. Each
 * accepted connection goes to serve_association, which reads an optional PROXY header, wraps the
 * event log so nothing is recorded once cancelled, and runs the SCP through
 * associate_until_cancelled. The returned EndpointServer holds the same token the accept loop was
 * given.
 */
#include "dicom/server.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/errc.hpp>
#include <fmt/format.h>

#include <exception>
#include <utility>

#include "dicom/events.hpp"
#include "dicom/report.hpp"
#include "dicom/responder.hpp"
#include "dicom/retriever.hpp"
#include "dicom/settings.hpp"
#include "io_error.hpp"
#include "net/listener.hpp"
#include "net/proxy_protocol.hpp"
#include "net/socket_opts.hpp"

namespace vorlent::dicom::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using vorlent::server::EndpointServer;
using vorlent::server::StartResult;
using vorlent::server::TaskHandle;

namespace {

// The association's event log until the association is cancelled: a cancelled SCP is
// dropped where it stands and what it reports while it unwinds is no event of the device's.
class EventsUntilCancelled : public vorlent_dicom::AssociationEvents {
 public:
  // Holds only a reference to `inner`, so the wrapped log must outlive this wrapper;
  // serve_association keeps both in its own frame.
  EventsUntilCancelled(vorlent_dicom::AssociationEvents& inner, rt::CancellationToken token)
      : inner_(inner), token_(std::move(token)) {}
  void record(vorlent_dicom::AssociationEvent event) override {
    // The token is checked on every call, so events recorded before cancellation pass through and
    // every later one is silently dropped.
    if (!token_.is_cancelled()) inner_.record(std::move(event));
  }

 private:
  vorlent_dicom::AssociationEvents& inner_;
  rt::CancellationToken token_;
};

// Maps a spool failure to ProtocolError::io. A DicomError with no system code gets the generic
// io_error code, so the resulting error never carries an empty code; the text stays the
// DicomError's own.
ProtocolError spool_error(const vorlent_dicom::DicomError& e) {
  boost::system::error_code code = e.io_error();
  if (!code) code = boost::system::errc::make_error_code(boost::system::errc::io_error);
  return ProtocolError::io(IoError(code, e.to_string()));
}

}  // namespace

std::string peer_text(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
  return fmt::format("{}:{}", address.to_string(), peer.port());
}

asio::awaitable<std::optional<boost::system::result<void, vorlent_dicom::DicomError>>> associate_until_cancelled(
    rt::CancellationToken token, tcp::socket socket, vorlent_dicom::assoc::ScpServices services) {
  auto handling = vorlent_dicom::assoc::handle_association(std::move(socket), std::move(services));
  // Races the SCP against the token; the token itself is checked next rather than the outcome's
  // shape.
  auto outcome = co_await rt::until_cancelled(token, std::move(handling));
  // An SCP that ends because it was cancelled (its read aborted) ended by the cancellation.
  if (token.is_cancelled()) co_return std::nullopt;
  co_return outcome;
}

asio::awaitable<void> serve_association(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<const Shared> shared,
                                        rt::CancellationToken token) {
  // Built before the try block so the catch handler can log the same client text.
  const std::string client = peer_text(peer);
  try {
    (void)co_await net::proxy_protocol::read_header(socket, peer, token);
    // A stop that arrives while the header is read ends the association before any log or SCP is
    // set up.
    if (token.is_cancelled()) co_return;

    events::EventLogger log(shared->logger, shared->config);
    EventsUntilCancelled events(log, token);
    vorlent_dicom::assoc::ScpServices services;
    services.settings = shared->settings;
    services.spool = shared->spool;
    services.queries = shared->queries;
    services.retrievals = shared->retrievals;
    // A pointer into this coroutine's frame, which is valid because the SCP is awaited below
    // inside the same frame.
    services.events = &events;
    // A raw pointer is safe to hand out here only because this coroutine holds `shared`, which
    // owns the reporter.
    services.reporter = shared->reporter.get();

    auto handling = associate_until_cancelled(token, std::move(socket), std::move(services));
    const auto outcome = co_await std::move(handling);
    // nullopt means cancelled and a value means the SCP succeeded; neither case is logged.
    if (!outcome || outcome->has_value()) co_return;
    const vorlent_dicom::DicomError& error = outcome->error();
    // A peer that closed before associating is logged at debug; every other SCP error is logged at
    // error.
    if (error.is(vorlent_dicom::DicomError::Kind::ClosedBeforeAssociation)) {
      shared->logger->log(*shared->config, "Connection closed by client before sending any data (load balancer probe)",
                          "debug", client);
    } else {
      shared->logger->log(*shared->config, fmt::format("DICOM association failed: {}", error.to_string()), "error",
                          client);
    }
  } catch (const std::exception& e) {
    // A stop can surface as an aborted operation; anything else is this association's failure
    // alone and never the endpoint's.
    if (token.is_cancelled()) co_return;
    shared->logger->log(*shared->config, fmt::format("DICOM association failed: {}", e.what()), "error", client);
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<const Shared> shared,
                                  rt::CancellationToken token, AcceptOptions options) {
  net::listener::AcceptLoopOptions loop;
  // 0 would leave no place for any device: it counts as unset, as for the TCP listener.
  loop.max_connections = shared->config->max_concurrent_connections.value_or(net::listener::kDefaultMaxConnections);
  loop.error_pause = options.error_pause;
  loop.drain_limit = options.drain_limit;
  // Called for each failed accept; the loop itself pauses `error_pause` before trying again.
  loop.on_accept_error = [shared](const boost::system::error_code& ec) {
    shared->logger->log(*shared->config, fmt::format("Error accepting DICOM connection: {}", ec.message()), "error");
  };
  // A failure to apply socket options is only a warning; the association is still served.
  net::listener::ConnectionHandler handler = [shared](tcp::socket socket, tcp::endpoint peer,
                                                      rt::CancellationToken association) -> asio::awaitable<void> {
    if (auto applied = net::socket_opts::apply(socket, *shared->config); !applied) {
      shared->logger->log(*shared->config, fmt::format("Could not apply socket options: {}", applied.error().text()),
                          "warning", peer_text(peer));
    }
    // The handler does not await: it returns serve_association's awaitable, which holds its own
    // copy of `shared`, so the lambda's captures need not outlive it.
    return serve_association(std::move(socket), peer, shared, std::move(association));
  };
  co_await net::listener::accept_connections(std::move(listener), std::move(token), std::move(handler),
                                             std::move(loop));
}

// Opens the spool and erases its type; the caller keeps the returned pointer only to hold the
// spool, and an open failure becomes a ProtocolError through spool_error.
boost::system::result<std::shared_ptr<const void>, ProtocolError> take_spool(const config::EndpointConfig& config) {
  auto spool = vorlent_dicom::spool::Spool::open(settings::spool_root(config), config.id);
  if (!spool) return spool_error(spool.error());
  return std::shared_ptr<const void>(std::move(*spool));
}

asio::awaitable<StartResult> start_endpoint(config::EndpointConfig config, backend::Backend backend,
                                            std::shared_ptr<const logging::Logger> logger,
                                            vorlent::server::TcpServerOptions options) {
  // Everything that can fail comes before the first task starts.
  auto scp = settings::scp_settings(config);
  // Settings are checked first, so a bad configuration fails before the spool is opened or the
  // port is bound.
  if (!scp) co_return scp.error();
  const std::filesystem::path root = settings::spool_root(config);
  // Owned by this endpoint from here on: no other endpoint or process sweeps it or rewrites its journal.
  auto spool = vorlent_dicom::spool::Spool::open(root, config.id);
  if (!spool) co_return spool_error(spool.error());
  // Which retry policy is used depends only on `wait_for_free_port`; otherwise the plain policy
  // with the configured pause is used.
  const auto retry = options.wait_for_free_port
                         ? net::listener::BindRetry::until_port_free(options.bind_retry_pause, std::chrono::seconds(8),
                                                                     options.earlier_process_holds)
                         : net::listener::BindRetry(options.bind_retry_pause);
  // Named before it is awaited: g++ 12 garbles the copy of `retry` made inside a co_await.
  auto binding = net::listener::bind_listener_port(config.receiving_tcp_server_port, retry);
  auto bound = co_await std::move(binding);
  if (!bound) co_return bound.error();
  // The bound port, used in the log lines and in the returned EndpointServer.
  const std::uint16_t port = bound->port;

  // The DICOM services keep this configuration until the endpoint starts again.
  auto cfg = std::make_shared<const config::EndpointConfig>(std::move(config));
  auto scp_shared = std::make_shared<const vorlent_dicom::assoc::ScpSettings>(std::move(*scp));
  // A fresh token for this start; the helpers get children of it, and the accept loop and
  // EndpointServer get the token itself.
  rt::CancellationToken endpoint;
  logger->log(*cfg,
              fmt::format("Starting DICOM SCP on port {} for endpoint '{}' (AE {}, max PDU {}, spool {})", port,
                          cfg->name, scp_shared->ae_title.text(), scp_shared->max_pdu_length, root.string()),
              "info");

  // The helpers run on this coroutine's executor, while the accept loop runs on the acceptor's
  // executor.
  const auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>();
  shared->settings = scp_shared;
  // The same spool is stored in Shared and handed to the reporter.
  shared->spool = *spool;
  shared->config = cfg;
  shared->logger = logger;
  shared->reporter = report::spawn(ex, cfg, backend, *spool, logger, endpoint.child());
  shared->queries = responder::spawn(ex, cfg, backend, logger, endpoint.child());
  shared->retrievals = retriever::spawn(ex, cfg, backend, logger, endpoint.child());

  const auto listener_ex = bound->acceptor.get_executor();
  // `shared` is moved into the loop, so from here on only the loop, its associations and the
  // handler keep it alive.
  auto loop = accept_loop(std::move(bound->acceptor), std::move(shared), endpoint);
  TaskHandle task = TaskHandle::spawn(listener_ex, std::move(loop));
  // The reporter reads what an earlier run left pending in the background: associations are served from here on.
  logger->log(*cfg, fmt::format("DICOM SCP listening on port {} for endpoint '{}'", port, cfg->name), "info");
  co_return EndpointServer(std::move(backend), endpoint, std::move(task), port);
}

}  // namespace vorlent::dicom::server
