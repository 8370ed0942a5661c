#include "dicom/retriever.hpp"

namespace vorlent::dicom::retriever {

std::optional<vorlent_dicom::roles::move_scp::RetrieveSender> spawn(const boost::asio::any_io_executor&,
                                                                    std::shared_ptr<const config::EndpointConfig>,
                                                                    backend::Backend,
                                                                    std::shared_ptr<const logging::Logger>,
                                                                    rt::CancellationToken) {
  return std::nullopt;
}

}  // namespace vorlent::dicom::retriever
