// ASTM receive forwarding to the cloud backend: the frame that ends a message is
// acknowledged once the cloud confirmed it or it is in the offline queue, so a message
// whose cloud link breaks while it waits for the answer, or that the cloud refuses,
// lands in the queue, where the flush offers it again.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend.hpp"
#include "parser/astm/receive.hpp"
#include "queue.hpp"
#include "support/astm_script.hpp"
#include "support/co_run.hpp"
#include "support/runtime.hpp"
#include "support/connection_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"
#include "parser/cloud_rig.hpp"
#include "ws/client.hpp"
#include "support/eventually.hpp"
#include <boost/json/parse.hpp>

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;
using namespace astm;
namespace json = boost::json;
using testing::TestCloud;

TEST(AstmCloud, LinkLostWhileWaitingQueuesTheAcknowledgedMessage) {
  struct Case {
    const char* name;
    TestCloud::Reply reply;
  };
  const std::vector<Case> cases = {
      {"link breaks while the request waits", TestCloud::Reply::close_socket()},
      {"cloud answers with an error", TestCloud::Reply::error("no such endpoint")},
  };
  const std::string record = "R|1|^^^GLU|5.4|mmol/L\xB5";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestCloud cloud;
    testing::Runtime runtime;
    cloud.on("create_message", [reply = c.reply](const json::object&) { return reply; });
    auto connecting = ws::WsClient::connect(cloud.url(), "key", "TCPServerChannel",
                                            {{"endpoint_id", json::value("ep-1")}});
    auto client = runtime.run(std::move(connecting));
    ASSERT_TRUE(client.has_value());
    auto queue = std::make_shared<queue::OfflineQueue>(
        std::move(*queue::OfflineQueue::in_folder(dir / "queue", "ep-1")));
    backend::Timings timings;
    timings.request_limit = 60s;  // every case is answered: a loaded machine never times one out
    auto ws_backend = backend::WsBackend::make(*client, queue, timings);

    auto cfg = endpoint_config("astm");
    cfg.tcp_receive_message_timeout = 1;
    ConnectionHarness harness(cfg, backend::Backend(ws_backend));
    std::optional<net::connection::Result<void>> result;
    auto failures = play_routine(
        harness, {expect(ACK), send(frame(1, record + "\r")), expect(ACK), send(EOT), expect_silence(100ms)},
        [&](net::connection::Connection& conn) -> boost::asio::awaitable<void> {
          auto receiving = parser::astm::parse_astm_stream(ENQ, conn);
          result = co_await std::move(receiving);
        },
        5000ms);
    EXPECT_EQ(failures, std::vector<std::string>{});
    ASSERT_TRUE(result.has_value());
    const auto queued = queue->load();
    ASSERT_TRUE(result->has_value()) << result->error().to_string();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].request_id, kRequestId);
    EXPECT_EQ(queued[0].session_id, harness.session_id);
    EXPECT_EQ(queued[0].format, "astm");
    EXPECT_EQ(queued[0].data, "R|1|^^^GLU|5.4|mmol/L\xC2\xB5");  // UTF-8 for the cloud
  }
}

parser::astm::AstmTimings quick_confirm(std::chrono::milliseconds wait) {
  parser::astm::AstmTimings timings{20ms, 50ms};
  timings.confirm_wait = wait;
  return timings;
}

// Record text cut into frames of `size` body characters (ETB), the last one ETX, numbered
// from 1 as analyzers do.
std::vector<std::string> cut_into_frames(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += size) {
    const bool last = at + size >= text.size();
    out.push_back(frame(static_cast<int>(out.size() + 1), text.substr(at, size), last ? '\x03' : '\x17'));
  }
  return out;
}

// The analyzer's side of one transmission: each frame answered with ACK, then the EOT.
std::vector<AnalyzerStep> sending_frames(const std::vector<std::string>& frames) {
  std::vector<AnalyzerStep> steps = {expect(ACK)};
  for (const auto& f : frames) {
    steps.push_back(send(f));
    steps.push_back(expect(ACK));
  }
  steps.push_back(send(EOT));
  return steps;
}

