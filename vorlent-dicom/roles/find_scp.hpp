// A device's C-FIND, handed to the engine on a bounded channel and answered
// with the engine's matches.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/channel.hpp"
#include "vorlent-dicom/assoc/assembler.hpp"
#include "vorlent-dicom/assoc/events.hpp"
#include "vorlent-dicom/assoc/upper_layer.hpp"
#include "vorlent-dicom/dataset.hpp"

namespace vorlent_dicom::roles::find_scp {

// The engine's answer to one query.
struct QueryAnswer {
  struct Matches {
    std::vector<Dataset> list;
  };
  struct Failed {
    std::uint16_t status;
  };
  std::variant<Matches, Failed> value;
};

// One C-FIND handed to the engine.
struct QueryRequest {
  Dataset identifier;
  vorlent::rt::OneshotSender<QueryAnswer> reply;
};

using QueryChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::unique_ptr<QueryRequest>)>;
// The sending half an association holds (the engine receives on the same channel).
using QuerySender = std::shared_ptr<QueryChannel>;

inline constexpr std::chrono::seconds kAnswerWait{60};

// The identifier of a request, a bare data set in the transfer syntax.
boost::system::result<Dataset, DicomError> decode(const std::optional<std::string>& bytes, std::string_view ts_uid);
// QueryRetrieveLevel (0008,0052) without trailing white space.
std::optional<std::string> read_level(const DcmDataset& identifier);

// Answers the request with a failure status and gives back the Refused event.
boost::asio::awaitable<boost::system::result<AssociationEvent, DicomError>> send_response(
    assoc::Association& association, const assoc::DimseMessage& request, std::uint16_t status, std::string text);

// Serves one C-FIND-RQ to its final response.
boost::asio::awaitable<boost::system::result<AssociationEvent, DicomError>> serve(
    assoc::Association& association, const assoc::DimseMessage& request, const QuerySender* queries,
    std::chrono::milliseconds answer_wait = kAnswerWait);

}  // namespace vorlent_dicom::roles::find_scp
