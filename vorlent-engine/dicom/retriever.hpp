// Device C-MOVE requests answered through the cloud ("dicom_move").
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.hpp"
#include "config/endpoint.hpp"
#include "logging.hpp"
#include "rt/cancel.hpp"
#include "vorlent-dicom/roles/move_scp.hpp"

namespace vorlent::dicom::retriever {

// Requests waiting to be picked up by the retriever.
inline constexpr std::size_t kQueueCapacity = 4;
// How long the cloud's orchestration has to report the counts of one move.
inline constexpr std::chrono::seconds kAnswerWait{300};

// Starts the retriever of an endpoint that answers retrievals and returns its
// queue's sending end; nothing (and no task) when the endpoint does not. The
// task ends when `cancel` fires or the last copy of the sending end is gone.
// `wait`: how long each retrieval waits for the cloud (shorter in tests).
std::optional<vorlent_dicom::roles::move_scp::RetrieveSender> spawn(
    const boost::asio::any_io_executor& ex, std::shared_ptr<const config::EndpointConfig> config,
    backend::Backend backend, std::shared_ptr<const logging::Logger> logger, rt::CancellationToken cancel,
    std::chrono::steady_clock::duration wait = kAnswerWait);

// Asks the cloud to carry out one retrieval ("dicom_move") and answers on the
// request's reply channel: the reported counts, or 0xC000.
boost::asio::awaitable<void> carry_out_retrieval(
    std::unique_ptr<vorlent_dicom::roles::move_scp::RetrieveRequest> request,
    std::shared_ptr<const config::EndpointConfig> config, backend::Backend backend,
    std::shared_ptr<const logging::Logger> logger, std::chrono::steady_clock::duration wait = kAnswerWait);

// The counts of the first text that is a JSON object ("completed", "failed",
// "warning"; each a non-negative integer or a text of decimal digits with an
// optional leading "+", anything else 0; above 65535 held at 65535; remaining
// always 0); nothing when no text is one.
std::optional<vorlent_dicom::dimse::SubOperationCounts> read_counts(const std::vector<std::string>& texts);

}  // namespace vorlent::dicom::retriever
