// Answers to the queries of an ASTM transmission that holds several messages, through the
// real connection loop against a scripted analyzer: every message that holds a query record is
// answered after the EOT, in order, and each exchange is posted, on an endpoint that waits for
// the cloud's answers and on one that takes them asynchronously.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backend.hpp"
#include "bidi/hub.hpp"
#include "support/astm_script.hpp"
#include "support/connection_harness.hpp"
#include "support/eventually.hpp"
#include "support/fake_analyzer.hpp"

namespace vorlent::test {
namespace {

using namespace astm;
using namespace std::chrono_literals;
namespace json = boost::json;

const std::string kQueryOne = "H|\\^&|||ANALYZER\rQ|1|^SPEC1||^^^ALL\rL|1|N";
const std::string kQueryTwo = "H|\\^&|||ANALYZER\rQ|1|^SPEC2||^^^ALL\rL|1|N";
const std::string kResults = "H|\\^&|||ANALYZER\rP|1||PID-1\rR|1|^^^GLU|5.4|mmol/L\rL|1|N";

config::EndpointConfig answering_config(bool asynchronous) {
  auto cfg = endpoint_config("astm");
  cfg.always_open_connection = true;
  cfg.enable_bidirectional_response = true;
  cfg.tcp_send_async_responses = asynchronous;
  cfg.tcp_send_message_timeout = 2;
  cfg.tcp_receive_message_timeout = 5;
  cfg.timeout_seconds = 20;
  return cfg;
}

// The cloud's answer to the query sent under `request_id`: one order frame.
std::string answer_for(const std::string& request_id, const std::string& order, int run, bool asynchronous) {
  json::object o;
  o["message"] = json::array{json::value(order)};
  o["request_id"] = request_id;
  o["action_run_id"] = "run-" + std::to_string(run);
  if (asynchronous) o["async"] = true;
  return json::serialize(o);
}

TEST(AstmAnswers, EveryQueryOfATransmissionIsAnsweredInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;   // the transmission's frames
    std::vector<std::string> messages; // forwarded, in order
    std::vector<std::size_t> queries;  // which of them are answered, in order
  };
  const std::vector<Case> cases = {
      {"a query alone", {frame(1, kQueryOne + "\r")}, {kQueryOne}, {0}},
      {"a query, then results, in one frame", {frame(1, kQueryOne + "\r" + kResults + "\r")}, {kQueryOne, kResults}, {0}},
      {"a query, then results, in two frames",
       {frame(1, kQueryOne + "\r"), frame(2, kResults + "\r")},
       {kQueryOne, kResults},
       {0}},
      {"results, then a query", {frame(1, kResults + "\r" + kQueryOne + "\r")}, {kResults, kQueryOne}, {1}},
      {"two queries", {frame(1, kQueryOne + "\r" + kQueryTwo + "\r")}, {kQueryOne, kQueryTwo}, {0, 1}},
  };
  for (const bool asynchronous : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (asynchronous ? ", asynchronous endpoint" : ", waiting endpoint"));
      ConnectionHarness h(answering_config(asynchronous));
      const auto hub = h.backend.bidi_hub();
      std::vector<std::string> orders;
      for (std::size_t i = 0; i < c.queries.size(); ++i) {
        orders.push_back(frame(1, "O|1|SPEC" + std::to_string(i + 1) + "||^^^GLU\r"));
      }
      std::vector<AnalyzerStep> steps = {send(ENQ), expect(ACK)};
      for (const auto& f : c.frames) steps.insert(steps.end(), {send(f), expect(ACK)});
      steps.push_back(send(EOT));
      // Every answer at once, as a cloud that answers quickly does: those after the first come
      // while an earlier exchange runs.
      steps.push_back(act([&] {
        const auto captured = h.local()->captured();
        for (std::size_t i = 0; i < c.queries.size(); ++i) {
          const std::size_t at = c.queries[i];
          if (at >= captured.size()) return;
          hub->dispatch_bidirectional_response(captured[at].request_id,
                                               answer_for(captured[at].request_id, orders[i], static_cast<int>(i), asynchronous));
        }
      }));
      for (const auto& order : orders) {
        steps.insert(steps.end(), {expect(ENQ), send(ACK), expect(order), send(ACK), expect(EOT)});
      }
      steps.push_back(until([&] { return h.local()->results().size() >= c.queries.size(); }));
      steps.push_back(expect_silence(150ms));
      EXPECT_EQ(h.play(steps, testing::limit_from_env("VORLENT_ASTM_ANSWER_LIMIT_MS", 5000ms)),
                std::vector<std::string>{});
      std::vector<std::string> forwarded;
      for (const auto& m : h.local()->captured()) forwarded.push_back(m.data);
      EXPECT_EQ(forwarded, c.messages);
      const auto results = h.local()->results();
      ASSERT_EQ(results.size(), c.queries.size());
      for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].action_run_id, std::optional<std::string>("run-" + std::to_string(i)));
        // ENQ, the order frame and the EOT, each with the analyzer's reply.
        ASSERT_EQ(results[i].result.size(), 3u);
        EXPECT_NE(json::serialize(results[i].result[1]).find("SPEC" + std::to_string(i + 1)), std::string::npos);
      }
      // Nothing stays registered for the messages that were answered or need no answer.
      for (const auto& m : h.local()->captured()) EXPECT_FALSE(hub->has_service(m.request_id)) << m.request_id;
    }
  }
}

}  // namespace
}  // namespace vorlent::test
