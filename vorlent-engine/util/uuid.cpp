#include "util/uuid.hpp"

#include <array>
#include <cstdint>
#include <random>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace vorlent::util {
namespace {

std::array<std::uint8_t, 16> random_v4_bytes() {
  std::array<std::uint8_t, 16> b{};
  bool filled = false;
#if defined(__linux__)
  // The kernel's generator: no state in the process, so forked processes never repeat ids.
  filled = ::getrandom(b.data(), b.size(), 0) == static_cast<ssize_t>(b.size());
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
