// The HL7 loop against the cloud backend over a scripted test cloud: the "AA"
// goes out only after the cloud created the message (or the message went to
// the offline queue because the cloud did not answer); a cloud that refuses
// the message or drops the link while it waits gets no "AA" written.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend.hpp"
#include "connection/large_hl7.hpp"
#include "protocol/hl7/message.hpp"
#include "queue.hpp"
#include "support/connection_harness.hpp"
#include "support/eventually.hpp"
#include "support/fake_analyzer.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"
#include "net/connection.hpp"
#include "parser/hl7/receive.hpp"
#include "ws/client.hpp"

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testing::TestCloud;

const std::vector<std::string> kShortOru = {"MSH|^~\\&|A|B|C|D|20240101||ORU^R01|M1|P|2.5.1", "PID|1||caf\xe9"};

struct CloudCase {
  std::string name;
  TestCloud::Reply reply;
  bool acknowledged;
  std::size_t queued;
};

// A cloud backend over a client of `cloud` whose link runs on a runtime of its own.
class CloudLink {
 public:
  explicit CloudLink(TestCloud& cloud) {
    auto connecting = boost::asio::co_spawn(
        runtime_.io,
        ws::WsClient::connect(cloud.url(), "key", "TCPServerChannel", {{"endpoint_id", "ep-1"}}, std::nullopt,
                              bidi::BidiHub::make()),
        boost::asio::use_future);
    if (auto connected = connecting.get()) client_ = *connected;
  }
  ~CloudLink() {
    if (client_) client_->cancel().cancel();
  }
  CloudLink(const CloudLink&) = delete;
  CloudLink& operator=(const CloudLink&) = delete;

  bool connected() const { return client_ != nullptr; }
  backend::Backend backend(std::shared_ptr<queue::OfflineQueue> queue, backend::Timings timings) const {
    return backend::Backend(backend::WsBackend::make(client_, std::move(queue), timings));
  }

 private:
  // (Declared first, so the client goes only once the runtime has stopped and the work its
  // tasks left on the blocking pool, a flush's read say, has handed back its result.)
  std::shared_ptr<ws::WsClient> client_;
  testing::Runtime runtime_;
};

class Hl7WithCloud : public ::testing::TestWithParam<CloudCase> {};

TEST_P(Hl7WithCloud, AcknowledgesOnlyWhatTheCloudTookOrTheQueueHolds) {
  const auto& c = GetParam();
  TestCloud cloud;
  cloud.on("create_message", [&](const json::object&) { return c.reply; });
  TempDir dir;
  auto queue = std::make_shared<queue::OfflineQueue>(*queue::OfflineQueue::in_folder(dir.path(), "ep-1"));
  const CloudLink link(cloud);
  ASSERT_TRUE(link.connected());
  backend::Timings timings;
  // A reply the cloud never sends times out; every other one is waited for generously.
  timings.request_limit = c.reply.mode == TestCloud::Reply::Mode::Drop ? 400ms : 10 * large_message_limit();
  const backend::Backend backend = link.backend(queue, timings);

  auto cfg = endpoint_config("hl7");
  ConnectionHarness h(cfg, backend);
  h.runner = net::connection::run_connection;
  std::vector<AnalyzerStep> steps = {send(mllp_block(kShortOru))};
  if (c.acknowledged) {
    steps.push_back(expect_ack("AA"));
  } else {
    // Nothing comes once the connection has given up on the message.
    steps.push_back(until([&h] { return h.logged("error", "Error: websocket error:"); }));
    steps.push_back(expect_silence(200ms));
  }
  EXPECT_EQ(h.play(steps), std::vector<std::string>{});
  EXPECT_EQ(queue->len(), c.queued);
  if (!c.acknowledged) {
    EXPECT_TRUE(h.logged("error", "Error: websocket error:"));
  }
  // What the cloud saw is UTF-8.
  auto performed = cloud.performed("create_message");
  ASSERT_FALSE(performed.empty());
  EXPECT_NE(std::string(performed[0].at("data").as_string()).find("caf\xc3\xa9"), std::string::npos);

}

