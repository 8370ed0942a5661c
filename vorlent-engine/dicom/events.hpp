// The event log of one DICOM association: each event the SCP records becomes a line of
// the endpoint's log. Per-object lines are capped so that a device sending thousands of
// objects on one association does not flood the log.
#pragma once

#include <cstdint>
#include <memory>

#include "config/endpoint.hpp"
#include "logging.hpp"
#include "vorlent-dicom/assoc/events.hpp"

namespace vorlent::dicom::events {

// Objects of one association that get a line of their own.
inline constexpr std::uint64_t kObjectLinesPerAssociation = 100;

class EventLogger : public vorlent_dicom::AssociationEvents {
 public:
  EventLogger(std::shared_ptr<const logging::Logger> logger, std::shared_ptr<const config::EndpointConfig> config);

  // Writes the event's line (none, one or two for a stored object). Never waits, never fails.
  void record(vorlent_dicom::AssociationEvent event) override;

 private:
  void write(std::string_view line, std::string_view level) const;

  std::shared_ptr<const logging::Logger> logger_;
  std::shared_ptr<const config::EndpointConfig> config_;
  std::uint64_t objects_logged_ = 0;
  bool suppressed_ = false;
};

}  // namespace vorlent::dicom::events
