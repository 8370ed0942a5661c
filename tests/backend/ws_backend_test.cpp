#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <future>
#include <cstdlib>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "log_writer.hpp"
#include "backend.hpp"
#include "blocking.hpp"
#include "support/co_run.hpp"
#include "support/eventually.hpp"
#include "support/failing_reads.hpp"
#include "support/held_count.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"
#include "rt/cancel.hpp"
#include "ws/client.hpp"

namespace vorlent::backend {

// A flush's counts as a failed expectation shows them.
void PrintTo(const FlushCounts& counts, std::ostream* os) {
  *os << "{sent " << counts.sent << ", ";
  if (counts.remaining) {
    *os << *counts.remaining << " remaining}";
  } else {
    *os << "what remains not known}";
  }
}

}  // namespace vorlent::backend

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using vorlent::backend::Backend;
using vorlent::backend::FlushCounts;
using vorlent::backend::Timings;
using vorlent::backend::WsBackend;
using vorlent::queue::OfflineQueue;
using vorlent::queue::QueuedMessage;
using vorlent::testing::TestCloud;
using vorlent::ws::WsClient;

class WsBackendTest : public ::testing::Test {
 protected:
  std::shared_ptr<WsClient> connect() {
    auto client = runtime.run(WsClient::connect(cloud.url(), "key", "TCPServerChannel",
                                                {{"endpoint_id", json::value("ep-1")}}));
    EXPECT_TRUE(client.has_value());
    return *client;
  }

  // The request limit is generous unless a test means a request to time out.
  Backend make_backend(bool with_queue = true, std::chrono::milliseconds request_limit = 60s) {
    std::shared_ptr<OfflineQueue> queue;
    if (with_queue)
      queue = std::make_shared<OfflineQueue>(std::move(*OfflineQueue::in_folder(dir / "queue", "ep-1")));
    timings.request_limit = request_limit;
    ws_backend = WsBackend::make(connect(), queue, timings);
    return Backend(ws_backend);
  }

  boost::system::result<vorlent::bidi::MessageRecordPtr, vorlent::ProtocolError> create(
      const Backend& backend, std::string data = "MSH|Ren\xE9", std::string request_id = "req-1") {
    return runtime.run(backend.create_message("ep-1", std::move(data), "hl7", std::move(request_id),
                                              "sess-1", std::nullopt));
  }

  std::vector<QueuedMessage> queued() const { return ws_backend->queue()->load(); }
  // Queues `n` HL7 messages whose request ids are "q-00", "q-01", ... and gives those ids.
  std::vector<std::string> queue_numbered(std::size_t n) const {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back(fmt::format("q-{:02}", i));
      EXPECT_TRUE(ws_backend->queue()
                      ->enqueue(QueuedMessage::now("ep-1", "MSH|" + ids.back(), "hl7", ids.back(), "s", std::nullopt))
                      .has_value());
    }
    return ids;
  }

  void lose_link() {
    cloud.drop_connections();
    auto token = ws_backend->client()->cancel();
    runtime.run(token.cancelled(), 5s);
  }

  vorlent::test::TempDir dir;
  TestCloud cloud;
  vorlent::testing::Runtime runtime;
  Timings timings;
  std::shared_ptr<WsBackend> ws_backend;
};

TEST_F(WsBackendTest, AnsweredMessageCarriesUtf8DataAndBuildsTheRecord) {
  auto backend = make_backend();
  cloud.reply("create_message", json::parse(R"({"id":"m-7","bidirectional":true,"session_id":"s-cloud"})"));
  auto record = create(backend);
  ASSERT_TRUE(record.has_value()) << record.error().to_string();
  EXPECT_EQ((*record)->message_id, "m-7");
  EXPECT_EQ((*record)->request_id, "req-1");
  EXPECT_EQ((*record)->session_id, "s-cloud");
  EXPECT_TRUE((*record)->bidirectional);

  auto data = cloud.wait_action("create_message", 5s);
  ASSERT_TRUE(data.has_value());
  // The analyzer's byte 0xE9 reaches the cloud as "é"; keys in their order.
  std::vector<std::string> keys;
  for (const auto& kv : *data) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint_id", "data", "message_format", "request_id",
                                            "session_id", "filename", "correlation_id", "action"}));
  EXPECT_EQ(data->at("data").as_string(), "MSH|Ren\xC3\xA9");
  EXPECT_TRUE(data->at("filename").is_null());
  EXPECT_TRUE(queued().empty());
}

TEST_F(WsBackendTest, OfflineClassFailuresQueueAndSucceed) {
  auto backend = make_backend(true, 500ms);
  // No answer within the limit.
  cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::drop(); });
  auto timed_out = create(backend, "MSH|\xE9", "req-timeout");
  ASSERT_TRUE(timed_out.has_value()) << timed_out.error().to_string();
  EXPECT_EQ((*timed_out)->message_id.size(), 36u);
  EXPECT_FALSE((*timed_out)->bidirectional);
  EXPECT_EQ((*timed_out)->request_id, "req-timeout");

  // Link already gone: queued at once, without waiting for the limit (an hour here, far
  // beyond the wait for the call).
  timings.request_limit = 1h;
  ws_backend = WsBackend::make(connect(), ws_backend->queue(), timings);
  const Backend without_link(ws_backend);
  lose_link();
  auto gone = create(without_link, "second", "req-gone");
  ASSERT_TRUE(gone.has_value()) << gone.error().to_string();
  EXPECT_NE((*gone)->message_id, (*timed_out)->message_id);

  const auto messages = queued();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].data, "MSH|\xC3\xA9");  // stored as UTF-8
  EXPECT_EQ(messages[0].format, "hl7");
  EXPECT_EQ(messages[0].request_id, "req-timeout");
  EXPECT_EQ(messages[0].session_id, "sess-1");
  EXPECT_EQ(messages[0].filename, std::nullopt);
  EXPECT_EQ(messages[1].request_id, "req-gone");
}

TEST_F(WsBackendTest, ServerAndMidRequestFailuresFailWithoutQueueing) {
  auto backend = make_backend();
  struct Case {
    TestCloud::Reply reply;
    const char* text;
  };
  const Case cases[] = {
      {TestCloud::Reply::error("no such endpoint"), "websocket error: server error: no such endpoint"},
      {TestCloud::Reply::close_socket(), "websocket error: server error: websocket disconnected"},
  };
  for (const auto& c : cases) {
    cloud.on("create_message", [reply = c.reply](const json::object&) { return reply; });
    auto result = create(backend);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().to_string(), c.text);
  }
  EXPECT_TRUE(queued().empty());
}

