// The flush of the offline queue (`Backend::flush_offline_queue`, defined in queue_flush.cpp with
// the flushes started for messages queued for want of room): it streams the queue file a batch
// at a time, sends many messages at once within its share of the waiting budget, and records
// its progress as the cloud confirms them; see docs/conventions.md, Memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorlent::backend {

// Result of a queue flush: the messages the cloud confirmed, and those left in the queue, known
// only when the flush could read the queue (none when it could not be read or counted).
struct FlushCounts {
  std::uint64_t sent = 0;
  std::optional<std::uint64_t> remaining = 0;
  bool operator==(const FlushCounts&) const = default;
};

// What a flush's log lines say of the messages left: "{} remaining", or that their count is not
// known.
std::string remaining_text(const FlushCounts& counts);

// What a flush does while another flush of the same queue runs: wait for it to end,
// or give up at once (nothing sent).
enum class WhileFlushing { Wait, Skip };

}  // namespace vorlent::backend
