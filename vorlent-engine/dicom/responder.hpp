// Device C-FIND requests answered through the cloud ("dicom_query").
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.hpp"
#include "config/endpoint.hpp"
#include "logging.hpp"
#include "rt/cancel.hpp"
#include "vorlent-dicom/roles/find_scp.hpp"

namespace vorlent::dicom::responder {

// Requests waiting to be picked up by the responder.
inline constexpr std::size_t kQueueCapacity = 16;

// Starts the responder of an endpoint that answers queries and returns its
// queue's sending end; nothing (and no task) when the endpoint does not. The
// task ends when `cancel` fires or the last copy of the sending end is gone.
std::optional<vorlent_dicom::roles::find_scp::QuerySender> spawn(
    const boost::asio::any_io_executor& ex, std::shared_ptr<const config::EndpointConfig> config,
    backend::Backend backend, std::shared_ptr<const logging::Logger> logger, rt::CancellationToken cancel);

// Asks the cloud for the matches of one query ("dicom_query") and answers on
// the request's reply channel: the matches, or 0xC000 when there are none to give.
boost::asio::awaitable<void> answer_query(std::unique_ptr<vorlent_dicom::roles::find_scp::QueryRequest> request,
                                          std::shared_ptr<const config::EndpointConfig> config,
                                          backend::Backend backend, std::shared_ptr<const logging::Logger> logger);

// The data sets of the answer's string entries, in order: each text is one
// DICOM JSON data set or an array of them (null entries skipped). Any fault
// discards everything and gives its text.
boost::system::result<std::vector<vorlent_dicom::Dataset>, std::string> decode_matches(
    const std::vector<std::string>& texts);

}  // namespace vorlent::dicom::responder
