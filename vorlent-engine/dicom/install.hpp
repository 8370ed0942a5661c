// What a process needs to serve DICOM: the engine reaches the DICOM services only through
// the hooks installed here.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace vorlent::dicom {

// Installs the DICOM endpoint start (endpoint runner and local mode), the supervisor's C-ECHO
// health check of a DICOM child, and the handler of the cloud's "send_via_dicom_action"
// instructions, whose tasks run on `ex`. Every process that owns a cloud link or serves an
// endpoint calls it once before it starts any.
// Also removes from <data dir>/dicom/outgoing the files that instructions of processes no
// longer running left behind.
void install(const boost::asio::any_io_executor& ex);

// Stops the cloud's running DICOM instructions when the process ends, and waits a moment
// for them to remove their files.
void stop_instructions();

}  // namespace vorlent::dicom
