// C-MOVE towards a peer: the peer sends the matching objects to a destination AE.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/error.hpp"
#include "vorlent-dicom/roles/scu.hpp"

namespace vorlent_dicom::roles::move_scu {

struct MoveOutcome {
  std::vector<std::string> failed_instances;
  std::uint16_t completed = 0;
  std::uint16_t failed = 0;
  std::uint16_t warning = 0;
  std::uint16_t remaining = 0;
  std::uint16_t status = 0;
};

boost::asio::awaitable<boost::system::result<MoveOutcome, DicomError>> c_move(Peer peer, std::string model,
                                                                             AeTitle move_destination,
                                                                             const DcmDataset& identifier,
                                                                             std::uint16_t message_id);

// Failed SOP Instance UID List (0008,0058) of a final response's data set;
// empty when it cannot be read.
std::vector<std::string> read_failed_instances(std::string_view bytes, std::string_view ts_uid);

}  // namespace vorlent_dicom::roles::move_scu
