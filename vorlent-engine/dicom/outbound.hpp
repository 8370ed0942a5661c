// The cloud's "send_via_dicom_action" instructions: echo, find, move and store
// against the DICOM peer each instruction names.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "ws/client.hpp"

namespace vorlent::dicom::outbound {

// The handler the cloud link calls for every instruction; each instruction runs
// in a task of its own on `ex` and is answered on the connection it came on.
ws::InstructionHandler instruction_handler(const boost::asio::any_io_executor& ex);

}  // namespace vorlent::dicom::outbound
