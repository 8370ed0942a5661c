// C-ECHO towards a peer (also the health check of our own listener).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <string>

#include "vorlent-dicom/ae.hpp"
#include "vorlent-dicom/dimse/status.hpp"
#include "vorlent-dicom/error.hpp"

namespace vorlent_dicom::roles::echo_scu {

// The status of the peer's C-ECHO-RSP, whatever it is, within `time_limit`.
boost::asio::awaitable<boost::system::result<dimse::Status, DicomError>> c_echo(std::string address, AeTitle called,
                                                                               AeTitle calling,
                                                                               std::chrono::milliseconds time_limit);

}  // namespace vorlent_dicom::roles::echo_scu
