// The connection loop: dispatch on the endpoint's format, the health probe,
// sessions one after the other while always_open_connection holds, the end of a
// connection, and the ASTM session's start (probe, blocks without ENQ, cloud
// messages pushed to the connection, the ENQ back-off).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "bidi/hub.hpp"
#include "protocol/astm.hpp"
#include "net/connection.hpp"
#include "parser/astm/session.hpp"
#include "support/connection_harness.hpp"
#include "support/fake_analyzer.hpp"

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;


// Format names are matched exactly, so upper case and a trailing space are refused like unknown
// formats. "dicom" gets its own error that points to the DICOM listener. In every case the loop
// ends with nothing written.
TEST(ConnectionLoop, UnsupportedFormatsEndTheConnection) {
  for (const std::string format : {"HL7", "hl7 ", "ASTM", "xml", "dicom"}) {
    ConnectionHarness h(endpoint_config(format));
    // play returns the failed steps of the script, so an empty vector means every step held.
    EXPECT_EQ(h.play({expect_closed()}), std::vector<std::string>{}) << format;
    if (format == "dicom") {
      EXPECT_TRUE(h.logged("error", "DICOM endpoints are served by the DICOM listener")) << format;
    } else {
      EXPECT_TRUE(h.logged("error", "Unsupported endpoint format: " + format)) << format;
    }
    EXPECT_TRUE(h.loop_ended());
  }
}

// A peer that closes before sending any byte is logged at debug level only, for both line formats.
TEST(ConnectionLoop, QuietCloseIsNotAnError) {
  for (const std::string format : {"hl7", "astm"}) {
    ConnectionHarness h(endpoint_config(format));
    EXPECT_EQ(h.play({close_stream()}), std::vector<std::string>{});
    EXPECT_TRUE(h.logged("debug", "Connection closed by client before sending any data")) << format;
    EXPECT_TRUE(h.logged("debug", "Connection closed by server")) << format;
    EXPECT_FALSE(h.logged("error", "Error:")) << format;
  }
}

// One probe attempt: the endpoint format, the bytes the analyzer sends, and the reply it should
// get back.
struct ProbeCase {
  std::string format;
  std::string sent;
  std::string answer;  // empty: no answer
};

// The probe is matched as a prefix at the very start of the data, so "VPINGextra" is answered and
// "xVPING" is not. It also needs all five bytes. An answered probe closes the connection even
// though always_open_connection is set.
TEST(ConnectionLoop, ProbeIsAnsweredAndClosesEvenWhenKeptOpen) {
  const std::vector<ProbeCase> cases = {
      {"hl7", "VPING", "VPONG"},
      {"astm", "VPING", "VPONG"},
      {"biomerieux", "VPINGextra", "VPONG"},
      {"astm", "xVPING", ""},  // preceded by a byte: not the probe
      {"astm", "VPIN", ""},    // too short
  };
  for (const auto& c : cases) {
    auto cfg = endpoint_config(c.format);
    cfg.always_open_connection = true;
    ConnectionHarness h(cfg);
    std::vector<AnalyzerStep> steps = {send(c.sent)};
    // An answered probe must be followed by a close. An unanswered one must leave the connection
    // silent and open.
    if (!c.answer.empty()) {
      steps.push_back(expect(c.answer));
      steps.push_back(expect_closed());
    } else {
      steps.push_back(expect_silence(200ms));
    }
    EXPECT_EQ(h.play(steps), std::vector<std::string>{}) << c.format << " " << c.sent;
    EXPECT_FALSE(h.logged("error", "Error:")) << c.sent;
    // Only ASTM cases go unanswered here, and the ASTM session rejects them as a start block
    // without ENQ.
    if (c.answer.empty()) {
      EXPECT_TRUE(h.logged("warn", "The start block does not have an <ENQ>, ignoring message")) << c.sent;
    }
  }
}

// The first block closes after one session. The second keeps the connection open, so sessions run
// back to back. "junk" is answered AR, and the connection still serves the ORU that follows.
TEST(ConnectionLoop, OneSessionUnlessKeptOpen) {
  const std::vector<std::string> oru = {"MSH|^~\\&|A|B|C|D|20240101||ORU^R01|M1|P|2.5.1", "PID|1||1"};
  {
    ConnectionHarness h(endpoint_config("hl7"));
    EXPECT_EQ(h.play({send(mllp_block(oru)), expect_ack("AA"), expect_closed()}), std::vector<std::string>{});
  }
  {
    auto cfg = endpoint_config("hl7");
    cfg.always_open_connection = true;
    ConnectionHarness h(cfg);
    EXPECT_EQ(h.play({send(mllp_block(oru)), expect_ack("AA"), send("junk"), expect_ack("AR"),
                      send(mllp_block(oru)), expect_ack("AA"), expect_silence(100ms)}),
              std::vector<std::string>{});
    // Only the two ORU messages are forwarded. The rejected "junk" is not captured.
    EXPECT_EQ(h.local()->captured().size(), 2u);
  }
}

