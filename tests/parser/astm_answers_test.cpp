// Answers to the queries of an ASTM transmission that holds several messages, through the
// real connection loop against a scripted analyzer: every message that holds a query record is
// answered after the EOT, in order, and each exchange is posted, on an endpoint that waits for
// the cloud's answers and on one that takes them asynchronously. Against the test cloud: a
// query waits only for its own exchange, whatever the messages before it wait for, and no
// status or answer that comes early is lost.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "bidi/hub.hpp"
#include "parser/astm/bidirectional.hpp"
#include "parser/cloud_rig.hpp"
#include "support/astm_script.hpp"
#include "support/connection_harness.hpp"
#include "support/eventually.hpp"
#include "support/fake_analyzer.hpp"
#include "support/test_cloud.hpp"
#include "support/log_capture.hpp"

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

// ---- Against the test cloud -------------------------------------------------------------

// How the test cloud confirms a message without a query record: never (the message goes to the
// offline queue once the confirm wait is over, and its ACK goes then), at once, at once and
// marked bidirectional, or once the test releases the confirmation (after the message went to
// the queue and its exchange's turn passed), marked bidirectional or not. A query is confirmed at once,
// under the message id "m-<request id>", or under `one_id` for every message when it is given
// (a cloud that collapses identical messages).
enum class Results { Never, Plain, Marked, MarkedLate, PlainLate };

struct AnsweringCloud : CloudRig {
  explicit AnsweringCloud(Results results, std::optional<std::string> one_id = std::nullopt,
                          std::chrono::milliseconds request_limit = std::chrono::seconds(20))
      : CloudRig(request_limit) {
    cloud.on("create_message", [results, one_id](const json::object& data) {
      const std::string text(data.at("data").as_string());
      const bool query = text.find("\rQ|") != std::string::npos;
      if (!query && results == Results::Never) return testing::TestCloud::Reply::drop();
      json::object reply;
      reply["id"] = one_id ? *one_id : "m-" + std::string(data.at("request_id").as_string());
      const bool late = !query && (results == Results::MarkedLate || results == Results::PlainLate);
      if (query || results == Results::Marked || (late && results == Results::MarkedLate)) {
        reply["bidirectional"] = true;
      }
      if (late) return testing::TestCloud::Reply::with(reply).hold();
      return testing::TestCloud::Reply::with(reply);
    });
  }
  // Sends the confirmations held so far, once there are `n`.
  void confirm_late(std::size_t n) {
    EXPECT_TRUE(cloud.wait_held(n, testing::limit_from_env("VORLENT_ASTM_ANSWER_LIMIT_MS", std::chrono::milliseconds(8000))));
    cloud.release_held();
  }
  // The request id under which the cloud received `text` (the first time), once it did: a
  // message the confirm wait sent to the queue may still be on its way to the cloud.
  std::string request_of(const std::string& text) const {
    std::string id;
    const bool received = testing::eventually([&] {
      for (const auto& m : cloud.performed("create_message")) {
        if (m.at("data").as_string() != text) continue;
        id = std::string(m.at("request_id").as_string());
        return true;
      }
      return false;
    });
    if (!received) ADD_FAILURE() << "the cloud never received " << text;
    return id;
  }
  // Whether the request that forwarded `text` waits for its answer on its connection (its
  // exchange's turn passed before the cloud confirmed it), once the cloud received it.
  bool answered_late(const bidi::BidiHub& hub, const std::string& text) const {
    bool received = false;
    for (const auto& m : cloud.performed("create_message")) received = received || m.at("data").as_string() == text;
    return received && hub.waits_asynchronously(request_of(text));
  }
  void answer(const std::string& text, const std::string& order, int run, bool asynchronous) {
    const std::string id = request_of(text);
    json::object event;
    event["action"] = "bidirectional_response";
    event["payload"] = json::parse(answer_for(id, order, run, asynchronous));
    cloud.push_message(event);
  }
  // The cloud's orchestration of `text` failed before any answer.
  void report_failed(const std::string& text) {
    json::object event;
    event["action"] = "orchestration_status_updated";
    event["payload"] = json::object{{"message_id", "m-" + request_of(text)},
                                    {"all_finalised", true},
                                    {"any_failed_with_bidirectional", true}};
    cloud.push_message(event);
  }
  std::size_t posted_results() const { return cloud.performed("bidirectional_result").size(); }
};

