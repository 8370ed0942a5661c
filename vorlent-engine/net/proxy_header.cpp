/*
 * Recognises the binary PROXY header and reads the client address from it. header_length checks
 * the 12-byte signature and adds the big-endian length at bytes 14–15 to the 16-byte prefix.
 * client_address needs the whole header in hand, the PROXY command and an address block long
 * enough for its family, then formats the source address and port. format_ipv6 writes RFC 5952
 * text, and all functions are pure.
 */
#include "net/proxy_header.hpp"

#include <algorithm>
#include <cstdio>

namespace vorlent::net::proxy_header {
namespace {

constexpr std::uint8_t kCommandProxy = 0x1;
constexpr std::uint8_t kTcpOverIpv4 = 0x11;
constexpr std::uint8_t kTcpOverIpv6 = 0x21;
// Source and destination IPv4 addresses (4+4) plus two 2-byte ports, so the source port sits at
// 16+8=24.
constexpr std::size_t kIpv4Block = 12;
// Two 16-byte IPv6 addresses plus two ports, so the source port sits at 16+32=48.
constexpr std::size_t kIpv6Block = 36;

// Big-endian read of b[at] and b[at+1], which the caller must keep in range; bytes 0x0F 0xA0 give
// 4000.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

std::optional<std::size_t> header_length(std::span<const std::uint8_t> prefix) {
  if (prefix.size() < kPrefixLength) return std::nullopt;
  if (!std::equal(kSignature.begin(), kSignature.end(), prefix.begin())) return std::nullopt;
  // The length counts only the bytes after the prefix, so 0x00 0x0C gives 28; the header need not
  // be complete yet.
  return kPrefixLength + be16(prefix, 14);
}

std::optional<std::string> client_address(std::span<const std::uint8_t> header) {
  const auto total = header_length(header);
  // Rejecting a span shorter than the declared length keeps every fixed-offset read below inside
  // it.
  if (!total || header.size() < *total) return std::nullopt;
  // The command is the low four bits of byte 12; only PROXY (1) yields an address.
  if ((header[12] & 0x0F) != kCommandProxy) return std::nullopt;
  const std::size_t block = *total - kPrefixLength;
  const std::uint8_t family = header[13];
  // ">=" lets extra bytes after the address block pass; they are ignored.
  if (family == kTcpOverIpv4 && block >= kIpv4Block) {
    std::array<std::uint8_t, 4> a{};
    std::copy_n(header.begin() + 16, 4, a.begin());
    return format_ipv4(a) + ":" + std::to_string(be16(header, 24));
  }
  if (family == kTcpOverIpv6 && block >= kIpv6Block) {
    std::array<std::uint8_t, 16> a{};
    std::copy_n(header.begin() + 16, 16, a.begin());
    // No brackets, so the port follows the last colon: "2001:db8::1:4000".
    return format_ipv6(a) + ":" + std::to_string(be16(header, 48));
  }
  return std::nullopt;
}

std::string format_ipv4(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::string format_ipv6(const std::array<std::uint8_t, 16>& a) {
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);

  // ::ffff:a.b.c.d
  if (std::all_of(g.begin(), g.begin() + 5, [](std::uint16_t x) { return x == 0; }) && g[5] == 0xFFFF) {
    return "::ffff:" + format_ipv4({a[12], a[13], a[14], a[15]});
  }

  // The first longest run of at least two zero groups.
  std::size_t best_at = 8, best_len = 0;
  // Strict ">" at the next step keeps the first of equally long runs.
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) { ++i; continue; }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) { best_at = i; best_len = j - i; }
    i = j;
  }
  // A lone zero group is written as "0", never as "::".
  if (best_len < 2) best_at = 8;

  std::string out;
  char buf[8];
  for (std::size_t i = 0; i < 8;) {
    if (i == best_at) {
      out += "::";
      i += best_len;
      continue;
    }
    // A colon is added only between groups, not right after the "::" (which also covers best_at
    // 0).
    if (!out.empty() && out.back() != ':') out += ':';
    // "%x" gives lower-case hex without leading zeros; at most four digits plus NUL fit in buf.
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
    ++i;
  }
  return out;
}

}  // namespace vorlent::net::proxy_header