INSTANTIATE_TEST_SUITE_P(
    Replies, Hl7WithCloud,
    ::testing::Values(CloudCase{"Created", TestCloud::Reply::with(json::object{{"id", "m-1"}}), true, 0},
                      CloudCase{"Refused", TestCloud::Reply::error("invalid message"), false, 0},
                      CloudCase{"NoAnswer", TestCloud::Reply::drop(), true, 1},
                      CloudCase{"LinkDropped", TestCloud::Reply::close_socket(), false, 0}),
    [](const auto& info) { return info.param.name; });

// A cloud that holds every created message until the test confirms it, and
// analyzers that each send one block at once and expect "AA".
struct HeldCloud {
  TestCloud cloud;
  std::mutex lock;
  std::vector<std::string> unanswered;  // correlation ids not yet confirmed
  std::unique_ptr<CloudLink> link;
  std::optional<backend::Backend> backend;
  std::vector<std::vector<std::string>> failures;
  std::vector<std::thread> analyzers;

  // Created messages (their "data") in the order they came.
  std::vector<std::string> created;

  explicit HeldCloud(std::shared_ptr<queue::OfflineQueue> queue = nullptr) {
    cloud.on("create_message", [this](const json::object& data) {
      std::lock_guard guard(lock);
      unanswered.emplace_back(data.at("correlation_id").as_string());
      created.emplace_back(data.at("data").as_string());
      return TestCloud::Reply::drop();
    });
    link = std::make_unique<CloudLink>(cloud);
    backend::Timings timings;
    timings.request_limit = 10 * large_message_limit();
    if (link->connected()) backend.emplace(link->backend(std::move(queue), timings));
  }
  ~HeldCloud() {
    for (auto& t : analyzers) {
      if (t.joinable()) t.join();
    }
  }
  HeldCloud(const HeldCloud&) = delete;
  HeldCloud& operator=(const HeldCloud&) = delete;

  bool connected() const { return backend.has_value(); }
  void send_at_once(const std::string& block, std::size_t count) {
    failures.resize(count);
    // Where the messages are forwarded one after the other, the last one's answer waits for
    // all the others: each analyzer has a message's limit for every message sent.
    const auto limit = large_message_limit() * static_cast<int>(count);
    for (std::size_t i = 0; i < count; ++i) {
      analyzers.emplace_back([this, &block, i, limit] {
        ConnectionHarness h(endpoint_config("hl7"), *backend);
        failures[i] = h.play({send(block), expect_ack("AA", "MSA|AA|CTRL-77|Message accepted")}, limit);
      });
    }
  }
  // How many created messages hold `id` as their control id.
  std::size_t created_with(std::string_view id) {
    std::lock_guard guard(lock);
    const std::string field = "|" + std::string(id) + "|";
    return static_cast<std::size_t>(std::count_if(
        created.begin(), created.end(), [&](const std::string& data) { return data.find(field) != std::string::npos; }));
  }
  std::size_t unanswered_count() {
    std::lock_guard guard(lock);
    return unanswered.size();
  }
  // Confirms every message the cloud holds; how many.
  std::size_t confirm_all() {
    std::lock_guard guard(lock);
    for (const std::string& id : unanswered) {
      cloud.push_message(json::object{{"correlation_id", id}, {"payload", json::object{{"id", "m-" + id}}}});
    }
    const std::size_t confirmed = unanswered.size();
    unanswered.clear();
    return confirmed;
  }
  void expect_all_answered_aa() {
    for (auto& t : analyzers) t.join();
    for (std::size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], std::vector<std::string>{}) << i;
  }
};