// The confirm wait of the connection loop, short for a test (a message the cloud never
// confirms goes to the queue and is acknowledged then).
class QuickConfirm {
 public:
  QuickConfirm() : saved_(parser::astm::default_confirm_wait()) { parser::astm::set_confirm_wait(100ms); }
  ~QuickConfirm() { parser::astm::set_confirm_wait(saved_); }
  QuickConfirm(const QuickConfirm&) = delete;
  QuickConfirm& operator=(const QuickConfirm&) = delete;

 private:
  std::chrono::steady_clock::duration saved_;
};

std::string query_text(int spec) { return "H|\\^&|||ANALYZER\rQ|1|^SPEC" + std::to_string(spec) + "||^^^ALL\rL|1|N"; }
std::string result_text(int n) { return "H|\\^&|||ANALYZER\rP|1||PID-" + std::to_string(n) + "\rR|1|^^^GLU|5.4|mmol/L\rL|1|N"; }
std::string order_for(int spec) { return frame(1, "O|1|SPEC" + std::to_string(spec) + "||^^^GLU\r"); }

// The analyzer's side of a transmission of `texts` in one frame.
std::vector<AnalyzerStep> transmission(const std::vector<std::string>& texts) {
  std::string records;
  for (const auto& t : texts) records += t + "\r";
  return {send(ENQ), expect(ACK), send(frame(1, records)), expect(ACK), send(EOT)};
}

// The analyzer's side of the answer to the query of `spec`.
std::vector<AnalyzerStep> answered(int spec) {
  return {expect(ENQ), send(ACK), expect(order_for(spec)), send(ACK), expect(EOT)};
}

void add(std::vector<AnalyzerStep>& steps, const std::vector<AnalyzerStep>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
}

// Every query of a transmission is answered after the EOT, and the analyzer's next transmission
// is taken, while the cloud never confirms the messages without a query record before them or
// between them: their ACKs went once they were in the offline queue, and nothing waits for them.
TEST(AstmAnswers, AQueryWaitsOnlyForItsOwnExchange) {
  struct Case {
    const char* name;
    // Each transmission's messages: a query of that spec number (> 0) or results (0).
    std::vector<std::vector<int>> transmissions;
  };
  const std::vector<Case> cases = {
      {"results then a query; results, results then a query", {{0, 1}, {0, 0, 2}}},
      {"a query, results, a query", {{1, 0, 2}}},
  };
  const QuickConfirm quick;
  for (const bool asynchronous : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (asynchronous ? ", asynchronous endpoint" : ", waiting endpoint"));
      AnsweringCloud rig(Results::Never);
      ConnectionHarness h(answering_config(asynchronous), backend::Backend(rig.ws));
      std::vector<AnalyzerStep> steps;
      int results = 0;
      std::size_t queries = 0;
      for (const auto& t : c.transmissions) {
        std::vector<std::string> texts;
        std::vector<int> specs;
        for (const int m : t) {
          texts.push_back(m > 0 ? query_text(m) : result_text(++results));
          if (m > 0) specs.push_back(m);
        }
        add(steps, transmission(texts));
        steps.push_back(act([&rig, specs, asynchronous] {
          for (const int spec : specs) rig.answer(query_text(spec), order_for(spec), spec, asynchronous);
        }));
        for (const int spec : specs) add(steps, answered(spec));
        queries += specs.size();
      }
      steps.push_back(until([&] { return rig.posted_results() >= queries; }));
      EXPECT_EQ(h.play(steps, testing::limit_from_env("VORLENT_ASTM_ANSWER_LIMIT_MS", 8000ms)),
                std::vector<std::string>{});
      // Every message without a query record is in the queue, for the flush to offer again (a
      // query the cloud confirmed only after the confirm wait, on a loaded machine, is too).
      const std::vector<std::string> queued = rig.queued_data();
      for (int n = 1; n <= results; ++n) {
        EXPECT_EQ(std::count(queued.begin(), queued.end(), result_text(n)), 1) << result_text(n);
      }
    }
  }
}

