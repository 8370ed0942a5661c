// The HL7 loop against the cloud backend over a scripted test cloud: the "AA"
// goes out only after the cloud created the message (or the message went to
// the offline queue because the cloud did not answer); a cloud that refuses
// the message or drops the link while it waits gets no "AA" written.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

// A cloud backend over a client of `cloud` whose link runs on a thread of its own.
class CloudLink {
 public:
  explicit CloudLink(TestCloud& cloud) : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    auto connecting = boost::asio::co_spawn(
        io_,
        ws::WsClient::connect(cloud.url(), "key", "TCPServerChannel", {{"endpoint_id", "ep-1"}}, std::nullopt,
                              bidi::BidiHub::make()),
        boost::asio::use_future);
    if (auto connected = connecting.get()) client_ = *connected;
  }
  ~CloudLink() {
    if (client_) client_->cancel().cancel();
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  CloudLink(const CloudLink&) = delete;
  CloudLink& operator=(const CloudLink&) = delete;

  bool connected() const { return client_ != nullptr; }
  backend::Backend backend(std::shared_ptr<queue::OfflineQueue> queue, backend::Timings timings) const {
    return backend::Backend(backend::WsBackend::make(client_, std::move(queue), timings));
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::shared_ptr<ws::WsClient> client_;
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
  timings.request_limit = 400ms;
  const backend::Backend backend = link.backend(queue, timings);

  auto cfg = endpoint_config("hl7");
  ConnectionHarness h(cfg, backend);
  h.runner = net::connection::run_connection;
  std::vector<AnalyzerStep> steps = {send(mllp_block(kShortOru))};
  if (c.acknowledged) {
    steps.push_back(expect_ack("AA"));
  } else {
    steps.push_back(expect_silence(900ms));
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

  HeldCloud() {
    cloud.on("create_message", [this](const json::object& data) {
      std::lock_guard guard(lock);
      unanswered.emplace_back(data.at("correlation_id").as_string());
      return TestCloud::Reply::drop();
    });
    link = std::make_unique<CloudLink>(cloud);
    backend::Timings timings;
    timings.request_limit = 10 * large_message_limit();
    if (link->connected()) backend.emplace(link->backend(nullptr, timings));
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

}  // namespace
}  // namespace vorlent::test
