/*
 * Tests MLLP framing for HL7. frame adds the chosen checksum to a payload and wraps it in the
 * start byte and the 0x1C, CR trailer. unframe checks the content between those bytes and returns
 * the payload, and find_block locates a frame in a byte stream. The round-trip tests drop the
 * first framed byte and the last two to get the content that unframe expects.
 */
#include <gtest/gtest.h>

#include "protocol/hl7/mllp.hpp"

namespace {

using vorlent::config::Checksum;
using namespace vorlent::protocol::hl7;

// Builds the expected frame from the start byte, the content unescaped, and the two-byte trailer.
std::string block(std::string_view content) { return "\x0b" + std::string(content) + "\x1c\r"; }

TEST(Mllp, FrameGoldenVectors) {
  struct Case { Checksum mode; std::string payload; std::string content; };
  // SumMod256 appends the byte sum modulo 256 as two upper-case hex digits: "abc" is 97+98+99 =
  // 294, 294 mod 256 = 38 = 0x26, and "zz" is 244 = 0xF4. Hllp puts a four-byte header first and
  // ends with a three-digit checksum after a five-digit length, which is the payload size plus
  // five (0 gives 00005, 10 gives 00015).
  const Case cases[] = {
      {Checksum::None, "ABC", "ABC"},
      {Checksum::None, "", ""},
      {Checksum::SumMod256, "abc", "abc26"},
      {Checksum::SumMod256, "zz", "zzF4"},
      {Checksum::SumMod256, "", "00"},
      {Checksum::Hllp, "", "D25\r00005069"},
      {Checksum::Hllp, "MSH|^~\\&|A", "D25\rMSH|^~\\&|A00015008"},
  };
  for (const auto& c : cases) {
    auto r = mllp::frame(c.payload, c.mode);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, block(c.content)) << c.payload;
  }
}

TEST(Mllp, HllpVersionDigitsComeFromTheTwelfthBarPiece) {
  struct Case { std::string first_line; std::string header; };
  // Splitting on "|", the twelfth piece is index 11. "2.3.1" and "V2.4" give their first two
  // digits, while a lone "2" and a line split on another character get the 25 fallback.
  const Case cases[] = {
      {"MSH|^~\\&|||||||ORU^R01|1|P|2.3.1", "D23\r"},
      {"MSH|^~\\&|||||||ORU^R01|1|P|2", "D25\r"},
      {"MSH|^~\\&|||||||ORU^R01|1|P|V2.4|x", "D24\r"},
      {"MSH|^~\\&|||||||ORU^R01|1|P|2^6", "D26\r"},
      {"PID|||||||||||2.7\rMSH", "D27\r"},  // whatever the segment, first line only
      {"MSH#^~\\&#######ORU#1#P#2.3", "D25\r"},  // only "|" counts
  };
  for (const auto& c : cases) {
    auto r = mllp::frame(c.first_line, Checksum::Hllp);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->substr(1, 4), c.header) << c.first_line;
    auto back = mllp::unframe(std::string_view(*r).substr(1, r->size() - 3), Checksum::Hllp);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.first_line);
  }
}

TEST(Mllp, HllpLengthLimit) {
  // 99994 payload bytes give a length field of 99994 + 5 = 99999, the most five digits hold. One
  // byte more needs 100000 and is refused, with both figures in the error.
  auto fits = mllp::frame(std::string(99994, 'x'), Checksum::Hllp);
  ASSERT_TRUE(fits.has_value());
  // The length field starts ten bytes from the end, ahead of three checksum digits and the two
  // trailer bytes.
  EXPECT_EQ(fits->substr(fits->size() - 10, 5), "99999");
  auto too_long = mllp::frame(std::string(99995, 'x'), Checksum::Hllp);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().len, 100000u);
  EXPECT_EQ(too_long.error().max, 99999u);
  EXPECT_EQ(too_long.error().to_string(),
            "HLLP block too long: 100000 bytes, and a five-digit length field describes at most 99999");
  EXPECT_EQ(too_long.error().debug_string(), "BlockTooLong { len: 100000, max: 99999 }");
  // The other modes have no limit.
  EXPECT_TRUE(mllp::frame(std::string(200000, 'x'), Checksum::SumMod256).has_value());
}