// Stopping while the cloud has not answered yet: a message its sender was already told
// arrived (ASTM frames are acknowledged one by one) is queued before the stop goes on; one
// whose sender waits for the answer (HL7) is not, the sender sends it again.
TEST_F(WsBackendTest, StoppedWhileWaitingQueuesOnlyAnAlreadyAcknowledgedMessage) {
  auto backend = make_backend(true, 30s);
  cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::drop(); });
  using vorlent::backend::LinkLoss;
  for (const LinkLoss loss : {LinkLoss::Fail, LinkLoss::Queue}) {
    const std::string request_id = loss == LinkLoss::Queue ? "req-astm" : "req-hl7";
    vorlent::rt::CancellationToken stop;
    auto creating = backend.create_message("ep-1", "H|\\^&\rL|1|N", "astm", request_id, "sess-1",
                                           std::nullopt, vorlent::backend::DataText::Analyzer, loss);
    auto outcome = boost::asio::co_spawn(runtime.io, vorlent::rt::until_cancelled(stop, std::move(creating)),
                                         boost::asio::use_future);
    auto sent = [&](const TestCloud::Frame& f) { return f.text.find(request_id) != std::string::npos; };
    ASSERT_TRUE(cloud.wait_count(sent, 1, 5s));
    stop.cancel();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(outcome.get().has_value());
  }
  const auto messages = queued();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].request_id, "req-astm");
  EXPECT_EQ(messages[0].session_id, "sess-1");
  EXPECT_EQ(messages[0].format, "astm");
}

// A stop that comes as the request's time limit passes (a process held stopped past the limit
// sees both at once when it resumes): a message its sender was already told arrived is still
// queued, and the stop then goes on.
TEST_F(WsBackendTest, AStopAsTheRequestTimesOutStillQueuesAnAcknowledgedMessage) {
  auto backend = make_backend(true, 200ms);
  cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::drop(); });
  boost::asio::cancellation_signal stop;
  auto creating = backend.create_message("ep-1", "H|\\^&\rL|1|N", "astm", "req-held", "sess-1", std::nullopt,
                                         vorlent::backend::DataText::Analyzer, vorlent::backend::LinkLoss::Queue);
  auto outcome = boost::asio::co_spawn(runtime.io, std::move(creating),
                                       boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));
  auto sent = [](const TestCloud::Frame& f) { return f.text.find("req-held") != std::string::npos; };
  ASSERT_TRUE(cloud.wait_count(sent, 1, 5s));
  // The runtime is held (as a stopped process is) past the request's limit and past the stop,
  // which a timer of its own then asks for: both are due as it runs again, the time-out first.
  const auto stop_at = std::chrono::steady_clock::now() + 400ms;
  boost::asio::steady_timer stopper(runtime.io);
  boost::asio::post(runtime.io, [&] {
    stopper.expires_at(stop_at);
    stopper.async_wait([&stop](const boost::system::error_code&) { stop.emit(boost::asio::cancellation_type::terminal); });
    std::this_thread::sleep_until(stop_at + 100ms);
  });
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  try {
    (void)outcome.get();
  } catch (const boost::system::system_error&) {
    // Ended by the stop: what counts is what the queue holds.
  }
  const auto messages = queued();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].request_id, "req-held");
}

// Stopped while waiting, with a queue that cannot take the message: the stop still goes on,
// and the message that could not be kept is named in the log (nothing else would say it).
TEST_F(WsBackendTest, StoppedWhileWaitingLogsAMessageTheQueueCouldNotKeep) {
  vorlent::test::write_bytes(dir / "queue", "not a folder");
  auto backend = make_backend(true, 30s);
  cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::drop(); });
  vorlent::logging::init_tracing();
  testing::internal::CaptureStdout();
  vorlent::rt::CancellationToken stop;
  auto creating = backend.create_message("ep-1", "H|\\^&\rL|1|N", "astm", "req-lost", "sess-1", std::nullopt,
                                         vorlent::backend::DataText::Analyzer, vorlent::backend::LinkLoss::Queue);
  auto outcome = boost::asio::co_spawn(runtime.io, vorlent::rt::until_cancelled(stop, std::move(creating)),
                                       boost::asio::use_future);
  auto sent = [](const TestCloud::Frame& f) { return f.text.find("req-lost") != std::string::npos; };
  const bool was_sent = cloud.wait_count(sent, 1, 5s);
  stop.cancel();
  const bool ready = outcome.wait_for(5s) == std::future_status::ready;
  const std::string printed = (vorlent::logging::flush(), testing::internal::GetCapturedStdout());
  ASSERT_TRUE(was_sent);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(outcome.get().has_value());
  EXPECT_NE(printed.find("message request_id=req-lost was not kept: websocket error: backend offline and queueing failed"),
            std::string::npos)
      << printed;
}

// A stop keeps at once, in the order they came, every message whose sender was told it
// arrived and that the cloud has not confirmed, without waiting for the cloud; the calls that
// then end do not queue them again, and one whose sender waits for the answer (HL7) is left
// to its sender and counted as neither confirmed nor queued.
TEST_F(WsBackendTest, KeepInHandQueuesAcknowledgedMessagesAtOnceInTheirOrder) {
  auto backend = make_backend(true, 60s);
  cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::drop(); });
  using vorlent::backend::LinkLoss;
  vorlent::rt::CancellationToken stop;
  std::vector<std::future<std::optional<boost::system::result<vorlent::bidi::MessageRecordPtr, vorlent::ProtocolError>>>>
      calls;
  const std::pair<const char*, LinkLoss> sent[] = {
      {"req-a", LinkLoss::Queue}, {"req-hl7", LinkLoss::Fail}, {"req-b", LinkLoss::Queue}, {"req-c", LinkLoss::Queue}};
  for (const auto& [request_id, loss] : sent) {
    auto creating = backend.create_message("ep-1", std::string("H|\\^&\rL|1|N ") + request_id, "astm", request_id,
                                           "sess-1", std::nullopt, vorlent::backend::DataText::Analyzer, loss);
    calls.push_back(runtime.spawn(vorlent::rt::until_cancelled(stop, std::move(creating))));
    const std::string id = request_id;
    ASSERT_TRUE(cloud.wait_count([&](const TestCloud::Frame& f) { return f.text.find(id) != std::string::npos; }, 1, 5s));
  }
  EXPECT_EQ(runtime.run(backend.keep_in_hand(), 10s), 3u);
  std::vector<std::string> ids;
  for (const auto& m : queued()) ids.push_back(m.request_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"req-a", "req-b", "req-c"}));
  const auto left = ws_backend->unsettled();
  EXPECT_EQ(left.waiting, 1u);
  EXPECT_EQ(left.queueing, 0u);
  EXPECT_EQ(runtime.run(backend.keep_in_hand(), 10s), 0u) << "nothing is queued twice";

  stop.cancel();
  for (auto& call : calls) ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(queued().size(), 3u);
  EXPECT_EQ(runtime.run(backend.settled(1s)).waiting, 0u);
  vorlent::logging::flush();  // its lines are not left for a later test's captured output
}

