// The budget of messages waiting for the cloud, for the whole process, and what counts against
// it: a sender's share taken before it is told its message arrived, the messages in hand of a
// backend and the flush's requests. The spill writer that writes messages in hand to the
// offline queue (`WsBackend::spill`, `keep_in_queue`, the group commit) is defined in
// waiting_room.cpp with it; see docs/conventions.md, Memory.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

namespace vorlent::backend {

// The budget of messages waiting for the cloud, for the whole process: bytes of their data
// (as sent: UTF-8). A message that does not fit what the others leave is written to the
// offline queue at once and sent from there (see docs/conventions.md, Memory).
inline constexpr std::size_t kWaitingBudget = std::size_t{32} << 20;
// Changes the budget (tests); gives the one before.
std::size_t set_waiting_budget(std::size_t bytes);
// Bytes of the messages now counted against the budget.
std::size_t waiting_bytes();

// The budget now.
std::size_t waiting_budget_now();
// Counts `bytes` when they fit what the messages waiting leave (a message larger than the whole
// budget fits only while nothing waits); false (nothing counted) otherwise.
bool take_waiting(std::size_t bytes);
// Counts `bytes` when the messages waiting hold at most `others` bytes.
bool take_waiting_beside(std::size_t bytes, std::size_t others);
// Gives back bytes counted by take_waiting or take_waiting_beside.
void give_waiting(std::size_t bytes);

// Bytes counted against the process's budget of messages waiting for the cloud
// (`kWaitingBudget`) before the message is handed to create_message: taken before its sender
// is told it arrived, handed to create_message, which counts the message with them. Given
// back when dropped unused. Move-only.
class WaitingShare {
 public:
  WaitingShare() = default;
  WaitingShare(WaitingShare&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  WaitingShare& operator=(WaitingShare&& other) noexcept;
  WaitingShare(const WaitingShare&) = delete;
  WaitingShare& operator=(const WaitingShare&) = delete;
  ~WaitingShare() { release(); }

  // A share of `bytes` when they fit what the messages waiting leave (a message larger than
  // the whole budget fits only while nothing waits); nothing otherwise.
  static std::optional<WaitingShare> try_take(std::size_t bytes);
  // A share of `bytes` whatever the room (a message that cannot be queued instead).
  static WaitingShare force(std::size_t bytes);
  // Counts `more` bytes as well, whatever the room (frames that came after the share).
  void grow(std::size_t more);
  std::size_t bytes() const { return bytes_; }
  // Gives the bytes back.
  void release();
  // The bytes leave the share without being given back (the caller counts them now).
  std::size_t take_over() { return std::exchange(bytes_, 0); }

 private:
  explicit WaitingShare(std::size_t bytes) : bytes_(bytes) {}
  std::size_t bytes_ = 0;
};

}  // namespace vorlent::backend
