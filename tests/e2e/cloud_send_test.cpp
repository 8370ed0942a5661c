// `serve --endpoint-id E` carries out the cloud's sends to analyzers: the test cloud pushes
// "send_via_tcp_action" for an HL7 message and for an ENQ-led ASTM transmission, a scripted
// analyzer answers, and the cloud receives the exact answer frames.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <signal.h>

#include <chrono>
#include <string>

#include "client_mode/analyzer.hpp"
#include "support/astm_script.hpp"
#include "support/child_process.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;
using testing::TestCloud;

// Two pushes share one scripted analyzer, so the HL7 exchange must finish before the ASTM push is
// sent.
TEST(CloudSend, Hl7AndAstmSendsAreAnsweredThroughTheExecutable) {
  TempDir home;
  TestCloud cloud;
  testing::Runtime rt;
  const std::string hl7 = mllp_block({"MSH|^~\\&|LIS|LAB|||20240501||ORM^O01|Q1|P|2.5.1", "ORC|NW|1"});
  const std::string reply = mllp_block({"MSH|^~\\&|ANALYZER|LAB", "MSA|AA|Q1"});
  const std::string frame = astm::frame(1, "H|\\^&");
  // Each inner list is one connection's script, taken in the order the pushes below are sent; both
  // end with expect_closed, so the executable has to hang up after each exchange, and the ASTM
  // script expects the EOT it sends after the second ACK.
  ScriptedAnalyzer analyzer(rt.io, {{expect(hl7), send(reply), expect_closed()},
                                    {expect(astm::ENQ), send(astm::ACK), expect(frame), send(astm::ACK),
                                     expect(astm::EOT), expect_closed()}});

  boost::json::object config;
  config["id"] = "ep-1";
  config["name"] = "Lab A";
  config["format"] = "hl7";
  // Port 0 leaves the choice of listening port open; the assertion below only needs a nonzero port
  // to be reported.
  config["receiving_tcp_server_port"] = 0;
  cloud.reply("fetch_endpoint_config", boost::json::value(config));
  ChildProcess run(VORLENT_BINARY, {"serve", "--endpoint-id", "ep-1"},
                   child_env(home.path(), {{"LICENSE_KEY", "test-key"}, {"ANYCABLE_WEBSOCKET_URL", cloud.url()}}));
  ASSERT_NE(listening_port(run), 0) << run.out() << run.err();
  auto subscribe = cloud.wait_frame([](const TestCloud::Frame& f) { return f.text.find("subscribe") != std::string::npos; }, 1s);
  ASSERT_TRUE(subscribe.has_value());
  // The subscription identifier is kept because the expected answer frames embed it, and the whole
  // frame text is compared.
  const std::string identifier(boost::json::parse(subscribe->text).at("identifier").as_string());

  // The same source JSON goes into both the pushes and the expected answers, pointing at the
  // scripted analyzer's port.
  const std::string source = R"({"ip":"127.0.0.1","port":)" + std::to_string(analyzer.port()) + "}";
  // The answer frame the cloud must receive for `data` (a JSON value's text).
  const auto answer_frame = [&](const std::string& format, const std::string& run_id, const std::string& data) {
    boost::json::object f;
    f["command"] = "message";
    f["identifier"] = identifier;
    // `data` is spliced in as raw JSON text, so callers pass an already quoted and escaped string;
    // key order is fixed here because the comparison is on serialized text.
    f["data"] = R"({"format":")" + format + R"(","source":)" + source + R"(,"action_run_id":")" + run_id +
                R"(","mllp":true,"data":)" + data + R"(,"action":"send_via_tcp_action_response"})";
    return boost::json::serialize(f);
  };
  const auto answered = [&](const std::string& run_id) {
    return cloud.wait_frame(
        [&](const TestCloud::Frame& f) {
          // A frame counts only if it is a send response and carries the given run id, so the two
          // answers cannot be mixed up.
          return f.text.find("send_via_tcp_action_response") != std::string::npos &&
                 f.text.find(run_id) != std::string::npos;
        },
        10s);
  };

  // The HL7 send carries its fields under "payload" with bidirectional set; the message is
  // serialized as a JSON string so its MLLP control bytes arrive escaped.
  cloud.push_message(boost::json::parse(R"({"action":"send_via_tcp_action","payload":{"source":)" + source +
                                        R"(,"format":"hl7","action_run_id":"run-hl7","bidirectional":true,"data":)" +
                                        boost::json::serialize(boost::json::string(hl7)) + "}}"));
  auto hl7_answer = answered("run-hl7");
  ASSERT_TRUE(hl7_answer.has_value()) << run.out();
  EXPECT_EQ(hl7_answer->text,
            answer_frame("hl7", "run-hl7", R"("\u000bMSH|^~\\&|ANALYZER|LAB\rMSA|AA|Q1\r\u001c\r")"));

  // The ASTM send uses "messageData" instead of "payload" and gives its data as an array, ENQ
  // first and then the frame.
  cloud.push_message(boost::json::parse(R"({"action":"send_via_tcp_action","messageData":{"source":)" + source +
                                        R"(,"format":"astm","action_run_id":"run-astm","data":["\u0005",)" +
                                        boost::json::serialize(boost::json::string(frame)) + "]}}"));
  auto astm_answer = answered("run-astm");
  ASSERT_TRUE(astm_answer.has_value()) << run.out();
  // The answer is the two ACKs the analyzer sent, one after the ENQ and one after the frame,
  // joined in order.
  EXPECT_EQ(astm_answer->text, answer_frame("astm", "run-astm", R"("\u0006\u0006")"));

  // An empty failure list means every scripted step matched what the executable sent.
  EXPECT_EQ(analyzer.failures(), std::vector<std::string>{});
  // Log lines reach the output in batches, a moment after the work they describe.
  EXPECT_TRUE(run.wait_stdout("send_via_tcp_action received; dialing out")) << run.out();
  // SIGINT must lead to a clean shutdown with exit status 0.
  run.signal(SIGINT);
  auto exit = run.wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0);
}