// A status that says the cloud's orchestration of the second query failed comes while the
// first query's exchange still waits for its answer: the second query is answered by the
// error strategy (NAK) right after the first, and the analyzer's next transmission is taken.
TEST(AstmAnswers, AFailedStatusBeforeAQuerysTurnGetsItsErrorAnswer) {
  const QuickConfirm quick;
  AnsweringCloud rig(Results::Plain);
  auto cfg = answering_config(false);
  cfg.astm_error_response_strategy = "nack";
  ConnectionHarness h(cfg, backend::Backend(rig.ws));
  std::vector<AnalyzerStep> steps = transmission({query_text(1), query_text(2)});
  steps.push_back(act([&] {
    rig.report_failed(query_text(2));
    rig.answer(query_text(1), order_for(1), 1, false);
  }));
  add(steps, answered(1));
  steps.push_back(expect(NAK));
  add(steps, transmission({result_text(1)}));
  // (both exchanges posted: the answer and the NAK)
  steps.push_back(until([&] { return rig.sent_data().size() == 3 && rig.posted_results() == 2; }));
  EXPECT_EQ(h.play(steps, testing::limit_from_env("VORLENT_ASTM_ANSWER_LIMIT_MS", 8000ms)),
            std::vector<std::string>{});
}

// Answers the cloud sends before the EOT, at once after its confirmation: to a message without
// a query record that the cloud marks bidirectional, alone or before a query, and a query's
// answer sent twice (the first goes to the analyzer).
TEST(AstmAnswers, AnswersThatComeBeforeTheEotAreDelivered) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    // (text, spec of the order) in the order the cloud sends them; the orders the analyzer gets.
    std::vector<std::pair<std::string, int>> sent;
    std::vector<int> delivered;
    bool waiting_only;
  };
  const std::vector<Case> cases = {
      {"a marked result", {result_text(1)}, {{result_text(1), 7}}, {7}, false},
      {"a marked result and a query", {result_text(1), query_text(2)}, {{result_text(1), 7}, {query_text(2), 2}}, {7, 2}, false},
      {"a query answered twice", {query_text(1)}, {{query_text(1), 1}, {query_text(1), 8}}, {1}, true},
  };
  const QuickConfirm quick;
  for (const bool asynchronous : {false, true}) {
    for (const auto& c : cases) {
      if (asynchronous && c.waiting_only) continue;
      SCOPED_TRACE(std::string(c.name) + (asynchronous ? ", asynchronous endpoint" : ", waiting endpoint"));
      AnsweringCloud rig(Results::Marked);
      ConnectionHarness h(answering_config(asynchronous), backend::Backend(rig.ws));
      std::vector<AnalyzerStep> steps = transmission(c.texts);
      // (before the EOT: the transmission's last ACK came once every message was confirmed)
      steps.insert(steps.end() - 1, act([&] {
        for (const auto& [text, spec] : c.sent) rig.answer(text, order_for(spec), spec, asynchronous);
      }));
      for (const int spec : c.delivered) add(steps, answered(spec));
      steps.push_back(until([&] { return rig.posted_results() >= c.delivered.size(); }));
      EXPECT_EQ(h.play(steps, testing::limit_from_env("VORLENT_ASTM_ANSWER_LIMIT_MS", 8000ms)),
                std::vector<std::string>{});
    }
  }
}

