// The supervisor's published endpoint rows and its log outlets.
#include <gtest/gtest.h>

#include "supervisor/context.hpp"
#include "support/runtime.hpp"

namespace {

namespace sup = vorlent::supervisor;
using vorlent::handle::EndpointHealth;
using vorlent::handle::EndpointInfo;
using vorlent::handle::EndpointRunState;
using vorlent::handle::EndpointTransport;

// Only the id is set; each test then fills in the fields its case needs and leaves the rest at
// their defaults.
vorlent::ws::EndpointSummary row(std::string id) {
  vorlent::ws::EndpointSummary s;
  s.id = std::move(id);
  return s;
}

// The expected order puts C first, because a serial line counts as port 0 whatever TCP port it
// carries. Next come the three rows at 2575 in id order: AD through its client port, then B, then
// E. A at 5001 is last.
TEST(EndpointRows, SortedByPortThenIdWithRunStateAndHealth) {
  sup::Tables t;
  auto a = row("A");
  a.receiving_tcp_server_port = 5001;
  a.format = "hl7";
  auto b = row("B");
  b.receiving_tcp_server_port = 2575;
  b.format = "astm";
  auto c = row("C");
  c.retrieval_method = "receiving_connector_serial";
  c.receiving_serial_port = "/dev/ttyUSB0";
  c.receiving_tcp_server_port = 9999;  // a serial line sorts as port 0
  auto d = row("AD");
  d.tcp_connection_mode = "client";
  d.client_tcp_hostname = "10.0.0.7";
  d.client_tcp_port = 2575;
  auto e = row("E");  // no format, no child, nothing due: stopped
  e.receiving_tcp_server_port = 2575;
  for (auto* s : {&a, &b, &c, &d, &e}) t.summaries[s->id] = *s;
  // A and C have a child, so they show Running. Only their stored health is passed through: A
  // shows Down.
  t.children["A"] = {101, std::nullopt};
  t.children["C"] = {102, std::nullopt};
  t.health["A"] = EndpointHealth::Down;
  t.health["B"] = EndpointHealth::Up;  // kept, but B has no child: shown as unknown
  // A pending restart entry makes B Restarting, even though B has no child.
  t.restarts.emplace_back("B", sup::Clock::now());
  t.retiring.push_back({"AD", 103, sup::Clock::now(), false, true});  // restart once it has exited

  const std::vector<EndpointInfo> want = {
      {"C", "", {EndpointTransport::Serial{"/dev/ttyUSB0"}}, EndpointHealth::Unknown, EndpointRunState::Running},
      {"AD", "", {EndpointTransport::TcpClient{"10.0.0.7", 2575}}, EndpointHealth::Unknown, EndpointRunState::Restarting},
      {"B", "astm", {EndpointTransport::TcpServer{2575}}, EndpointHealth::Unknown, EndpointRunState::Restarting},
      {"E", "", {EndpointTransport::TcpServer{2575}}, EndpointHealth::Unknown, EndpointRunState::Stopped},
      {"A", "hl7", {EndpointTransport::TcpServer{5001}}, EndpointHealth::Down, EndpointRunState::Running},
  };
  // The rows come from the tables alone, so nothing needs to run for them.
  EXPECT_EQ(sup::endpoint_rows(t), want);

  // Published only with a window's state sender.
  sup::Ctx headless;
  // With no state sender set, publishing must simply do nothing.
  headless.publish_state(t);  // nothing to publish to
  auto [handle, link] = vorlent::handle::EngineHandle::create();
  sup::Ctx windowed;
  windowed.state_tx = link.state;
  windowed.publish_state(t);
  // The window sees exactly the rows that endpoint_rows computed.
  EXPECT_EQ(handle.state().endpoints, want);
}

// One log call fans the same text out to the shipper and to every window subscriber.
TEST(SupervisorLog, SameLineToTheWindowAndTheShipper) {
  auto [handle, link] = vorlent::handle::EngineHandle::create();
  auto window = handle.log_tx.subscribe();
  // The test reads the shipped lines back with take_all rather than through the URL.
  auto shipper = std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest/logs");
  sup::Ctx ctx;
  ctx.log_tx = link.log;
  ctx.broadcaster = shipper;
  sup::SupervisorLog::log(ctx, "spawned endpoint e1 (hl7 port 5000) pid Some(42)");
  EXPECT_EQ(shipper->take_all(), (std::vector<std::string>{"spawned endpoint e1 (hl7 port 5000) pid Some(42)"}));
  vorlent::testing::Runtime rt;
  // The window receiver is awaitable, so it must be driven by the test runtime.
  auto got = rt.run(window.recv());
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "spawned endpoint e1 (hl7 port 5000) pid Some(42)");

  sup::Ctx bare;  // no window, no shipper: the structured log only
  // This call must not fail when both outlets are unset.
  sup::SupervisorLog::log(bare, "connecting supervisor for c1");
}

}  // namespace