// The process's budget of messages waiting for the cloud, set for one test.
struct WaitingBudget {
  explicit WaitingBudget(std::size_t bytes) : before(vorlent::backend::set_waiting_budget(bytes)) {}
  ~WaitingBudget() { vorlent::backend::set_waiting_budget(before); }
  WaitingBudget(const WaitingBudget&) = delete;
  WaitingBudget& operator=(const WaitingBudget&) = delete;
  std::size_t before;
};

// Messages waiting for the cloud are held within the process's budget: one that finds it full
// goes to the queue at once (the call does not wait for the cloud) and is sent from there as
// soon as the cloud has confirmed one that held the budget.
TEST_F(WsBackendTest, AMessageThatFindsTheBudgetFullIsQueuedAndSentOnceThereIsRoom) {
  const WaitingBudget budget(100);
  auto backend = make_backend(true, 30s);
  cloud.on("create_message", [](const json::object& data) {
    const auto delay = data.at("request_id") == "req-first" ? 1500ms : 0ms;
    return TestCloud::Reply::with(json::object{{"id", "m-1"}}, delay);
  });
  auto first = runtime.spawn(backend.create_message("ep-1", std::string(80, 'a'), "hl7", "req-first", "sess-1",
                                                    std::nullopt));
  auto asked = [&](const char* id) {
    std::size_t n = 0;
    for (const auto& m : cloud.performed("create_message")) n += m.at("request_id") == id;
    return n;
  };
  ASSERT_TRUE(vorlent::testing::eventually([&] { return asked("req-first") == 1; }));
  EXPECT_EQ(vorlent::backend::waiting_bytes(), 80u);

  auto second = create(backend, std::string(80, 'b'), "req-second");
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ((*second)->message_id.size(), 36u) << "a local id: the cloud has not seen it";
  EXPECT_EQ(asked("req-second"), 0u);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].request_id, "req-second");

  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(vorlent::testing::eventually([&] { return asked("req-second") == 1 && queued().empty(); }))
      << asked("req-second");
  EXPECT_EQ(vorlent::backend::waiting_bytes(), 0u);
  vorlent::logging::flush();
}

// A message larger than the whole budget waits alone, sent at once when nothing else waits;
// one queued for want of room while nothing waits (an HL7 message without forward room) is
// sent from the queue at once, not at the next re-offer minutes later.
TEST_F(WsBackendTest, AMessageLargerThanTheBudgetWaitsAloneAndAQueuedOneIsOfferedAtOnce) {
  const WaitingBudget budget(100);
  auto backend = make_backend(true, 30s);
  cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::with(json::object{{"id", "m-1"}}); });
  auto asked = [&](const char* id) {
    std::size_t n = 0;
    for (const auto& m : cloud.performed("create_message")) n += m.at("request_id") == id;
    return n;
  };
  auto alone = create(backend, std::string(150, 'a'), "req-alone");
  ASSERT_TRUE(alone.has_value()) << alone.error().to_string();
  EXPECT_EQ(asked("req-alone"), 1u);
  EXPECT_TRUE(queued().empty());

  auto queueing = backend.queue_message("ep-1", std::string(150, 'b'), "hl7", "req-kept", "sess-1", std::nullopt,
                                        "no forward room");
  auto kept = runtime.run(std::move(queueing));
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_TRUE(vorlent::testing::eventually([&] { return asked("req-kept") == 1 && queued().empty(); }))
      << asked("req-kept");
  vorlent::logging::flush();
}

// The flush's messages waiting for the cloud are held within half the budget, which live
// sends share: a message larger than the whole budget goes alone, once live sends leave half
// of it free (a live message waits beside it throughout).
TEST_F(WsBackendTest, FlushStaysWithinItsShareOfTheBudget) {
  const WaitingBudget budget(4096);
  auto backend = make_backend(true, 30s);
  auto queue = ws_backend->queue();
  for (int i = 0; i < 8; ++i) {
    const std::size_t size = i == 5 ? 5000 : 1000;  // q-5 is larger than the whole budget
    ASSERT_TRUE(queue->enqueue(QueuedMessage::now("ep-1", std::string(size, 'a'), "hl7", fmt::format("q-{}", i), "s",
                                                  std::nullopt)).has_value());
  }
  std::mutex seen_lock;
  std::map<std::string, std::size_t> waiting_when_asked;
  const auto client = ws_backend->client();
  const auto live_answer = vorlent::testing::limit_from_env("VORLENT_LIVE_ANSWER_MS", 5000ms);
  cloud.on("create_message", [&, client](const json::object& data) {
    std::lock_guard lock(seen_lock);
    waiting_when_asked[std::string(data.at("request_id").as_string())] = client->pending_requests();
    return TestCloud::Reply::with(json::parse(R"({"id":"m"})"), data.at("request_id") == "live" ? live_answer : 100ms);
  });
  auto live = runtime.spawn(backend.create_message("ep-1", std::string(1000, 'l'), "hl7", "live", "s", std::nullopt));
  ASSERT_TRUE(vorlent::testing::eventually([&] { return client->pending_requests() == 1; }));
  EXPECT_EQ(runtime.run(backend.flush_offline_queue()), (FlushCounts{8, 0}));
  {
    std::lock_guard lock(seen_lock);
    ASSERT_EQ(waiting_when_asked.size(), 9u);
    std::size_t most = 0;
    for (const auto& [id, waiting] : waiting_when_asked) most = std::max(most, waiting);
    EXPECT_EQ(most, 3u) << "beside the live one, two messages of 1000 bytes fit half of 4096, not three";
    EXPECT_EQ(waiting_when_asked["q-5"], 2u) << "the live one and the large one";
  }
  ASSERT_EQ(live.wait_for(live_answer + 10s), std::future_status::ready);
  EXPECT_TRUE(live.get().has_value());
  EXPECT_EQ(vorlent::backend::waiting_bytes(), 0u);
  vorlent::logging::flush();  // its lines are not left for a later test's captured output
}

TEST_F(WsBackendTest, OfflineWithoutUsableQueueFails) {
  {
    auto backend = make_backend(false);
    lose_link();
    auto result = create(backend);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "websocket error: websocket disconnected");
  }
  // The queue folder cannot be made (a file stands where it should be).
  vorlent::test::write_bytes(dir / "queue", "not a folder");
  auto backend = make_backend();
  lose_link();
  auto result = create(backend);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string().rfind("websocket error: backend offline and queueing failed: ", 0), 0u)
      << result.error().to_string();
}

