// A device's C-MOVE, handed to the engine on a bounded channel and answered
// with one final response carrying the engine's counts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "rt/channel.hpp"
#include "vorlent-dicom/assoc/assembler.hpp"
#include "vorlent-dicom/assoc/events.hpp"
#include "vorlent-dicom/assoc/upper_layer.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/dimse/command.hpp"

namespace vorlent_dicom::roles::move_scp {

// What the engine sends back over a request's oneshot: either the sub-operation counts of a
// retrieval it carried out, or a status for one it could not, which serve passes to the peer as
// the response status.
struct RetrieveOutcome {
  struct Completed {
    dimse::SubOperationCounts counts;
  };
  struct Failed {
    std::uint16_t status;
  };
  std::variant<Completed, Failed> value;
};

// One retrieval handed from serve to the engine: destination is the request's Move Destination,
// model its affected SOP class (Study Root move when the command names none), identifier the
// decoded request data set.
struct RetrieveRequest {
  std::string destination;
  std::string model;
  Dataset identifier;
  // The engine answers through this sender; serve refuses the request if no value arrives through
  // it.
  vorlent::rt::OneshotSender<RetrieveOutcome> reply;
};

using RetrieveChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::unique_ptr<RetrieveRequest>)>;
using RetrieveSender = std::shared_ptr<RetrieveChannel>;

// Default time serve waits for an outcome before refusing the request.
inline constexpr std::chrono::seconds kOutcomeWait{600};

boost::system::result<Dataset, DicomError> decode(const std::optional<std::string>& bytes, std::string_view ts_uid);

boost::asio::awaitable<boost::system::result<AssociationEvent, DicomError>> send_response(
    assoc::Association& association, const assoc::DimseMessage& request, std::uint16_t status, std::string text);

// retrievals may be null, in which case every request is refused without reaching the engine.
boost::asio::awaitable<boost::system::result<AssociationEvent, DicomError>> serve(
    assoc::Association& association, const assoc::DimseMessage& request, const RetrieveSender* retrievals,
    std::chrono::milliseconds outcome_wait = kOutcomeWait);

}  // namespace vorlent_dicom::roles::move_scp