// Every record the cloud (or the queue) receives is whole and no message is empty, however
// the analyzer cuts its records into frames, repeats or resends them, and however many
// messages one transmission holds: on the ordinary path (the cloud answers) and on the
// queue path (no room among the messages waiting for the cloud).
TEST(AstmCloud, EveryMessageIsWholeOnBothPaths) {
  const std::string m1 = "H|\\^&|||ANALYZER-ONE^1.0|||||||P|1\rP|1||PID-0001||DOE^JANE\rO|1|SPEC-1||^^^GLU\r"
                         "R|1|^^^GLU|5.4|mmol/L||N||F\rL|1|N";
  const std::string m2 = "H|\\^&|||ANALYZER-TWO^1.0|||||||P|1\rP|1||PID-0002||ROE^RICHARD\rO|1|SPEC-2||^^^NA\r"
                         "R|1|^^^NA|140|mmol/L||N||F\rR|2|^^^K|4.1|mmol/L||N||F\rL|1|F";
  const std::string two = m1 + "\r" + m2 + "\r";
  struct Case {
    const char* name;
    std::string initial;
    std::vector<AnalyzerStep> steps;
    std::vector<std::string> messages;
  };
  std::vector<Case> cases = {
      {"one frame", ENQ, sending_frames({frame(1, m1 + "\r")}), {m1}},
      {"the terminator record split over ETB frames", ENQ,
       sending_frames({frame(1, m1.substr(0, m1.size() - 2), '\x17'), frame(2, "|N\r")}), {m1}},
      {"two messages in 100-character frames", ENQ, sending_frames(cut_into_frames(two, 100)), {m1, m2}},
      {"two messages in 240-character frames", ENQ, sending_frames(cut_into_frames(two, 240)), {m1, m2}},
      {"two messages in 17-character frames", ENQ, sending_frames(cut_into_frames(two, 17)), {m1, m2}},
      {"two messages, the second header in the first's last frame", ENQ,
       sending_frames({frame(1, m1 + "\rH|\\^&|||ANALYZER-TWO"), frame(2, m2.substr(20) + "\r")}), {m1, m2}},
  };
  {
    // A repeated frame (our ACK lost) and a refused one sent again.
    const auto frames = cut_into_frames(two, 100);
    std::vector<AnalyzerStep> steps = {expect(ACK)};
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (i == 1) steps.insert(steps.end(), {send(corrupt(frames[i])), expect(NAK)});
      steps.insert(steps.end(), {send(frames[i]), expect(ACK)});
      if (i == 2 || i + 1 == frames.size()) steps.insert(steps.end(), {send(frames[i]), expect(ACK)});
    }
    steps.push_back(send(EOT));
    cases.push_back({"repeated frames, a NAK and its resend", ENQ, steps, {m1, m2}});
  }
  {
    // A large frame (beyond the receive budget's threshold) whose end comes with the EOT (in
    // one write), after a pause.
    std::string big = "H|\\^&|||BIG\rP|1||PID-BIG\rC|1||";
    big.append(1300000 - big.size(), 'x');
    big += "\rL|1|N";
    const std::string f = frame(1, big + "\r");
    cases.push_back({"a large frame whose end comes with the EOT", ENQ,
                     {expect(ACK), send(f.substr(0, 650000)), pause(200ms), send(f.substr(650000) + EOT),
                      expect_silence(100ms)},
                     {big}});
    cases.push_back({"a corrupted frame whose end comes with the EOT", ENQ,
                     {expect(ACK), send(frame(1, m1 + "\r")), expect(ACK), send(f.substr(0, 650000)), pause(200ms),
                      send(corrupt(f).substr(650000) + EOT), expect_silence(100ms)},
                     {m1}});
  }
  for (const bool queue_path : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (queue_path ? ", queue path" : ", ordinary path"));
      CloudRig rig;
      rig.cloud.reply("create_message", json::parse(R"({"id":"m-1"})"));
      // The queue path: the budget of messages waiting for the cloud is taken.
      const std::size_t budget = backend::set_waiting_budget(queue_path ? 1 : backend::kWaitingBudget);
      std::optional<backend::WaitingShare> taken;
      if (queue_path) taken.emplace(backend::WaitingShare::force(1));
      auto cfg = endpoint_config("astm");
      cfg.tcp_receive_message_timeout = 5;
      cfg.validate_frame_checksum = true;
      ConnectionHarness harness(cfg, backend::Backend(rig.ws));
      std::optional<net::connection::Result<void>> result;
      std::vector<std::string> ids;
      auto failures = play_routine(
          harness, c.steps,
          [&](net::connection::Connection& conn) -> boost::asio::awaitable<void> {
            auto receiving = parser::astm::parse_astm_stream(c.initial, conn, quick_confirm(5s));
            result = co_await std::move(receiving);
          },
          testing::limit_from_env("VORLENT_ASTM_CLOUD_LIMIT_MS", 10000ms));
      taken.reset();
      backend::set_waiting_budget(budget);
      EXPECT_EQ(failures, std::vector<std::string>{});
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(result->has_value()) << result->error().to_string();
      const auto got = queue_path ? rig.queued_data() : rig.sent_data();
      EXPECT_EQ(got, c.messages);
      EXPECT_EQ(queue_path ? rig.sent_data() : rig.queued_data(), std::vector<std::string>{});
      std::set<std::string> request_ids;
      if (queue_path) {
        for (const auto& m : rig.queue->load()) request_ids.insert(m.request_id);
      } else {
        for (const auto& m : rig.cloud.performed("create_message")) request_ids.emplace(m.at("request_id").as_string());
      }
      EXPECT_EQ(request_ids.size(), got.size());
    }
  }
}