// A message written to the queue for a caller whose runtime ends while the write is under
// way (a stop, the end of a test): the runtime waits for the write before it goes, the message
// is written all the same, and the writer's completion touches nothing of the runtime (the
// sanitizer build sees a use after free otherwise).
TEST_F(WsBackendTest, ASpillWriteOutlivingItsCallersRuntimeTouchesNothingOfIt) {
  auto backend = make_backend(true, 30s);
  struct Pace {
    Pace() { vorlent::queue::set_write_pace(20s); }  // 64 KiB take about 1.25 s
    ~Pace() { vorlent::queue::set_write_pace(0ms); }
  } pace;
  auto caller = std::make_unique<vorlent::testing::Runtime>();
  auto queueing = backend.queue_message("ep-1", std::string(64 << 10, 'a'), "hl7", "req-slow", "sess-1",
                                        std::nullopt, "no forward room");
  auto outcome = caller->spawn(std::move(queueing));
  ASSERT_TRUE(vorlent::testing::eventually([&] { return ws_backend->unsettled().queueing == 1; }));
  caller.reset();
  EXPECT_EQ(vorlent::blocking::in_flight(), 0u) << "the runtime went before the write it waited for";
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].request_id, "req-slow");
  EXPECT_EQ(ws_backend->in_hand(), 0u);
  vorlent::logging::flush();
}

// Spills written to a slow disk hold the queue's lock for as long as each write takes: a flush
// under way goes on beside them, its reads and checkpoints never waiting for a spill's write
// (nor for the line that says a message was queued, with the queue's count).
TEST_F(WsBackendTest, AFlushGoesOnWhileSpillsHoldTheQueueOnASlowDisk) {
  constexpr std::size_t kQueued = 20;
  // How long the second spill's write holds the queue: far longer than the flush needs.
  const auto hold = vorlent::testing::limit_from_env("VORLENT_SPILL_HOLD_MS", 6000ms);
  const WaitingBudget budget(4096);  // each spill below is a write of its own
  timings.flush_batch_bytes = 1;     // a read for each record, on the blocking pool
  timings.flush_in_flight = 1;       // and each waits for the one before it
  vorlent::logging::init_tracing();  // the "queued message" lines are written
  auto backend = make_backend(true, 60s);
  const std::vector<std::string> ids = queue_numbered(kQueued);
  cloud.on("create_message", [](const json::object& data) {
    if (data.at("request_id") == "q-00") return TestCloud::Reply::with(json::parse(R"({"id":"m"})")).hold();
    return TestCloud::Reply::with(json::parse(R"({"id":"m"})"));
  });
  auto asked = [&] {
    std::set<std::string> seen;
    for (const auto& m : cloud.performed("create_message")) seen.insert(std::string(m.at("request_id").as_string()));
    return seen.size();
  };
  auto flushing = runtime.spawn(backend.flush_offline_queue());
  ASSERT_TRUE(cloud.wait_held(1, 10s));

  struct Pace {
    explicit Pace(std::chrono::milliseconds per_mib) { vorlent::queue::set_write_pace(per_mib); }
    ~Pace() { vorlent::queue::set_write_pace(0ms); }
  } pace(hold * 16);  // 1000 bytes take a 1000th of `hold`, 64 KiB all of it
  auto small = runtime.spawn(backend.queue_message("ep-1", std::string(1000, 's'), "hl7", "spill-small", "sess-1",
                                                   std::nullopt, "no forward room"));
  auto large = runtime.spawn(backend.queue_message("ep-1", std::string(64 << 10, 'l'), "hl7", "spill-large", "sess-1",
                                                   std::nullopt, "no forward room"));
  ASSERT_EQ(small.wait_for(hold), std::future_status::ready);
  ASSERT_TRUE(small.get().has_value());
  ASSERT_TRUE(vorlent::testing::eventually([&] { return ws_backend->unsettled().queueing == 1; }));
  // The large spill's write holds the queue's lock now; the flush goes on.
  cloud.release_held();
  bool large_written = false;
  vorlent::testing::eventually(
      [&] {
        large_written = large.wait_for(0s) == std::future_status::ready;
        return asked() == kQueued || large_written;
      },
      hold * 2);
  EXPECT_EQ(asked(), kQueued) << "the flush waited for the spill's write";
  EXPECT_FALSE(large_written) << "the flush waited for the spill's write";

  ASSERT_EQ(large.wait_for(hold * 2), std::future_status::ready);
  ASSERT_TRUE(large.get().has_value());
  ASSERT_EQ(flushing.wait_for(hold * 2), std::future_status::ready);
  EXPECT_EQ(flushing.get(), (FlushCounts{kQueued, 0}));
  // The spilled messages are offered from the queue in turn; once that flush ended, its lines
  // are not left for a later test's captured output.
  EXPECT_TRUE(vorlent::testing::eventually([&] { return asked() == kQueued + 2; }, hold * 2)) << asked();
  EXPECT_EQ(runtime.run(backend.flush_offline_queue()), (FlushCounts{0, 0}));
  EXPECT_TRUE(queued().empty());
  vorlent::logging::flush();
}

