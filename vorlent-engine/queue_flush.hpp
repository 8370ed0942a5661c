// The flush of the offline queue (`Backend::flush_offline_queue`, defined in queue_flush.cpp with
// the flushes started for messages queued for want of room): it streams the queue file a batch
// at a time, sends many messages at once within its share of the waiting budget, and records
// its progress as the cloud confirms them; see docs/conventions.md, Memory.
#pragma once

#include <cstdint>

namespace vorlent::backend {

// Result of a queue flush.
struct FlushCounts {
  std::uint64_t sent = 0;
  std::uint64_t remaining = 0;
  bool operator==(const FlushCounts&) const = default;
};

// What a flush does while another flush of the same queue runs: wait for it to end,
// or give up at once (nothing sent).
enum class WhileFlushing { Wait, Skip };

}  // namespace vorlent::backend