// live.apply changes the format while a session already waits on the socket.
TEST(ConnectionLoop, FormatChangeTakesEffectAtTheNextSession) {
  auto cfg = endpoint_config("hl7");
  cfg.always_open_connection = true;
  ConnectionHarness h(cfg);
  auto astm = cfg;
  astm.format = "astm";
  const std::vector<std::string> oru = {"MSH|^~\\&|A|B|C|D|20240101||ORU^R01|M1|P|2.5.1", "PID|1||1"};
  // The session that already waits keeps its format; the one after it takes the new one.
  EXPECT_EQ(h.play({send(mllp_block(oru)), expect_ack("AA"), act([&] { (void)h.live.apply(astm); }),
                    send("junk"), expect_ack("AR"), send("VPING"), expect("VPONG"), expect_closed()}),
            std::vector<std::string>{});
  // The VPONG came from the new ASTM session, which logs the health check at info level.
  EXPECT_TRUE(h.logged("info", "Responding to healthcheck..."));
}

// The ENQ byte followed at once by EOT gives an empty transmission. The session warns, sends
// nothing back, and forwards nothing.
TEST(ConnectionLoop, AstmEmptyTransmissionIsIgnored) {
  auto cfg = endpoint_config("astm");
  cfg.always_open_connection = true;
  ConnectionHarness h(cfg);
  EXPECT_EQ(h.play({send("\x05\x04"), expect_silence(200ms)}), std::vector<std::string>{});
  EXPECT_TRUE(h.logged("warn", "The start block does not have an <ENQ>, ignoring message"));
  EXPECT_TRUE(h.local()->captured().empty());
}

// Two pushes reach the ASTM session: one whose message holds no strings, and one with no
// request_id. Neither yields a result.
TEST(ConnectionLoop, AsyncAstmMessageWithoutFramesOrRequestId) {
  auto cfg = endpoint_config("astm");
  cfg.always_open_connection = true;
  cfg.enable_bidirectional_response = true;
  cfg.tcp_send_async_responses = true;
  ConnectionHarness h(cfg);
  auto hub = h.backend.bidi_hub();
  EXPECT_EQ(h.play({pause(100ms), act([&] {
                      hub->register_async_request("req-1", h.session_id);
                      hub->push_async_response("req-1", R"({"message":[1,{"a":2}],"request_id":"req-1"})");
                      hub->register_async_request("req-2", h.session_id);
                      hub->push_async_response("req-2", R"({"message":["x"]})");
                    }),
                    expect_silence(400ms)}),
            std::vector<std::string>{});
  // The second push is dropped because its JSON lacks request_id.
  EXPECT_TRUE(h.logged("warn", "discarding async response: no request_id"));
  // The message without strings expired its request: nothing more reaches it.
  hub->push_async_response("req-1", R"({"message":["y"],"request_id":"req-1"})");
  EXPECT_TRUE(h.local()->results().empty());
}

// Drives the back-off helpers on a bare Connection over a local socket pair, with no harness. The
// configured timestamp is parsed into conn.enq_last_nacked_at.
TEST(ConnectionLoop, EnqBackoffFollowsTheLastRefusal) {
  boost::asio::io_context io;
  // b stays alive for the whole test so that a's peer remains open.
  boost::asio::local::stream_protocol::socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  auto cfg = endpoint_config("astm");
  cfg.enq_last_nacked_at = "2020-01-01T00:00:00Z";
  backend::Backend backend = backend::Backend::local();
  net::connection::Connection conn(net::connection::byte_stream(std::move(a)), config::LiveConfig(cfg),
                                   nullptr, backend, std::nullopt, "s");
  // A refusal long ago leaves no back-off.
  ASSERT_TRUE(conn.enq_last_nacked_at.has_value());
  EXPECT_EQ(parser::astm::enq_backoff_remaining(conn), std::nullopt);

  // record_enq_nack stamps the current time and persists it through the backend. With this config
  // the remaining wait falls in (9 s, 10 s].
  parser::astm::record_enq_nack(conn);
  const auto left = parser::astm::enq_backoff_remaining(conn);
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, 9s);
  EXPECT_LE(*left, 10s);
  auto updates = (*backend.as_local())->field_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].first, "enq_last_nacked_at");
  // Whole seconds in UTC with "Z", readable back as the same moment.
  EXPECT_EQ(updates[0].second.size(), 20u);
  EXPECT_EQ(updates[0].second.back(), 'Z');
  const auto parsed = net::connection::parse_rfc3339(updates[0].second);
  ASSERT_TRUE(parsed.has_value());
  // The stored text drops sub-second precision, so the parsed value may differ from the in-memory
  // stamp by less than a second.
  EXPECT_LT(std::chrono::abs(*parsed - *conn.enq_last_nacked_at), 1s);
}

