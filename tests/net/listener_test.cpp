#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <mutex>
#include <set>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "support/connection_harness.hpp"
#include "support/runtime.hpp"
#include "net/connection.hpp"
#include "logging.hpp"
#include "net/listener.hpp"
#include "rt/workers.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vorlent::rt::CancellationToken;
namespace listener = vorlent::net::listener;

using vorlent::testing::Runtime;

using vorlent::testing::eventually;

TEST(BindListener, RetriesOnlyWhileThePortIsInUse) {
  Runtime rt;
  // Held by another listener, freed after a while: a later attempt succeeds.
  auto holder = std::make_unique<tcp::acceptor>(rt.io, tcp::endpoint(tcp::v4(), 0));
  const auto port = holder->local_endpoint().port();
  // Six attempts 500 ms apart: the port is freed long before the last.
  auto later = rt.spawn(listener::bind_listener(port, 500ms));
  std::this_thread::sleep_for(120ms);
  holder.reset();
  ASSERT_EQ(later.wait_for(20s), std::future_status::ready);
  auto bound = later.get();
  ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  EXPECT_EQ(bound->local_endpoint().port(), port);
  EXPECT_EQ(bound->local_endpoint().address(), asio::ip::address_v4::any());

  // Held throughout: six attempts, five pauses, then the Bind error.
  const auto start = std::chrono::steady_clock::now();
  auto failed = rt.spawn(listener::bind_listener(port, 40ms)).get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(vorlent::ProtocolError::Kind::Bind));
  EXPECT_EQ(failed.error().io_error(), asio::error::address_in_use);
  EXPECT_EQ(failed.error().to_string(),
            "could not bind port " + std::to_string(port) + ": " + failed.error().io_error().message());

  // Port 0: the system chooses.
  auto any = rt.spawn(listener::bind_listener(0)).get();
  ASSERT_TRUE(any.has_value());
  EXPECT_NE(any->local_endpoint().port(), 0);
}

// A bind that waits for its port (an earlier process of the endpoint still stopping) keeps
// trying, with growing pauses, far beyond the six attempts, says once what it waits for and
// binds once the port is free.
TEST(BindListener, UntilThePortIsFreeWaitsAndSaysSoOnce) {
  vorlent::logging::init_tracing();
  testing::internal::CaptureStdout();
  Runtime rt;
  auto holder = std::make_unique<tcp::acceptor>(rt.io, tcp::endpoint(tcp::v4(), 0));
  const auto port = holder->local_endpoint().port();
  auto waiting = rt.spawn(listener::bind_worker_listeners(port, listener::BindRetry::until_port_free(5ms, 40ms)));
  // Six attempts 5 ms apart would have given up long before.
  EXPECT_EQ(waiting.wait_for(400ms), std::future_status::timeout);
  holder.reset();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto bound = waiting.get();
  ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  EXPECT_EQ(bound->port, port);
  vorlent::logging::flush();
  const std::string console = testing::internal::GetCapturedStdout();
  const std::string line = "port " + std::to_string(port) + " is in use (";
  const auto first = console.find(line);
  EXPECT_NE(first, std::string::npos) << console;
  EXPECT_EQ(console.find(line, first + 1), std::string::npos) << console;
  EXPECT_NE(console.find("port " + std::to_string(port) + " is free now"), std::string::npos) << console;
}

// A connection handler that counts and holds its connection until the peer closes or the
// connection's token fires.
struct Holding {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<int> cancelled{0};
  listener::ConnectionHandler handler() {
    return [this](tcp::socket s, tcp::endpoint, CancellationToken token) -> asio::awaitable<void> {
      ++started;
      char byte;
      auto read = asio::async_read(s, asio::buffer(&byte, 1), asio::use_awaitable);
      try {
        auto done = co_await vorlent::rt::until_cancelled(token, std::move(read));
        if (!done) ++cancelled;
      } catch (const boost::system::system_error&) {
      }
      ++ended;
    };
  }
};