// Large messages read whole are answered "AA" however long the cloud takes to
// confirm the others: a message forwarded and waiting for the cloud no longer
// holds its share of the parse budget, which fits one message at a time here.
TEST(Hl7CloudBudget, MessagesWaitingForTheCloudLeaveTheParseBudgetToOthers) {
  const std::string block = large_block(kLargeHeader, "OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL", 4 << 20);
  const std::size_t one = parse_share_of(block);
  const BudgetOf budget(one + one / 2);
  constexpr std::size_t kAnalyzers = 3;
  // The cloud confirms nothing until every message has reached it.
  HeldCloud held;
  ASSERT_TRUE(held.connected());
  held.send_at_once(block, kAnalyzers);
  const bool all_arrived = testing::eventually(
      [&] {
        std::lock_guard guard(held.lock);
        return held.unanswered.size() == kAnalyzers;
      },
      large_message_limit());
  EXPECT_TRUE(all_arrived);
  held.confirm_all();
  held.expect_all_answered_aa();
  EXPECT_LE(protocol::hl7::parse_memory_peak(), protocol::hl7::parse_budget());
  EXPECT_EQ(protocol::hl7::parse_memory_in_use(), 0u);
}

// Large messages sent at once to a cloud that confirms slowly are forwarded
// only as many at a time as the forward budget holds (one here), and each is
// answered "AA" once the cloud confirmed it.
TEST(Hl7CloudBudget, LargeMessagesAreForwardedOnlyAsManyAtOnceAsTheForwardBudgetHolds) {
  const std::string block = large_block(kLargeHeader, "OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL", 4 << 20);
  const std::size_t size = block.size() - 3;
  // Room for the cloud's six copies of one message, not of two.
  const BudgetOf budget(parser::hl7::set_forward_budget, parser::hl7::reset_forward_memory_peak, size * 6 + size * 3);
  constexpr std::size_t kAnalyzers = 3;
  HeldCloud held;
  ASSERT_TRUE(held.connected());
  held.send_at_once(block, kAnalyzers);
  // The cloud confirms a message only once all the others have had the time to
  // reach it too, and counts how many it held unconfirmed at once.
  const auto others_time = testing::limit_from_env("VORLENT_HL7_FORWARD_SETTLE_MS", std::chrono::milliseconds(1500));
  std::size_t confirmed = 0;
  std::size_t most_at_once = 0;
  while (confirmed < kAnalyzers) {
    const bool arrived = testing::eventually(
        [&] {
          std::lock_guard guard(held.lock);
          return !held.unanswered.empty();
        },
        large_message_limit());
    ASSERT_TRUE(arrived) << confirmed;
    testing::eventually(
        [&] {
          std::lock_guard guard(held.lock);
          return held.unanswered.size() == kAnalyzers - confirmed;
        },
        others_time);
    const std::size_t now = held.confirm_all();
    most_at_once = std::max(most_at_once, now);
    confirmed += now;
  }
  held.expect_all_answered_aa();
  EXPECT_EQ(most_at_once, 1u);
  EXPECT_LE(parser::hl7::forward_memory_peak(), parser::hl7::forward_budget());
  EXPECT_EQ(parser::hl7::forward_memory_in_use(), 0u);
}

// What holds the memory a message read whole waits for.
enum class HeldBy { ParseBudget, ForwardBudget };

class Hl7CloudLeft : public ::testing::TestWithParam<HeldBy> {};

