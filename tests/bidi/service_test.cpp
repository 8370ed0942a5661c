/*
 * Tests the parsing and waiting that the bidirectional answer path relies on. BidiResponse::parse
 * keeps a field only when its JSON type matches, and it never turns bad input into an error
 * response. await_bidi_response takes queued answers in order, updating the service's
 * action_run_id and last_response as it goes, and a timeout yields an error response that leaves
 * the run id alone. Each BidiService is built around the handle that pre_register_service returns
 * for its request id, and dispatch_bidirectional_response for that id feeds it.
 * MessageRecord::from_create_reply falls back to the caller's request and session ids.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>

#include "bidi/hub.hpp"
#include "bidi/service.hpp"
#include "support/co_run.hpp"

namespace {

using namespace std::chrono_literals;
using vorlent::bidi::BidiHub;
using vorlent::bidi::BidiResponse;
using vorlent::bidi::BidiService;
using vorlent::test::co_run;

// Each case gives raw text and what parse must keep. In the second case message is an object and
// action_run_id a number, so both are dropped (0 packets, no id). In the third, message is a
// string, so there are 0 packets.
TEST(BidiResponse, ParseKeepsOnlyWellTypedFields) {
  struct Case {
    const char* text;
    std::size_t packets;
    std::optional<std::string> action_run_id;
    std::optional<std::string> return_queue_name;
  };
  const Case cases[] = {
      {R"({"message":[1,"two",{"three":3}],"action_run_id":"a1","return_queue_name":"q"})", 3, "a1", "q"},
      {R"({"message":{"not":"an array"},"action_run_id":7})", 0, std::nullopt, std::nullopt},
      {R"({"message":"text","request_id":"r","async":true})", 0, std::nullopt, std::nullopt},
      {R"(["message"])", 0, std::nullopt, std::nullopt},
      {"not json", 0, std::nullopt, std::nullopt},
  };
  // A top-level array and non-JSON text both give an empty response, and no case sets has_error,
  // so malformed input never becomes an error response.
  for (const auto& c : cases) {
    const auto response = BidiResponse::parse(c.text);
    EXPECT_EQ(response.message.size(), c.packets) << c.text;
    EXPECT_EQ(response.action_run_id, c.action_run_id) << c.text;
    EXPECT_EQ(response.return_queue_name, c.return_queue_name) << c.text;
    EXPECT_FALSE(response.has_error()) << c.text;
  }
  // request_id is read as well, though the table does not check it.
  EXPECT_EQ(BidiResponse::parse(R"({"request_id":"r7"})").request_id, "r7");

  // An answer nested deeper than 32 levels (DICOM JSON sequences) is read, not dropped.
  std::string deep = "1";
  // Forty wraps plus the message array and the outer object put the innermost value 42 levels
  // deep. The message array holds one element, so one packet is expected.
  for (int i = 0; i < 40; ++i) deep = "[" + deep + "]";
  const auto nested = BidiResponse::parse(R"({"message":[)" + deep + R"(],"action_run_id":"a2"})");
  EXPECT_EQ(nested.message.size(), 1u);
  EXPECT_EQ(nested.action_run_id, "a2");

  // error() builds a single packet {"error": text}, marks has_error and leaves all three id fields
  // empty.
  const auto error = BidiResponse::error("boom");
  ASSERT_EQ(error.message.size(), 1u);
  EXPECT_EQ(boost::json::serialize(error.message[0]), R"({"error":"boom"})");
  EXPECT_TRUE(error.has_error());
  EXPECT_FALSE(error.action_run_id || error.request_id || error.return_queue_name);
}

TEST(AwaitBidiResponse, TakesAnswersInOrderAndTracksTheRunId) {
  auto hub = BidiHub::make();
  // A zero limit. Both answers are dispatched before the first wait, so they are already queued.
  BidiService service{"r1", std::nullopt, std::nullopt, 0s, hub->pre_register_service("r1")};
  hub->dispatch_bidirectional_response("r1", R"({"message":["a"],"action_run_id":"run-1"})");
  hub->dispatch_bidirectional_response("r1", R"({"message":["b"]})");

  // Answers already queued are taken even with a zero limit.
  auto first = co_run(vorlent::bidi::await_bidi_response(service));
  EXPECT_EQ(first.message.at(0).as_string(), "a");
  EXPECT_EQ(service.action_run_id, "run-1");
  auto second = co_run(vorlent::bidi::await_bidi_response(service));
  EXPECT_EQ(second.message.at(0).as_string(), "b");
  EXPECT_EQ(service.action_run_id, std::nullopt);  // an answer without one clears it
  ASSERT_TRUE(service.last_response.has_value());
  EXPECT_EQ(service.last_response->message.at(0).as_string(), "b");
}

// The service starts with run id run-0 and a 1500 ms limit. The expected text says 1s, so the
// limit is shown in whole seconds, cut down rather than rounded.
TEST(AwaitBidiResponse, TimeoutGivesAnErrorResponseAndKeepsTheRunId) {
  auto hub = BidiHub::make();
  BidiService service{"r1", std::string("run-0"), std::nullopt, 1500ms,
                      hub->pre_register_service("r1")};
  const auto started = std::chrono::steady_clock::now();
  auto response = co_run(vorlent::bidi::await_bidi_response(service));
  // The 1400 ms lower bound allows some timer slack while still proving that the wait lasted about
  // as long as the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
  ASSERT_EQ(response.message.size(), 1u);
  EXPECT_EQ(boost::json::serialize(response.message[0]),
            R"({"error":"timed out after waiting 1s for a message"})");
  // A timeout keeps the earlier run id, unlike an answer that arrives without one.
  EXPECT_EQ(service.action_run_id, "run-0");
  ASSERT_TRUE(service.last_response.has_value());
  EXPECT_TRUE(service.last_response->has_error());

  // The service stays usable: the next wait takes a later answer.
  hub->dispatch_bidirectional_response("r1", R"({"message":["late"]})");
  EXPECT_EQ(co_run(vorlent::bidi::await_bidi_response(service)).message.at(0).as_string(), "late");
}

// An id is taken only if it is a string, and bidirectional only if it is a bool. request_id and
// session_id come from the reply when present, and otherwise from the "r" and "s" passed in. A
// reply that is not an object (an array, null) gives the fallbacks, an empty id and false. No
// record starts with a status.
TEST(MessageRecord, FromCreateReplyTakesOnlyWellTypedFields) {
  using vorlent::bidi::MessageRecord;
  struct Case {
    const char* reply;
    const char* id;
    const char* request_id;
    const char* session_id;
    bool bidirectional;
  };
  const Case cases[] = {
      {R"({"id":"m1","bidirectional":true})", "m1", "r", "s", true},
      {R"({"id":42,"bidirectional":"true"})", "", "r", "s", false},
      {R"({"id":"m2","request_id":"r2","session_id":"s2","bidirectional":false})", "m2", "r2", "s2", false},
      {R"(["id","m3"])", "", "r", "s", false},
      {"null", "", "r", "s", false},
  };
  for (const auto& c : cases) {
    auto record = MessageRecord::from_create_reply(boost::json::parse(c.reply), "r", "s");
    EXPECT_EQ(record->message_id, c.id) << c.reply;
    EXPECT_EQ(record->request_id, c.request_id) << c.reply;
    EXPECT_EQ(record->session_id, c.session_id) << c.reply;
    EXPECT_EQ(record->bidirectional, c.bidirectional) << c.reply;
    EXPECT_FALSE(record->status().has_value());
  }
}

}  // namespace