TEST(AcceptLoop, ServesAtMostTheLimitAtOnce) {
  Runtime rt;
  auto bound = rt.spawn(listener::bind_listener(0)).get();
  ASSERT_TRUE(bound.has_value());
  const tcp::endpoint to(asio::ip::address_v4::loopback(), bound->local_endpoint().port());
  Holding h;
  CancellationToken token;
  listener::AcceptLoopOptions options;
  options.max_connections = 2;
  options.drain_limit = std::chrono::hours(1);  // a stop that ends in time waited for no drain limit
  auto loop = rt.spawn(listener::accept_connections(std::move(*bound), token, h.handler(), options));

  asio::io_context client_io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(client_io);
    clients.back().connect(to);
  }
  ASSERT_TRUE(eventually([&] { return h.started == 2; })) << h.started;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.started, 2);  // the third waits for a permit, the fourth in the backlog

  clients[0].close();
  ASSERT_TRUE(eventually([&] { return h.started == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.started, 3);

  // Stopping with every permit held and a connection waiting for one: nothing hangs.
  token.cancel();
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  loop.get();
  ASSERT_TRUE(eventually([&] { return h.ended == 3; }));
  EXPECT_EQ(h.cancelled, 2);

  // The listener is closed.
  tcp::socket late(client_io);
  boost::system::error_code ec;
  late.connect(to, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// Once stopped, the loop lets its connections finish what they are doing (handing a message
// over) before it returns, but never waits longer than its drain limit.
TEST(AcceptLoop, StoppingWaitsForConnectionsToEndWithinTheLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds wind_down;  // how long a connection takes after its stop
    std::chrono::milliseconds drain_limit;
    bool ended_before_return;
  };
  // Each limit is far from the wind-down it meets: a loaded machine cannot tip one case over.
  const Case cases[] = {{"ends after a moment", 300ms, 20s, true},
                        {"ends too late", std::chrono::hours(1), 500ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    auto bound = rt.spawn(listener::bind_listener(0)).get();
    ASSERT_TRUE(bound.has_value());
    const tcp::endpoint to(asio::ip::address_v4::loopback(), bound->local_endpoint().port());
    std::atomic<int> started{0}, ended{0};
    auto handler = [&, wind_down = c.wind_down](tcp::socket, tcp::endpoint,
                                                CancellationToken token) -> asio::awaitable<void> {
      ++started;
      co_await token.cancelled();
      co_await vorlent::rt::sleep_for(wind_down, CancellationToken{});
      ++ended;
    };
    CancellationToken token;
    listener::AcceptLoopOptions options;
    options.drain_limit = c.drain_limit;
    auto loop = rt.spawn(listener::accept_connections(std::move(*bound), token, handler, options));
    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect(to);
    ASSERT_TRUE(eventually([&] { return started == 1; }));
    token.cancel();
    ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(ended == 1, c.ended_before_return);
    if (!c.ended_before_return) rt.io.stop();  // the late connection is dropped with its runtime
  }
}

// The process's workers for one test, installed for the accept path and removed again.
struct InstalledWorkers {
  vorlent::rt::Workers workers;
  explicit InstalledWorkers(std::size_t count) : workers(count) {
    workers.start();
    vorlent::rt::set_process_workers(&workers);
  }
  ~InstalledWorkers() {
    vorlent::rt::set_process_workers(nullptr);
    workers.stop();
  }
};

// With workers, each one accepts on a socket of its own and serves what it accepted on its own
// thread; the port stays this process's alone, and the permits count across all the sockets.
TEST(WorkerListeners, EachWorkerAcceptsAndServesItsOwnConnectionsUnderOneLimit) {
  InstalledWorkers installed(3);
  Runtime rt;
  auto bound = rt.spawn(listener::bind_worker_listeners(0)).get();
  ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  ASSERT_EQ(bound->acceptors.size(), 3u);
  const auto port = bound->port;
  for (auto& a : bound->acceptors) EXPECT_EQ(a.local_endpoint().port(), port);

  // Another listener on the port, sharing or not, is refused as a port in use.
  auto again = rt.spawn(listener::bind_worker_listeners(port, 10ms)).get();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(vorlent::ProtocolError::Kind::Bind));
  EXPECT_EQ(again.error().io_error(), asio::error::address_in_use);
  EXPECT_FALSE(rt.spawn(listener::bind_listener(port, 10ms)).get().has_value());

  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> started{0}, on_other_thread{0};
  auto handler = [&](tcp::socket s, tcp::endpoint, CancellationToken token) -> asio::awaitable<void> {
    ++started;
    // The socket is the accepting worker's: its operations run on this thread.
    const auto* own = s.get_executor().target<asio::io_context::executor_type>();
    if (own == nullptr || !own->running_in_this_thread() || !vorlent::rt::on_worker_thread()) ++on_other_thread;
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    char byte;
    auto read = asio::async_read(s, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_await vorlent::rt::until_cancelled(token, std::move(read));
  };
  CancellationToken token;
  listener::AcceptLoopOptions options;
  options.max_connections = 24;
  options.drain_limit = std::chrono::hours(1);  // a stop that ends in time waited for no drain limit
  auto loop = rt.spawn(listener::accept_connections(std::move(bound->acceptors), token, handler, options));

  const tcp::endpoint to(asio::ip::address_v4::loopback(), port);
  asio::io_context client_io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 30; ++i) {
    clients.emplace_back(client_io);
    clients.back().connect(to);
  }
  ASSERT_TRUE(eventually([&] { return started == 24; })) << started;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started, 24);  // the rest wait for a permit or in a backlog
  EXPECT_EQ(on_other_thread, 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_GT(threads.size(), 1u);
  }
  for (int i = 0; i < 6; ++i) clients[static_cast<std::size_t>(i)].close();
  ASSERT_TRUE(eventually([&] { return started == 30; })) << started;

  token.cancel();
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  loop.get();
  // Every socket is closed: the port is free again.
  tcp::socket late(client_io);
  boost::system::error_code ec;
  late.connect(to, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

asio::awaitable<void> nothing() { co_return; }

// The listening sockets get TCP_NODELAY and SO_KEEPALIVE before they listen: every accepted
// socket has them before anything is set on it, even one the kernel took at once.
TEST(AcceptLoop, AcceptedSocketsStartWithTheConfiguredOptions) {
  struct Case {
    std::optional<std::string> setting;
    int expected;
    int workers;
  };
  for (const auto& [setting, expected, workers] :
       {Case{"enabled", 1, 0}, Case{"disabled", 0, 0}, Case{"enabled", 1, 3}}) {
    std::optional<InstalledWorkers> installed;
    if (workers > 0) installed.emplace(workers);
    Runtime rt;
    auto bound = rt.spawn(listener::bind_worker_listeners(0, 10ms, listener::ListenerOptions{setting, setting})).get();
    ASSERT_TRUE(bound.has_value());
    ASSERT_TRUE(bound->options.has_value());
    for (auto& a : bound->acceptors) EXPECT_EQ(option(a.native_handle(), IPPROTO_TCP, TCP_NODELAY), expected);
    const tcp::endpoint to(asio::ip::address_v4::loopback(), bound->port);
    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect(to);  // before the loop runs: taken by the kernel from the listening socket
    auto cfg = vorlent::test::endpoint_config("hl7");
    cfg.tcp_nodelay = setting;
    cfg.tcp_keepalive = setting;
    vorlent::config::LiveConfig live(cfg);
    std::promise<std::pair<int, int>> seen;
    auto seen_future = seen.get_future();
    listener::TcpSession session = [&seen](tcp::socket s, std::string, std::string,
                                           CancellationToken) -> asio::awaitable<void> {
      seen.set_value({option(s.native_handle(), IPPROTO_TCP, TCP_NODELAY),
                      option(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE)});
      return nothing();
    };
    CancellationToken token;
    auto loop = rt.spawn(listener::accept_loop(std::move(bound->acceptors), live, vorlent::logging::Logger(), token,
                                               session, 50ms, bound->options));
    ASSERT_EQ(seen_future.wait_for(5s), std::future_status::ready) << *setting;
    EXPECT_EQ(seen_future.get(), std::make_pair(expected, expected)) << *setting;
    token.cancel();
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  }
}

// A connection on an accepted socket sets its options itself only when the configuration
// asks for other values than its listening socket got.
TEST(AcceptLoop, AConnectionSetsItsOptionsOnlyWhenTheConfigurationChangedSinceTheListener) {
  asio::io_context io;
  auto cfg = vorlent::test::endpoint_config("hl7");
  cfg.tcp_nodelay = "enabled";
  Runtime rt;
  auto bound = rt.spawn(listener::bind_worker_listeners(0, 10ms, listener::ListenerOptions{cfg.tcp_nodelay, {}}))
                   .get();
  ASSERT_TRUE(bound.has_value());
  const auto inherited = bound->options;
  ASSERT_TRUE(inherited.has_value());
  tcp::acceptor listening(io, asio::ip::tcp::v4(), bound->acceptors[0].release());
  const tcp::endpoint to(asio::ip::address_v4::loopback(), bound->port);
  struct Case {
    std::optional<std::string> now;
    int expected;
  };
  for (const auto& [now, expected] : {Case{"enabled", 1}, Case{"disabled", 0}, Case{std::nullopt, 1}}) {
    tcp::socket client(io);
    client.connect(to);
    tcp::socket accepted = listening.accept();
    const int fd = accepted.native_handle();
    ASSERT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    auto changed = cfg;
    changed.tcp_nodelay = now;
    vorlent::config::LiveConfig live(changed);
    vorlent::net::connection::Connection conn(vorlent::net::connection::byte_stream(std::move(accepted)), live,
                                              std::make_shared<const vorlent::logging::Logger>(),
                                              vorlent::backend::Backend::local(), std::string("client"), "id");
    conn.socket_options_preset(inherited->tcp_nodelay, inherited->tcp_keepalive);
    ASSERT_TRUE(conn.apply_socket_options().has_value());
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), expected) << now.value_or("unset");
  }
}

TEST(AcceptLoop, ZeroLimitStillServes) {
  listener::ConnectionPermits permits(0);
  EXPECT_EQ(permits.available(), listener::kDefaultMaxConnections);
}

}  // namespace
