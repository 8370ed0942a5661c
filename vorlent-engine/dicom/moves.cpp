/*
 * Implements the move-only ticket that owns one registration in the process-wide move registry.
 * open takes a fresh message id and registers under the key, and the destructor or a
 * move-assignment onto a live ticket forgets that key. A move hands ownership over, so a
 * moved-from ticket forgets nothing.
 */
#include "dicom/moves.hpp"

#include <utility>

#include "vorlent-dicom/roles/move_registry.hpp"

namespace vorlent::dicom::moves {

namespace registry = vorlent_dicom::roles::move_registry;

Ticket Ticket::open(std::string key, std::string originator_ae, std::optional<std::string> secondary_key) {
  const std::uint16_t id = registry::next_message_id();
  registry::MoveRegistry::global().register_ticket(
      key, registry::MoveTicket{std::move(originator_ae), id, std::move(secondary_key)});
  return Ticket(std::move(key), id);
}

Ticket::Ticket(Ticket&& other) noexcept
    : key_(std::move(other.key_)), message_id_(other.message_id_), owned_(std::exchange(other.owned_, false)) {}

Ticket& Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // Releases this ticket's own registration before it takes over the other's key and ownership.
    forget();
    key_ = std::move(other.key_);
    message_id_ = other.message_id_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

Ticket::~Ticket() { forget(); }

void Ticket::forget() {
  if (!owned_) return;
  owned_ = false;
  registry::MoveRegistry::global().forget(key_);
}

}  // namespace vorlent::dicom::moves
