// The DICOM endpoint: its start (settings, spool, listener, reporter, responder,
// retriever, accept loop), the accept loop, and the task of one association.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backend.hpp"
#include "config/endpoint.hpp"
#include "logging.hpp"
#include "rt/cancel.hpp"
// The engine's endpoint server (this folder has a server.hpp of its own).
#include "vorlent-engine/server.hpp"
#include "vorlent-dicom/assoc/scp.hpp"

namespace vorlent::dicom::server {

// What every association of one endpoint shares, read-only, for the endpoint's life.
struct Shared {
  std::shared_ptr<const vorlent_dicom::assoc::ScpSettings> settings;
  std::shared_ptr<const vorlent_dicom::spool::Spool> spool;
  std::shared_ptr<vorlent_dicom::ObjectReporter> reporter;
  std::optional<vorlent_dicom::roles::find_scp::QuerySender> queries;       // only when answering queries
  std::optional<vorlent_dicom::roles::move_scp::RetrieveSender> retrievals;  // only when answering retrievals
  std::shared_ptr<const config::EndpointConfig> config;
  std::shared_ptr<const logging::Logger> logger;
};

struct AcceptOptions {
  // The pause after a failed accept, so that a listener that keeps failing (no file
  // descriptors left) does not spin.
  std::chrono::steady_clock::duration error_pause = std::chrono::milliseconds(100);
  // Once stopped, how long the loop waits for its associations to end (they are cancelled
  // with it and end at once).
  std::chrono::steady_clock::duration drain_limit = std::chrono::seconds(5);
};

// Accepts devices until `token` is cancelled, at most `max_concurrent_connections` (100 when
// unset or 0) associations at once: a further connection is accepted but waits, unserved,
// until one ends, and nothing more is accepted meanwhile. Each connection gets the endpoint's
// socket options and its own serve_association task under a child token. Closes the listener
// when it ends.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const Shared> shared,
                                         rt::CancellationToken token, AcceptOptions options = {});

// One association: the PROXY header (when the load balancer sends one), then the SCP until
// it ends or `token` is cancelled. Logs a peer that closed before associating as a probe
// (debug) and any other failure as "DICOM association failed: {}"; a cancelled association
// logs nothing.
boost::asio::awaitable<void> serve_association(boost::asio::ip::tcp::socket socket,
                                               boost::asio::ip::tcp::endpoint peer,
                                               std::shared_ptr<const Shared> shared, rt::CancellationToken token);

// Runs the SCP on `socket` until it ends (its result) or `token` is cancelled first
// (nothing): the SCP is then dropped where it stands, sends nothing more and records no
// further event; the connection closes.
boost::asio::awaitable<std::optional<boost::system::result<void, vorlent_dicom::DicomError>>>
associate_until_cancelled(rt::CancellationToken token, boost::asio::ip::tcp::socket socket,
                          vorlent_dicom::assoc::ScpServices services);

// The peer as DICOM lines name it: "a.b.c.d:port", or "[v6]:port".
std::string peer_text(const boost::asio::ip::tcp::endpoint& peer);

// Takes the endpoint's spool for this process (as start_endpoint does, which then shares
// it); a spool another endpoint or process holds is the start's error.
boost::system::result<std::shared_ptr<const void>, ProtocolError> take_spool(const config::EndpointConfig& config);

// Starts a DICOM endpoint, in this order: SCP settings, spool root and spool (taken for the
// endpoint's id: a spool another endpoint or process holds fails the start), the listener on
// `receiving_tcp_server_port`, the line "Starting DICOM SCP on port {} for endpoint '{}' (AE
// {}, max PDU {}, spool {})", the reporter, responder and retriever (children of the endpoint's
// new token), then the accept loop (the endpoint's main task). A failure of the first three
// steps ends the start with nothing running. A port in use is tried again as `options` say
// (`wait_for_free_port`: until it is free, for a cloud-backed endpoint).
boost::asio::awaitable<vorlent::server::StartResult> start_endpoint(config::EndpointConfig config,
                                                                    backend::Backend backend,
                                                                    std::shared_ptr<const logging::Logger> logger,
                                                                    vorlent::server::TcpServerOptions options = {});

}  // namespace vorlent::dicom::server
