#include "util/uuid.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>

#if defined(__linux__)
#include <pthread.h>
#include <sys/random.h>
#endif

namespace vorlent::util {
namespace {

#if defined(__linux__)
// Random bytes are drawn from the kernel a block at a time (one system call for
// many ids). A forked child must not hand out the bytes its parent also has, so
// a fork empties every thread's block.
std::atomic<unsigned> fork_generation{0};

struct RandomBlock {
  std::array<std::uint8_t, 512> bytes;
  std::size_t used = 512;
  unsigned generation = 0;
};
thread_local RandomBlock random_block;

bool take_random(std::uint8_t* out, std::size_t n) {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  RandomBlock& b = random_block;
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (b.generation != generation || b.used + n > b.bytes.size()) {
    if (::getrandom(b.bytes.data(), b.bytes.size(), 0) != static_cast<ssize_t>(b.bytes.size())) return false;
    b.used = 0;
    b.generation = generation;
  }
  std::memcpy(out, b.bytes.data() + b.used, n);
  std::memset(b.bytes.data() + b.used, 0, n);  // handed out once
  b.used += n;
  return true;
}
#endif

std::array<std::uint8_t, 16> random_v4_bytes() {
  std::array<std::uint8_t, 16> b{};
  bool filled = false;
#if defined(__linux__)
  // The kernel's generator.
  filled = take_random(b.data(), b.size());
#elif defined(__APPLE__)
  ::arc4random_buf(b.data(), b.size());
  filled = true;
#endif
  if (!filled) {
    std::random_device rd;
    for (std::size_t i = 0; i < b.size(); i += 4) {
      const std::uint32_t v = rd();
      for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return b;
}

std::string hex(const std::array<std::uint8_t, 16>& b, bool hyphens) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string uuid_v4() { return hex(random_v4_bytes(), true); }

std::string uuid_v4_simple() { return hex(random_v4_bytes(), false); }

}  // namespace vorlent::util
