// Encoding a data set alone (no preamble, no file meta) under a transfer
// syntax: what goes into P-DATA for a DIMSE data set.
#pragma once

#include <boost/system/result.hpp>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vorlent-dicom/error.hpp"

class DcmDataset;

namespace vorlent_dicom::testing {

// The toolkit's transfer syntax for a UID, trailing NULs and white space
// ignored; nothing when the toolkit does not know it.
std::optional<E_TransferSyntax> find_transfer_syntax(std::string_view uid);

// UnsupportedTransferSyntax for a UID the toolkit does not know (trailing NULs
// and white space ignored), DatasetEncode when the data set cannot be written.
boost::system::result<std::vector<std::uint8_t>, DicomError> encode_dataset(DcmDataset& dataset,
                                                                            std::string_view transfer_syntax_uid);

}  // namespace vorlent_dicom::testing