// The "queued message" lines of the messages spilled while the first count of a queue this
// process did not write runs (the start-up flush of a long queue): each message gets its line,
// and none names a count the process does not know. Lines told before the count ends (beyond
// those that wait for it) carry no count; those that waited carry the count it ended with, and a
// spill after it the count its write took.
TEST_F(WsBackendTest, QueuedLinesNeverTellACountNotKnownWhileTheFirstCountRuns) {
  constexpr std::size_t kBefore = 3;  // written by another process
  const std::size_t spills = OfflineQueue::kWaitingReports + 64;
  const auto limit = vorlent::testing::limit_from_env("VORLENT_EVENTUALLY_LIMIT_MS", 20000ms);
  vorlent::logging::init_tracing();  // the "queued message" lines are written
  auto backend = make_backend(true);
  lose_link();  // a spill offers no flush, whose count would make the queue's count known
  auto other_process = std::move(*OfflineQueue::in_folder(dir / "queue", "ep-1"));
  for (std::size_t i = 0; i < kBefore; ++i) {
    const std::string id = fmt::format("old-{}", i);
    ASSERT_TRUE(other_process.enqueue(QueuedMessage::now("ep-1", "MSH|old", "hl7", id, "s", std::nullopt)).has_value());
  }
  vorlent::testing::HeldCount held(*ws_backend->queue());
  auto spill = [&](const std::string& request_id) {
    return runtime.spawn(
        backend.queue_message("ep-1", "MSH|" + request_id, "hl7", request_id, "sess-1", std::nullopt, "no forward room"));
  };

  // (No ASSERT while standard output is captured: it would stay captured for the next test.)
  testing::internal::CaptureStdout();
  std::vector<decltype(spill(""))> spilling;
  for (std::size_t i = 0; i < spills; ++i) spilling.push_back(spill(fmt::format("spill-{:04}", i)));
  std::size_t written = 0;
  for (auto& s : spilling) written += s.wait_for(limit) == std::future_status::ready && s.get().has_value();
  // Each line is handed to the queue on the blocking pool, which holds it or tells it at once.
  const bool handed = vorlent::testing::eventually([] { return vorlent::blocking::in_flight() == 0; }, limit);
  const std::string while_counting = (vorlent::logging::flush(), testing::internal::GetCapturedStdout());

  testing::internal::CaptureStdout();
  const std::size_t counted = held.counted();  // the lines that waited are told as it ends
  auto after = spill("spill-after");
  const bool after_written = after.wait_for(limit) == std::future_status::ready && after.get().has_value();
  // Its line was posted to the runtime before the call ended: it is out once what was posted ran.
  boost::asio::post(runtime.io, boost::asio::use_future).wait();
  const std::string once_counted = (vorlent::logging::flush(), testing::internal::GetCapturedStdout());

  ASSERT_EQ(written, spills) << "a spill's write waited for the count";
  ASSERT_TRUE(handed);
  ASSERT_TRUE(after_written);
  EXPECT_EQ(counted, kBefore) << "the count covers the queue as it stood when it began";
  // The lines of each request id: what follows the id ("(N pending)", or the words saying no
  // count is known).
  using Lines = std::map<std::string, std::vector<std::string>>;
  auto lines_in = [](const std::string& printed) {
    Lines lines;
    const std::string_view key = "; queued message request_id=";
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(key);
      if (at == std::string::npos) continue;
      const auto id_at = at + key.size();
      const auto id_end = line.find(' ', id_at);
      if (id_end == std::string::npos) continue;
      lines[line.substr(id_at, id_end - id_at)].push_back(line.substr(id_end + 1));
    }
    return lines;
  };
  const std::regex figure(R"(\((\d+) pending\))");
  const Lines before_end = lines_in(while_counting);
  const Lines after_end = lines_in(once_counted);
  std::vector<std::string> counts_not_known;  // lines that told a count before it was known
  for (const auto& [id, told] : before_end) {
    for (const auto& rest : told) {
      if (std::regex_search(rest, figure) || rest.find("not known") == std::string::npos)
        counts_not_known.push_back(id + " " + rest);
    }
  }
  EXPECT_TRUE(counts_not_known.empty()) << counts_not_known.size() << " line(s) did not say that the count is not "
                                        << "known before it ended, the first: "
                                        << (counts_not_known.empty() ? std::string() : counts_not_known.front());
  for (std::size_t i = 0; i < spills; ++i) {
    const std::string id = fmt::format("spill-{:04}", i);
    std::size_t told = 0;
    for (const Lines* lines : {&before_end, &after_end}) {
      if (const auto it = lines->find(id); it != lines->end()) told += it->second.size();
    }
    ASSERT_EQ(told, 1u) << id << " has a line of its own";
    // A line that waited for the count carries the count it ended with.
    if (const auto it = after_end.find(id); it != after_end.end()) {
      EXPECT_NE(it->second[0].find(fmt::format("({} pending)", kBefore + spills)), std::string::npos)
          << id << " " << it->second[0];
    }
  }
  ASSERT_EQ(after_end.count("spill-after"), 1u);
  ASSERT_EQ(after_end.at("spill-after").size(), 1u);
  EXPECT_NE(after_end.at("spill-after")[0].find(fmt::format("({} pending)", kBefore + spills + 1)), std::string::npos)
      << after_end.at("spill-after")[0];
  EXPECT_EQ(queued().size(), kBefore + spills + 1);
}

// What a flush tells of the messages that remain is read from the queue, never made up: a flush
// that cannot read the queue file (a disk that fails reads) says so, with the error, sends
// nothing and names no figure; so does one left to another process's pass whose count of the
// queue fails; and one whose count ran while that pass ended (its new file, with fewer records,
// renamed over the queue) tells the count of the file that bears the name, not of the one it
// replaced. Once reads work again, the flush sends what is queued.
TEST_F(WsBackendTest, AFlushTellsWhatRemainsOnlyAsItReadIt) {
  enum class Fault { ReadsFail, CountFails, ReplacedWhileCounted };
  constexpr std::size_t kQueued = 4;
  for (const Fault fault : {Fault::ReadsFail, Fault::CountFails, Fault::ReplacedWhileCounted}) {
    SCOPED_TRACE(static_cast<int>(fault));
    std::filesystem::remove_all(dir / "queue");
    auto backend = make_backend(true);
    cloud.reply("create_message", json::parse(R"({"id":"m"})"));
    const std::size_t asked_before = cloud.performed("create_message").size();
    // Written by another process, which this one has not counted; its pass holds the queue's
    // progress record.
    auto other_process = std::move(*OfflineQueue::in_folder(dir / "queue", "ep-1"));
    for (std::size_t i = 0; i < kQueued; ++i) {
      const std::string id = fmt::format("q-{:02}", i);
      ASSERT_TRUE(other_process.enqueue(QueuedMessage::now("ep-1", "MSH|" + id, "hl7", id, "s", std::nullopt)).has_value());
    }
    std::unique_ptr<vorlent::queue::FlushPass> other_pass;
    if (fault != Fault::ReadsFail) {
      other_pass = other_process.begin_flush();
      ASSERT_NE(other_pass, nullptr);
    }
    std::optional<FlushCounts> counts;
    std::string log;
    {
      // (No ASSERT while standard output is captured: it would stay captured for the next test.)
      vorlent::logging::init_tracing();
      testing::internal::CaptureStdout();
      std::optional<vorlent::testing::FailingReads> failing;
      if (fault == Fault::ReadsFail) failing.emplace(EIO);
      std::atomic<bool> began{false};
      vorlent::queue::set_count_hook([&] {
        if (began.exchange(true)) return;
        if (fault == Fault::CountFails) failing.emplace(EIO);
        if (fault == Fault::ReplacedWhileCounted) {
          // The other pass ends: q-00 confirmed, the rest kept.
          auto first = other_pass->next(1);
          if (first && first->size() == 1) (void)other_pass->carry_rest();
          (void)other_pass->finish();
        }
      });
      counts = runtime.run(backend.flush_offline_queue());
      vorlent::queue::set_count_hook({});
      failing.reset();
      log = (vorlent::logging::flush(), testing::internal::GetCapturedStdout());
    }
    other_pass.reset();
    EXPECT_EQ(cloud.performed("create_message").size(), asked_before);
    const std::string unknown = "the count of queued messages is not known: the queue file could not be read";
    switch (fault) {
      case Fault::ReadsFail:
        EXPECT_EQ(counts, (FlushCounts{0, std::nullopt}));
        EXPECT_NE(log.find("offline flush could not read the queue file: Input/output error"), std::string::npos) << log;
        break;
      case Fault::CountFails:
        EXPECT_EQ(counts, (FlushCounts{0, std::nullopt}));
        EXPECT_NE(log.find("offline flush could not read the queue file to count it: Input/output error"),
                  std::string::npos) << log;
        EXPECT_NE(log.find(unknown), std::string::npos) << log;
        break;
      case Fault::ReplacedWhileCounted:
        EXPECT_EQ(counts, (FlushCounts{0, kQueued - 1}));
        EXPECT_NE(log.find(fmt::format("whose flush of this queue runs ({} message(s) queued)", kQueued - 1)),
                  std::string::npos) << log;
        break;
    }
    EXPECT_EQ(log.find(" 0 remaining"), std::string::npos) << log;
    EXPECT_EQ(vorlent::backend::remaining_text(*counts),
              counts->remaining ? fmt::format("{} remaining", *counts->remaining)
                                : "the count of those remaining is not known: the queue file could not be read");

    const std::size_t left = fault == Fault::ReplacedWhileCounted ? kQueued - 1 : kQueued;
    EXPECT_EQ(runtime.run(backend.flush_offline_queue()), (FlushCounts{left, 0}));
    EXPECT_TRUE(queued().empty());
    vorlent::logging::flush();
  }
}

