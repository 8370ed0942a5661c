#include "dicom/install.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <utility>

#include "dicom/outbound.hpp"
#include "dicom/send.hpp"
#include "dicom/server.hpp"
#include "paths.hpp"
// The engine's endpoint server (this folder has a server.hpp of its own).
#include "vorlent-engine/server.hpp"
#include "supervisor/healthcheck.hpp"
#include "vorlent-dicom/ae.hpp"
#include "vorlent-dicom/roles/echo_scu.hpp"
#include "ws/client.hpp"

namespace vorlent::dicom {

namespace {

namespace asio = boost::asio;

asio::awaitable<vorlent::server::StartResult> start(config::EndpointConfig config, backend::Backend backend,
                                                    std::shared_ptr<const logging::Logger> logger,
                                                    std::function<bool()> earlier_process_holds) {
  // A cloud-backed endpoint's port may still be held by an earlier process of it that is
  // stopping: waited for, said once, rather than a failed start made again and again. Quiet
  // only while that process is there: a port another program holds is an error each attempt.
  vorlent::server::TcpServerOptions options;
  options.wait_for_free_port = backend.as_ws() != nullptr;
  options.earlier_process_holds = std::move(earlier_process_holds);
  auto starting = server::start_endpoint(std::move(config), std::move(backend), std::move(logger), options);
  co_return co_await std::move(starting);
}

asio::awaitable<supervisor::EchoOutcome> echo(std::string address, std::string ae_title,
                                              std::chrono::milliseconds limit) {
  using Outcome = supervisor::EchoOutcome;
  auto ae = vorlent_dicom::AeTitle::parse(ae_title);
  if (!ae) co_return Outcome{Outcome::Kind::InvalidAeTitle, 0, ae.error().to_string()};
  auto echoing = vorlent_dicom::roles::echo_scu::c_echo(std::move(address), *ae, *ae, limit);
  auto status = co_await std::move(echoing);
  if (!status) co_return Outcome{Outcome::Kind::Failed, 0, status.error().to_string()};
  co_return Outcome{Outcome::Kind::Status, status->code, {}};
}

}  // namespace

void install(const asio::any_io_executor& ex) {
  send::sweep_outgoing(paths::data_dir() / "dicom");
  vorlent::server::install_dicom_endpoint_start(&start);
  vorlent::server::install_dicom_spool_take(&server::take_spool);
  supervisor::install_dicom_echo(&echo);
  ws::set_dicom_action_handler(outbound::instruction_handler(ex));
}

void stop_instructions() { outbound::stop_instructions(std::chrono::seconds(2)); }

}  // namespace vorlent::dicom