// The ACK of the frame that completes a message goes out only once the cloud confirmed the
// message or it is written and synced to the queue: with a silent cloud the queue holds it
// when the analyzer reads that ACK; with an answering cloud nothing is written.
TEST(AstmCloud, TheLastAckWaitsForTheCloudOrTheQueue) {
  const std::string message = "H|\\^&|||ANALYZER\rR|1|^^^GLU|5.4|mmol/L\rL|1|N";
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the cloud answers" : "a silent cloud");
    CloudRig rig;
    if (answers) {
      rig.cloud.reply("create_message", json::parse(R"({"id":"m-1"})"), 50ms);
    } else {
      rig.cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::drop(); });
    }
    auto cfg = endpoint_config("astm");
    cfg.tcp_receive_message_timeout = 5;
    ConnectionHarness harness(cfg, backend::Backend(rig.ws));
    std::vector<std::string> at_ack_queued;
    std::vector<std::string> at_ack_sent;
    std::optional<net::connection::Result<void>> result;
    auto failures = play_routine(
        harness,
        {expect(ACK), send(frame(1, message.substr(0, 20), '\x17')), expect(ACK), send(frame(2, message.substr(20) + "\r")),
         expect(ACK), act([&] {
           at_ack_queued = rig.queued_data();
           at_ack_sent = rig.sent_data();
         }),
         send(EOT)},
        [&](net::connection::Connection& conn) -> boost::asio::awaitable<void> {
          auto receiving = parser::astm::parse_astm_stream(ENQ, conn, quick_confirm(300ms));
          result = co_await std::move(receiving);
        },
        testing::limit_from_env("VORLENT_ASTM_CLOUD_LIMIT_MS", 10000ms));
    EXPECT_EQ(failures, std::vector<std::string>{});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value()) << result->error().to_string();
    EXPECT_EQ(at_ack_sent, std::vector<std::string>{message});
    if (answers) {
      EXPECT_EQ(at_ack_queued, std::vector<std::string>{});
    } else {
      EXPECT_EQ(at_ack_queued, std::vector<std::string>{message});
      EXPECT_EQ(rig.queue->load().at(0).request_id, kRequestId);
    }
  }
}