// The cloud confirms every message of a transmission under one message id: each exchange keeps
// its own record, so every query (and a result the cloud marks bidirectional) is answered in
// order, and the analyzer's next transmission is taken.
TEST(AstmAnswers, MessagesTheCloudConfirmsUnderOneIdAreEachAnswered) {
  struct Case {
    const char* name;
    Results results;
    std::vector<std::string> texts;
    // (text, spec of its order), in the order the analyzer gets them.
    std::vector<std::pair<std::string, int>> answers;
  };
  const std::vector<Case> cases = {
      {"two queries", Results::Plain, {query_text(1), query_text(2)}, {{query_text(1), 1}, {query_text(2), 2}}},
      {"a query, results, a query",
       Results::Plain,
       {query_text(1), result_text(1), query_text(2)},
       {{query_text(1), 1}, {query_text(2), 2}}},
      {"a marked result, then a query",
       Results::Marked,
       {result_text(1), query_text(2)},
       {{result_text(1), 7}, {query_text(2), 2}}},
  };
  const QuickConfirm quick;
  for (const bool asynchronous : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (asynchronous ? ", asynchronous endpoint" : ", waiting endpoint"));
      AnsweringCloud rig(c.results, "m-shared");
      ConnectionHarness h(answering_config(asynchronous), backend::Backend(rig.ws));
      std::vector<AnalyzerStep> steps = transmission(c.texts);
      steps.push_back(act([&] {
        for (const auto& [text, spec] : c.answers) rig.answer(text, order_for(spec), spec, asynchronous);
      }));
      for (const auto& answer : c.answers) add(steps, answered(answer.second));
      // The next transmission is taken.
      add(steps, transmission({query_text(3)}));
      steps.push_back(act([&] { rig.answer(query_text(3), order_for(3), 3, asynchronous); }));
      add(steps, answered(3));
      steps.push_back(until([&] { return rig.posted_results() >= c.answers.size() + 1; }));
      EXPECT_EQ(h.play(steps, testing::limit_from_env("VORLENT_ASTM_ANSWER_LIMIT_MS", 8000ms)),
                std::vector<std::string>{});
      EXPECT_EQ(rig.posted_results(), c.answers.size() + 1);
    }
  }
}

// The endpoint kinds a late answer takes a road on: an endpoint that waits for its answers, with
// its connection kept open or closed after each message, and one that takes them asynchronously
// (whose connection stays open: one closed after each message takes no later answer).
struct Road {
  const char* name;
  bool asynchronous;
  bool always_open;
};
const std::vector<Road> kRoads = {
    {"waiting endpoint", false, true},
    {"waiting endpoint, connection closed after each message", false, false},
    {"asynchronous endpoint", true, true},
};

config::EndpointConfig road_config(const Road& road) {
  auto cfg = answering_config(road.asynchronous);
  cfg.always_open_connection = road.always_open;
  return cfg;
}

// A result the cloud confirms only after the confirm wait (it went to the offline queue, and its
// ACK went then) and after its exchange's turn, marking it bidirectional: its answer reaches the
// analyzer once the line is free, in a transmission of its own, whether it comes after that
// confirmation or before it. Nothing waits for the confirmation meanwhile: a query of the same
// transmission is answered at its turn, and the analyzer's next transmission is taken at once.
// A connection closed after each message stays open for that answer, and closes once it went.
TEST(AstmAnswers, AResultConfirmedAfterItsTurnGetsItsAnswer) {
  enum class When { AfterTheConfirmation, BeforeTheConfirmation };
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    When when;
  };
  const std::vector<Case> cases = {
      {"a result alone, answered after its confirmation", {result_text(1)}, When::AfterTheConfirmation},
      {"a result alone, answered before its confirmation", {result_text(1)}, When::BeforeTheConfirmation},
      {"a result before a query", {result_text(1), query_text(2)}, When::AfterTheConfirmation},
  };
  const QuickConfirm quick;
  for (const Road& road : kRoads) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + road.name);
      const bool asynchronous = road.asynchronous;
      AnsweringCloud rig(Results::MarkedLate);
      ConnectionHarness h(road_config(road), backend::Backend(rig.ws));
      std::vector<AnalyzerStep> steps = transmission(c.texts);
      std::size_t posted = 1;
      if (c.texts.size() > 1) {
        steps.push_back(act([&] { rig.answer(query_text(2), order_for(2), 2, asynchronous); }));
        add(steps, answered(2));
        ++posted;
      }
      // The next transmission is taken while the result's confirmation is still held.
      add(steps, transmission({query_text(3)}));
      steps.push_back(act([&] { rig.answer(query_text(3), order_for(3), 3, asynchronous); }));
      add(steps, answered(3));
      ++posted;
      steps.push_back(act([&] {
        if (c.when == When::AfterTheConfirmation) rig.confirm_late(1);
        rig.answer(result_text(1), order_for(7), 7, asynchronous);
        if (c.when == When::BeforeTheConfirmation) rig.confirm_late(1);
      }));
      add(steps, answered(7));
      if (!road.always_open) steps.push_back(expect_closed());
      steps.push_back(until([&] { return rig.posted_results() >= posted; }));
      EXPECT_EQ(h.play(steps, testing::limit_from_env("VORLENT_ASTM_ANSWER_LIMIT_MS", 8000ms)),
                std::vector<std::string>{});
      EXPECT_EQ(rig.posted_results(), posted);
      const std::vector<std::string> queued = rig.queued_data();
      EXPECT_EQ(std::count(queued.begin(), queued.end(), result_text(1)), 1) << "kept for the flush";
    }
  }
}