TEST_F(WsBackendTest, OneWayActionsAndHealthMarker) {
  auto backend = make_backend();
  ::setenv("VORLENT_HEALTH_MARKERS", "", 1);
  testing::internal::CaptureStdout();
  backend.report_healthcheck("ep-1", false, std::nullopt);
  backend.report_healthcheck("ep-1", true, std::string("port \xE9"));
  ::unsetenv("VORLENT_HEALTH_MARKERS");
  backend.report_healthcheck("ep-1", false, std::string("quiet"));
  const auto printed = (vorlent::logging::flush(), testing::internal::GetCapturedStdout());
  EXPECT_EQ(printed, "\x01VORLENT_HEALTH down\tdisconnected\n\x01VORLENT_HEALTH up\n");

  backend.update_endpoint_field("ep-1", "enq_last_nacked_at", "2026-01-01T00:00:00+00:00");
  backend.send_bidirectional_result(std::nullopt, {json::parse(R"({"k":1})")});

  auto checks = [&] {
    cloud.wait_action("report_healthcheck_result", 5s, 2);
    return cloud.performed("report_healthcheck_result");
  }();
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(json::serialize(checks[0]),
            R"({"endpoint_id":"ep-1","success":false,"error":null,"action":"report_healthcheck_result"})");
  EXPECT_EQ(checks[1].at("error").as_string(), "port \xC3\xA9");
  auto field = cloud.wait_action("update_field", 5s);
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(json::serialize(*field),
            R"({"endpoint_id":"ep-1","field":"enq_last_nacked_at","value":"2026-01-01T00:00:00+00:00","action":"update_field"})");
  auto result = cloud.wait_action("bidirectional_result", 5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(json::serialize(*result), R"({"action_run_id":null,"result":[{"k":1}],"action":"bidirectional_result"})");

  // With the link gone the actions are dropped silently; the marker is still written.
  lose_link();
  ::setenv("VORLENT_HEALTH_MARKERS", "1", 1);
  testing::internal::CaptureStdout();
  backend.report_healthcheck("ep-1", true, std::nullopt);
  ::unsetenv("VORLENT_HEALTH_MARKERS");
  EXPECT_EQ((vorlent::logging::flush(), testing::internal::GetCapturedStdout()), "\x01VORLENT_HEALTH up\n");
}

// A marker written while a long console line (received data) goes out in several writes
// never lands inside it: every line read back is whole.
TEST_F(WsBackendTest, HealthMarkersNeverSplitAConsoleLine) {
  auto backend = make_backend();
  vorlent::logging::init_tracing();
  ::setenv("VORLENT_HEALTH_MARKERS", "", 1);
  const std::string data(100'000, 'x');
  // The lines stay within the console's share of the log buffer (about 5 MB of its 8 MiB),
  // so a console thread that a loaded machine is slow to schedule drops none of them.
  constexpr int kLines = 50;
  testing::internal::CaptureStdout();
  std::atomic<bool> done{false};
  std::thread lines([&] {
    for (int i = 0; i < kLines; ++i) vorlent::logging::info("vorlent_engine::test", "{}", data);
    done = true;
  });
  int markers = 0;
  while (!done && markers < 20000) {
    backend.report_healthcheck("ep-1", true, std::nullopt);
    ++markers;
  }
  lines.join();
  ::unsetenv("VORLENT_HEALTH_MARKERS");
  const std::string printed = (vorlent::logging::flush(), testing::internal::GetCapturedStdout());
  int whole_markers = 0, whole_lines = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = printed.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(printed.data() + start, end - start);
    if (line == "\x01VORLENT_HEALTH up") {
      ++whole_markers;
    } else {
      ASSERT_TRUE(line.ends_with("vorlent_engine::test: " + data)) << "spliced line of " << line.size() << " bytes";
      ++whole_lines;
    }
  }
  EXPECT_EQ(start, printed.size());
  EXPECT_EQ(whole_markers, markers);
  EXPECT_EQ(whole_lines, kLines);
}

// The flush sends the queued messages many at a time and keeps in the file, in its order,
// exactly what the cloud did not confirm: a refused message, one that got no answer before the
// link went, and one a connection queued meanwhile. Each request is built from the queued line as it
// stands (a line in another key order, with escapes and keys of its own, included).
TEST_F(WsBackendTest, FlushSendsManyAtOnceAndKeepsWhatTheCloudDidNotConfirm) {
  timings.flush_batch_bytes = 1;  // one record a batch: kept ones are carried batch by batch
  const auto limit = vorlent::testing::limit_from_env("VORLENT_TEST_LIMIT_MS", 30000ms);
  auto backend = make_backend();
  auto queue = ws_backend->queue();
  for (const char* id : {"q-1", "q-2", "q-3", "q-4"})
    ASSERT_TRUE(queue->enqueue(QueuedMessage::now("ep-1", std::string("d\xC3\xA9-") + id, "astm", id, "s", std::nullopt)).has_value());
  ASSERT_TRUE(queue->enqueue(QueuedMessage::now("ep-1", "q\"uo\\te\r\n\x01", "hl7", "q-5", "s-5", std::string("f.txt")))
                  .has_value());
  {
    std::ofstream odd(queue->path(), std::ios::app);
    odd << R"( { "enqueued_at" : "2026-01-01T00:00:00+00:00", "data" : "x\u00e9\/y", "extra": {"a": [1, "}\""]},)"
        << R"("endpoint_id":"ep-1","format":"hl7","request_id":"q-\u0036","session_id":"s","filename":null} )" << "\r\n";
  }
  // Lines too long to hold while their requests are built: one confirmed, one refused.
  std::string big;
  for (int i = 0; big.size() < (std::size_t{3} << 19); ++i) big += fmt::format("OBX|{}|TX|\"a\\b\"|caf\xC3\xA9\r", i);
  for (const char* id : {"q-big", "q-big-refused"})
    ASSERT_TRUE(queue->enqueue(QueuedMessage::now("ep-1", big, "hl7", id, "s", std::string("big.txt"))).has_value());
  ASSERT_EQ(queue->len(), 8u);
  // q-2 is refused and q-3 gets no answer; while q-1 is on its way, a connection falls back to
  // the queue. The cloud keeps its answers until it was asked for every message: all wait at
  // once.
  cloud.on("create_message", [queue](const json::object& data) {
    const auto id = data.at("request_id").as_string();
    if (id == "q-1") {
      EXPECT_TRUE(queue->enqueue(QueuedMessage::now("ep-1", "late", "astm", "q-late", "s", std::nullopt)).has_value());
    }
    if (id == "q-2" || id == "q-big-refused") return TestCloud::Reply::error("bad message").hold();
    if (id == "q-3") return TestCloud::Reply::drop();
    return TestCloud::Reply::with(json::parse(R"({"id":"m"})")).hold();
  });
  const auto client = ws_backend->client();
  auto flushing = runtime.spawn(backend.flush_offline_queue());
  ASSERT_TRUE(cloud.wait_held(7, limit)) << cloud.held();
  EXPECT_EQ(client->pending_requests(), 8u);
  cloud.release_held();
  // Once q-3 alone waits, the link goes: the flush ends, q-3 unconfirmed.
  ASSERT_TRUE(vorlent::testing::eventually([&] { return client->pending_requests() == 1; }, limit))
      << client->pending_requests();
  lose_link();
  ASSERT_EQ(flushing.wait_for(limit), std::future_status::ready);
  EXPECT_EQ(flushing.get(), (FlushCounts{5, 3}));
  std::vector<std::string> left;
  for (const auto& m : queued()) left.push_back(m.request_id);
  EXPECT_EQ(left, (std::vector<std::string>{"q-2", "q-3", "q-big-refused", "q-late"}));
  EXPECT_EQ(queue->len(), 4u);
  ASSERT_EQ(queued().size(), 4u);
  EXPECT_EQ(queued()[2].data, big);
  EXPECT_EQ(vorlent::backend::waiting_bytes(), 0u);

  const auto asked = cloud.performed("create_message");
  ASSERT_EQ(asked.size(), 8u);
  std::map<std::string, json::object> by_id;
  for (const auto& m : asked) by_id[std::string(m.at("request_id").as_string())] = m;
  // The queued data went out as stored (UTF-8, not converted again), with its format and keys
  // in the order of a live request.
  std::vector<std::string> keys;
  for (const auto& kv : by_id["q-1"]) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint_id", "data", "message_format", "request_id", "session_id",
                                            "filename", "correlation_id", "action"}));
  EXPECT_EQ(by_id["q-1"].at("data").as_string(), "d\xC3\xA9-q-1");
  EXPECT_EQ(by_id["q-1"].at("message_format").as_string(), "astm");
  EXPECT_TRUE(by_id["q-1"].at("filename").is_null());
  EXPECT_EQ(by_id["q-5"].at("data").as_string(), "q\"uo\\te\r\n\x01");
  EXPECT_EQ(by_id["q-5"].at("filename").as_string(), "f.txt");
  EXPECT_EQ(by_id["q-5"].at("session_id").as_string(), "s-5");
  EXPECT_EQ(by_id["q-6"].at("data").as_string(), "x\xC3\xA9/y");
  EXPECT_TRUE(by_id["q-6"].at("filename").is_null());
  EXPECT_EQ(by_id["q-big"].at("data").as_string(), big);
  EXPECT_EQ(by_id["q-big"].at("filename").as_string(), "big.txt");
  keys.clear();
  for (const auto& kv : by_id["q-big"]) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint_id", "data", "message_format", "request_id", "session_id",
                                            "filename", "correlation_id", "action"}));

  ws_backend->install(connect());
  cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::with(json::parse("{}")); });
  EXPECT_EQ(runtime.run(backend.flush_offline_queue()), (FlushCounts{4, 0}));
  EXPECT_FALSE(std::filesystem::exists(queue->path()));
  EXPECT_EQ(runtime.run(backend.flush_offline_queue()), (FlushCounts{0, 0}));
  EXPECT_EQ(runtime.run(Backend::local().flush_offline_queue()), (FlushCounts{0, 0}));
  vorlent::logging::flush();
}

