#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

#include "backend.hpp"
#include "logging.hpp"
#include "rt/cancel.hpp"
#include "support/co_run.hpp"
#include "support/eventually.hpp"
#include "support/failing_reads.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"
#include "ws/client.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using vorlent::backend::Backend;
using vorlent::backend::Timings;
using vorlent::backend::WsBackend;
using vorlent::config::EndpointConfig;
using vorlent::config::LiveConfig;
using vorlent::queue::OfflineQueue;
using vorlent::queue::QueuedMessage;
using vorlent::testing::TestCloud;
using vorlent::ws::WsClient;

EndpointConfig config_of(const char* text) { return *EndpointConfig::from_json(json::parse(text)); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 8000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class LinkTaskTest : public ::testing::Test {
 protected:
  void start(Timings timings) {
    auto queue = std::make_shared<OfflineQueue>(std::move(*OfflineQueue::in_folder(dir / "queue", "ep-1")));
    vorlent::config::RuntimeConfig runtime_config;
    runtime_config.websocket_url = cloud.url();
    runtime_config.license_key = "key";
    auto client = runtime.run(WsClient::connect(runtime_config, "TCPServerChannel",
                                                {{"endpoint_id", json::value("ep-1")}}));
    ASSERT_TRUE(client.has_value());
    backend = WsBackend::make(*client, queue, timings);
    hub = Backend(backend).bidi_hub();
    boost::asio::co_spawn(
        runtime.io,
        vorlent::rt::until_cancelled(
            stop, vorlent::backend::run_ws_reconnect(runtime_config, backend, live,
                                                     std::make_shared<vorlent::logging::Logger>())),
        boost::asio::detached);
  }

  void TearDown() override { stop.cancel(); }

  std::size_t queued() const { return backend->queue()->len(); }

  vorlent::test::TempDir dir;
  TestCloud cloud;
  vorlent::testing::Runtime runtime;
  LiveConfig live{config_of(R"({"id":"ep-1","format":"hl7"})")};
  std::shared_ptr<WsBackend> backend;
  vorlent::bidi::BidiHubPtr hub;
  vorlent::rt::CancellationToken stop;
};

TEST_F(LinkTaskTest, ReconnectsRegistersFlushesAndRereadsTheConfig) {
  Timings timings;
  timings.reconnect_delay = 300ms;
  timings.request_limit = 60s;  // every request is answered: a loaded machine never times one out
  start(timings);
  ASSERT_TRUE(backend->queue()->enqueue(
      QueuedMessage::now("ep-1", "queued while away", "hl7", "q-1", "s", std::nullopt)).has_value());
  cloud.reply("create_message", json::parse(R"({"id":"m-1"})"));
  cloud.reply("fetch_endpoint_config", json::parse(R"({"id":"ep-1","format":"astm"})"));

  // The cloud refuses the first attempts; the task keeps trying.
  cloud.set_subscription(TestCloud::Subscription::Reject);
  const auto old_client = backend->client();
  cloud.drop_connections();
  ASSERT_TRUE(cloud.wait_connections(3, 5s));
  cloud.set_subscription(TestCloud::Subscription::Confirm);

  ASSERT_TRUE(eventually([&] { return live.current()->format == "astm"; }));
  EXPECT_NE(backend->client(), old_client);
  EXPECT_EQ(Backend(backend).bidi_hub(), hub);  // the same hub after the reconnect
  EXPECT_TRUE(eventually([&] { return queued() == 0u; })) << queued();

  // On the new connection: the pid first, then the queued message, then the re-read.
  const int connection = cloud.connections();
  std::vector<std::string> actions;
  for (const auto& frame : cloud.frames()) {
    if (frame.connection != connection) continue;
    for (const char* action : {"register_pid", "create_message", "fetch_endpoint_config"})
      if (frame.text.find(std::string("\\\"action\\\":\\\"") + action + "\\\"") != std::string::npos)
        actions.emplace_back(action);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"register_pid", "create_message", "fetch_endpoint_config"}));
  const auto pids = cloud.performed("register_pid");
  ASSERT_FALSE(pids.empty());
  EXPECT_EQ(pids.back().at("endpoint_id").as_string(), "ep-1");
  EXPECT_EQ(pids.back().at("pid").to_number<std::int64_t>(), ::getpid());
  const auto sent = cloud.performed("create_message");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().at("request_id").as_string(), "q-1");
}