TEST(Mllp, UnframeAccepts) {
  struct Case { Checksum mode; std::string content; std::string payload; };
  // Without a checksum the content comes back unchanged, even if it holds the end byte. Checksum
  // hex digits are read in either case.
  const Case cases[] = {
      {Checksum::None, "", ""},
      {Checksum::None, "AB\x1c", "AB\x1c"},
      {Checksum::SumMod256, "zzF4", "zz"},
      {Checksum::SumMod256, "zzf4", "zz"},
      {Checksum::SumMod256, "00", ""},
      {Checksum::SumMod256, "abc26", "abc"},
      {Checksum::Hllp, "D25\r00005069", ""},
      {Checksum::Hllp, "D25\r00005999", ""},
      {Checksum::Hllp, "DXY\rPAYLOAD00012999", "PAYLOAD"},  // version bytes unchecked; 999 skips the sum
  };
  for (const auto& c : cases) {
    auto r = mllp::unframe(c.content, c.mode);
    ASSERT_TRUE(r.has_value()) << c.content;
    EXPECT_EQ(*r, c.payload);
  }
}

TEST(Mllp, UnframeRejects) {
  struct Case { Checksum mode; std::string content; std::string text; };
  // A received checksum or length field is echoed as text when printable, or byte by byte in hex
  // when it holds a control byte. Hllp also rejects content whose header lacks the leading D or
  // the CR.
  const Case cases[] = {
      {Checksum::SumMod256, "a", "malformed block"},
      {Checksum::SumMod256, "", "malformed block"},
      {Checksum::SumMod256, "zzF5", "checksum mismatch: expected F4, received F5"},
      {Checksum::SumMod256, std::string("zz\x01\x02", 4), "checksum mismatch: expected F4, received 0x01 0x02"},
      {Checksum::Hllp, "D25\r0000506", "malformed block"},            // 11 bytes
      {Checksum::Hllp, "X25\r00005069", "malformed block"},
      {Checksum::Hllp, "D25X00005069", "malformed block"},
      {Checksum::Hllp, "D25\r00005070", "checksum mismatch: expected 069, received 070"},
      {Checksum::Hllp, "D25\r00006069", "block length mismatch: expected 00005, received 00006"},
      {Checksum::Hllp, "D25\r0001A069", "block length mismatch: expected 00005, received 0001A"},
      {Checksum::Hllp, std::string("D25\r12\x07" "45069", 12),
       "block length mismatch: expected 00005, received 0x31 0x32 0x07 0x34 0x35"},
  };
  for (const auto& c : cases) {
    auto r = mllp::unframe(c.content, c.mode);
    ASSERT_FALSE(r.has_value()) << c.content;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(Mllp, RoundTripEveryModeOverAllByteValues) {
  std::string payload;
  for (int i = 0; i < 256; ++i) payload.push_back(static_cast<char>(i));
  for (Checksum mode : {Checksum::None, Checksum::SumMod256, Checksum::Hllp}) {
    auto framed = mllp::frame(payload, mode);
    ASSERT_TRUE(framed.has_value());
    ASSERT_EQ(framed->front(), '\x0b');
    ASSERT_EQ(framed->substr(framed->size() - 2), "\x1c\r");
    auto back = mllp::unframe(std::string_view(*framed).substr(1, framed->size() - 3), mode);
    ASSERT_TRUE(back.has_value()) << vorlent::config::to_string(mode);
    EXPECT_EQ(*back, payload);
  }
}

TEST(Mllp, FindBlock) {
  // Nothing is found with no start byte, with the trailer straight after the start byte, or with
  // the trailer before it.
  EXPECT_FALSE(mllp::find_block("abc").has_value());
  EXPECT_FALSE(mllp::find_block("\x0b\x1c\r").has_value());
  EXPECT_FALSE(mllp::find_block("\x1c\r\x0b").has_value());
  auto b = mllp::find_block("xx\x0b" "A\x1c\r\x0b" "B\x1c\r");
  ASSERT_TRUE(b.has_value());
  // start is the index of the start byte and end that of the 0x1C byte of the first frame; the
  // second frame is not reported.
  EXPECT_EQ(b->start, 2u);
  EXPECT_EQ(b->end, 4u);
}

}  // namespace
