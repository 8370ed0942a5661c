// HL7 queries answered through the cloud: the waiting road (the exchange waits on
// the connection for the cloud's answer) and the asynchronous road (the answer is
// pushed to the connection later), with the local backend standing in for the
// cloud.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "bidi/hub.hpp"
#include "bidi/message_record.hpp"
#include "support/connection_harness.hpp"
#include "support/fake_analyzer.hpp"

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The query's control id Q0001 is what the AE reply in the failure test must quote.
const std::vector<std::string> kQuery = {
    "MSH|^~\\&|ANALYZER|LAB|LIS|HOSP|20240101120000||QBP^Q11^QBP_Q11|Q0001|P|2.5.1",
    "QPD|WOS^Work Order Step^IHE_LABTF|Q0001|SPEC123", "RCP|I||R"};

// An order for the analyzer as the cloud sends it (UTF-8, "é" as two bytes).
const std::string kOrderUtf8 =
    "\x0bMSH|^~\\&|LIS|HOSP|ANALYZER|LAB|20240101120001||OML^O33^OML_O33|O1|P|2.5.1\rPID|1||12345||Caf\xc3\xa9\r\x1c\r";
// The same order as the analyzer receives it (Latin-1).
const std::string kOrderBytes =
    "\x0bMSH|^~\\&|LIS|HOSP|ANALYZER|LAB|20240101120001||OML^O33^OML_O33|O1|P|2.5.1\rPID|1||12345||Caf\xe9\r\x1c\r";
// The analyzer's positive reply to the order. The reject variant carries MSA AE and the text "bad
// order", which must appear in the recorded error.
const std::string kAnalyzerAck =
    mllp_block({"MSH|^~\\&|ANALYZER|LAB|LIS|HOSP|20240101120002||ACK^O33|A1|P|2.5.1", "MSA|AA|O1"});
const std::string kAnalyzerReject =
    mllp_block({"MSH|^~\\&|ANALYZER|LAB|LIS|HOSP|20240101120002||ACK^O33|A1|P|2.5.1", "MSA|AE|O1|bad order"});

// Builds the cloud's answer to request_id. Each packet becomes one string of the "message" array,
// and async adds "async": true.
std::string answer(const std::string& request_id, std::vector<std::string> packets, bool async) {
  json::object o;
  json::array message;
  for (auto& p : packets) message.emplace_back(p);
  o["message"] = std::move(message);
  o["request_id"] = request_id;
  o["action_run_id"] = "run-7";
  if (async) o["async"] = true;
  return json::serialize(o);
}

// The async road also keeps the connection open so later messages can follow. The one-second send
// timeout bounds how long an unanswered packet is waited for.
config::EndpointConfig bidi_config(bool async) {
  auto cfg = endpoint_config("hl7");
  cfg.enable_bidirectional_response = true;
  cfg.tcp_send_async_responses = async;
  cfg.always_open_connection = async;
  cfg.tcp_send_message_timeout = 1;
  return cfg;
}

// Request id of the last forwarded message, or an empty string when nothing was captured.
std::string request_of(const ConnectionHarness& h) {
  auto captured = h.local()->captured();
  return captured.empty() ? std::string() : captured.back().request_id;
}

// The cloud's two packets are converted from UTF-8 to Latin-1 before sending. The next packet goes
// out only after the analyzer replied to the previous one.
TEST(Hl7Bidirectional, WaitingRoadSendsTheAnswerAndPostsTheExchange) {
  ConnectionHarness h(bidi_config(false));
  auto hub = h.backend.bidi_hub();
  auto failures = h.play({
      send(mllp_block(kQuery)),
      expect_ack("AA"),
      expect_silence(100ms),  // nothing before the cloud answers
      act([&] { hub->dispatch_bidirectional_response(request_of(h), answer(request_of(h), {kOrderUtf8, kOrderUtf8}, false)); }),
      expect(kOrderBytes),
      send(kAnalyzerAck + "\n"),
      expect(kOrderBytes),
      send(kAnalyzerAck),
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  auto results = h.local()->results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].action_run_id, std::optional<std::string>("run-7"));
  ASSERT_EQ(results[0].result.size(), 2u);
  // "sent" is the cloud's text; "received" is the reply without LF, as UTF-8.
  EXPECT_EQ(results[0].result[0].at("sent").as_string(), kOrderUtf8);
  EXPECT_EQ(results[0].result[0].at("received").as_string(), kAnalyzerAck);
  // Once the exchange is posted, the hub keeps neither the service nor the record for that
  // request.
  EXPECT_FALSE(hub->has_service(request_of(h)));
  EXPECT_EQ(hub->record_for_request(request_of(h)), nullptr);
  EXPECT_TRUE(h.logged("info", "Received 2 packet(s) to send"));
}