// A message read whole whose analyzer leaves while it waits for parse or
// forward room reaches the cloud once all the same; a message cut before its
// end never does.
TEST_P(Hl7CloudLeft, AMessageReadWholeReachesTheCloudThoughItsAnalyzerLeft) {
  const std::string line = "OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL";
  const std::string first = large_block(large_header("CTRL-1"), line, 4 << 20);
  const std::string left = large_block(large_header("CTRL-2"), line, 4 << 20);
  const std::size_t size = left.size() - 3;
  const std::size_t one = parse_share_of(left);
  const BudgetOf parse_budget(one + one / 2);
  // Room for the cloud's copies of one message, not of two.
  const BudgetOf forward_budget(parser::hl7::set_forward_budget, parser::hl7::reset_forward_memory_peak, size * 9);
  HeldCloud held;
  ASSERT_TRUE(held.connected());
  std::optional<protocol::hl7::Message> holder;
  if (GetParam() == HeldBy::ParseBudget) {
    holder.emplace(*protocol::hl7::Message::parse(first.substr(1, first.size() - 3)));
  } else {
    // The first message holds the forward budget until the cloud confirms it.
    held.analyzers.emplace_back([&] {
      ConnectionHarness h(endpoint_config("hl7"), *held.backend);
      held.failures.push_back(h.play({send(first), expect_ack("AA", "MSA|AA|CTRL-1|")}, 2 * large_message_limit()));
    });
    ASSERT_TRUE(testing::eventually([&] { return held.unanswered_count() == 1; }, large_message_limit()));
  }
  ConnectionHarness cut(endpoint_config("hl7"), *held.backend);
  EXPECT_EQ(cut.play({send(large_block(large_header("CTRL-3"), line, 2 << 20).substr(0, 1 << 20)), close_stream()},
                     large_message_limit()),
            std::vector<std::string>{});
  EXPECT_TRUE(cut.loop_ended());
  // The connection runs while its script does: the memory is given back and
  // the cloud confirms from the script.
  ConnectionHarness leaving(endpoint_config("hl7"), *held.backend);
  EXPECT_EQ(leaving.play({send(left), until([&] { return leaving.logged("info", "Waiting for"); }), close_stream(),
                          until([&] { return leaving.logged("info", "forwarded all the same"); }), act([&] {
                            holder.reset();
                            held.confirm_all();
                          }),
                          until([&] { return held.created_with("CTRL-2") == 1; }), act([&] { held.confirm_all(); }),
                          until([&] { return leaving.loop_ended(); })},
                         large_message_limit()),
            std::vector<std::string>{});
  held.expect_all_answered_aa();
  EXPECT_EQ(held.created_with("CTRL-2"), 1u);
  EXPECT_EQ(held.created_with("CTRL-3"), 0u);
  EXPECT_FALSE(leaving.logged("sent", "MSA|"));
}

INSTANTIATE_TEST_SUITE_P(Waits, Hl7CloudLeft, ::testing::Values(HeldBy::ParseBudget, HeldBy::ForwardBudget),
                         [](const auto& info) {
                           return info.param == HeldBy::ParseBudget ? std::string("ParseBudget")
                                                                    : std::string("ForwardBudget");
                         });

// A large message that finds no forward room before its line stops moving
// (the cloud confirms the message ahead of it slowly) goes to the offline
// queue and is answered "AA"; the queue's flush then hands it to the cloud.
TEST(Hl7CloudBudget, AMessageWithoutForwardRoomIsQueuedAndAnsweredAa) {
  const std::string line = "OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL";
  const std::string first = large_block(large_header("CTRL-1"), line, 4 << 20);
  const std::string second = large_block(large_header("CTRL-2"), line, 4 << 20);
  const std::size_t size = second.size() - 3;
  const BudgetOf forward_budget(parser::hl7::set_forward_budget, parser::hl7::reset_forward_memory_peak, size * 9);
  const LimitOf wait(parser::hl7::set_budget_wait, std::chrono::milliseconds(300));
  TempDir dir;
  auto queue = std::make_shared<queue::OfflineQueue>(*queue::OfflineQueue::in_folder(dir.path(), "ep-1"));
  HeldCloud held(queue);
  ASSERT_TRUE(held.connected());
  held.analyzers.emplace_back([&] {
    ConnectionHarness h(endpoint_config("hl7"), *held.backend);
    held.failures.push_back(h.play({send(first), expect_ack("AA", "MSA|AA|CTRL-1|")}, 2 * large_message_limit()));
  });
  ASSERT_TRUE(testing::eventually([&] { return held.unanswered_count() == 1; }, large_message_limit()));
  ConnectionHarness queued(endpoint_config("hl7"), *held.backend);
  EXPECT_EQ(queued.play({send(second), expect_ack("AA", "MSA|AA|CTRL-2|")}, large_message_limit()),
            std::vector<std::string>{});
  EXPECT_TRUE(queued.logged("warn", "it goes to the offline queue"));
  EXPECT_EQ(queue->len(), 1u);
  EXPECT_EQ(held.created_with("CTRL-2"), 0u);
  // Once the first is confirmed, the room it gives back sends the queued one at once.
  held.confirm_all();
  EXPECT_TRUE(testing::eventually([&] { return held.unanswered_count() == 1; }, large_message_limit()));
  EXPECT_EQ(held.created_with("CTRL-2"), 1u);
  held.confirm_all();
  held.expect_all_answered_aa();
  EXPECT_TRUE(testing::eventually([&] { return queue->len() == 0; }, large_message_limit()));
  EXPECT_EQ(held.created_with("CTRL-1"), 1u);
  EXPECT_EQ(held.created_with("CTRL-2"), 1u);
  EXPECT_EQ(parser::hl7::forward_memory_in_use(), 0u);
}

