// A cloud-backed endpoint's backend for connection tests: the test cloud, a runtime, the
// WebSocket client connected to the cloud and a backend with its offline queue.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend.hpp"
#include "queue.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"
#include "ws/client.hpp"

namespace vorlent::test {

// A cloud backend with its queue, as one receive test uses it.
struct CloudRig {
  TempDir dir;
  testing::TestCloud cloud;
  testing::Runtime runtime;
  std::shared_ptr<queue::OfflineQueue> queue;
  std::shared_ptr<backend::WsBackend> ws;

  explicit CloudRig(std::chrono::milliseconds request_limit = std::chrono::seconds(20)) {
    auto connecting = ws::WsClient::connect(cloud.url(), "key", "TCPServerChannel",
                                            {{"endpoint_id", boost::json::value("ep-1")}});
    auto client = runtime.run(std::move(connecting));
    EXPECT_TRUE(client.has_value());
    queue = std::make_shared<queue::OfflineQueue>(std::move(*queue::OfflineQueue::in_folder(dir / "queue", "ep-1")));
    backend::Timings timings;
    timings.request_limit = request_limit;
    ws = backend::WsBackend::make(*client, queue, timings);
  }
  std::vector<std::string> sent_data() const {
    std::vector<std::string> out;
    for (const auto& m : cloud.performed("create_message")) out.emplace_back(m.at("data").as_string());
    return out;
  }
  std::vector<std::string> queued_data() const {
    std::vector<std::string> out;
    for (const auto& m : queue->load()) out.push_back(m.data);
    return out;
  }
};

}  // namespace vorlent::test