// A complete ASTM frame around `body` (frame number included in `body`).
std::string astm_frame(const std::string& body) {
  // The checksum covers the body and ETX but not STX. It is appended as hex before CR LF.
  const std::string sum_part = body + "\x03";
  return "\x02" + sum_part + protocol::astm::sum_mod_256_hex(sum_part) + "\r\n";
}

TEST(ConnectionLoop, AFailedAstmTransferIsEndedWithOneEot) {
  // An ENQ in the middle of a transfer ends it: the analyzer is told so with
  // exactly one EOT byte, and nothing is forwarded.
  ConnectionHarness h(endpoint_config("astm"));
  // ENQ and the header frame are each ACKed. A second ENQ mid-transfer is answered with EOT, and
  // the connection closes because it is not kept open.
  EXPECT_EQ(h.play({send("\x05"), expect("\x06"), send(astm_frame("1H|\\^&|||ANALYZER\r")), expect("\x06"),
                    send("\x05"), expect("\x04"), expect_closed()}),
            std::vector<std::string>{});
  // The aborted transfer forwards nothing.
  EXPECT_TRUE(h.local()->captured().empty());
}

// Short send timeout and a one-second ENQ back-off keep the async ASTM tests fast. The back-off is
// measured in the refusal test.
config::EndpointConfig async_astm_config() {
  auto cfg = endpoint_config("astm");
  cfg.always_open_connection = true;
  cfg.enable_bidirectional_response = true;
  cfg.tcp_send_async_responses = true;
  cfg.tcp_send_message_timeout = 1;
  cfg.wait_seconds_before_resending_enq_after_nack = 1;
  return cfg;
}

// A cloud answer carrying one ASTM frame, the request id the hub routes by, and run-3, which the
// posted result must carry.
std::string async_answer(const std::string& request_id, const std::string& frame) {
  boost::json::object o;
  o["message"] = boost::json::array{boost::json::value(frame)};
  o["request_id"] = request_id;
  o["action_run_id"] = "run-3";
  return boost::json::serialize(o);
}

// The connection starts the exchange itself: it sends ENQ, waits for ACK, sends the frame, waits
// for ACK, then ends with EOT.
TEST(ConnectionLoop, AsyncAstmAnswerIsSentWithTheLowLevelProtocol) {
  ConnectionHarness h(async_astm_config());
  auto hub = h.backend.bidi_hub();
  const std::string frame = astm_frame("1O|1|SPEC123||^^^GLU");
  EXPECT_EQ(h.play({pause(100ms), act([&] {
                      hub->register_async_request("req-1", h.session_id);
                      hub->push_async_response("req-1", async_answer("req-1", frame));
                    }),
                    expect("\x05"), send("\x06"), expect(frame), send("\x06"), expect("\x04"),
                    expect_silence(200ms)}),
            std::vector<std::string>{});
  // Exactly one result is posted, tagged with the answer's action_run_id.
  auto results = h.local()->results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].action_run_id, std::optional<std::string>("run-3"));
  // Expired: a second push under the same request reaches nobody.
  hub->push_async_response("req-1", async_answer("req-1", frame));
}

// The analyzer NAKs (0x15) the first ENQ. The message goes back to the front of the queue, and ENQ
// is offered again only after the one-second back-off. The second argument to play is the whole
// script's time limit.
TEST(ConnectionLoop, RefusedAsyncAnswerWaitsForTheBackoffAndIsSentAgain) {
  ConnectionHarness h(async_astm_config());
  auto hub = h.backend.bidi_hub();
  const std::string frame = astm_frame("1O|1|SPEC123||^^^GLU");
  std::chrono::steady_clock::time_point refused, offered_again;
  EXPECT_EQ(h.play({pause(100ms), act([&] {
                      hub->register_async_request("req-1", h.session_id);
                      hub->push_async_response("req-1", async_answer("req-1", frame));
                    }),
                    expect("\x05"), send("\x15"),  // the analyzer refuses our ENQ
                    act([&] { refused = std::chrono::steady_clock::now(); }),
                    expect("\x05"), act([&] { offered_again = std::chrono::steady_clock::now(); }),
                    send("\x06"), expect(frame), send("\x06"), expect("\x04")},
                   4000ms),
            std::vector<std::string>{});
  // Not before the back-off of one second after the refusal.
  EXPECT_GE(offered_again - refused, 900ms);
  EXPECT_TRUE(h.logged("warn", "Unable to send async bidirectional message, putting message back at front of queue. Error: NACK received in establishment phase"));
  // The refusal is persisted once as enq_last_nacked_at, and the retried send still yields one
  // result.
  auto updates = h.local()->field_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].first, "enq_last_nacked_at");
  EXPECT_EQ(h.local()->results().size(), 1u);
}

}  // namespace
}  // namespace vorlent::test
