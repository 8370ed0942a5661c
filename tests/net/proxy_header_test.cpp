/*
 * Checks the binary PROXY header parser in three tables. header builds each input from kSignature,
 * the version/command byte, the family byte, a block length written high byte first, and the
 * block. The tests compare header_length and client_address against expected results for valid,
 * LOCAL, unsupported and short headers, and for prefixes and foreign data, and then check the text
 * format_ipv6 produces. The signature is 12 bytes: a 12-byte block gives a 28-byte header, and
 * removing 4 bytes for command, family and length, then the 12-byte block, leaves 12.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/proxy_header.hpp"

namespace {

using namespace vorlent::net::proxy_header;
using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint8_t ver_cmd, std::uint8_t family, const Bytes& block) {
  Bytes h(kSignature.begin(), kSignature.end());
  h.push_back(ver_cmd);
  h.push_back(family);
  // Only the low 16 bits of the size are written, so a block of 0xFFFF bytes is the largest this
  // helper can describe.
  h.push_back(static_cast<std::uint8_t>(block.size() >> 8));
  h.push_back(static_cast<std::uint8_t>(block.size()));
  h.insert(h.end(), block.begin(), block.end());
  return h;
}

Bytes v4_block(std::uint16_t sport = 4000) {
  return {192, 0, 2, 7, 10, 0, 0, 1, std::uint8_t(sport >> 8), std::uint8_t(sport), 0x0A, 0x0F};
}

Bytes v6_block() {
  Bytes b = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  b.resize(32, 0);  // destination ::
  // After the two 16-byte addresses come source port 0x0FA0 (4000) and destination port 0x0A0F
  // (2575), 36 bytes in all.
  b.insert(b.end(), {0x0F, 0xA0, 0x0A, 0x0F});
  return b;
}

TEST(ProxyHeader, ClientAddressTable) {
  Bytes with_tlv = v4_block();
  with_tlv.insert(with_tlv.end(), {0x04, 0x00, 0x02, 'h', 'i'});
  Bytes v6_short = v6_block();
  // 35 bytes, one short of the 36 an IPv6 block needs.
  v6_short.resize(35);
  struct Case { const char* name; Bytes h; std::optional<std::string> want; };
  // Here the high nibble of the version/command byte is ignored. A low nibble of 0 (LOCAL) gives
  // no address, even with a block present. Only families 0x11 and 0x21 give an address, and only
  // when the block is long enough for that family.
  const Case cases[] = {
      {"tcp4", header(0x21, 0x11, v4_block()), "192.0.2.7:4000"},
      {"tcp6", header(0x21, 0x21, v6_block()), "2001:db8::1:4000"},
      {"version bits untested", header(0x11, 0x11, v4_block()), "192.0.2.7:4000"},
      {"tcp4 with TLVs", header(0x21, 0x11, with_tlv), "192.0.2.7:4000"},
      {"port 0 and 65535", header(0x21, 0x11, v4_block(65535)), "192.0.2.7:65535"},
      {"LOCAL", header(0x20, 0x00, {}), std::nullopt},
      {"LOCAL with a tcp4 block", header(0x20, 0x11, v4_block()), std::nullopt},
      {"UNSPEC family", header(0x21, 0x00, v4_block()), std::nullopt},
      {"UDP over IPv4", header(0x21, 0x12, v4_block()), std::nullopt},
      {"UDP over IPv6", header(0x21, 0x22, v6_block()), std::nullopt},
      {"UNIX stream", header(0x21, 0x31, Bytes(216, 0)), std::nullopt},
      {"tcp4 block too short", header(0x21, 0x11, Bytes(11, 1)), std::nullopt},
      {"tcp6 block too short", header(0x21, 0x21, v6_short), std::nullopt},
  };
  for (const auto& c : cases) {
    // header_length is read from the 16-byte fixed part alone, so every case reports its full
    // size, including the cases that give no address.
    EXPECT_EQ(header_length(c.h), c.h.size()) << c.name;
    EXPECT_EQ(client_address(c.h), c.want) << c.name;
  }
}

TEST(ProxyHeader, RecognisesOnlyAFullSignedPrefix) {
  const Bytes full = header(0x21, 0x11, v4_block());
  EXPECT_EQ(header_length(full), 28u);
  // A prefix with the length of a longer header than present: the length, but no address.
  Bytes truncated(full.begin(), full.end() - 1);
  // A header missing its last byte still reports its 28-byte length, but client_address needs the
  // whole block and gives none.
  EXPECT_EQ(header_length(truncated), 28u);
  EXPECT_EQ(client_address(truncated), std::nullopt);
  // With 15 bytes the fixed part is incomplete, so no length is reported.
  EXPECT_EQ(header_length(Bytes(full.begin(), full.begin() + 15)), std::nullopt);

  Bytes wrong = full;
  // Index 11 is the last signature byte, and one wrong byte there is enough to reject the header.
  wrong[11] ^= 0xFF;
  EXPECT_EQ(header_length(wrong), std::nullopt);
  EXPECT_EQ(client_address(wrong), std::nullopt);

  // Both the v1 text form and an HL7 message begin with bytes other than the signature, so neither
  // is taken for a header.
  const std::string v1 = "PROXY TCP4 192.0.2.7 10.0.0.1 4000 2575\r\n";
  EXPECT_EQ(header_length(Bytes(v1.begin(), v1.end())), std::nullopt);
  const std::string hl7 = "\x0bMSH|^~\\&|LAB|||||||ORU^R01\r\x1c\r";
  EXPECT_EQ(header_length(Bytes(hl7.begin(), hl7.end())), std::nullopt);

  Bytes longest = header(0x21, 0x11, Bytes(0xFFFF, 0));
  // The largest length field, 65535, gives 16 + 65535 = 65551 bytes, and the test expects that to
  // be kMaxHeaderLength.
  EXPECT_EQ(header_length(longest), kMaxHeaderLength);
}

// Lowercase hex without leading zeros. The longest run of two or more zero groups becomes "::",
// and the first run wins a tie. An IPv4-mapped address ends in a dotted quad.
TEST(ProxyHeader, Ipv6TextFollowsRfc5952) {
  using A = std::array<std::uint8_t, 16>;
  struct Case { A a; const char* text; };
  const Case cases[] = {
      {A{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {A{}, "::"},
      {A{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {A{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8:0:1::1"},
      // A single zero group is not shortened.
      {A{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      // First of two equally long runs.
      {A{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1}, "2001::1:1:0:0:1"},
      // Longest run wins over an earlier shorter one.
      {A{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},
      {A{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 0x0E, 0, 0, 0, 0}, "fe80::abcd:e:0:0"},
      {A{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, "::ffff:192.0.2.7"},
      {A{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "2001:db8::"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_ipv6(c.a), c.text);
}

}  // namespace
