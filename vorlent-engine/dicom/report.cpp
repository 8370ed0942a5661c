#include "dicom/report.hpp"

namespace vorlent::dicom::report {

void Reporter::submit(vorlent_dicom::StoredObject) {}

std::shared_ptr<Reporter> spawn(const boost::asio::any_io_executor&, std::shared_ptr<const config::EndpointConfig>,
                                backend::Backend, std::shared_ptr<const vorlent_dicom::spool::Spool>,
                                std::shared_ptr<const logging::Logger>, rt::CancellationToken) {
  return std::make_shared<Reporter>();
}

}  // namespace vorlent::dicom::report