// A message the cloud refuses is never acknowledged and dropped: it is in the queue (written
// and synced) when the analyzer reads the ACK of its last frame, kept once when the refusal
// comes after the confirm wait wrote it there already, and a flush against a cloud that
// accepts sends it again under its request id.
TEST(AstmCloud, ARefusedMessageIsKeptBeforeItsAckAndOfferedAgain) {
  const std::string message = "H|\\^&|||ANALYZER\rR|1|^^^GLU|5.4|mmol/L\rL|1|N";
  for (const bool after_wait : {false, true}) {
    SCOPED_TRACE(after_wait ? "refused after the confirm wait" : "refused at once");
    CloudRig rig;
    if (after_wait) {
      rig.cloud.on("create_message",
                   [](const json::object&) { return TestCloud::Reply::error("endpoint is paused").hold(); });
    } else {
      rig.cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::error("endpoint is paused"); });
    }
    auto cfg = endpoint_config("astm");
    cfg.tcp_receive_message_timeout = 5;
    ConnectionHarness harness(cfg, backend::Backend(rig.ws));
    std::vector<std::string> at_ack_queued;
    std::optional<net::connection::Result<void>> result;
    std::vector<AnalyzerStep> steps = {expect(ACK), send(frame(1, message + "\r")), expect(ACK),
                                       act([&] { at_ack_queued = rig.queued_data(); })};
    if (after_wait) steps.push_back(act([&] { rig.cloud.release_held(); }));
    steps.push_back(send(EOT));
    // The refusal has been taken: no message is in hand any more.
    steps.push_back(until([&] { return rig.ws->in_hand() == 0; }));
    auto failures = play_routine(
        harness, steps,
        [&](net::connection::Connection& conn) -> boost::asio::awaitable<void> {
          auto receiving = parser::astm::parse_astm_stream(ENQ, conn, quick_confirm(after_wait ? 100ms : 5s));
          result = co_await std::move(receiving);
        },
        testing::limit_from_env("VORLENT_ASTM_CLOUD_LIMIT_MS", 10000ms));
    EXPECT_EQ(failures, std::vector<std::string>{});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value()) << result->error().to_string();
    EXPECT_EQ(at_ack_queued, std::vector<std::string>{message});
    EXPECT_EQ(rig.queued_data(), std::vector<std::string>{message});
    ASSERT_EQ(rig.sent_data(), std::vector<std::string>{message});

    // The cloud takes it now: the flush sends it again, under the same request id, and the
    // queue is empty.
    rig.cloud.reply("create_message", json::parse(R"({"id":"m-1"})"));
    const backend::Backend backend(rig.ws);
    EXPECT_EQ(rig.runtime.run(backend.flush_offline_queue()), (backend::FlushCounts{1, 0}));
    EXPECT_EQ(rig.sent_data(), (std::vector<std::string>{message, message}));
    const auto performed = rig.cloud.performed("create_message");
    ASSERT_EQ(performed.size(), 2u);
    EXPECT_EQ(performed[1].at("request_id").as_string(), kRequestId);
    EXPECT_EQ(rig.queued_data(), std::vector<std::string>{});
  }
}

// A runtime stopped while a message's sender waits for the cloud's confirmation lets the sender
// go: its coroutine is destroyed with the runtime rather than kept alive by the wait.
TEST(AstmCloud, ASenderWaitingForTheCloudGoesWithItsRuntime) {
  auto rig = std::make_unique<CloudRig>();
  rig->cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::with(json::object{}).hold(); });
  auto alive = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = alive;
  const backend::Backend backend(rig->ws);
  boost::asio::co_spawn(
      rig->runtime.io,
      [backend, alive = std::move(alive)]() -> boost::asio::awaitable<void> {
        auto forwarding = backend.forward_kept("ep-1", "H|\\^&\rL|1|N", "astm", kRequestId, "s-1",
                                               backend::WaitingShare(), std::chrono::hours(1));
        (void)co_await std::move(forwarding);
      },
      boost::asio::detached);
  ASSERT_TRUE(rig->cloud.wait_held(1, testing::limit_from_env("VORLENT_ASTM_CLOUD_LIMIT_MS", 10000ms)));
  EXPECT_FALSE(watched.expired());
  rig.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace vorlent::test