// Large messages sent at once to a cloud that confirms nothing for longer than
// the budget wait are all answered "AA", none "AE": a message read whole gives
// its receive room back once it is handed on, and one that finds no forward
// room goes to the offline queue well before a message still being received
// would give up. Once the cloud confirms, the queue's flush delivers the rest.
TEST(Hl7CloudBudget, ACloudThatConfirmsSlowlyTurnsNoLargeMessageAway) {
  const std::string block = large_block(kLargeHeader, "OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL", 2 << 20);
  const std::size_t size = block.size() - 3;
  // One message read at a time, one forwarded at a time.
  const BudgetOf receive_budget(parser::hl7::set_receive_budget, parser::hl7::reset_receive_memory_peak,
                                std::size_t{6} << 20);
  const BudgetOf forward_budget(parser::hl7::set_forward_budget, parser::hl7::reset_forward_memory_peak, size * 8);
  // Long enough that reading a message and queueing one (a synced write of 2 MiB) on a loaded
  // machine give room back well within it.
  const LimitOf wait(parser::hl7::set_budget_wait,
                     testing::limit_from_env("VORLENT_HL7_BUDGET_WAIT_MS", std::chrono::milliseconds(6000)));
  TempDir dir;
  auto queue = std::make_shared<queue::OfflineQueue>(*queue::OfflineQueue::in_folder(dir.path(), "ep-1"));
  HeldCloud held(queue);
  ASSERT_TRUE(held.connected());
  constexpr std::size_t kAnalyzers = 5;
  held.send_at_once(block, kAnalyzers);
  // All but the one the cloud holds are queued (and answered) before it confirms anything.
  EXPECT_TRUE(testing::eventually([&] { return queue->len() == kAnalyzers - 1 && held.unanswered_count() == 1; },
                                  2 * large_message_limit()))
      << queue->len() << " queued, " << held.unanswered_count() << " held by the cloud";
  // Then every message is delivered: the first as it was sent, the others by the flush.
  EXPECT_TRUE(testing::eventually(
      [&] {
        held.confirm_all();
        return queue->len() == 0 && held.unanswered_count() == 0;
      },
      2 * large_message_limit()));
  held.expect_all_answered_aa();
  EXPECT_EQ(held.created_with("CTRL-77"), kAnalyzers);
  EXPECT_LE(parser::hl7::receive_memory_peak(), parser::hl7::receive_budget());
  EXPECT_LE(parser::hl7::forward_memory_peak(), parser::hl7::forward_budget());
  EXPECT_EQ(parser::hl7::receive_memory_in_use(), 0u);
  EXPECT_EQ(parser::hl7::forward_memory_in_use(), 0u);
}

}  // namespace
}  // namespace vorlent::test
