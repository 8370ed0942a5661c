// The SCP's answer to a C-ECHO-RQ (and to any command it does not implement).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "vorlent-dicom/assoc/assembler.hpp"
#include "vorlent-dicom/assoc/events.hpp"
#include "vorlent-dicom/assoc/upper_layer.hpp"

namespace vorlent_dicom::roles::echo_scp {

// C-ECHO-RSP 0x0000; the EchoAnswered event.
boost::asio::awaitable<boost::system::result<AssociationEvent, DicomError>> serve(assoc::Association& association,
                                                                                 const assoc::DimseMessage& request);

// A command this SCP does not implement: a C-ECHO-RSP with 0x0211 and the
// Refused event.
boost::asio::awaitable<boost::system::result<AssociationEvent, DicomError>> refuse_unknown(
    assoc::Association& association, const assoc::DimseMessage& request, std::uint16_t command_field);

}  // namespace vorlent_dicom::roles::echo_scp
