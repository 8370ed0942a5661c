// C-FIND towards a peer: matches collected until the final response.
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

namespace vorlent_dicom::roles::find_scu {

struct FindOutcome {
  std::vector<Dataset> matches;
  std::uint16_t status = 0;
};

boost::asio::awaitable<boost::system::result<FindOutcome, DicomError>> c_find(Peer peer, std::string model,
                                                                             const DcmDataset& identifier);

boost::system::result<Dataset, DicomError> decode_identifier(std::string_view bytes, std::string_view ts_uid);

// Status classes of C-FIND and C-MOVE responses.
enum class StatusClass { Pending, Final, Failure };
StatusClass classify(std::uint16_t status);

}  // namespace vorlent_dicom::roles::find_scu
