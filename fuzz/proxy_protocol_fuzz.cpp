// Fuzzes the PROXY v2 header recogniser and address reader with arbitrary leading bytes.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "net/proxy_header.hpp"

using namespace vorlent::net::proxy_header;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto len = header_length(bytes);
  if (len && (*len < kPrefixLength || *len > kMaxHeaderLength)) std::abort();
  const auto addr = client_address(bytes);
  if (addr && (!len || *len > size)) std::abort();

  // Every IPv6 text must read back as the same 16 bytes.
  if (size >= 16) {
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), data, 16);
    const std::string text = format_ipv6(a);
    std::uint8_t back[16];
    if (inet_pton(AF_INET6, text.c_str(), back) != 1 || std::memcmp(back, a.data(), 16) != 0) std::abort();
  }
  return 0;
}