// A queued message the cloud does not answer within the request limit stays in the queue,
// and the flush takes the cloud for away: the messages behind it wait for the next flush.
TEST_F(WsBackendTest, AFlushRequestWithoutAnAnswerInTimeIsKeptWithTheRestBehindIt) {
  timings.flush_in_flight = 1;  // the second message would go only once the first is settled
  auto backend = make_backend(true, 200ms);
  auto queue = ws_backend->queue();
  for (const char* id : {"q-1", "q-2"})
    ASSERT_TRUE(queue->enqueue(QueuedMessage::now("ep-1", "MSH|", "hl7", id, "s", std::nullopt)).has_value());
  cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::drop(); });
  EXPECT_EQ(runtime.run(backend.flush_offline_queue()), (FlushCounts{0, 2}));
  std::vector<std::string> asked, left;
  for (const auto& m : cloud.performed("create_message")) asked.emplace_back(m.at("request_id").as_string());
  for (const auto& m : queued()) left.push_back(m.request_id);
  EXPECT_EQ(asked, std::vector<std::string>{"q-1"});
  EXPECT_EQ(left, (std::vector<std::string>{"q-1", "q-2"}));
  EXPECT_EQ(vorlent::backend::waiting_bytes(), 0u);
  vorlent::logging::flush();
}

