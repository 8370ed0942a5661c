// Move tickets: the engine's handle on the process-wide registry of C-MOVEs in
// progress. A C-MOVE the cloud has us send holds a ticket while it runs, so the
// objects the archive sends back to one of our DICOM endpoints can be traced to
// the instruction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorlent::dicom::moves {

// Owns one registration in the move registry; dropping it forgets the
// registration under its key (also one that a later ticket put there).
class Ticket {
 public:
  // Takes the next message id and registers {originator AE title, message id,
  // secondary key} under `key`, replacing a registration already there.
  static Ticket open(std::string key, std::string originator_ae, std::optional<std::string> secondary_key);

  Ticket(Ticket&& other) noexcept;
  Ticket& operator=(Ticket&& other) noexcept;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket();

  const std::string& key() const { return key_; }
  std::uint16_t message_id() const { return message_id_; }

 private:
  Ticket(std::string key, std::uint16_t message_id) : key_(std::move(key)), message_id_(message_id) {}
  void forget();

  std::string key_;
  std::uint16_t message_id_ = 0;
  bool owned_ = true;
};

}  // namespace vorlent::dicom::moves
