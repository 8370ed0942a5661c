/*
 * Keeps a mutex-guarded map from a caller-chosen key to a MoveTicket, shared through one static
 * instance, and finds the ticket an arriving object belongs to. correlate tries the originator
 * title with the message id first and then the secondary key, so a ticket has to be registered
 * before the objects of its move arrive. next_message_id draws ids from one counter.
 */
#include "vorlent-dicom/roles/move_registry.hpp"

#include <atomic>

namespace vorlent_dicom::roles::move_registry {
namespace {

// Relaxed order is enough, because fetch_add alone keeps ids distinct until the 16-bit counter
// wraps.
std::atomic<std::uint16_t> g_next_message_id{1};

std::string_view trim_trailing_nul_space(std::string_view s) {
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

MoveRegistry& MoveRegistry::global() {
  static MoveRegistry registry;
  return registry;
}

void MoveRegistry::register_ticket(std::string key, MoveTicket ticket) {
  std::lock_guard lock(mutex_);
  tickets_.insert_or_assign(std::move(key), std::move(ticket));
}

void MoveRegistry::forget(std::string_view key) {
  std::lock_guard lock(mutex_);
  tickets_.erase(std::string(key));
}

std::optional<Correlation> MoveRegistry::correlate(std::optional<std::string_view> originator_ae,
                                                   std::optional<std::uint16_t> message_id,
                                                   std::optional<std::string_view> secondary_key) const {
  std::lock_guard lock(mutex_);
  // Both values are required; a title without a message id goes straight to the secondary-key
  // search.
  if (originator_ae && message_id) {
    const std::string_view title = trim_trailing_nul_space(*originator_ae);
    for (const auto& [key, ticket] : tickets_) {
      // If several tickets match, the first in the unordered_map's unspecified order wins.
      if (ticket.originator_ae == title && ticket.message_id == *message_id) return Correlation{key, false};
    }
  }
  if (secondary_key) {
    for (const auto& [key, ticket] : tickets_) {
      if (ticket.secondary_key && *ticket.secondary_key == *secondary_key) return Correlation{key, true};
    }
  }
  return std::nullopt;
}

std::size_t MoveRegistry::size() const {
  std::lock_guard lock(mutex_);
  return tickets_.size();
}

std::uint16_t next_message_id() { return g_next_message_id.fetch_add(1, std::memory_order_relaxed); }

}  // namespace vorlent_dicom::roles::move_registry
