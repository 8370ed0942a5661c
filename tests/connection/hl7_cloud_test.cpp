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
#include <string>
#include <vector>

#include "backend.hpp"
#include "queue.hpp"
#include "support/connection_harness.hpp"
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

class Hl7WithCloud : public ::testing::TestWithParam<CloudCase> {};

TEST_P(Hl7WithCloud, AcknowledgesOnlyWhatTheCloudTookOrTheQueueHolds) {
  const auto& c = GetParam();
  TestCloud cloud;
  cloud.on("create_message", [&](const json::object&) { return c.reply; });
  TempDir dir;
  auto queue = std::make_shared<queue::OfflineQueue>(*queue::OfflineQueue::in_folder(dir.path(), "ep-1"));

  boost::asio::io_context link_io;
  auto guard = boost::asio::make_work_guard(link_io);
  std::thread link_thread([&] { link_io.run(); });
  auto hub = bidi::BidiHub::make();
  auto connecting = boost::asio::co_spawn(
      link_io, ws::WsClient::connect(cloud.url(), "key", "TCPServerChannel", {{"endpoint_id", "ep-1"}}, std::nullopt, hub),
      boost::asio::use_future);
  auto client = connecting.get();
  ASSERT_TRUE(client.has_value());
  backend::Timings timings;
  timings.request_limit = 400ms;
  backend::Backend backend(backend::WsBackend::make(*client, queue, timings));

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

  (*client)->cancel().cancel();
  guard.reset();
  link_io.stop();
  link_thread.join();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Hl7WithCloud,
    ::testing::Values(CloudCase{"Created", TestCloud::Reply::with(json::object{{"id", "m-1"}}), true, 0},
                      CloudCase{"Refused", TestCloud::Reply::error("invalid message"), false, 0},
                      CloudCase{"NoAnswer", TestCloud::Reply::drop(), true, 1},
                      CloudCase{"LinkDropped", TestCloud::Reply::close_socket(), false, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorlent::test
