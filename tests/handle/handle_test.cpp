/*
 * Tests the pair from EngineHandle::create. The handle reads state snapshots, watches changes
 * through state_rx, sends commands and subscribes to log lines. The engine side sets state through
 * EngineState's static setters, receives commands and publishes lines. changed_soon turns a watch
 * into a yes or no by racing rx.changed() against a 30ms cancellation on a private io_context. The
 * last two tests check how EndpointTransport::target formats an address and which lines
 * parse_health_marker accepts.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>

#include "handle.hpp"
#include "rt/cancel.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = vorlent::rt;
using namespace std::chrono_literals;
using namespace vorlent::handle;
using vorlent::brand::Brand;

// Whether the watcher sees a change within a short time.
bool changed_soon(rt::WatchReceiver<EngineState>& rx) {
  // A fresh io_context per call, so waits left over from one check do not carry into the next.
  asio::io_context ioc;
  rt::CancellationToken token;
  // After 30ms this cancels the token that watch waits on; its own sleep uses an uncancelled
  // token, so it always runs to the end.
  auto stop_later = [token]() -> asio::awaitable<void> {
    co_await rt::sleep_for(30ms, rt::CancellationToken{});
    token.cancel();
  };
  auto watch = [&]() -> asio::awaitable<bool> {
    auto changed = rx.changed();
    auto r = co_await rt::until_cancelled(token, std::move(changed));
    // A cancelled wait gives an empty result, which counts as no change.
    co_return r.value_or(false);
  };
  asio::co_spawn(ioc, stop_later, asio::detached);
  auto result = asio::co_spawn(ioc, watch, asio::use_future);
  // Five seconds caps the loop in case the cancellation never arrives.
  ioc.run_for(5s);
  // Not done by then, it never is: the loop that would finish it has stopped.
  if (result.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "the watch did not end";
    return false;
  }
  return result.get();
}

TEST(EngineHandle, FreshStateAndSnapshots) {
  auto [handle, engine] = EngineHandle::create();
  EXPECT_EQ(handle.state(), EngineState{});
  EXPECT_EQ(handle.state().status, EngineStatus::Connecting);
  EXPECT_TRUE(handle.state().connector_id.empty());
  EXPECT_TRUE(handle.state().endpoints.empty());
  EXPECT_FALSE(handle.state().brand.has_value());

  // state() returns a snapshot by value, so before keeps Connecting after set_status.
  auto before = handle.state();
  EngineState::set_status(engine.state, "conn-1", EngineStatus::Up);
  EXPECT_EQ(before.status, EngineStatus::Connecting) << "a snapshot does not follow changes";
  auto copy = handle;  // copies share the channels
  EXPECT_EQ(copy.state().connector_id, "conn-1");
  EXPECT_EQ(copy.state().status, EngineStatus::Up);
}

TEST(EngineHandle, SettersWakeWatchersExceptForTheSameBrand) {
  auto [handle, engine] = EngineHandle::create();
  auto& rx = handle.state_rx;
  // Before any setter nothing has changed, so the watch waits out its full 30ms.
  EXPECT_FALSE(changed_soon(rx));

  const std::vector<EndpointInfo> rows{
      {"e1", "hl7", {EndpointTransport::TcpServer{2575}}, EndpointHealth::Up,
       EndpointRunState::Running}};
  EngineState::set_endpoints(engine.state, rows);
  EXPECT_TRUE(changed_soon(rx));
  // set_endpoints does not compare the new list with the old one.
  EngineState::set_endpoints(engine.state, rows);
  EXPECT_TRUE(changed_soon(rx)) << "an identical list still notifies";
  EXPECT_EQ(handle.state().endpoints, rows);

  EngineState::set_status(engine.state, "c", EngineStatus::Up);
  EXPECT_TRUE(changed_soon(rx));
  EngineState::set_status(engine.state, "c", EngineStatus::Up);
  EXPECT_TRUE(changed_soon(rx)) << "set_status always notifies";

  // set_brand returns whether the brand differed, and only then are watchers woken.
  EXPECT_TRUE(EngineState::set_brand(engine.state, Brand::builtin(true)));
  EXPECT_TRUE(changed_soon(rx));
  EXPECT_FALSE(EngineState::set_brand(engine.state, Brand::builtin(true)));
  EXPECT_FALSE(changed_soon(rx)) << "the brand already shown wakes nobody";
  // A difference in the ring colour alone counts as a new brand.
  auto other_ring = Brand::builtin(true);
  other_ring.ring = "#000000";
  EXPECT_TRUE(EngineState::set_brand(engine.state, other_ring));
  EXPECT_TRUE(changed_soon(rx));
  EXPECT_EQ(handle.state().brand, other_ring);
}

TEST(EngineHandle, CommandsArriveInOrderAndLogLinesReachSubscribers) {
  auto [handle, engine] = EngineHandle::create();
  auto copy = handle;
  // Sends through the handle and its copy reach one queue in send order, and try_recv takes them
  // without waiting.
  EXPECT_TRUE(handle.command_tx.send(ReloadEndpoints{}));
  EXPECT_TRUE(copy.command_tx.send(RestartEndpoint{"e7"}));
  EXPECT_EQ(engine.commands.try_recv(), std::optional<EngineCommand>(ReloadEndpoints{}));
  EXPECT_EQ(engine.commands.try_recv(), std::optional<EngineCommand>(RestartEndpoint{"e7"}));

  // A watcher that falls more than 2000 lines behind loses the oldest.
  auto logs = handle.log_tx.subscribe();
  for (int i = 0; i < 2003; ++i) engine.log.send("line " + std::to_string(i));
  asio::io_context ioc;
  auto read_two = [&]() -> asio::awaitable<std::pair<rt::BroadcastRecv<std::string>,
                                                     rt::BroadcastRecv<std::string>>> {
    auto first = co_await logs.recv();
    auto second = co_await logs.recv();
    co_return std::pair{std::move(first), std::move(second)};
  };
  auto result = asio::co_spawn(ioc, read_two, asio::use_future);
  ioc.run_for(5s);
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready) << "the two lines were not read";
  auto [first, second] = result.get();
  EXPECT_EQ(std::get<rt::Lagged>(first).n, 3u);
  EXPECT_EQ(std::get<std::string>(second), "line 3");
}

TEST(EndpointTransport, Target) {
  struct Case {
    EndpointTransport transport;
    std::string expected;
  };
  // A server has no host, so it shows as ':' and the port, even for port 0; an empty serial path
  // shows as "serial".
  const Case cases[] = {
      {{EndpointTransport::TcpServer{2575}}, ":2575"},
      {{EndpointTransport::TcpServer{0}}, ":0"},
      {{EndpointTransport::TcpClient{"lis.example", 5000}}, "lis.example:5000"},
      {{EndpointTransport::Serial{"/dev/ttyUSB0"}}, "/dev/ttyUSB0"},
      {{EndpointTransport::Serial{""}}, "serial"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.transport.target(), c.expected);
}

TEST(HealthMarker, Parse) {
  // The prefix is a 0x01 byte, "VORLENT_HEALTH" and a space, 16 bytes in all, with the length
  // given explicitly.
  const std::string prefix("\x01VORLENT_HEALTH ", 16);
  struct Case {
    std::string line;
    std::optional<EndpointHealth> expected;
  };
  // After the prefix comes exactly "up" or "down", optionally followed by a tab and free text.
  // Other case, extra characters, a leading tab, a missing or shortened prefix, or a tab in place
  // of the space all give nullopt.
  const Case cases[] = {
      {prefix + "up", EndpointHealth::Up},
      {prefix + "up\ttrailing text", EndpointHealth::Up},
      {prefix + "down\tconnection refused", EndpointHealth::Down},
      {prefix + "down\tdisconnected", EndpointHealth::Down},
      {prefix + "down", EndpointHealth::Down},
      {prefix + "UP", std::nullopt},
      {prefix + "up now\tx", std::nullopt},
      {prefix + "upx", std::nullopt},
      {prefix + "\tup", std::nullopt},
      {prefix, std::nullopt},
      {prefix.substr(0, 15), std::nullopt},
      {"VORLENT_HEALTH up", std::nullopt},
      {" VORLENT_HEALTH up", std::nullopt},
      {"\x01VORLENT_HEALTH\tup", std::nullopt},
      {"", std::nullopt},
      {"ordinary output line", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_health_marker(c.line), c.expected) << '"' << c.line << '"';
  }
}

}  // namespace
