/*
 * Checks the replies Message::build_ack makes for ORU requests, queries, and blank or oddly
 * separated messages against golden texts, after normalised masks the generated timestamp and
 * control id. Further tests check that two replies to one request differ only in control id. They
 * also check that a reply, and a segment copied from it, keep their texts after the request, its
 * buffer and the reply are gone, and how the ack version checks order version strings.
 */
#include <gtest/gtest.h>

#include "protocol/hl7/ack.hpp"
#include "protocol/parsed_hl7.hpp"

namespace {

using namespace vorlent::protocol::hl7;

using vorlent::test::parsed;

// An empty string counts as lower-case hex; callers check the length separately.
bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The reply's text with MSH-7 and MSH-10 replaced by T and ID, after checking their form.
std::string normalised(const Message& reply, std::size_t id_len) {
  // Works on a copy so the reply under test keeps its generated header.
  Message m = reply;
  Segment& msh = m.segments.at(0);
  const std::string time(msh.field_value(7));
  const std::string id(msh.field_value(10));
  // MSH-7 is only checked to be 14 digits, and MSH-10 to be lower-case hex of the length the case
  // expects (40 in the 2.6 case, 20 elsewhere).
  EXPECT_EQ(time.size(), 14u);
  EXPECT_TRUE(time.find_first_not_of("0123456789") == std::string::npos) << time;
  EXPECT_EQ(id.size(), id_len);
  EXPECT_TRUE(is_lower_hex(id)) << id;
  // Replacing both generated fields with fixed markers makes the text independent of the clock and
  // the random id, so golden strings can match exactly.
  msh.fields.insert_or_assign(7, Field::from_value("T"));
  msh.fields.insert_or_assign(10, Field::from_value("ID"));
  return m.to_hl7();
}

// An ORU^R01 from LIS at LAB with control id M1 and version 2.5.1; kQuery is a QBP query with
// control id Q7 and query tag TAG1.
constexpr const char* kOru = "MSH|^~\\&|LIS|LAB|||T||ORU^R01|M1|P|2.5.1\rPID|1\r";
constexpr const char* kQuery =
    "MSH|^~\\&|LIS|LAB|||T||QBP^Q11^QBP_Q11|Q7|P|2.5.1|||AL|NE\rQPD|WOS^Work Order Step^IHE_LABTF|TAG1|S1\rRCP|I\r";

// From the cases: the request's MSH-3/4 become the reply's MSH-5/6, and its control id fills
// MSA-2. An ORU answered AA says Message accepted whatever text is passed. An unknown code gets an
// Unknown Error text with ERR 207, and AE gets ERR 100. Below 2.5, compared as text, or without a
// trigger event, the type is bare ACK, and below 2.5 no ERR is added. A query gets RSP^K11^RSP_K11
// with QAK and QPD echoed, unless an error text is given.
TEST(Hl7Ack, GoldenReplies) {
  struct Case { const char* request; const char* code; std::optional<std::string> text; std::size_t id_len; const char* reply; };
  const Case cases[] = {
      {kOru, "AA", std::nullopt, 20,
       "MSH|^~\\&|Ostravine|Zendria|LIS|LAB|T||ACK^R01^ACK|ID|P|2.5.1|||NE|NE|AUS\rMSA|AA|M1|Message accepted\r"},
      {kOru, "AA", "ignored", 20,
       "MSH|^~\\&|Ostravine|Zendria|LIS|LAB|T||ACK^R01^ACK|ID|P|2.5.1|||NE|NE|AUS\rMSA|AA|M1|Message accepted\r"},
      {kOru, "AE", "checksum mismatch", 20,
       "MSH|^~\\&|Ostravine|Zendria|LIS|LAB|T||ACK^R01^ACK|ID|P|2.5.1|||NE|NE|AUS\rMSA|AE|M1|checksum mismatch\r"
       "ERR|||100^Segment sequence error^HL70357|E||||checksum mismatch\r"},
      {kOru, "aa", std::nullopt, 20,
       "MSH|^~\\&|Ostravine|Zendria|LIS|LAB|T||ACK^R01^ACK|ID|P|2.5.1|||NE|NE|AUS\r"
       "MSA|aa|M1|Unknown Error occurred aa\rERR|||207^Application internal error^HL70357|E||||Unknown Error occurred aa\r"},
      {"MSH|^~\\&|LIS|LAB|||T||ORU^R01|M1|P|2.3\r", "AR", std::nullopt, 20,
       "MSH|^~\\&|Ostravine|Zendria|LIS|LAB|T||ACK|ID|P|2.3|||NE|NE|AUS\rMSA|AR|M1|Unknown Error occurred AR\r"},
      {"MSH|^~\\&|LIS|LAB|||T||ORU^R01|M1|P|2.10\r", "AE", "x", 20,
       "MSH|^~\\&|Ostravine|Zendria|LIS|LAB|T||ACK|ID|P|2.10|||NE|NE|AUS\rMSA|AE|M1|x\r"},
      {"MSH|^~\\&|LIS|LAB|||T||ORU^R01|M1|P|2.6\r", "AR", "x", 40,
       "MSH|^~\\&|Ostravine|Zendria|LIS|LAB|T||ACK^R01^ACK|ID|P|2.6|||NE|NE|AUS\rMSA|AR|M1|x\r"
       "ERR|||207^Application internal error^HL70357|E||||x\r"},
      {"MSH|^~\\&|LIS|LAB|||T||ORU|M1|P|2.5\r", "AA", std::nullopt, 20,
       "MSH|^~\\&|Ostravine|Zendria|LIS|LAB|T||ACK|ID|P|2.5|||NE|NE|AUS\rMSA|AA|M1|Message accepted\r"},
      // A blank request: empty copies, version 2.5.1, an ERR for AE.
      {"MSH|^~\\&\r", "AE", "HL7 IHE 2.5 Cardinality and Usage Validation failed", 20,
       "MSH|^~\\&|Ostravine|Zendria|||T||ACK|ID|||||NE|NE|AUS\rMSA|AE||HL7 IHE 2.5 Cardinality and Usage Validation failed\r"
       "ERR|||100^Segment sequence error^HL70357|E||||HL7 IHE 2.5 Cardinality and Usage Validation failed\r"},
      // Queries.
      {kQuery, "AA", std::nullopt, 20,
       "MSH|^~\\&|Ostravine|Zendria|LIS|LAB|T||RSP^K11^RSP_K11|ID|P|2.5.1|||ER|NE|AUS|\rMSA|AA|Q7\r"
       "QAK|TAG1|OK|WOS^Work Order Step^IHE_LABTF\rQPD|WOS^Work Order Step^IHE_LABTF|TAG1|S1\r"},
      {kQuery, "AE", std::nullopt, 20,
       "MSH|^~\\&|Ostravine|Zendria|LIS|LAB|T||RSP^K11^RSP_K11|ID|P|2.5.1|||ER|NE|AUS|\rMSA|AE|Q7\r"
       "QAK|TAG1|OK|WOS^Work Order Step^IHE_LABTF\rQPD|WOS^Work Order Step^IHE_LABTF|TAG1|S1\r"},
      {kQuery, "AE", "text goes nowhere", 20,
       "MSH|^~\\&|Ostravine|Zendria|LIS|LAB|T||RSP^K11^RSP_K11|ID|P|2.5.1|||ER|NE|AUS|\rMSA|AE|Q7\rERR||Ostravine|207\r"},
      {"MSH|^~\\&|LIS|LAB|||T||QBP^Q11|Q7|P|2.4|||AL|AL|USA|UNICODE UTF-8\r", "AA", std::nullopt, 20,
       "MSH|^~\\&|Ostravine|Zendria|LIS|LAB|T||RSP|ID|P|2.4|||ER|AL|AUS|UNICODE UTF-8\rMSA|AA|Q7\rQAK||OK|\r"},
      // Another separator set is answered with the defaults.
      {"MSH#$%*!#LIS$X#LAB###T##ORU$R01#M1#P#2.5.1\r", "AA", std::nullopt, 20,
       "MSH|^~\\&|Ostravine|Zendria|LIS^X|LAB|T||ACK^R01^ACK|ID|P|2.5.1|||NE|NE|AUS\rMSA|AA|M1|Message accepted\r"},
  };
  for (const auto& c : cases) {
    // The std::optional<std::string_view> points into c.text, which outlives the call.
    const Message reply = Message::build_ack(parsed(c.request), c.code,
                                             c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    EXPECT_EQ(normalised(reply, c.id_len), c.reply) << c.request << " / " << c.code;
  }
}

TEST(Hl7Ack, BlankNewMessageAndRepeatedRepliesDifferOnlyInControlId) {
  const Message blank = Message::create();
  const Message a = Message::build_ack(blank, "AR", "The start block doesnt look like an HL7 message");
  EXPECT_EQ(a.segment("MSA")->to_hl7(a.separators), "MSA|AR||The start block doesnt look like an HL7 message");
  EXPECT_NE(a.segment("ERR"), nullptr);

  const Message req = parsed(kOru);
  for (int i = 0; i < 5; ++i) {
    Message x = Message::build_ack(req, "AA", std::nullopt);
    Message y = Message::build_ack(req, "AA", std::nullopt);
    // Each reply draws a fresh control id, so even two built back to back differ in MSH-10.
    EXPECT_NE(x.segments[0].field_value(10), y.segments[0].field_value(10));
    // If the clock ticked a second between the two builds, the timestamps differ; retry, up to
    // five times, until both fall in the same second.
    if (x.segments[0].field_value(7) != y.segments[0].field_value(7)) continue;  // crossed a second
    // With MSH-10 removed, everything else, timestamp included, must be equal.
    x.segments[0].fields.erase(10);
    y.segments[0].fields.erase(10);
    EXPECT_EQ(x, y);
    break;
  }
}

// A reply's copied fields read the request's received bytes: they stay valid
// after the request and its caller's buffer are gone.
TEST(Hl7Ack, RepliesOutliveTheirRequest) {
  // Declared outside the block so the replies survive the requests and their buffers.
  std::optional<Message> reply;
  std::optional<Message> query_reply;
  {
    std::string bytes = kOru;
    auto request = Message::parse(bytes);
    ASSERT_TRUE(request.has_value());
    reply = Message::build_ack(*request, "AE", "bad");
    std::string query_bytes = kQuery;
    auto query = Message::parse(query_bytes);
    ASSERT_TRUE(query.has_value());
    query_reply = Message::build_ack(*query, "AA", std::nullopt);
    // This is done while the requests still exist, so a reply still reading these buffers would
    // show Z characters in the texts checked below.
    bytes.assign(bytes.size(), 'Z');
    query_bytes.assign(query_bytes.size(), 'Z');
  }
  const std::string text = normalised(*reply, 20);
  EXPECT_EQ(text, "MSH|^~\\&|Ostravine|Zendria|LIS|LAB|T||ACK^R01^ACK|ID|P|2.5.1|||NE|NE|AUS\rMSA|AE|M1|bad\r"
                  "ERR|||100^Segment sequence error^HL70357|E||||bad\r");
  EXPECT_EQ(normalised(*query_reply, 20),
            "MSH|^~\\&|Ostravine|Zendria|LIS|LAB|T||RSP^K11^RSP_K11|ID|P|2.5.1|||ER|NE|AUS|\rMSA|AA|Q7\r"
            "QAK|TAG1|OK|WOS^Work Order Step^IHE_LABTF\rQPD|WOS^Work Order Step^IHE_LABTF|TAG1|S1\r");
  // A segment copied out of a reply owns its texts.
  const Segment qpd = *query_reply->segment("QPD");
  query_reply.reset();
  EXPECT_EQ(qpd.to_hl7(SeparatorChars{}), "QPD|WOS^Work Order Step^IHE_LABTF|TAG1|S1");
}

// Versions compare as strings, so 2.10 sorts below 2.5 ('1' < '5'). An empty version counts as up
// to 2.5.1 but not from 2.5, and 3 is above both bounds.
TEST(Hl7Ack, VersionsCompareAsText) {
  struct Case { const char* v; bool from_2_5; bool up_to_2_5_1; };
  const Case cases[] = {
      {"2.5", true, true}, {"2.5.1", true, true}, {"2.4", false, true}, {"2.10", false, true},
      {"2.6", true, false}, {"2.5.2", true, false}, {"", false, true}, {"3", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ack::version_from_2_5(c.v), c.from_2_5) << c.v;
    EXPECT_EQ(ack::version_up_to_2_5_1(c.v), c.up_to_2_5_1) << c.v;
  }
}

}  // namespace