// A connection closed after each message closes right after its transmission when it owes the
// analyzer no answer, and otherwise once its late confirmation says that none comes.
TEST(AstmAnswers, AConnectionClosedAfterEachMessageStaysOnlyForTheAnswersItOwes) {
  struct Case {
    const char* name;
    Results results;
  };
  const std::vector<Case> cases = {
      {"a result confirmed at its turn", Results::Plain},
      {"a result confirmed after its turn, not marked", Results::PlainLate},
  };
  const QuickConfirm quick;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnsweringCloud rig(c.results);
    ConnectionHarness h(road_config(kRoads[1]), backend::Backend(rig.ws));
    const auto hub = h.backend.bidi_hub();
    std::vector<AnalyzerStep> steps = transmission({result_text(1)});
    if (c.results == Results::PlainLate) {
      // Open while the confirmation is held: the request waits for its answer on the connection.
      steps.push_back(until([&] { return rig.answered_late(*hub, result_text(1)); }));
      steps.push_back(act([&] { rig.confirm_late(1); }));
    }
    steps.push_back(expect_closed());
    EXPECT_EQ(h.play(steps, testing::limit_from_env("VORLENT_ASTM_ANSWER_LIMIT_MS", 8000ms)),
              std::vector<std::string>{});
    EXPECT_TRUE(h.loop_ended());
    EXPECT_EQ(rig.posted_results(), 0u);
  }
}

// Whether a line of the log says that an answer to `request_id` was dropped.
bool logged_dropped(testing::LogCapture& log, const std::string& request_id) {
  const std::string text = log.text();
  const std::string named = "request_id=" + request_id;
  for (std::size_t at = text.find(named); at != std::string::npos; at = text.find(named, at + 1)) {
    const std::size_t end = text.find('\n', at);
    if (text.substr(at, end - at).find("dropped") != std::string::npos) return true;
  }
  return false;
}

// An answer that reaches no analyzer (its connection closed before it came) is logged as
// dropped, with its request id.
TEST(AstmAnswers, AnAnswerAfterItsConnectionClosedIsLoggedAsDropped) {
  const QuickConfirm quick;
  testing::LogCapture log;
  AnsweringCloud rig(Results::MarkedLate);
  ConnectionHarness h(answering_config(false), backend::Backend(rig.ws));
  const std::vector<AnalyzerStep> steps = transmission({result_text(1)});
  EXPECT_EQ(h.play(steps, testing::limit_from_env("VORLENT_ASTM_ANSWER_LIMIT_MS", 8000ms)),
            std::vector<std::string>{});
  rig.confirm_late(1);
  rig.answer(result_text(1), order_for(7), 7, false);
  const std::string request_id = rig.request_of(result_text(1));
  EXPECT_TRUE(testing::eventually([&] { return logged_dropped(log, request_id); })) << log.text();
}

