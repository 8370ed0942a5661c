// Device C-FIND requests answered through the cloud ("dicom_query").
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>

#include "backend.hpp"
#include "config/endpoint.hpp"
#include "logging.hpp"
#include "rt/cancel.hpp"
#include "vorlent-dicom/roles/find_scp.hpp"

namespace vorlent::dicom::responder {

// Starts the responder of an endpoint that answers queries and returns its
// queue's sending end; nothing (and no task) when the endpoint does not.
std::optional<vorlent_dicom::roles::find_scp::QuerySender> spawn(
    const boost::asio::any_io_executor& ex, std::shared_ptr<const config::EndpointConfig> config,
    backend::Backend backend, std::shared_ptr<const logging::Logger> logger, rt::CancellationToken cancel);

}  // namespace vorlent::dicom::responder