// With a cloud that answers late, the flush keeps many messages waiting at once (up to its
// count), and every one is confirmed and leaves the queue.
TEST_F(WsBackendTest, FlushKeepsManyMessagesWaitingForALateCloud) {
  constexpr std::size_t kQueued = 300;
  auto backend = make_backend(true, 30s);
  auto queue = ws_backend->queue();
  std::vector<QueuedMessage> messages;
  for (std::size_t i = 0; i < kQueued; ++i)
    messages.push_back(QueuedMessage::now("ep-1", "MSH|" + std::to_string(i), "hl7", fmt::format("q-{:03}", i), "s", std::nullopt));
  std::vector<const QueuedMessage*> all;
  for (const auto& m : messages) all.push_back(&m);
  ASSERT_TRUE(queue->enqueue_all(all).has_value());
  cloud.reply("create_message", json::parse(R"({"id":"m"})"), 1000ms);
  auto flushing = runtime.spawn(backend.flush_offline_queue());
  EXPECT_TRUE(vorlent::testing::eventually([&] { return ws_backend->client()->pending_requests() >= timings.flush_in_flight; }))
      << ws_backend->client()->pending_requests();
  ASSERT_EQ(flushing.wait_for(vorlent::testing::limit_from_env("VORLENT_FLUSH_LIMIT_MS", 60000ms)), std::future_status::ready);
  EXPECT_EQ(flushing.get(), (FlushCounts{kQueued, 0}));
  EXPECT_FALSE(std::filesystem::exists(queue->path()));
  std::set<std::string> confirmed;
  for (const auto& m : cloud.performed("create_message")) confirmed.insert(std::string(m.at("request_id").as_string()));
  EXPECT_EQ(confirmed.size(), kQueued);
  EXPECT_EQ(vorlent::backend::waiting_bytes(), 0u);
  vorlent::logging::flush();
}

// A link lost while the flush waits for many answers: the confirmed messages leave the queue,
// the others stay in their order, and the next flush sends each of those once more under its
// request id (at least once, never a third time).
TEST_F(WsBackendTest, ALinkLostMidFlushKeepsEveryUnconfirmedMessageInOrder) {
  constexpr std::size_t kQueued = 40;
  auto backend = make_backend(true, 30s);
  auto queue = ws_backend->queue();
  const std::vector<std::string> ids = queue_numbered(kQueued);
  ASSERT_EQ(queued().size(), kQueued);
  // Every other message is confirmed at once; the rest wait until the link goes.
  cloud.on("create_message", [](const json::object& data) {
    const std::string id(data.at("request_id").as_string());
    if (std::stoi(id.substr(2)) % 2 == 0) return TestCloud::Reply::with(json::parse(R"({"id":"m"})"));
    return TestCloud::Reply::drop();
  });
  auto flushing = runtime.spawn(backend.flush_offline_queue());
  ASSERT_TRUE(cloud.wait_count([](const TestCloud::Frame& f) { return f.text.find("create_message") != std::string::npos; },
                               kQueued, 10s));
  lose_link();
  ASSERT_EQ(flushing.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(flushing.get(), (FlushCounts{kQueued / 2, kQueued / 2}));
  std::vector<std::string> left;
  for (const auto& m : queued()) left.push_back(m.request_id);
  std::vector<std::string> odd;
  for (std::size_t i = 1; i < kQueued; i += 2) odd.push_back(ids[i]);
  EXPECT_EQ(left, odd);
  EXPECT_EQ(vorlent::backend::waiting_bytes(), 0u);

  ws_backend->install(connect());
  cloud.reply("create_message", json::parse(R"({"id":"m"})"));
  EXPECT_EQ(runtime.run(backend.flush_offline_queue()), (FlushCounts{kQueued / 2, 0}));
  EXPECT_FALSE(std::filesystem::exists(queue->path()));
  std::map<std::string, std::size_t> offers;
  for (const auto& m : cloud.performed("create_message")) ++offers[std::string(m.at("request_id").as_string())];
  ASSERT_EQ(offers.size(), kQueued);
  for (std::size_t i = 0; i < kQueued; ++i) EXPECT_EQ(offers[ids[i]], i % 2 == 0 ? 1u : 2u) << ids[i];
  vorlent::logging::flush();
}

// A flush whose process is killed midway (here its runtime goes, and with it the flush) has
// recorded what the cloud confirmed: the next process's flush goes on from there and sends only
// those that had no answer yet, in order, each under its request id; the message it refused
// stays in the queue, offered again by the flush after, as any flush's refused messages are.
TEST_F(WsBackendTest, AFlushCutShortSendsAgainOnlyWhatWasNotConfirmed) {
  constexpr std::size_t kQueued = 40;
  auto backend = make_backend(true, 30s);
  auto queue = ws_backend->queue();
  const std::vector<std::string> ids = queue_numbered(kQueued);
  ASSERT_EQ(queued().size(), kQueued);
  // The first half is answered at once (q-05 refused), the rest waits.
  cloud.on("create_message", [](const json::object& data) {
    const int n = std::stoi(std::string(data.at("request_id").as_string()).substr(2));
    if (n == 5) return TestCloud::Reply::error("bad message");
    if (n < 20) return TestCloud::Reply::with(json::parse(R"({"id":"m"})"));
    return TestCloud::Reply::drop();
  });
  const std::string content = vorlent::test::read_bytes(queue->path());
  const std::uint64_t waiting_from = content.rfind('\n', content.find("\"q-20\"")) + 1;
  auto flusher = std::make_unique<vorlent::testing::Runtime>();
  auto flushing = flusher->spawn(backend.flush_offline_queue());
  ASSERT_TRUE(cloud.wait_count([](const TestCloud::Frame& f) { return f.text.find("create_message") != std::string::npos; },
                               kQueued, 10s));
  ASSERT_TRUE(vorlent::testing::eventually([&] { return queue->flush_progress() == waiting_from; }))
      << queue->flush_progress().value_or(0) << " of " << waiting_from;
  flusher.reset();

  // The next process.
  auto next_queue = std::make_shared<OfflineQueue>(std::move(*OfflineQueue::in_folder(dir / "queue", "ep-1")));
  const Backend next(WsBackend::make(connect(), next_queue, timings));
  cloud.reply("create_message", json::parse(R"({"id":"m"})"));
  EXPECT_EQ(runtime.run(next.flush_offline_queue()), (FlushCounts{kQueued / 2, 1}));
  EXPECT_EQ(runtime.run(next.flush_offline_queue()), (FlushCounts{1, 0}));
  EXPECT_FALSE(std::filesystem::exists(next_queue->path()));
  std::map<std::string, std::size_t> offers;
  for (const auto& m : cloud.performed("create_message")) ++offers[std::string(m.at("request_id").as_string())];
  ASSERT_EQ(offers.size(), kQueued);
  for (std::size_t i = 0; i < kQueued; ++i) EXPECT_EQ(offers[ids[i]], i == 5 || i >= 20 ? 2u : 1u) << ids[i];
  vorlent::logging::flush();
}

}  // namespace