TEST(CloudSend, TheSupervisorsOwnLinkAnswersSendsToo) {
  TempDir home;
  TestCloud cloud;
  testing::Runtime rt;
  const std::string hl7 = mllp_block({"MSH|^~\\&|LIS|LAB|||20240501||ORM^O01|Q2|P|2.5.1", "ORC|NW|1"});
  const std::string reply = mllp_block({"MSH|^~\\&|ANALYZER|LAB", "MSA|AA|Q2"});
  ScriptedAnalyzer analyzer(rt.io, {{expect(hl7), send(reply), expect_closed()}});
  // An empty endpoint list leaves the supervisor with no endpoints, so only its own cloud link can
  // carry out the send.
  cloud.reply("fetch_active_endpoints", boost::json::object{{"endpoints", boost::json::array{}}});
  ChildProcess run(VORLENT_BINARY, {"serve", "--connector-id", "conn-1"},
                   child_env(home.path(), {{"LICENSE_KEY", "test-key"}, {"ANYCABLE_WEBSOCKET_URL", cloud.url()}}));
  auto subscribe = cloud.wait_frame([](const TestCloud::Frame& f) { return f.text.find("subscribe") != std::string::npos; }, 10s);
  ASSERT_TRUE(subscribe.has_value()) << run.out() << run.err();
  const std::string source = R"({"ip":"127.0.0.1","port":)" + std::to_string(analyzer.port()) + "}";
  cloud.push_message(boost::json::parse(R"({"action":"send_via_tcp_action","payload":{"source":)" + source +
                                        R"(,"format":"hl7","action_run_id":"run-sup","bidirectional":true,"data":)" +
                                        boost::json::serialize(boost::json::string(hl7)) + "}}"));
  auto answer = cloud.wait_frame(
      [](const TestCloud::Frame& f) {
        return f.text.find("send_via_tcp_action_response") != std::string::npos && f.text.find("run-sup") != std::string::npos;
      },
      10s);
  ASSERT_TRUE(answer.has_value()) << run.out();
  // Only the acknowledgement segment is checked here, not the whole frame.
  EXPECT_NE(answer->text.find(R"(MSA|AA|Q2)"), std::string::npos) << answer->text;
  EXPECT_EQ(analyzer.failures(), std::vector<std::string>{});
  // SIGTERM must also end the process with status 0.
  run.signal(SIGTERM);
  auto exit = run.wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0);
}

}  // namespace
}  // namespace vorlent::test
