// C-STORE of one object towards a peer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vorlent-dicom/dimse/status.hpp"
#include "vorlent-dicom/error.hpp"
#include "vorlent-dicom/roles/scu.hpp"

namespace vorlent_dicom::roles::store_scu {

// True for the compressed transfer syntaxes whose data can only travel as they are.
bool is_fixed_compressed(std::string_view ts_uid);

// Sends the data set (encoded in `transfer_syntax`) and returns the peer's
// status, whatever it is. When the peer accepts another transfer syntax, an
// uncompressed data set is re-encoded into it; anything else is refused
// (A-ABORT, UnsupportedTransferSyntax): a data set is never sent under a
// transfer syntax it is not encoded in.
boost::asio::awaitable<boost::system::result<dimse::Status, DicomError>> c_store(Peer peer, std::string sop_class_uid,
                                                                                std::string sop_instance_uid,
                                                                                std::string transfer_syntax,
                                                                                std::string_view dataset);

// The same, the data set being the bytes of `file` from `offset` to its end (a
// Part-10 file's data set), read a piece at a time as it is sent; re-encoding
// for a peer that accepted another transfer syntax also goes piece by piece.
// So the object is never whole in memory, whatever its size.
boost::asio::awaitable<boost::system::result<dimse::Status, DicomError>> c_store_file(Peer peer,
                                                                                     std::string sop_class_uid,
                                                                                     std::string sop_instance_uid,
                                                                                     std::string transfer_syntax,
                                                                                     std::filesystem::path file,
                                                                                     std::uint64_t offset);

}  // namespace vorlent_dicom::roles::store_scu