// The cloud sends the answer to a result confirmed after its turn twice at once: the analyzer gets
// it once, and the copy is logged as dropped with its request id. On a connection kept open the
// analyzer's next transmission is then taken and answered, and nothing else reaches it.
TEST(AstmAnswers, ALateAnswerSentTwiceReachesTheAnalyzerOnce) {
  const QuickConfirm quick;
  for (const bool always_open : {false, true}) {
    SCOPED_TRACE(always_open ? "connection kept open" : "connection closed after each message");
    testing::LogCapture log;
    AnsweringCloud rig(Results::MarkedLate);
    ConnectionHarness h(road_config(kRoads[always_open ? 0 : 1]), backend::Backend(rig.ws));
    std::string request_id;
    const auto hub = h.backend.bidi_hub();
    std::vector<AnalyzerStep> steps = transmission({result_text(1)});
    // (its turn passed first: the answers take the late road)
    steps.push_back(until([&] { return rig.answered_late(*hub, result_text(1)); }));
    steps.push_back(act([&] {
      rig.confirm_late(1);
      request_id = rig.request_of(result_text(1));
      rig.answer(result_text(1), order_for(7), 7, false);
      rig.answer(result_text(1), order_for(7), 7, false);
    }));
    add(steps, answered(7));
    steps.push_back(until([&] { return logged_dropped(log, request_id); }));
    if (always_open) {
      add(steps, transmission({query_text(3)}));
      steps.push_back(act([&] { rig.answer(query_text(3), order_for(3), 3, false); }));
      add(steps, answered(3));
    } else {
      steps.push_back(expect_closed());
    }
    const std::size_t posted = always_open ? 2 : 1;
    steps.push_back(until([&] { return rig.posted_results() >= posted; }));
    EXPECT_EQ(h.play(steps, testing::limit_from_env("VORLENT_ASTM_ANSWER_LIMIT_MS", 8000ms)),
              std::vector<std::string>{});
    EXPECT_EQ(rig.posted_results(), posted);
  }
}

// The analyzer refuses the connector's ENQ for a late answer: the answer is offered again once
// the back-off has passed, and a connection closed after each message stays open until it went.
TEST(AstmAnswers, ARefusedLateAnswerIsOfferedAgainAfterTheBackOff) {
  const QuickConfirm quick;
  for (const bool always_open : {false, true}) {
    SCOPED_TRACE(always_open ? "connection kept open" : "connection closed after each message");
    AnsweringCloud rig(Results::MarkedLate);
    auto cfg = road_config(kRoads[always_open ? 0 : 1]);
    cfg.wait_seconds_before_resending_enq_after_nack = 1;
    ConnectionHarness h(cfg, backend::Backend(rig.ws));
    const auto hub = h.backend.bidi_hub();
    std::vector<AnalyzerStep> steps = transmission({result_text(1)});
    steps.push_back(until([&] { return rig.answered_late(*hub, result_text(1)); }));
    steps.push_back(act([&] {
      rig.confirm_late(1);
      rig.answer(result_text(1), order_for(7), 7, false);
    }));
    steps.insert(steps.end(), {expect(ENQ), send(NAK)});
    add(steps, answered(7));
    if (!always_open) steps.push_back(expect_closed());
    steps.push_back(until([&] { return rig.posted_results() >= 1; }));
    EXPECT_EQ(h.play(steps, testing::limit_from_env("VORLENT_ASTM_ANSWER_LIMIT_MS", 8000ms)),
              std::vector<std::string>{});
    EXPECT_EQ(rig.posted_results(), 1u);
  }
}

// The answer to a result confirmed after its turn is taken for the request's limit after the
// confirmation that marks it: then the connection lets the request go, and an answer that
// comes later is logged as dropped.
TEST(AstmAnswers, ALateResultsAnswerIsTakenForTheRequestsLimit) {
  const QuickConfirm quick;
  testing::LogCapture log;
  AnsweringCloud rig(Results::MarkedLate, std::nullopt,
                     testing::limit_from_env("VORLENT_ASTM_LATE_LIMIT_MS", 2000ms));
  ConnectionHarness h(answering_config(false), backend::Backend(rig.ws));
  const auto hub = h.backend.bidi_hub();
  std::string request_id;
  std::vector<AnalyzerStep> steps = transmission({result_text(1)});
  steps.push_back(act([&] { request_id = rig.request_of(result_text(1)); }));
  steps.push_back(until([&] { return hub->waits_asynchronously(request_id); }));
  steps.push_back(act([&] { rig.confirm_late(1); }));
  steps.push_back(until([&] { return !hub->waits_asynchronously(request_id); }));
  steps.push_back(act([&] { rig.answer(result_text(1), order_for(7), 7, false); }));
  steps.push_back(until([&] { return logged_dropped(log, request_id); }));
  EXPECT_EQ(h.play(steps, testing::limit_from_env("VORLENT_ASTM_ANSWER_LIMIT_MS", 8000ms)),
            std::vector<std::string>{});
  EXPECT_EQ(rig.posted_results(), 0u);
}

}  // namespace
}  // namespace vorlent::test
