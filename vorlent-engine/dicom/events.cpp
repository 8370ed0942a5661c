/*
 * Writes one log line for each event of a DICOM association, through a shared logger and endpoint
 * config. record dispatches on the event's variant alternative, and each kind picks its own text
 * and level. Stored events are counted in the EventLogger's own members, so the per-object limit
 * covers every event recorded through one object. Once the count passes
 * kObjectLinesPerAssociation, per-object lines stop, one notice is written, and after that only a
 * running count is logged at each multiple of the limit.
 */
#include "dicom/events.hpp"

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorlent::dicom::events {

using vorlent_dicom::AssociationEvent;

// Both pointers are dereferenced on every write, so neither may be null.
EventLogger::EventLogger(std::shared_ptr<const logging::Logger> logger,
                         std::shared_ptr<const config::EndpointConfig> config)
    : logger_(std::move(logger)), config_(std::move(config)) {}

// Every line carries the endpoint config along with its level.
void EventLogger::write(std::string_view line, std::string_view level) const { logger_->log(*config_, line, level); }

// The visitor takes `auto&`, so `e` refers into this by-value copy of the event. An alternative
// with no branch below writes nothing.
void EventLogger::record(AssociationEvent event) {
  std::visit(
      [this](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AssociationEvent::Requested>) {
          write(fmt::format("DICOM association requested by {} (called AE {})", e.calling.text(), e.called.text()),
                "info");
        } else if constexpr (std::is_same_v<E, AssociationEvent::Accepted>) {
          write(fmt::format("DICOM association accepted: max PDU {}, {}/{} presentation contexts", e.max_pdu_length,
                            e.accepted, e.proposed),
                "info");
        } else if constexpr (std::is_same_v<E, AssociationEvent::Released>) {
          write(fmt::format("DICOM association released: {} object(s), {} bytes in {}ms, {} failure(s), {} warning(s)",
                            e.objects, e.bytes, e.duration_ms, e.failures, e.warnings),
                "info");
        } else if constexpr (std::is_same_v<E, AssociationEvent::Aborted>) {
          write(fmt::format("DICOM association aborted after {} object(s): {}", e.objects, e.reason), "info");
        } else if constexpr (std::is_same_v<E, AssociationEvent::EchoAnswered>) {
          // Echoes are routine, so they are logged only at debug level.
          write("C-ECHO answered", "debug");
        } else if constexpr (std::is_same_v<E, AssociationEvent::Stored>) {
          // Take a limit of N: objects 1..N each get a line, object N+1 writes the notice, and
          // objects 2N, 3N and so on write a count.
          ++objects_logged_;
          if (objects_logged_ <= kObjectLinesPerAssociation) {
            write(fmt::format("C-STORE stored study={} sop={} ts={} {} bytes", e.study_instance_uid,
                              e.sop_instance_uid, e.transfer_syntax_uid, e.bytes),
                  "debug");
            // Returning here keeps the notice and count lines for objects past the limit.
            return;
          }
          if (!suppressed_) {
            suppressed_ = true;
            write(fmt::format("further per-object DICOM logging suppressed for this association (over {} objects)",
                              kObjectLinesPerAssociation),
                  "debug");
          }
          // Past the limit, a count appears only at multiples of N, e.g. 2N but not 2N+1.
          if (objects_logged_ % kObjectLinesPerAssociation == 0) {
            write(fmt::format("{} objects received", objects_logged_), "debug");
          }
        } else if constexpr (std::is_same_v<E, AssociationEvent::Refused>) {
          // Out of resources (0xA7xx) is this side's trouble, for the operator to see.
          write(fmt::format("C-STORE refused sop={} status=0x{:04X}: {}", e.sop_instance_uid.value_or("unknown"),
                            e.status, e.reason),
                (e.status & 0xFF00) == 0xA700 ? "warning" : "info");
        } else if constexpr (std::is_same_v<E, AssociationEvent::QueryAnswered>) {
          // A query with no stated level still logs. The status is printed as four hex digits
          // without "0x".
          write(fmt::format("query at {} answered with {} match(es), status {:04X}",
                            e.level.value_or("an unstated level"), e.matches, e.status),
                "info");
        } else if constexpr (std::is_same_v<E, AssociationEvent::RetrievalAnswered>) {
          // Gives the destination with the counts of sent and failed objects.
          write(fmt::format("retrieval to {} answered: {} sent, {} failed, status {:04X}", e.destination, e.completed,
                            e.failed, e.status),
                "info");
        }
      },
      event.kind);
}

}  // namespace vorlent::dicom::events
