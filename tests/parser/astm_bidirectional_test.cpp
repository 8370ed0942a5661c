// The ASTM bidirectional loop against a scripted analyzer over loopback TCP:
// establishment, transfer, NAK retries and limits, the analyzer's control
// bytes in each phase, the neutral check with and without contention handling,
// waiting for the cloud, the failure answers, and the result that is posted.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <vector>

#include "backend.hpp"
#include "bidi/hub.hpp"
#include "bidi/message_record.hpp"
#include "net/connection.hpp"
#include "parser/astm/bidirectional.hpp"
#include "parser/astm/helpers.hpp"
#include "protocol/ascii.hpp"
#include "protocol/astm.hpp"
#include "support/astm_script.hpp"
#include "support/connection_harness.hpp"
#include "support/fake_analyzer.hpp"

namespace vorlent::test {
namespace {

using namespace astm;

using namespace std::chrono_literals;
namespace json = boost::json;
using net::connection::Connection;
using parser::astm::AstmBidiAsync;
using parser::astm::AstmBidiService;
using Kind = ProtocolError::Kind;

// F1 is frame 1 ending in ETB (0x17), so it is an intermediate frame carrying the header; F2 is
// frame 2 with the default ending and holds the order and terminator records.
const std::string F1 = frame(1, "H|\\^&\r", '\x17');
const std::string F2 = frame(2, "O|1|SPEC1||^^^GLU\rL|1|N\r");

// Short loop timings given to every astm_bidirectional_loop call below, so the waits inside the
// loop take tens of milliseconds and the cases finish quickly.
const parser::astm::AstmTimings kQuick{std::chrono::milliseconds(20), std::chrono::milliseconds(50)};

// The send timeout of 1 is what the "no reply in time" case outlasts with 1200 ms of silence to
// get NoResponseToSentFrame.
config::EndpointConfig astm_send_config() {
  auto cfg = endpoint_config("astm");
  cfg.tcp_send_message_timeout = 1;
  return cfg;
}

// Builds one expected exchange record: the text written and the analyzer's reply, or JSON null
// when nothing was read after it, as for the closing EOT.
json::value entry(const std::string& sent, std::optional<std::string> received) {
  json::object o;
  o["sent"] = sent;
  if (received) {
    o["received"] = *received;
  } else {
    o["received"] = nullptr;
  }
  return o;
}

// Builds the record posted after an error: type is the ProtocolError kind's name, message its
// text, and caught is always true.
json::value error_entry(const std::string& type, const std::string& message) {
  json::object inner;
  inner["message"] = message;
  inner["type"] = type;
  inner["caught"] = true;
  json::object o;
  o["error"] = std::move(inner);
  return o;
}

// failures is the scripted analyzer's list of mismatches (empty means the script played out).
// result stays unset if the loop never finished. pending is the connection's unread bytes after
// the loop.
struct Outcome {
  std::vector<std::string> failures;
  std::optional<net::connection::Result<void>> result;
  std::string pending;
};

// Runs the loop with the texts of an asynchronous answer (origin Async).
Outcome send_async(ConnectionHarness& runner, std::vector<std::string> texts, std::vector<AnalyzerStep> steps,
                   std::string pending = {}) {
  // conn.pending is preloaded as bytes already read from the analyzer, and the Async origin's
  // "run-9" becomes the posted action_run_id. The coroutine captures out, texts and pending by
  // reference, so it relies on play_routine running it to the end before this function returns.
  Outcome out;
  out.failures = play_routine(runner, std::move(steps), [&](Connection& conn) -> boost::asio::awaitable<void> {
    conn.pending = pending;
    AstmBidiAsync origin{std::string("run-9")};
    auto looping = parser::astm::astm_bidirectional_loop(conn, texts, origin, kQuick);
    out.result = co_await std::move(looping);
    out.pending = conn.pending;
  });
  return out;
}

// Returns the exchange array of the most recent posted result, or an empty vector when nothing was
// posted.
std::vector<json::value> posted(const ConnectionHarness& runner) {
  const auto results = runner.local()->results();
  if (results.empty()) return {};
  return results.back().result;
}

// Serializes each entry through visible(), one per line, so a mismatch between posted and expected
// exchanges prints as comparable text.
std::string show(const std::vector<json::value>& entries) {
  std::string out;
  for (const auto& e : entries) out += visible(json::serialize(e)) + "\n";
  return out;
}

// Normalizing adds the establishment and closing bytes, so the loop writes ENQ, F1, F2 and EOT in
// that order, as the scripts below expect.
const std::vector<std::string> kFrames = parser::astm::astm_normalize_send({F1, F2});

TEST(AstmBidirectional, SendsFramesAndPostsTheExchange) {
  struct Case {
    const char* name;
    std::vector<AnalyzerStep> steps;
    std::vector<json::value> entries;
  };
  // Each case scripts the analyzer's replies and lists the exchange records that must be posted.
  // The ACK plus CRLF reply in the first case is recorded as ACK plus CR.
  const std::vector<Case> cases = {
      {"every frame acknowledged",
       {expect(ENQ), send(ACK), expect(F1), send(ACK + "\r\n"), expect(F2), send(ACK), expect(EOT),
        expect_silence(100ms)},
       {entry(ENQ, ACK), entry(F1, ACK + "\r"), entry(F2, ACK), entry(EOT, std::nullopt)}},
      {"a NAK is answered by the same frame again",
       {expect(ENQ), send(ACK), expect(F1), send(NAK), expect(F1), send(ACK), expect(F2), send(ACK), expect(EOT)},
       {entry(ENQ, ACK), entry(F1, NAK), entry(F1, ACK), entry(F2, ACK), entry(EOT, std::nullopt)}},
      {"a reply with NAK and ACK counts as NAK",
       {expect(ENQ), send(ACK), expect(F1), send(ACK + NAK), expect(F1), send(ACK), expect(F2), send(ACK),
        expect(EOT)},
       {entry(ENQ, ACK), entry(F1, ACK + NAK), entry(F1, ACK), entry(F2, ACK), entry(EOT, std::nullopt)}},
  };
  // A fresh harness per case keeps the posted results and logs of one case out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionHarness runner(astm_send_config());
    auto out = send_async(runner, kFrames, c.steps);
    EXPECT_EQ(out.failures, std::vector<std::string>{});
    ASSERT_TRUE(out.result && out.result->has_value()) << out.result->error().to_string();
    EXPECT_EQ(show(posted(runner)), show(c.entries));
    ASSERT_EQ(runner.local()->results().size(), 1u);
    // The run id comes from the AstmBidiAsync origin built in send_async.
    EXPECT_EQ(runner.local()->results()[0].action_run_id, std::optional<std::string>("run-9"));
    EXPECT_TRUE(runner.logged("info", "+++ START: BI-DIRECTIONAL LOOP +++"));
    EXPECT_TRUE(runner.logged("info", "+++ END: BI-DIRECTIONAL LOOP +++"));
  }
}

// The exchange records cloud text as the cloud wrote it: "é" went out as E9, "€" as its
// UTF-8 bytes, and both read back as UTF-8.
TEST(AstmBidirectional, SentTextKeepsCharactersAboveLatin1) {
  const std::string record = "O|1|\xC3\xA9\xE2\x82\xAC\rL|1|N\r";  // from the cloud, UTF-8
  // The cloud's UTF-8 text is turned into instrument bytes before framing, as the loop would send
  // it to the analyzer.
  const auto frames = parser::astm::astm_normalize_send({frame(1, protocol::ascii::utf8_to_instrument_bytes(record))});
  ASSERT_EQ(frames.size(), 3u);  // ENQ, the frame, EOT
  ConnectionHarness runner(astm_send_config());
  auto out = send_async(runner, frames, {expect(ENQ), send(ACK), expect(frames[1]), send(ACK), expect(EOT)});
  EXPECT_EQ(out.failures, std::vector<std::string>{});
  const auto entries = posted(runner);
  ASSERT_EQ(entries.size(), 3u);
  // entries[1] is the frame's record, between the ENQ and EOT records.
  const std::string sent(entries[1].at("sent").as_string());
  // The posted text must hold the original UTF-8 sequence, not the instrument bytes that went over
  // the line.
  EXPECT_NE(sent.find("\xC3\xA9\xE2\x82\xAC"), std::string::npos) << visible(sent);
}

// NAKs are counted over the whole run, not per frame: F1 takes three NAKs and F2 two, so the next
// NAK is the sixth. The loop then writes EOT instead of resending F2, and the run still ends
// without an error.
TEST(AstmBidirectional, SixthNakOfTheRunEndsWithEot) {
  ConnectionHarness runner(astm_send_config());
  std::vector<AnalyzerStep> steps = {expect(ENQ), send(ACK), expect(F1)};
  for (int i = 0; i < 3; ++i) steps.insert(steps.end(), {send(NAK), expect(F1)});
  steps.insert(steps.end(), {send(ACK), expect(F2)});
  for (int i = 0; i < 2; ++i) steps.insert(steps.end(), {send(NAK), expect(F2)});
  steps.insert(steps.end(), {send(NAK), expect(EOT), expect_silence(100ms)});
  auto out = send_async(runner, kFrames, steps);
  EXPECT_EQ(out.failures, std::vector<std::string>{});
  ASSERT_TRUE(out.result && out.result->has_value());
  const auto entries = posted(runner);
  ASSERT_FALSE(entries.empty());
  // The last posted record is that EOT, with no reply read after it.
  EXPECT_EQ(json::serialize(entries.back()), json::serialize(entry(EOT, std::nullopt)));
}

TEST(AstmBidirectional, AnalyzerControlBytesEndTheRunWithTheirError) {
  struct Case {
    const char* name;
    std::vector<AnalyzerStep> steps;
    Kind error;
    std::vector<json::value> entries;
  };
  // One case per control byte and phase. Each expects the matching ProtocolError kind and an error
  // record after the exchanges that took place. An ENQ+ACK reply during transfer counts as an ENQ.
  const std::vector<Case> cases = {
      {"NAK of the ENQ", {expect(ENQ), send(NAK), expect_silence(100ms)}, Kind::NackReceivedInEstablishmentPhase,
       {entry(ENQ, NAK), error_entry("NackReceivedInEstablishmentPhase", "NACK received in establishment phase")}},
      {"ENQ answering the ENQ", {expect(ENQ), send(ENQ), expect_silence(100ms)}, Kind::ContentionDetected,
       {entry(ENQ, ENQ), error_entry("ContentionDetected", "contention detected")}},
      {"EOT answering the ENQ", {expect(ENQ), send(EOT), expect_silence(100ms)},
       Kind::EotReceivedInEstablishmentPhase,
       {entry(ENQ, EOT), error_entry("EotReceivedInEstablishmentPhase", "EOT received in establishment phase")}},
      {"ENQ during transfer", {expect(ENQ), send(ACK), expect(F1), send(ENQ + ACK), expect_silence(100ms)},
       Kind::EnqReceivedInTransferPhase,
       {entry(ENQ, ACK), entry(F1, ENQ + ACK),
        error_entry("EnqReceivedInTransferPhase", "ENQ received in transfer phase")}},
      {"EOT during transfer", {expect(ENQ), send(ACK), expect(F1), send(EOT), expect_silence(100ms)},
       Kind::EotReceivedInTransferPhase,
       {entry(ENQ, ACK), entry(F1, EOT), error_entry("EotReceivedInTransferPhase", "EOT received in transfer phase")}},
      {"no reply in time", {expect(ENQ), send(ACK), expect(F1), expect_silence(1200ms)}, Kind::NoResponseToSentFrame,
       {entry(ENQ, ACK), error_entry("NoResponseToSentFrame", "No response to sent frame")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionHarness runner(astm_send_config());
    auto out = send_async(runner, kFrames, c.steps);
    EXPECT_EQ(out.failures, std::vector<std::string>{});
    // Every case here ends the loop with an error rather than a value.
    ASSERT_TRUE(out.result && !out.result->has_value());
    EXPECT_EQ(out.result->error().kind(), c.error);
    EXPECT_EQ(show(posted(runner)), show(c.entries));
    // The warning carries the error's own text, so the log and the returned error agree.
    EXPECT_TRUE(runner.logged("warn", "ASTM bidirectional flow ended: " + out.result->error().to_string()));
  }
}

TEST(AstmBidirectional, NeutralCheckHandsTheAnalyzersTrafficBack) {
  struct Case {
    const char* name;
    std::string waiting;
    Kind error;
  };
  // The waiting bytes stand for traffic the analyzer sent before the loop began. Each kind of
  // traffic maps to its own error.
  const std::vector<Case> cases = {
      {"analyzer wants to send", ENQ + F1, Kind::ContentionDetected},
      {"stray EOT", EOT, Kind::EotReceivedBeforeEstablishmentPhase},
      {"stray NAK", NAK, Kind::NackReceivedBeforeEstablishmentPhase},
      {"other bytes", "junk", Kind::UnexpectedMessageReceived},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionHarness runner(astm_send_config());
    // Nothing is sent, and the analyzer keeps the line until the flow has given up (a close of
    // its own, a fixed silence later, could reach a flow that a loaded machine started late).
    auto out = send_async(runner, kFrames, {expect_closed()}, c.waiting);
    EXPECT_EQ(out.failures, std::vector<std::string>{});
    ASSERT_TRUE(out.result && !out.result->has_value());
    EXPECT_EQ(out.result->error().kind(), c.error);
    // The analyzer's bytes are left in pending untouched, so the next reader still sees them.
    EXPECT_EQ(out.pending, c.waiting);
    // Posted (the origin is not held back: asynchronous mode is off here).
    ASSERT_EQ(posted(runner).size(), 1u);
  }

  // In asynchronous mode a refused answer is offered again later: nothing is posted.
  auto cfg = astm_send_config();
  // The same ENQ with asynchronous responses on ends with ContentionDetected but posts nothing.
  cfg.tcp_send_async_responses = true;
  ConnectionHarness async_runner(cfg);
  auto out = send_async(async_runner, kFrames, {expect_closed()}, ENQ);
  ASSERT_TRUE(out.result && !out.result->has_value());
  EXPECT_EQ(out.result->error().kind(), Kind::ContentionDetected);
  EXPECT_TRUE(async_runner.local()->results().empty());
}

// With contention handling on, a pending ENQ is answered by writing NAK and ENQ together, and the
// loop then runs the normal transfer.
TEST(AstmBidirectional, ContentionHandlingTakesTheLineWithNakEnq) {
  auto cfg = astm_send_config();
  cfg.astm_enable_enq_contention_handling = true;
  ConnectionHarness runner(cfg);
  auto out = send_async(runner, kFrames,
                        {expect(NAK + ENQ), send(ACK), expect(F1), send(ACK), expect(F2), send(ACK), expect(EOT)},
                        ENQ);
  EXPECT_EQ(out.failures, std::vector<std::string>{});
  ASSERT_TRUE(out.result && out.result->has_value());
  // The combined NAK+ENQ write replaces the ENQ entry as the first exchange record.
  EXPECT_EQ(show(posted(runner)),
            show({entry(NAK + ENQ, ACK), entry(F1, ACK), entry(F2, ACK), entry(EOT, std::nullopt)}));
  EXPECT_TRUE(runner.logged("info", "from the analyzer in neutral phase"));
}

// Texts that are not frames go out back to back, so the analyzer sees "helloworld". Each text but
// the last is recorded with an empty reply, and the last with null.
TEST(AstmBidirectional, TextsWithoutFramesAreWrittenAsTheyAre) {
  ConnectionHarness runner(astm_send_config());
  auto out = send_async(runner, {"hello", "world"}, {expect("helloworld"), expect_silence(100ms)});
  EXPECT_EQ(out.failures, std::vector<std::string>{});
  ASSERT_TRUE(out.result && out.result->has_value());
  EXPECT_EQ(show(posted(runner)), show({entry("hello", ""), entry("world", std::nullopt)}));
}

// The waiting road: the loop waits on the message's record, then takes the
// cloud's answer from the exchange the hub queued it on.
struct Waiting {
  // The hub that routes the cloud's answer to the service registered under kRequestId.
  std::shared_ptr<bidi::BidiHub> hub;
  // The record whose orchestration status the loop watches while it waits.
  bidi::MessageRecordPtr record;
  // Optional so run_waiting can move the origin out; each Waiting therefore serves a single run.
  std::optional<AstmBidiService> origin;
};

// Pre-registering the service yields the channel the hub's dispatched answers arrive on. The
// record is registered under the same request id, and both go into the AstmBidiService origin
// together with a one-second duration.
Waiting waiting_exchange(ConnectionHarness& runner) {
  Waiting w;
  w.hub = runner.backend.bidi_hub();
  auto rx = w.hub->pre_register_service(kRequestId);
  w.record = bidi::MessageRecord::make("msg-1", kRequestId, runner.session_id, true);
  w.hub->register_record(kRequestId, w.record);
  bidi::BidiService service{kRequestId, std::nullopt, std::nullopt, std::chrono::seconds(1), std::move(rx)};
  w.origin.emplace(AstmBidiService{std::move(service), w.record});
  return w;
}

// The action_run_id "run-3" here is what the posted result must carry once the answer is used.
std::string cloud_answer(const std::string& request_id, json::array message) {
  json::object o;
  o["message"] = std::move(message);
  o["request_id"] = request_id;
  o["action_run_id"] = "run-3";
  return json::serialize(o);
}

// No texts are passed, so everything the loop sends comes from the cloud's answer or the record's
// status.
Outcome run_waiting(ConnectionHarness& runner, Waiting& w, std::vector<AnalyzerStep> steps) {
  Outcome out;
  out.failures = play_routine(runner, std::move(steps), [&](Connection& conn) -> boost::asio::awaitable<void> {
    std::vector<std::string> none;
    auto looping = parser::astm::astm_bidirectional_loop(conn, none, std::move(*w.origin), kQuick);
    out.result = co_await std::move(looping);
  });
  return out;
}

// The first 100 ms of silence shows the loop writes nothing until the answer is dispatched. In the
// answer, 42 is a non-string packet that must be skipped, leaving one frame to send.
TEST(AstmBidirectional, WaitsForTheCloudsAnswerAndSendsIt) {
  ConnectionHarness runner(astm_send_config());
  Waiting w = waiting_exchange(runner);
  // "é" from the cloud reaches the analyzer as the byte E9; a packet that is not
  // a string is skipped.
  const std::string order_utf8 = "\x02" "1O|1|Caf\xc3\xa9\r\x03" "4B\r\n";
  const std::string order_bytes = "\x02" "1O|1|Caf\xe9\r\x03" "4B\r\n";
  const std::string answer = cloud_answer(kRequestId, json::array{json::string(order_utf8), 42});
  auto out = run_waiting(runner, w,
                         {expect_silence(100ms),
                          act([&] { w.hub->dispatch_bidirectional_response(kRequestId, answer); }),
                          expect(ENQ), send(ACK), expect(order_bytes), send(ACK), expect(EOT)});
  EXPECT_EQ(out.failures, std::vector<std::string>{});
  ASSERT_TRUE(out.result && out.result->has_value());
  ASSERT_EQ(runner.local()->results().size(), 1u);
  EXPECT_EQ(runner.local()->results()[0].action_run_id, std::optional<std::string>("run-3"));
  const auto entries = posted(runner);
  ASSERT_EQ(entries.size(), 3u);
  // The posted text is UTF-8 again.
  EXPECT_NE(json::serialize(entries[1]).find("Caf\xc3\xa9"), std::string::npos);
  // After the run, the hub holds neither the service nor the record for the request.
  EXPECT_FALSE(w.hub->has_service(kRequestId));
  EXPECT_EQ(w.hub->record_for_request(kRequestId), nullptr);
}

// Only the exact lower-case "nack" makes the loop write a NAK, with EOT added when the
// session-ending flag is set. Other strategies write nothing and post nothing. Every case still
// returns a value.
TEST(AstmBidirectional, FailedOrchestrationAnswersByStrategy) {
  struct Case {
    const char* name;
    std::optional<std::string> strategy;
    bool eot_after_nak;
    std::string written;  // empty: nothing
  };
  const std::vector<Case> cases = {
      {"nack", "nack", false, NAK},
      {"nack then EOT", "nack", true, NAK + EOT},
      {"upper-case NACK is not the strategy", "NACK", false, ""},
      {"no strategy", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = astm_send_config();
    cfg.astm_error_response_strategy = c.strategy;
    cfg.send_eot_after_nack_for_terminating_session = c.eot_after_nak;
    ConnectionHarness runner(cfg);
    Waiting w = waiting_exchange(runner);
    bidi::OrchestrationStatus failed;
    failed.any_failed_with_bidirectional = true;
    // Marking the record failed while the loop waits is what triggers the failure answer; the 150
    // ms of silence afterwards checks that nothing more is written.
    std::vector<AnalyzerStep> steps = {act([&] { w.record->update_orchestration_status(failed); })};
    if (!c.written.empty()) steps.push_back(expect(c.written));
    steps.push_back(expect_silence(150ms));
    auto out = run_waiting(runner, w, steps);
    EXPECT_EQ(out.failures, std::vector<std::string>{});
    ASSERT_TRUE(out.result && out.result->has_value());
    if (c.written.empty()) {
      EXPECT_TRUE(runner.local()->results().empty());
    } else {
      EXPECT_EQ(show(posted(runner)), show({entry(c.written, std::nullopt)}));
    }
    // The service is dropped on every one of these paths, whether something was written or not.
    EXPECT_FALSE(w.hub->has_service(kRequestId));
  }
}

// A cloud answer holding an error sends the NAK strategy only when every run is finalised. While
// runs are still going, nothing is written and nothing is posted.
TEST(AstmBidirectional, CloudErrorAnswerSendsTheFailureOnlyWhenAllRunsAreFinal) {
  for (const bool finalised : {true, false}) {
    SCOPED_TRACE(finalised ? "finalised" : "still running");
    auto cfg = astm_send_config();
    cfg.astm_error_response_strategy = "nack";
    ConnectionHarness runner(cfg);
    Waiting w = waiting_exchange(runner);
    const std::string answer = cloud_answer(kRequestId, json::array{json::object{{"error", "no orders"}}});
    bidi::OrchestrationStatus status;
    status.all_finalised = finalised;
    // The status is updated before the answer is dispatched, so the loop sees the finalised flag
    // when it handles the error answer.
    std::vector<AnalyzerStep> steps = {act([&] {
      w.record->update_orchestration_status(status);
      w.hub->dispatch_bidirectional_response(kRequestId, answer);
    })};
    if (finalised) steps.push_back(expect(NAK));
    steps.push_back(expect_silence(150ms));
    auto out = run_waiting(runner, w, steps);
    EXPECT_EQ(out.failures, std::vector<std::string>{});
    ASSERT_TRUE(out.result && out.result->has_value());
    EXPECT_EQ(runner.local()->results().size(), finalised ? 1u : 0u);
  }
}

// With asynchronous responses on, the loop returns without waiting on the record: nothing is
// written or posted, and the service is still removed from the hub.
TEST(AstmBidirectional, AsynchronousEndpointDoesNotWaitOnTheRecord) {
  auto cfg = astm_send_config();
  cfg.tcp_send_async_responses = true;
  ConnectionHarness runner(cfg);
  Waiting w = waiting_exchange(runner);
  auto out = run_waiting(runner, w, {expect_silence(100ms)});
  EXPECT_EQ(out.failures, std::vector<std::string>{});
  ASSERT_TRUE(out.result && out.result->has_value());
  EXPECT_TRUE(runner.local()->results().empty());
  EXPECT_FALSE(w.hub->has_service(kRequestId));
}

}  // namespace
}  // namespace vorlent::test
