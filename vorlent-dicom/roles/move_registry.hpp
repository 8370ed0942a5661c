// The process-wide registry of C-MOVEs in progress, so that objects a peer
// sends back on separate associations can be traced to the move they belong to.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorlent_dicom::roles::move_registry {

// One pending C-MOVE, as the peer is expected to name it in Move Originator
// Application Entity Title (0000,1030) and Move Originator Message ID (0000,1031).
struct MoveTicket {
  std::string originator_ae;                 // our calling AE title on the move's association
  std::uint16_t message_id = 0;              // Message ID of the C-MOVE-RQ
  std::optional<std::string> secondary_key;  // Study Instance UID of the move's identifier, when it has one

  bool operator==(const MoveTicket&) const = default;
};

// The ticket an object belongs to; by_secondary_key tells a match on the study
// from a match on the originator.
struct Correlation {
  std::string key;
  bool by_secondary_key = false;

  bool operator==(const Correlation&) const = default;
};

class MoveRegistry {
 public:
  // The one registry of the process, created empty on first use.
  static MoveRegistry& global();

  // Stores the ticket under key, replacing one stored there before.
  void register_ticket(std::string key, MoveTicket ticket);
  // Removes the ticket under key, if any.
  void forget(std::string_view key);
  // The ticket an arriving object belongs to: by originator title (trailing
  // NULs and spaces ignored) and message id when both are given, else or then
  // by secondary key. The registry is not changed.
  std::optional<Correlation> correlate(std::optional<std::string_view> originator_ae,
                                       std::optional<std::uint16_t> message_id,
                                       std::optional<std::string_view> secondary_key) const;

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // the "move registry lock"
  std::unordered_map<std::string, MoveTicket> tickets_;
};

// The next message id for a ticket: 1 first, then one more each time, wrapping
// from 65,535 to 0.
std::uint16_t next_message_id();

}  // namespace vorlent_dicom::roles::move_registry