// A reconnect whose flush could not read the queue (a disk that fails reads) says so in its line
// rather than name a figure for what remains, as if the queue were empty; the queue stays.
TEST_F(LinkTaskTest, AReconnectThatCouldNotReadTheQueueNamesNoFigureForWhatRemains) {
  Timings timings;
  timings.reconnect_delay = 300ms;
  timings.requeue_interval = std::chrono::hours(1);  // only the reconnect flushes
  start(timings);
  ASSERT_TRUE(backend->queue()->enqueue(
      QueuedMessage::now("ep-1", "queued while away", "hl7", "q-1", "s", std::nullopt)).has_value());
  vorlent::logging::init_tracing();
  bool reread = false;
  std::string log;
  {
    const vorlent::testing::FailingReads failing(EIO);
    // (No ASSERT while standard output is captured: it would stay captured for the next test.)
    ::testing::internal::CaptureStdout();
    cloud.drop_connections();
    // The configuration is read again once the reconnect's line is written.
    reread = cloud.wait_action("fetch_endpoint_config", vorlent::testing::limit_from_env("VORLENT_EVENTUALLY_LIMIT_MS",
                                                                                          10000ms))
                 .has_value();
    log = (vorlent::logging::flush(), ::testing::internal::GetCapturedStdout());
  }
  ASSERT_TRUE(reread);
  EXPECT_NE(log.find("endpoint ep-1 reconnected (0 queued message(s) flushed, the count of those remaining is not "
                     "known: the queue file could not be read)"),
            std::string::npos) << log;
  EXPECT_NE(log.find("offline flush could not read the queue file: Input/output error"), std::string::npos) << log;
  EXPECT_EQ(log.find("0 remaining"), std::string::npos) << log;
  EXPECT_EQ(queued(), 1u);
}

TEST_F(LinkTaskTest, AppliesPushedUpdatesForThisEndpointOnly) {
  start(Timings{});
  auto push = [&](json::value payload) {
    json::object message;
    message["action"] = "config_updated";
    message["payload"] = std::move(payload);
    cloud.push_message(std::move(message));
  };
  const auto before = live.current();
  push(json::parse(R"({"id":"ep-1","format":"hl7"})"));   // equal: nothing stored
  push(json::parse(R"({"format":"astm"})"));              // unreadable: no id
  push(json::parse(R"({"id":"ep-2","format":"astm"})"));  // another endpoint
  push(json::parse(R"({"id":"ep-1","format":"biomerieux"})"));
  ASSERT_TRUE(eventually([&] { return live.current()->format == "biomerieux"; }));
  push(json::parse(R"({"id":"ep-1","format":"astm"})"));
  ASSERT_TRUE(eventually([&] { return live.current()->format == "astm"; }));
  EXPECT_EQ(before->format, "hl7");  // an old snapshot keeps its contents
}

TEST_F(LinkTaskTest, OffersTheQueueAgainWhileTheLinkStaysUp) {
  Timings timings;
  timings.requeue_interval = 300ms;
  start(timings);
  cloud.reply("create_message", json::parse(R"({"id":"m-1"})"));
  // A message that went to the queue on a time-out while the link stayed up.
  ASSERT_TRUE(backend->queue()->enqueue(
      QueuedMessage::now("ep-1", "timed out earlier", "hl7", "q-late", "s", std::nullopt)).has_value());
  ASSERT_TRUE(eventually([&] { return queued() == 0; }));
  EXPECT_EQ(cloud.connections(), 1);
  EXPECT_EQ(cloud.performed("create_message").at(0).at("request_id").as_string(), "q-late");
}

// A re-offer the cloud is slow to answer holds up neither configuration updates nor
// itself: the next ticks start no second flush over the same messages.
TEST_F(LinkTaskTest, SlowReofferNeitherHoldsUpUpdatesNorOverlaps) {
  Timings timings;
  timings.requeue_interval = 100ms;
  timings.request_limit = std::chrono::hours(1);  // the re-offer waits throughout
  start(timings);
  cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::drop(); });
  ASSERT_TRUE(backend->queue()->enqueue(
      QueuedMessage::now("ep-1", "waiting", "hl7", "q-slow", "s", std::nullopt)).has_value());
  ASSERT_TRUE(cloud.wait_action("create_message", 5s));

  json::object message;
  message["action"] = "config_updated";
  message["payload"] = json::parse(R"({"id":"ep-1","format":"astm"})");
  cloud.push_message(std::move(message));
  EXPECT_TRUE(eventually([&] { return live.current()->format == "astm"; }));
  std::this_thread::sleep_for(500ms);  // five more ticks
  EXPECT_EQ(cloud.performed("create_message").size(), 1u);
  EXPECT_EQ(queued(), 1u);
}

}  // namespace
