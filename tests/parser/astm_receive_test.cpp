// ASTM receive against a scripted analyzer over loopback TCP: establishment,
// frame acknowledgement, checks, split and merged reads, EOT and ENQ in each
// phase, NAK limits, time-outs, bioMérieux framing, the message limit, and what
// reaches the backend.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend.hpp"
#include "net/connection.hpp"
#include "parser/astm/receive.hpp"
#include "protocol/astm.hpp"
#include "rt/cancel.hpp"
#include "support/astm_script.hpp"
#include "support/connection_harness.hpp"
#include "support/eventually.hpp"
#include "support/fake_analyzer.hpp"

namespace vorlent::test {
namespace {

using namespace astm;

using namespace std::chrono_literals;
using net::connection::Connection;
using Kind = ProtocolError::Kind;

// A bioMérieux frame: RS, text, GS, checksum over RS..GS.
std::string bio_frame(const std::string& text) {
  // The checksum is taken over RS, the text and GS, and its hex digits follow GS with nothing
  // after them, so the last character of a bio_frame is a checksum digit.
  std::string body = "\x1e" + text + "\x1d";
  return body + protocol::astm::sum_mod_256_hex(body);
}

// Short protocol timings passed to every parse that receive runs, so the scripted exchanges finish
// quickly.
const parser::astm::AstmTimings kFast{std::chrono::milliseconds(20), std::chrono::milliseconds(50)};

// One unit of receive message time-out, which the scripted silences of 1200 and 1300 ms outlast,
// so the time-out cases end while the analyzer is still silent.
config::EndpointConfig astm_receive_config() {
  auto cfg = endpoint_config("astm");
  cfg.tcp_receive_message_timeout = 1;
  return cfg;
}

// Runs parse_astm_stream on `initial` against the script; gives the result.
struct Received {
  // Mismatches between the script and what the connector sent; empty when every step held.
  std::vector<std::string> failures;
  // Unset if the parse never finished within the routine.
  std::optional<net::connection::Result<void>> result;
  // Bytes left in the connection after the parse, copied once it returns, for what follows the
  // transmission.
  std::string pending;
};

// The connector side runs parse_astm_stream with `initial` as bytes already read before the parse,
// such as the analyzer's ENQ, which is why scripts begin by expecting the ACK rather than sending
// an ENQ.
Received receive(ConnectionHarness& runner, std::string initial, std::vector<AnalyzerStep> steps) {
  Received out;
  out.failures = play_routine(runner, std::move(steps), [&](Connection& conn) -> boost::asio::awaitable<void> {
    auto receiving = parser::astm::parse_astm_stream(initial, conn, kFast);
    out.result = co_await std::move(receiving);
    out.pending = conn.pending;
  });
  return out;
}

// Data of each message the local backend captured, in the order it arrived.
std::vector<std::string> forwarded(const ConnectionHarness& runner) {
  std::vector<std::string> out;
  for (const auto& m : runner.local()->captured()) out.push_back(m.data);
  return out;
}

const std::string kHeader = "H|\\^&|||ANALYZER";
const std::string kResult = "R|1|^^^GLU|5.4|mmol/L";
const std::string kEnd = "L|1|N";

struct FlowCase {
  const char* name;
  std::string initial;
  std::vector<AnalyzerStep> steps;
  std::vector<std::string> messages;  // forwarded, in order
};

TEST(AstmReceive, AcknowledgesFramesAndForwardsTheMessage) {
  const std::string f1 = frame(1, kHeader + "\r", '\x17');
  const std::string f2 = frame(2, kResult + "\r" + kEnd + "\r");
  const std::string joined = kHeader + "\r" + kResult + "\r" + kEnd;
  // Every case expects the same message: the CR between records survives the frame boundary, while
  // the CR after the terminator record is dropped.
  const std::vector<FlowCase> cases = {
      {"enq alone, frames one by one", ENQ,
       {expect(ACK), send(f1), expect(ACK), send(f2), expect(ACK), send(EOT), expect_silence(100ms)},
       {joined}},
      {"frame in the same read as the ENQ is not preceded by an ACK", ENQ + f1,
       {expect(ACK), send(f2), expect(ACK), send(EOT), expect_silence(100ms)},
       {joined}},
      {"frame split across reads", ENQ,
       {expect(ACK), send(f1.substr(0, 7)), expect_silence(100ms), send(f1.substr(7)), expect(ACK),
        send(f2), expect(ACK), send(EOT)},
       {joined}},
      {"several frames in one read", ENQ,
       {expect(ACK), send(f1 + f2), expect(ACK + ACK), send(EOT), expect_silence(100ms)},
       {joined}},
      {"frames in the EOT read are taken without acknowledgement", ENQ,
       {expect(ACK), send(f1), expect(ACK), send(f2 + EOT), expect_silence(100ms)},
       {joined}},
      {"bytes before the first frame are ignored", ENQ,
       {expect(ACK), send("noise\r\n" + f1), expect(ACK), send(f2), expect(ACK), send(EOT)},
       {joined}},
      {"latin-1 text stays bytes", ENQ,
       {expect(ACK), send(frame(1, "P|1||Caf\xe9\r")), expect(ACK), send(EOT)},
       {"P|1||Caf\xe9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case keeps captures and logs from one case out of the next.
    ConnectionHarness runner(astm_receive_config());
    auto r = receive(runner, c.initial, c.steps);
    EXPECT_EQ(r.failures, std::vector<std::string>{});
    ASSERT_TRUE(r.result.has_value());
    EXPECT_TRUE(r.result->has_value()) << r.result->error().to_string();
    EXPECT_EQ(forwarded(runner), c.messages);
    EXPECT_TRUE(runner.logged("info", "{{{ START: ASTM LLP PARSER }}}"));
    EXPECT_TRUE(runner.logged("info", "{{{ END: ASTM LLP PARSER }}}"));
    const auto captured = runner.local()->captured();
    // The request id, session id, format and endpoint must follow the first message to the
    // backend; kRequestId and session_id are the harness's own values.
    if (!captured.empty()) {
      EXPECT_EQ(captured[0].request_id, kRequestId);
      EXPECT_EQ(captured[0].session_id, runner.session_id);
      EXPECT_EQ(captured[0].format, "astm");
      EXPECT_EQ(captured[0].endpoint_id, "ep-1");
    }
  }
}

TEST(AstmReceive, FrameChecksRejectWithNakAndLeaveTheFrameOut) {
  struct Case {
    const char* name;
    bool check_sum;
    bool check_sequence;
    std::vector<AnalyzerStep> steps;
    std::string message;
  };
  // One corrupted copy of frame 1, refused by the checksum check but accepted when checks are off.
  const std::string bad = corrupt(frame(1, kHeader + "\r"));
  // The sequence case sends frame 2 first: it is refused, then frames 1 and 2 in order are
  // acknowledged, so only the accepted frames make up the message.
  const std::vector<Case> cases = {
      {"bad checksum refused, good resend accepted", true, false,
       {expect(ACK), send(bad), expect(NAK), send(frame(1, kHeader + "\r")), expect(ACK), send(EOT)},
       kHeader},
      {"checks off: bad checksum and numbers accepted", false, false,
       {expect(ACK), send(bad), expect(ACK), send(frame(5, kResult + "\r")), expect(ACK), send(EOT)},
       kHeader + "\r" + kResult},
      {"wrong number refused, expected one accepted", false, true,
       {expect(ACK), send(frame(2, kHeader + "\r")), expect(NAK), send(frame(1, kHeader + "\r")),
        expect(ACK), send(frame(2, kResult + "\r")), expect(ACK), send(EOT)},
       kHeader + "\r" + kResult},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = astm_receive_config();
    cfg.validate_frame_checksum = c.check_sum;
    cfg.validate_frame_sequence = c.check_sequence;
    ConnectionHarness runner(cfg);
    auto r = receive(runner, ENQ, c.steps);
    EXPECT_EQ(r.failures, std::vector<std::string>{});
    ASSERT_TRUE(r.result && r.result->has_value());
    EXPECT_EQ(forwarded(runner), std::vector<std::string>{c.message});
  }
}

// The analyzer repeats a frame whose ACK it missed: the repeat is acknowledged again (so the
// analyzer goes on) but the result is forwarded once. A frame that merely has the same text
// under the next number is a new frame.
TEST(AstmReceive, ARepeatedFrameIsAcknowledgedButAddedOnce) {
  // f1 and f2 end in ETB so the message stays open until f3, letting f2 be sent twice in the
  // middle.
  const std::string f1 = frame(1, kHeader + "\r", '\x17');
  const std::string f2 = frame(2, kResult + "\r", '\x17');
  const std::string f3 = frame(3, kEnd + "\r");
  // The repeat is caught whether or not frame numbers are checked.
  for (const bool check_sequence : {false, true}) {
    SCOPED_TRACE(check_sequence ? "numbers checked" : "numbers not checked");
    auto cfg = astm_receive_config();
    cfg.validate_frame_checksum = true;
    cfg.validate_frame_sequence = check_sequence;
    ConnectionHarness runner(cfg);
    auto r = receive(runner, ENQ,
                     {expect(ACK), send(f1), expect(ACK), send(f2), expect(ACK), send(f2), expect(ACK),
                      send(f3), expect(ACK), send(EOT)});
    EXPECT_EQ(r.failures, std::vector<std::string>{});
    ASSERT_TRUE(r.result && r.result->has_value());
    EXPECT_EQ(forwarded(runner), std::vector<std::string>{kHeader + "\r" + kResult + "\r" + kEnd});
    EXPECT_TRUE(runner.logged("warn", "Repeated frame acknowledged again, not adding it twice: " + f2));
  }
  // The same record under consecutive numbers is kept twice.
  ConnectionHarness runner(astm_receive_config());
  // Here the second C|1 comes under frame number 2, so it counts as new and both copies are
  // forwarded.
  auto r = receive(runner, ENQ,
                   {expect(ACK), send(frame(1, "C|1\r", '\x17')), expect(ACK),
                    send(frame(2, "C|1\r")), expect(ACK), send(EOT)});
  ASSERT_TRUE(r.result && r.result->has_value());
  EXPECT_EQ(forwarded(runner), std::vector<std::string>{"C|1\rC|1"});
}

// Nine frames with sequence checking on carry numbers past seven; all must be acknowledged and
// their records joined into one message.
TEST(AstmReceive, FrameNumbersWrapAfterSeven) {
  auto cfg = astm_receive_config();
  cfg.validate_frame_sequence = true;
  cfg.validate_frame_checksum = true;
  std::vector<AnalyzerStep> steps = {expect(ACK)};
  std::string expected;
  for (int n = 1; n <= 9; ++n) {
    const std::string record = "C|" + std::to_string(n) + "\r";
    // Only the ninth frame ends with ETX; the eight before it use ETB.
    steps.push_back(send(frame(n, record, n == 9 ? '\x03' : '\x17')));
    steps.push_back(expect(ACK));
    expected += record;
  }
  steps.push_back(send(EOT));
  ConnectionHarness runner(cfg);
  auto r = receive(runner, ENQ, steps);
  EXPECT_EQ(r.failures, std::vector<std::string>{});
  ASSERT_TRUE(r.result && r.result->has_value());
  // The forwarded message loses the CR after its last record.
  expected.pop_back();
  EXPECT_EQ(forwarded(runner), std::vector<std::string>{expected});
}

TEST(AstmReceive, PhaseErrorsEndTheTransmissionWithoutForwarding) {
  struct Case {
    const char* name;
    std::string initial;
    std::vector<AnalyzerStep> steps;
    Kind error;
  };
  // Each case ends in a ProtocolError of its own kind; the time-out case stays silent for 1300 ms,
  // beyond the one-unit receive message time-out.
  const std::vector<Case> cases = {
      {"EOT before the ENQ was acknowledged", ACK + ENQ, {send(EOT), expect_silence(100ms)},
       Kind::EotReceivedInEstablishmentPhase},
      {"ENQ during transfer", ENQ, {expect(ACK), send(frame(1, kHeader + "\r")), expect(ACK), send(ENQ),
                                    expect_silence(100ms)},
       Kind::EnqReceivedInTransferPhase},
      {"no data within the receive timeout", ENQ, {expect(ACK), send(frame(1, kHeader + "\r")), expect(ACK),
                                                   expect_silence(1300ms)},
       Kind::TimedOutReceivingMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionHarness runner(astm_receive_config());
    auto r = receive(runner, c.initial, c.steps);
    EXPECT_EQ(r.failures, std::vector<std::string>{});
    ASSERT_TRUE(r.result.has_value());
    ASSERT_FALSE(r.result->has_value());
    EXPECT_EQ(r.result->error().kind(), c.error);
    // Frames already acknowledged before the error still do not reach the backend.
    EXPECT_TRUE(runner.local()->captured().empty());
  }
  ConnectionHarness runner(astm_receive_config());
  // An ENQ acknowledged and then no frame at all is enough for the discard message to be logged.
  receive(runner, ENQ, {expect(ACK), expect_silence(1200ms)});
  EXPECT_TRUE(runner.logged("error", "No response received within timeout. Discarding partial message."));
}

TEST(AstmReceive, NaksResendTheLastAnswerAndTheSixthEndsWithEot) {
  const std::string bad = corrupt(frame(1, kHeader + "\r"));
  auto cfg = astm_receive_config();
  cfg.validate_frame_checksum = true;
  ConnectionHarness runner(cfg);
  // The analyzer answers the connector's NAK with a NAK of its own, six times in all.
  std::vector<AnalyzerStep> steps = {expect(ACK), send(bad), expect(NAK)};
  // Each of the first five brings the connector's last answer, the NAK, again.
  for (int i = 0; i < 5; ++i) {
    steps.push_back(send(NAK));
    steps.push_back(expect(NAK));  // the connector's last answer, again
  }
  // The sixth is one too many: the connector sends EOT and the parse ends with
  // TerminationPhaseDetected.
  steps.push_back(send(NAK));
  steps.push_back(expect(EOT));
  auto r = receive(runner, ENQ, steps);
  EXPECT_EQ(r.failures, std::vector<std::string>{});
  ASSERT_TRUE(r.result && !r.result->has_value());
  EXPECT_EQ(r.result->error().kind(), Kind::TerminationPhaseDetected);
  EXPECT_TRUE(runner.logged("info", "...resending last message"));

  // An ACK as the last answer is never sent again.
  ConnectionHarness quiet(astm_receive_config());
  // A NAK right after the ACK to the ENQ meets silence, and the transmission then goes on as
  // usual.
  auto q = receive(quiet, ENQ, {expect(ACK), send(NAK), expect_silence(150ms), send(frame(1, kEnd + "\r")),
                                expect(ACK), send(EOT)});
  EXPECT_EQ(q.failures, std::vector<std::string>{});
  ASSERT_TRUE(q.result && q.result->has_value());
  EXPECT_EQ(forwarded(quiet), std::vector<std::string>{kEnd});
}

TEST(AstmReceive, WhatFollowsTheTransmissionIsKeptForTheNextSession) {
  struct Case {
    const char* name;
    std::vector<AnalyzerStep> steps;
    std::vector<std::string> messages;
    std::string pending;
  };
  const std::string f1 = frame(1, kEnd + "\r");
  // In the first case the ENQ after the EOT stays in pending for the next session; in the second
  // the EOT comes before any frame, so nothing is forwarded and the ENQ and frame behind it are
  // left as they came.
  const std::vector<Case> cases = {
      {"next ENQ after the EOT", {expect(ACK), send(f1), expect(ACK), send(EOT + ENQ)}, {kEnd}, ENQ},
      {"empty transmission is not forwarded", {expect(ACK), send(EOT + ENQ + f1)}, {}, ENQ + f1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionHarness runner(astm_receive_config());
    auto r = receive(runner, ENQ, c.steps);
    EXPECT_EQ(r.failures, std::vector<std::string>{});
    ASSERT_TRUE(r.result && r.result->has_value());
    EXPECT_EQ(forwarded(runner), c.messages);
    EXPECT_EQ(r.pending, c.pending);
  }
}

// The analyzer gives up after an intermediate frame: what it had acknowledged is forwarded
// (never lost), with a warning that the message is incomplete.
TEST(AstmReceive, ATransmissionCutOffAfterAnIntermediateFrameIsForwardedWithAWarning) {
  auto cfg = astm_receive_config();
  cfg.validate_frame_checksum = true;
  ConnectionHarness runner(cfg);
  const std::string f1 = frame(1, kHeader + "\r", '\x17');
  // The last frame, ending in ETX, corrupted so the checksum check refuses each of its six sends.
  const std::string bad = corrupt(frame(2, kResult + "\r", '\x03'));
  std::vector<AnalyzerStep> steps = {expect(ACK), send(f1), expect(ACK)};
  for (int i = 0; i < 6; ++i) steps.insert(steps.end(), {send(bad), expect(NAK)});
  steps.push_back(send(EOT));  // the analyzer gives up
  steps.push_back(expect_silence(100ms));
  auto r = receive(runner, ENQ, steps);
  EXPECT_EQ(r.failures, std::vector<std::string>{});
  ASSERT_TRUE(r.result && r.result->has_value());
  // Only the acknowledged first frame is forwarded, without its trailing CR.
  EXPECT_EQ(forwarded(runner), std::vector<std::string>{kHeader});
  EXPECT_TRUE(runner.logged("warn", "Transmission ended after an intermediate frame."));
}

// The analyzer had the ACK of the frame holding the terminator record, so it counts the
// message as delivered: a transmission that ends without its EOT is forwarded all the same.
// One cut before the terminator record is dropped, as any partial message.
TEST(AstmReceive, AMessageWhoseTerminatorWasAcknowledgedIsForwardedWithoutItsEot) {
  // whole holds the terminator record in one ETX frame; cut stops before it, in an ETB frame.
  const std::string whole = frame(1, kHeader + "\r" + kResult + "\r" + kEnd + "\r");
  const std::string cut = frame(1, kHeader + "\r" + kResult + "\r", '\x17');
  struct Case {
    const char* name;
    std::string sent;
    AnalyzerStep end;
    std::vector<std::string> messages;
    const char* line;  // logged at "warn" (forwarded) or "error" (dropped)
  };
  // Each case acknowledges the frame and then ends without EOT, by silence longer than the receive
  // message time-out or by closing the stream.
  const std::vector<Case> cases = {
      {"no EOT within the receive timeout", whole, expect_silence(1300ms), {kHeader + "\r" + kResult + "\r" + kEnd},
       "No <EOT> received within timeout, after the terminator record was acknowledged"},
      {"the analyzer closes before its EOT", whole, close_stream(), {kHeader + "\r" + kResult + "\r" + kEnd},
       "Connection closed before the <EOT>, after the terminator record was acknowledged"},
      {"no EOT within the receive timeout, no terminator record", cut, expect_silence(1300ms), {},
       "No response received within timeout. Discarding partial message."},
      {"the analyzer closes before the terminator record", cut, close_stream(), {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionHarness runner(astm_receive_config());
    auto r = receive(runner, ENQ, {expect(ACK), send(c.sent), expect(ACK), c.end});
    EXPECT_EQ(r.failures, std::vector<std::string>{});
    EXPECT_EQ(forwarded(runner), c.messages);
    // The close before the terminator record has no log line to check.
    if (c.line != nullptr) {
      // The level follows the outcome: warn when the message went on, error when it was dropped.
      EXPECT_TRUE(runner.logged(c.messages.empty() ? "error" : "warn", c.line));
    }
  }
}

// A stop of the endpoint between the ACK of the frame with the terminator record and the EOT:
// the message went on before that ACK, so the connection ends at once and nothing is lost;
// a transmission cut before its terminator record is dropped.
TEST(AstmReceive, AStopAfterTheTerminatorsAckHasNothingLeftToForward) {
  const std::string whole = frame(1, kHeader + "\r" + kResult + "\r" + kEnd + "\r");
  const std::string cut = frame(1, kHeader + "\r" + kResult + "\r", '\x17');
  struct Case {
    const char* name;
    std::string sent;
    bool forwarded;
  };
  // Keeping the connection open between sessions changes nothing here: the stop ends it either
  // way.
  for (const bool always_open : {false, true}) {
    const std::vector<Case> cases = {
        {"after the terminator record", whole, true},
        {"cut before the terminator record", cut, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (always_open ? ", kept open" : ""));
      auto cfg = astm_receive_config();
      cfg.always_open_connection = always_open;
      ConnectionHarness runner(cfg);
      rt::CancellationToken stop;
      // run_connection gets the test's own token, not the harness's, so the script can cancel it
      // mid-session.
      runner.runner = [stop](Connection& conn, rt::CancellationToken) {
        return net::connection::run_connection(conn, stop);
      };
      // run_connection takes no initial text, so the script sends the ENQ itself; the stop comes
      // right after the ACK of the frame, before any EOT.
      std::vector<AnalyzerStep> steps = {send(ENQ), expect(ACK), send(c.sent), expect(ACK),
                                         act([stop] { stop.cancel(); }), expect_closed()};
      EXPECT_EQ(runner.play(steps, testing::limit_from_env("VORLENT_ASTM_STOP_LIMIT_MS", 3000ms)),
                std::vector<std::string>{});
      // The connection loop must end even when always_open_connection is set.
      EXPECT_TRUE(runner.loop_ended());
      // Whole message: forwarded before its ACK, so the stop finds nothing to discard; cut
      // message: dropped with the warning.
      if (c.forwarded) {
        EXPECT_EQ(forwarded(runner), std::vector<std::string>{kHeader + "\r" + kResult + "\r" + kEnd});
        EXPECT_FALSE(runner.logged("warn", "Stopping: the transmission in progress is discarded"));
      } else {
        EXPECT_EQ(forwarded(runner), std::vector<std::string>{});
        EXPECT_TRUE(runner.logged("warn", "Stopping: the transmission in progress is discarded"));
      }
    }
  }
}

// Each bioMérieux block is checked against its checksum and forwarded with RS, GS and checksum
// removed.
TEST(AstmReceive, BiomerieuxFramesAreCheckedAndScrubbed) {
  auto cfg = astm_receive_config();
  cfg.format = "biomerieux";
  cfg.validate_frame_checksum = true;
  const std::string good = bio_frame("mtrsl|pi12345|ss1");
  const std::string next = bio_frame("mtrsl|pi67890|ss2");
  std::string bad = bio_frame("mtrsl|pi999");
  // Changing the last checksum digit to 1 if it was 0 and to 0 otherwise makes sure it differs, so
  // the check refuses the frame.
  bad.back() = bad.back() == '0' ? '1' : '0';
  ConnectionHarness runner(cfg);
  auto r = receive(runner, ENQ,
                   {expect(ACK), send(bad), expect(NAK), send(good), expect(ACK), send(next), expect(ACK), send(EOT)});
  EXPECT_EQ(r.failures, std::vector<std::string>{});
  ASSERT_TRUE(r.result && r.result->has_value());
  // Each block is a message of its own, kept before its ACK.
  EXPECT_EQ(forwarded(runner), (std::vector<std::string>{"mtrsl|pi12345|ss1", "mtrsl|pi67890|ss2"}));
  // Messages carry the endpoint's format, here biomerieux, not astm.
  EXPECT_EQ(runner.local()->captured()[0].format, "biomerieux");
}

// message_limit caps how much the parser takes in without a complete message; going past it fails
// the parse and asks for the connection to close.
TEST(AstmReceive, AMessageOverTheLimitEndsTheConnection) {
  ConnectionHarness runner(astm_receive_config());
  runner.message_limit = 1 << 20;  // a small limit keeps the test quick
  // An STX and frame number with no end: the frame never completes, and its text runs 200000 bytes
  // past the limit.
  std::string flood = "\x02" "1";
  flood.append(runner.message_limit + 200000, 'A');
  bool close_requested = false;
  std::optional<net::connection::Result<void>> result;
  auto failures = play_routine(runner, {expect(ACK), send(flood), expect_silence(100ms)},
                              [&](Connection& conn) -> boost::asio::awaitable<void> {
                                auto receiving = parser::astm::parse_astm_stream(ENQ, conn, kFast);
                                result = co_await std::move(receiving);
                                // Read after the parse, whether the parser asked for the
                                // connection to close.
                                close_requested = conn.close_requested();
                              },
                              std::chrono::milliseconds(10000));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(close_requested);
  // The error names data taken in without a complete message, and nothing is forwarded.
  EXPECT_TRUE(runner.logged("error", "without a complete message"));
  EXPECT_TRUE(runner.local()->captured().empty());
  (void)failures;  // the connection may go before the whole flood is written
}

TEST(AstmReceive, StripEmptySessions) {
  ConnectionHarness runner(astm_receive_config());
  struct Case {
    std::string in;
    std::string out;
  };
  // Empty ENQ-EOT sessions and the bytes ahead of them are taken out, and so is anything before
  // the last ENQ (yy); text with no ENQ stays whole. It is one pass: in ENQ ENQ EOT EOT the inner
  // pair goes and the ENQ EOT it leaves stays.
  const std::vector<Case> cases = {
      {ENQ + EOT, ""},
      {"xx" + ENQ + EOT + "yy" + ENQ + "z", ENQ + "z"},
      {"abc", "abc"},
      {ENQ + ENQ + EOT + EOT, ENQ + EOT},
  };
  // strip_empty_sessions reads nothing of the connection; any connection does.
  auto failures = play_routine(runner, {}, [&](Connection& conn) -> boost::asio::awaitable<void> {
    for (const auto& c : cases) EXPECT_EQ(parser::astm::strip_empty_sessions(conn, c.in), c.out) << c.in;
    co_return;
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlent::test
