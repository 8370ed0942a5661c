#include "dicom/outbound.hpp"

namespace vorlent::dicom::outbound {

ws::InstructionHandler instruction_handler(const boost::asio::any_io_executor&) { return nullptr; }

}  // namespace vorlent::dicom::outbound