// A disconnected orchestration status makes the connection answer the query itself with AE quoting
// Q0001. It then waits out the one-second timeout for a reply that never comes.
TEST(Hl7Bidirectional, FailedOrchestrationAnswersAeFromTheQuery) {
  ConnectionHarness h(bidi_config(false));
  auto hub = h.backend.bidi_hub();
  auto failures = h.play({
      send(mllp_block(kQuery)),
      expect_ack("AA"),
      act([&] {
        // The hub record found by request id supplies the message_id that orchestration status is
        // routed by.
        auto record = hub->record_for_request(request_of(h));
        bidi::OrchestrationStatus status;
        status.disconnected = true;
        hub->dispatch_orchestration_status(record->message_id, status);
      }),
      expect_ack("AE", "Q0001"),
      // The analyzer does not answer: the exchange is recorded with null.
      expect_silence(1300ms),
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_TRUE(h.logged("warn", "Orchestration failed / disconnected — starting failure flow"));
  auto results = h.local()->results();
  ASSERT_EQ(results.size(), 1u);
  // No cloud answer was used, so the result has no action_run_id.
  EXPECT_EQ(results[0].action_run_id, std::nullopt);
  ASSERT_EQ(results[0].result.size(), 2u);
  EXPECT_TRUE(results[0].result[0].at("received").is_null());
  EXPECT_EQ(results[0].result[1].at("error").at("type").as_string(), "NoResponseToSentFrame");
  EXPECT_TRUE(h.logged("warn", "Bidirectional flow ended with error: no response to sent frame"));
}

// In async mode an analyzer reply with an error stops the run before the second packet. The
// connection stays open and serves the next query.
TEST(Hl7Bidirectional, AsyncRoadWaitsForAnalyzerSilence) {
  ConnectionHarness h(bidi_config(true));
  auto hub = h.backend.bidi_hub();
  auto failures = h.play({
      send(mllp_block(kQuery)),
      expect_ack("AA"),
      act([&] { hub->dispatch_bidirectional_response(request_of(h), answer(request_of(h), {kOrderUtf8, kOrderUtf8}, true)); }),
      expect(kOrderBytes),
      // A reply with an error ends the run: the second packet is not sent.
      send(kAnalyzerReject),
      expect_silence(300ms),
      // The connection stays open for the next message.
      send(mllp_block(kQuery)),
      expect_ack("AA"),
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  auto results = h.local()->results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].action_run_id, std::optional<std::string>("run-7"));
  ASSERT_EQ(results[0].result.size(), 2u);
  // The second result entry records the error type, and its message keeps the analyzer's text.
  EXPECT_EQ(results[0].result[1].at("error").at("type").as_string(), "HL7ResponseError");
  EXPECT_NE(std::string(results[0].result[1].at("error").at("message").as_string()).find("bad order"),
            std::string::npos);
  // Both queries were forwarded, including the one sent after the failed run.
  EXPECT_EQ(h.local()->captured().size(), 2u);
}

// An async push without request_id is logged and dropped, with no result.
TEST(Hl7Bidirectional, AsyncAnswerWithoutRequestIdIsDropped) {
  ConnectionHarness h(bidi_config(true));
  auto hub = h.backend.bidi_hub();
  auto failures = h.play({
      send(mllp_block(kQuery)),
      expect_ack("AA"),
      act([&] { hub->push_async_response(request_of(h), R"({"message":["x"]})"); }),
      expect_silence(300ms),
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_TRUE(h.logged("warn", "discarding async response: no request_id"));
  EXPECT_TRUE(h.local()->results().empty());
}

// A plain ORU in waiting mode is ACKed and closed, and it leaves no service in the hub and no
// result.
TEST(Hl7Bidirectional, PlainMessageInWaitingModeIsNotKeptInTheHub) {
  ConnectionHarness h(bidi_config(false));
  auto failures = h.play({
      send(mllp_block({"MSH|^~\\&|A|B|C|D|20240101||ORU^R01|M1|P|2.5.1", "PID|1||1"})),
      expect_ack("AA"),
      expect_closed(),
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_FALSE(h.backend.bidi_hub()->has_service(request_of(h)));
  EXPECT_TRUE(h.local()->results().empty());
}

}  // namespace
}  // namespace vorlent::test
