#include "dicom/responder.hpp"

namespace vorlent::dicom::responder {

std::optional<vorlent_dicom::roles::find_scp::QuerySender> spawn(const boost::asio::any_io_executor&,
                                                                 std::shared_ptr<const config::EndpointConfig>,
                                                                 backend::Backend,
                                                                 std::shared_ptr<const logging::Logger>,
                                                                 rt::CancellationToken) {
  return std::nullopt;
}

}  // namespace vorlent::dicom::responder
