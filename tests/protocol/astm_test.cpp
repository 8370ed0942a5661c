/*
 * Tests the ASTM helpers from raw bytes to messages. A transmission runs from ENQ to EOT,
 * extract_first_llp_segment isolates the first one, and frames are cut out and checksum-checked.
 * Their bodies are joined into CR-separated records by to_astm or, incrementally, by RecordText.
 * MessageEnds splits the record stream where a terminator record ends, keeping state across
 * frames. The local frame helper builds valid frames, so tests can state frames by their text
 * alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/astm.hpp"

namespace astm = vorlent::protocol::astm;
using namespace std::string_literals;

namespace {

// The first header frame of a transmission; its checksum (ETX counted, STX not) is E5.
const std::string kHeader = "\x02" "1H|\\^&\r\x03" "E5\r\n";

// A frame with the usual checksum (STX left out, terminator counted).
std::string frame(char number, const std::string& text, char terminator = astm::ETX) {
  // The checksum counts the frame number, the text and the terminator but not the STX. For
  // kHeader: 0x31+0x48+0x7C+0x5C+0x5E+0x26+0x0D+0x03 = 0x1E5, whose low byte gives E5.
  std::string counted = std::string(1, number) + text + terminator;
  unsigned sum = 0;
  for (char c : counted) sum += static_cast<unsigned char>(c);
  char hex[3];
  // Only the low byte is kept, as two upper-case hex digits; three bytes hold them and the
  // terminating NUL.
  std::snprintf(hex, sizeof hex, "%02X", sum & 0xFF);
  return "\x02"s + counted + hex + "\r\n";
}

TEST(AstmFrames, ExtractsCompleteFramesOnly) {
  const std::string f2 = frame('2', "P|1\r");
  struct Case { std::string name; std::string text; std::vector<std::string> frames; };
  // A frame counts only once STX, a terminator, two hex digits of either case and CR LF are all
  // there. Bytes between frames are dropped, and anything less yields no frame.
  const Case cases[] = {
      {"one and a half", kHeader + f2.substr(0, 6), {kHeader}},
      {"two with noise between", "xx" + kHeader + "\x05junk" + f2 + "\x04", {kHeader, f2}},
      {"non-hex checksum", "\x02" "1H\x03G1\r\n", {}},
      {"no CR LF yet", "\x02" "1H\x03" "AB\r", {}},
      {"STX then terminator only", "\x02\x03" "AB\r\n", {}},
      // the first terminator followed by hex and CR LF closes the frame; an ETB
      // inside the text not followed by a checksum is part of the text
      {"terminator inside", "\x02" "1a\x17zz\x03" "0f\r\n", {"\x02" "1a\x17zz\x03" "0f\r\n"}},
      // an STX with no complete frame after it swallows later STXs
      {"stray STX first", "\x02" "abc" + kHeader, {"\x02" "abc" + kHeader}},
      {"lower-case checksum", "\x02" "1H\x17" "ab\r\n", {"\x02" "1H\x17" "ab\r\n"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(astm::extract_complete_frames(c.text), c.frames) << c.name;
}

TEST(AstmFrames, SplitFrameIsFoundOnceJoined) {
  const std::string all = kHeader + frame('2', "P|1||abc\r") + frame('3', "L|1|N\r");
  // Cutting the stream at every position shows that a prefix yields a prefix of the whole result:
  // a frame is reported only once complete, and never differently.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    auto first = astm::extract_complete_frames(all.substr(0, cut));
    auto whole = astm::extract_complete_frames(all);
    ASSERT_EQ(whole.size(), 3u);
    ASSERT_LE(first.size(), whole.size());
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], whole[i]) << cut;
  }
}

TEST(AstmChecksum, GoldenVectorsAndSwitches) {
  struct Case {
    std::string name;
    std::string frame;
    bool stx, etx;
    std::optional<astm::ChecksumCheck> result;
  };
  // The switches choose whether the STX and the terminator are added to the sum: "A" alone is
  // 0x41, with STX 0x43, with STX and ETB 0x41+0x02+0x17 = 0x5A. The result holds the computed
  // digits, the received digits as written and whether they match ignoring case. No digits, no STX
  // or empty input gives nullopt.
  const Case cases[] = {
      {"usual switches", kHeader, false, true, astm::ChecksumCheck{"E5", "E5", true}},
      {"received lower case", "\x02" "1H|\\^&\r\x03" "e5\r\n", false, true, astm::ChecksumCheck{"E5", "e5", true}},
      {"wrong digits", "\x02" "1H|\\^&\r\x03" "E6\r\n", false, true, astm::ChecksumCheck{"E5", "E6", false}},
      {"both off counts the text only", "\x02" "A\x03" "41", false, false, astm::ChecksumCheck{"41", "41", true}},
      {"STX on, terminator off", "\x02" "A\x03" "43", true, false, astm::ChecksumCheck{"43", "43", true}},
      {"both on", "\x02" "A\x17" "5A", true, true, astm::ChecksumCheck{"5A", "5A", true}},
      {"sum wraps", "\x02\xFF\xFF\x03", false, false, std::nullopt},
      {"sum wraps, with digits", "\x02\xFF\xFF\x03" "fe", false, false, astm::ChecksumCheck{"FE", "fe", true}},
      {"no checksum digits", "\x02" "1H\x03\r\n", false, true, std::nullopt},
      {"no STX", "1H\x03" "AB\r\n", false, true, std::nullopt},
      {"empty", "", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(astm::validate_frame_checksum(c.frame, c.stx, c.etx), c.result) << c.name;
  }
}

TEST(AstmChecksum, EveryFrameFromTheBuilderIsValid) {
  // Frame numbers, Latin-1 bytes and both terminators are covered, each checked with STX off and
  // terminator on, as the helper sums.
  for (char n : {'0', '7'}) {
    for (const auto& text : {"R|1|^^^GLU|5.4|mmol/L\r"s, "\xE9\xFF"s, "P|1\r"s}) {
      for (char term : {astm::ETX, astm::ETB}) {
        const auto check = astm::validate_frame_checksum(frame(n, text, term), false, true);
        ASSERT_TRUE(check.has_value());
        EXPECT_TRUE(check->valid) << text;
      }
    }
  }
}

TEST(AstmFrameSequence, DigitAfterStx) {
  struct Case { std::string frame; std::optional<std::uint32_t> seq; };
  // A digit after STX is the sequence, any other byte gives 0, and nothing after STX or no leading
  // STX gives nullopt.
  const Case cases[] = {
      {"\x02" "7P", 7}, {"\x02" "0", 0}, {"\x02" "H|", 0}, {"\x02\xB9", 0},
      {"\x02", std::nullopt}, {"", std::nullopt}, {"1\x02", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(astm::extract_frame_sequence(c.frame), c.seq) << c.frame;
}

TEST(AstmTransmission, ShortestFirstTransmission) {
  struct Case { std::string text; std::optional<std::string> whole, inner; };
  // The closing EOT is searched from the second byte after ENQ, so the content is never empty: ENQ
  // EOT alone gives nothing, while in ENQ EOT EOT the first EOT is content. The flag picks the
  // inner text or the span with ENQ and EOT.
  const Case cases[] = {
      {"\x05\x04", std::nullopt, std::nullopt},
      {"\x05\x04\x04", "\x05\x04\x04", "\x04"},
      {"ab\x05x\ny\x04z\x05q\x04", "\x05x\ny\x04", "x\ny"},
      {"\x05no end", std::nullopt, std::nullopt},
      {"\x04\x05" "a\x04", "\x05" "a\x04", "a"},
      {"\x05\x05\x04", "\x05\x05\x04", "\x05"},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(astm::extract_first_llp_segment(c.text, false), c.whole) << c.text;
    EXPECT_EQ(astm::extract_first_llp_segment(c.text, true), c.inner) << c.text;
  }
}

TEST(AstmToRecords, JoinsFrameBodiesIntoRecords) {
  struct Case { std::string name; std::string text; std::string records; };
  // Bodies lose STX, digit (when present), terminator and checksum; an ETB joins a record across
  // frames, an unterminated frame is dropped, and Latin-1 bytes are kept unconverted.
  const Case cases[] = {
      {"two frames", "\x05" + kHeader + frame('2', "P|1\r") + "\x04", "H|\\^&\rP|1"},
      {"record split over ETB", "\x05" + frame('1', "P|1|ab", astm::ETB) + frame('2', "c\r") + "\x04", "P|1|abc"},
      {"no transmission", kHeader, ""},
      {"only the first transmission", "\x05" + frame('1', "A\r") + "\x04\x05" + frame('1', "B\r") + "\x04", "A"},
      {"leading white space trimmed", "\x05" + frame('1', " \t\xA0\x85R|1\r  \r\r\rL|1\r") + "\x04", "R|1\r\rL|1"},
      {"frame without digit", "\x05\x02" "H|x\r\x03" "00\r\n\x04", "H|x"},
      {"digit-only body", "\x05\x02" "1\x03\x04", ""},
      {"unterminated frame dropped", "\x05" + frame('1', "A\r") + "\x02" "2B\r\x04", "A"},
      {"STX inside a body is text", "\x05\x02" "1a\x02" "2b\r\x03" "00\r\n\x04", "a\x02" "2b"},
      {"Latin-1 kept", "\x05" + frame('1', "R|caf\xE9\r") + "\x04", "R|caf\xE9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(astm::to_astm(c.text), c.records) << c.name;
    // The same records built as the frames arrive.
    astm::RecordText built;
    // RecordText fed the inner transmission must match to_astm, including the empty result when
    // there is no transmission.
    if (const auto inside = astm::extract_first_llp_segment(c.text, true)) built.add_frames_in(*inside);
    EXPECT_EQ(built.text(), c.records) << c.name;
  }
}

// Records built a frame at a time give what the whole transmission gives, whatever the frames
// are cut into, and a frame added and taken back leaves no trace.
TEST(AstmToRecords, RecordTextFrameByFrameMatchesTheWholeTransmission) {
  const std::vector<std::vector<std::string>> transmissions = {
      {frame('1', "H|\\^&\r"), frame('2', "P|1\r"), frame('3', "L|1|N\r")},
      {frame('1', "P|1|ab", astm::ETB), frame('2', "c\r  "), frame('3', " \tR|1\r\r"), frame('4', "  \rL|1\r")},
      {frame('1', "\r\rA"), frame('2', "\xA0", astm::ETB), frame('3', "B\rC")},
  };
  for (const auto& frames : transmissions) {
    std::string whole = "\x05";
    astm::RecordText built;
    for (const auto& f : frames) {
      whole += f;
      // A frame added after a mark and undone by back_to must leave nothing behind, not even a
      // joined partial record.
      const astm::RecordText::Mark mark = built.mark();
      built.add_frame(frame('0', "X|refused\rL|1\r"));
      built.back_to(mark);
      built.add_frame(f);
    }
    whole += "\x04";
    EXPECT_EQ(built.text(), astm::to_astm(whole)) << whole;
    // take returns the text and leaves the builder empty.
    EXPECT_EQ(built.take(), astm::to_astm(whole));
    EXPECT_TRUE(built.text().empty());
  }
}

// Messages end where their terminator record ends (its CR, or the end of an ETX frame), in
// whatever frames the records are cut: the record text before that point is one message, what
// follows starts the next.
TEST(AstmToRecords, MessagesEndWhereTheirTerminatorRecordEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::vector<std::string> messages;  // ended ones, then what is left open
  };
  const Case cases[] = {
      {"one frame", {frame('1', "H|x\rL|1|N\r")}, {"H|x\rL|1|N", ""}},
      {"terminator split over ETB frames", {frame('1', "H|x\rL|1", astm::ETB), frame('2', "|N\r")},
       {"H|x\rL|1|N", ""}},
      {"the next header in the same frame", {frame('1', "H|x\rL|1|N\rH|\\^&|||B"), frame('2', "\rL|1\r")},
       {"H|x\rL|1|N", "H|\\^&|||B\rL|1", ""}},
      {"the next header split over ETB frames",
       {frame('1', "H|x\rL|1|N\rH|\\^", astm::ETB), frame('2', "&|||B\rP|1\r", astm::ETB), frame('3', "L|1\r")},
       {"H|x\rL|1|N", "H|\\^&|||B\rP|1\rL|1", ""}},
      {"an ETX frame ends its terminator record", {frame('1', "H|x\rL|1|N"), frame('2', "H|y\rL|1")},
       {"H|x\rL|1|N", "H|y\rL|1", ""}},
      {"an ETB frame does not", {frame('1', "H|x\rL|1|N", astm::ETB), frame('2', "\rH|y\r")},
       {"H|x\rL|1|N", "H|y"}},
      {"L inside a record is no terminator", {frame('1', "H|x\rP|1|L", astm::ETB), frame('2', "ab\r")},
       {"H|x\rP|1|Lab"}},
      {"leading white space before L", {frame('1', "H|x\r  L|1\r")}, {"H|x\rL|1", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    astm::RecordText records;
    astm::MessageEnds ends;
    std::vector<std::string> messages;
    for (const auto& f : c.frames) {
      const astm::FrameBody body = astm::frame_body(f);
      std::size_t from = 0;
      // next_end gives the offset just past a terminator record's end in this body, from the given
      // start; the text before it closes a message and the scan resumes there, so one body can end
      // several messages.
      while (const auto end = ends.next_end(body.text, from, body.last)) {
        records.add_text(body.text.substr(from, *end - from));
        from = *end;
        messages.push_back(records.take());
      }
      records.add_text(body.text.substr(from));
    }
    // The final take collects what is still open, which is empty when the last frame ended a
    // message.
    messages.push_back(records.take());
    EXPECT_EQ(messages, c.messages);
  }
}

}  // namespace
