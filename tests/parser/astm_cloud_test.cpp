// ASTM receive forwarding to the cloud backend: every frame is acknowledged
// before the message goes to the cloud, so a message whose cloud link breaks
// while it waits for the answer must land in the offline queue; a cloud that
// answers with an error still fails it.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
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
#include "ws/client.hpp"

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
    std::optional<std::string> error;  // absent: success with the message queued
  };
  const std::vector<Case> cases = {
      {"link breaks while the request waits", TestCloud::Reply::close_socket(), std::nullopt},
      {"cloud answers with an error", TestCloud::Reply::error("no such endpoint"),
       "websocket error: server error: no such endpoint"},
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
    if (c.error) {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().to_string(), *c.error);
      EXPECT_TRUE(queued.empty());
    } else {
      ASSERT_TRUE(result->has_value()) << result->error().to_string();
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0].request_id, kRequestId);
      EXPECT_EQ(queued[0].session_id, harness.session_id);
      EXPECT_EQ(queued[0].format, "astm");
      EXPECT_EQ(queued[0].data, "R|1|^^^GLU|5.4|mmol/L\xC2\xB5");  // UTF-8 for the cloud
    }
  }
}

}  // namespace
}  // namespace vorlent::test
