/*
 * Table-driven checks of the bio helpers for text framed by RS (0x1E) and GS (0x1D). They cover
 * spotting the framing, cutting out complete frames, checking a frame's two-hex-digit checksum,
 * and scrubbing framing and control bytes down to printable text. Each failure prints the case's
 * text or name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/biomerieux.hpp"

namespace bio = vorlent::protocol::biomerieux;

namespace {

// Both RS and GS must occur, in either order; either one alone, or an empty text, does not count
// as this framing.
TEST(BiomerieuxFraming, DetectsSeparatorsInAnyOrder) {
  struct Case { std::string text; bool rs232; };
  const Case cases[] = {{"\x1dx\x1e", true}, {"\x1e\x1d", true}, {"\x1e" "abc", false}, {"\x1d", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(bio::is_rs232(c.text), c.rs232) << c.text;
}

// A frame runs from RS to a GS followed by two hex digits of either case. A GS followed by
// anything else stays inside the frame, and bytes outside frames are dropped.
TEST(BiomerieuxFraming, ExtractsCompleteFrames) {
  struct Case { std::string name; std::string text; std::vector<std::string> frames; };
  const Case cases[] = {
      {"one digit so far", "\x1e" "1R|1\x1d" "7", {}},
      {"second digit arrived", "\x1e" "1R|1\x1d" "7F", {"\x1e" "1R|1\x1d" "7F"}},
      {"two with noise", "\x05\x1e" "a\x1d" "0a\r\n\x1e" "b\x1d" "Bc\x04", {"\x1e" "a\x1d" "0a", "\x1e" "b\x1d" "Bc"}},
      {"GS without hex is text", "\x1e" "a\x1dzz\x1d" "12", {"\x1e" "a\x1dzz\x1d" "12"}},
      {"RS then GS only", "\x1e\x1d" "12", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(bio::extract_complete_frames(c.text), c.frames) << c.name;
}

// Worked case: 0x1E + 0x41 + 0x1D = 0x7C, so a received 7F mismatches while 7c matches once
// upper-cased. The expected 39 for two 0xFF bytes equals 0x1E + 0x1D with each 0xFF counted as -1.
TEST(BiomerieuxFraming, ChecksumCountsRsThroughGs) {
  struct Case { std::string frame; std::optional<bio::ChecksumCheck> result; };
  const Case cases[] = {
      {"\x1e" "A\x1d" "7F", bio::ChecksumCheck{"7C", "7F", false}},
      {"\x1e" "A\x1d" "7c", bio::ChecksumCheck{"7C", "7C", true}},
      {"xx\x1e" "A\x1d" "7C\x04", bio::ChecksumCheck{"7C", "7C", true}},
      {"\x1e\xFF\xFF\x1d" "39", bio::ChecksumCheck{"39", "39", true}},
      {"\x1e" "A\x1d" "7", std::nullopt},
      {"A\x1d" "7C", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bio::validate_frame_checksum(c.frame), c.result) << c.frame;
}

// Trailers such as ETX, ETB or GS plus two letters or digits go, and so does STX plus one digit.
TEST(BiomerieuxScrub, RemovesTrailersFrameStartsAndUnprintables) {
  struct Case { std::string name; std::string text; std::string plain; };
  const Case cases[] = {
      {"one frame", "\x05\x1e" "1R|1|\r\x1d" "3A\x04", "1R|1|"},
      {"controls only", "\x05\x04\r\n\x1e\x1d\x02\x03", ""},
      {"lower-case trailer", "a\x03" "ab" "b", "ab"},
      {"ASTM pieces", "\x05\x02" "1H|x\r\x17" "0F\r\n\x02" "2P|1\r\x03" "c4\r\n\x04", "H|xP|1"},
      {"STX with non-digit", "\x02H|\x02", "H|"},
      {"non-ASCII dropped", "caf\xE9\x7F!", "caf!"},
      // the trailer needs two letters or digits: ETX followed by one is kept as
      // text, the ETX then falls to the unprintable step
      {"short trailer", "x\x03" "a", "xa"},
      {"trailer before frame start", "\x1d" "99\x02" "5z", "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(bio::scrub(c.text), c.plain) << c.name;
}

}  // namespace
