// The reporter of a DICOM endpoint: the queue of objects stored in the spool and
// the task that reports each of them to the cloud, one at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "backend.hpp"
#include "config/endpoint.hpp"
#include "logging.hpp"
#include "rt/cancel.hpp"
#include "vorlent-dicom/assoc/events.hpp"
#include "vorlent-dicom/spool.hpp"

namespace vorlent::dicom::report {

// The sending end of the endpoint's queue of stored objects; shared by every
// association of the endpoint.
class Reporter : public vorlent_dicom::ObjectReporter {
 public:
  ~Reporter() override = default;
  void submit(vorlent_dicom::StoredObject object) override;
};

// Starts the reporter task of one endpoint and returns its queue at once.
std::shared_ptr<Reporter> spawn(const boost::asio::any_io_executor& ex,
                                std::shared_ptr<const config::EndpointConfig> config, backend::Backend backend,
                                std::shared_ptr<const vorlent_dicom::spool::Spool> spool,
                                std::shared_ptr<const logging::Logger> logger, rt::CancellationToken cancel);

}  // namespace vorlent::dicom::report
