// Device C-MOVE requests answered through the cloud ("dicom_move").
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>

#include "backend.hpp"
#include "config/endpoint.hpp"
#include "logging.hpp"
#include "rt/cancel.hpp"
#include "vorlent-dicom/roles/move_scp.hpp"

namespace vorlent::dicom::retriever {

// Starts the retriever of an endpoint that answers retrievals and returns its
// queue's sending end; nothing (and no task) when the endpoint does not.
std::optional<vorlent_dicom::roles::move_scp::RetrieveSender> spawn(
    const boost::asio::any_io_executor& ex, std::shared_ptr<const config::EndpointConfig> config,
    backend::Backend backend, std::shared_ptr<const logging::Logger> logger, rt::CancellationToken cancel);

}  // namespace vorlent::dicom::retriever
