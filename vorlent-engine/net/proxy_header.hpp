// The binary (version 2) PROXY protocol header: recognising it and reading the client
// address it names. Pure byte code, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vorlent::net::proxy_header {

// The 12-byte signature that opens every binary header.
inline constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                            0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// Signature, version/command, family/protocol and the 16-bit length of the rest.
inline constexpr std::size_t kPrefixLength = 16;
// 16 + the largest length field.
inline constexpr std::size_t kMaxHeaderLength = kPrefixLength + 0xFFFF;

// The whole header's length (16 + L) when `prefix` holds at least 16 bytes that begin
// with the signature; nothing otherwise (too short, or a foreign signature).
std::optional<std::size_t> header_length(std::span<const std::uint8_t> prefix);

// The client address named by a complete header ("192.0.2.7:4000", "2001:db8::1:4000"):
// only for the PROXY command with TCP over IPv4 (L >= 12) or TCP over IPv6 (L >= 36).
// Nothing for LOCAL and other commands, other families, a short address block, or
// `header` shorter than its own length field says.
std::optional<std::string> client_address(std::span<const std::uint8_t> header);

// Dotted decimal.
std::string format_ipv4(const std::array<std::uint8_t, 4>& addr);
// RFC 5952 text: lower-case groups without leading zeros, the first longest run of two or
// more zero groups shortened to "::", IPv4-mapped addresses as ::ffff:a.b.c.d.
std::string format_ipv6(const std::array<std::uint8_t, 16>& addr);

}  // namespace vorlent::net::proxy_header
