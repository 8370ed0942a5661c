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

// Large messages read whole are answered "AA" however long the cloud takes to
// confirm the others: a message forwarded and waiting for the cloud no longer
// holds its share of the parse budget, which fits one message at a time here.
TEST(Hl7CloudBudget, MessagesWaitingForTheCloudLeaveTheParseBudgetToOthers) {
  const std::string block = large_block(kLargeHeader, "OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL", 4 << 20);
  const std::size_t one = parse_share_of(block);
  const BudgetOf budget(one + one / 2);
  constexpr int kAnalyzers = 3;
  // The cloud confirms nothing until every message has reached it.
  TestCloud cloud;
  std::mutex lock;
  std::vector<std::string> unanswered;
  cloud.on("create_message", [&](const json::object& data) {
    std::lock_guard guard(lock);
    unanswered.emplace_back(data.at("correlation_id").as_string());
    return TestCloud::Reply::drop();
  });
  const CloudLink link(cloud);
  ASSERT_TRUE(link.connected());
  backend::Timings timings;
  timings.request_limit = 10 * large_message_limit();
  const backend::Backend backend = link.backend(nullptr, timings);

  std::vector<std::vector<std::string>> failures(kAnalyzers);
  std::vector<std::thread> analyzers;
  for (int i = 0; i < kAnalyzers; ++i) {
    analyzers.emplace_back([&, i] {
      ConnectionHarness h(endpoint_config("hl7"), backend);
      failures[i] = h.play({send(block), expect_ack("AA", "MSA|AA|CTRL-77|Message accepted")}, large_message_limit());
    });
  }
  const bool all_arrived = testing::eventually(
      [&] {
        std::lock_guard guard(lock);
        return unanswered.size() == kAnalyzers;
      },
      large_message_limit());
  EXPECT_TRUE(all_arrived);
  {
    std::lock_guard guard(lock);
    for (const std::string& id : unanswered) {
      cloud.push_message(json::object{{"correlation_id", id}, {"payload", json::object{{"id", "m-" + id}}}});
    }
  }
  for (auto& t : analyzers) t.join();
  for (int i = 0; i < kAnalyzers; ++i) EXPECT_EQ(failures[i], std::vector<std::string>{}) << i;
  EXPECT_LE(protocol::hl7::parse_memory_peak(), protocol::hl7::parse_budget());
  EXPECT_EQ(protocol::hl7::parse_memory_in_use(), 0u);
}

}  // namespace
}  // namespace vorlent::test
