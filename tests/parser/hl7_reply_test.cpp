/*
 * Checks the HL7 reply helpers against fixed ACK and query texts. llp_bytes writes a parsed
 * message into a block, reframe re-wraps text that may already be framed, parse_reply reads bytes
 * back into an error, no message or a message, and hl7_failure_response builds the error reply to
 * a query. Expected frames come from the local block helper and from the protocol layer's
 * mllp::frame, so each checksum mode is checked against a second path.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "parser/hl7/reply.hpp"
#include "protocol/hl7/mllp.hpp"

namespace {

using vorlent::config::Checksum;
using namespace vorlent::parser::hl7;

const std::string kAck = "MSH|^~\\&|DEV|LAB|||20240101||ACK^R01^ACK|A1|P|2.5.1\rMSA|AA|M1\r";
const std::string kQuery =
    "MSH|^~\\&|LIS|LAB|||T||QBP^Q11^QBP_Q11|Q7|P|2.5.1|||AL|NE\rQPD|WOS^Work Order Step^IHE_LABTF|TAG1|S1\rRCP|I\r";

// Plain block with no checksum: VT, the content, then FS and CR, which is exactly what None mode
// is expected to give.
std::string block(std::string_view content) { return "\x0b" + std::string(content) + "\x1c\r"; }

// The result is dereferenced unchecked, so callers pass content the framer accepts.
std::string hllp_block(std::string_view payload) {
  auto r = vorlent::protocol::hl7::mllp::frame(payload, Checksum::Hllp);
  return *r;
}

Message parsed(std::string_view text) { return *Message::parse(text); }

TEST(Hl7Reply, LlpBytesFramesTheWrittenMessage) {
  const Message ack = parsed(kAck);
  // SumMod256 keeps VT and the content in front and adds four bytes: two checksum digits before FS
  // CR, so 1 + n + 2 + 2 = n + 5.
  EXPECT_EQ(*llp_bytes(ack, Checksum::None), block(kAck));
  const std::string sum = *llp_bytes(ack, Checksum::SumMod256);
  EXPECT_EQ(sum.substr(0, kAck.size() + 1), "\x0b" + kAck);
  EXPECT_EQ(sum.size(), kAck.size() + 5);
  EXPECT_EQ(*llp_bytes(ack, Checksum::Hllp), hllp_block(kAck));
  EXPECT_EQ(llp_bytes(ack, Checksum::Hllp)->substr(1, 4), "D25\r");

  Message big = ack;
  // A 100000-byte NTE field pushes the written message past the Hllp limit, which the error
  // reports as max = 99999.
  big.segment_mut_or_add("NTE").fields.insert_or_assign(1, vorlent::protocol::hl7::Field::from_value(std::string(100000, 'x')));
  auto too_long = llp_bytes(big, Checksum::Hllp);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().max, 99999u);
}

TEST(Hl7Reply, Reframe) {
  struct Case { std::string text; Checksum mode; std::string bytes; };
  const std::string latin1 = "MSH|^~\\&|\xe9";  // é as one byte
  // None returns any input unchanged. Hllp takes the first block's content and drops bytes around
  // it. SumMod256 leaves text with no block or empty content alone, otherwise appends the low byte
  // of the content's byte sum: 0x61+0x62+0x63 = 0x126 gives 26, and existing digits count as
  // content, so 0x126+0x32+0x36 = 0x18E gives 8E.
  const Case cases[] = {
      {block(kAck), Checksum::None, block(kAck)},
      {kAck, Checksum::None, kAck},
      {latin1, Checksum::None, latin1},
      {block(kAck), Checksum::Hllp, hllp_block(kAck)},
      {"junk" + block(kAck) + "tail", Checksum::Hllp, hllp_block(kAck)},
      {kAck, Checksum::SumMod256, kAck},                       // no block: unchanged
      {"\x0b\x1c\r", Checksum::SumMod256, "\x0b\x1c\r"},       // no content: unchanged
      {block("abc"), Checksum::SumMod256, block("abc26")},
      {block("abc26"), Checksum::SumMod256, block("abc268E")},  // content framed anew as it is
  };
  for (const auto& c : cases) {
    auto r = reframe(c.text, c.mode);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
  // Content of 99995 bytes, below the 99999 limit, still cannot be reframed for Hllp.
  EXPECT_FALSE(reframe(block(std::string(99995, 'x')), Checksum::Hllp).has_value());
}

TEST(Hl7Reply, ParseReply) {
  struct Case { std::string bytes; Checksum mode; const char* outcome; };  // "message", "none" or an error text
  // Under SumMod256 the last two content bytes are read as the received sum, so kAck + 00 computes
  // 88 but reads 00. Hllp needs a Hllp frame and ignores noise and later blocks. Content without
  // MSH, or empty, gives none rather than an error.
  const Case cases[] = {
      {kAck, Checksum::SumMod256, "none"},                      // no VT
      {"\x0b\x1c\r", Checksum::SumMod256, "none"},               // no content
      {block(kAck + "00"), Checksum::SumMod256, "checksum mismatch: expected 88, received 00"},
      {block("x"), Checksum::SumMod256, "malformed block"},
      {hllp_block(kAck), Checksum::Hllp, "message"},
      {"noise" + hllp_block(kAck) + block("second"), Checksum::Hllp, "message"},
      {block(kAck), Checksum::Hllp, "malformed block"},
      {hllp_block("PID|1\r"), Checksum::Hllp, "none"},          // no MSH
      {kAck, Checksum::None, "message"},                        // bare text
      {block(kAck), Checksum::None, "message"},
      {"\x0b\x1c\r", Checksum::None, "none"},
      {"PID|1", Checksum::None, "none"},
  };
  for (const auto& c : cases) {
    auto r = parse_reply(c.bytes, c.mode);
    // An error becomes its text, an empty optional none, a present message message.
    const std::string outcome = !r.has_value() ? r.error().to_string() : (r->has_value() ? "message" : "none");
    EXPECT_EQ(outcome, c.outcome) << c.bytes;
    if (outcome == "message") {
      EXPECT_TRUE((*r)->is_ack());
      EXPECT_FALSE((*r)->has_error());
    }
  }
}

TEST(Hl7Reply, FailureResponseIsOnePlainBlockWithTheQuerysAe) {
  const auto texts = hl7_failure_response(parsed(kQuery));
  ASSERT_EQ(texts.size(), 1u);
  const std::string& t = texts[0];
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t.front(), '\x0b');
  EXPECT_EQ(t.substr(t.size() - 2), "\x1c\r");
  auto reply = parse_reply(t, Checksum::None);
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  const Message& m = **reply;
  // The reply echoes the query's control ID Q7 with AE, while QAK-2 still reads OK.
  EXPECT_EQ(m.segments[0].fields.find(9)->to_hl7(m.separators), "RSP^K11^RSP_K11");
  EXPECT_EQ(m.segment("MSA")->to_hl7(m.separators), "MSA|AE|Q7");
  EXPECT_EQ(m.segment("QAK")->field_value(2), "OK");
  EXPECT_TRUE(m.has_error());
  // Re-framed for the endpoint's mode, it reads back the same.
  auto framed = reframe(t, Checksum::Hllp);
  ASSERT_TRUE(framed.has_value());
  auto again = parse_reply(*framed, Checksum::Hllp);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->segment("MSA")->to_hl7(m.separators), "MSA|AE|Q7");
}

TEST(Hl7Reply, ErrorHashIsReachable) {
  // An empty message still appears as an empty string, with keys in the order message, type,
  // caught.
  EXPECT_EQ(boost::json::serialize(error_hash("FrameError", "")),
            R"({"error":{"message":"","type":"FrameError","caught":true}})");
}

}  // namespace
