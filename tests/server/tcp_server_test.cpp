#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "support/runtime.hpp"
#include "broadcaster.hpp"
#include "net/proxy_header.hpp"
#include "parser/astm/receive.hpp"
#include "protocol/astm.hpp"
#include "server.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vorlent::rt::CancellationToken;
using vorlent::server::EndpointServer;

using vorlent::testing::Runtime;

using vorlent::testing::eventually;

// Records each connection's client text and first bytes; then holds it until the peer closes.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // client, first bytes
  std::atomic<int> ended{0};
  vorlent::net::listener::TcpSession fn() {
    return [this](tcp::socket s, std::string client, std::string id, CancellationToken) -> asio::awaitable<void> {
      EXPECT_EQ(id.size(), 36u);
      std::size_t at;
      {
        std::lock_guard lock(mutex);
        at = seen.size();
        seen.emplace_back(client, "");
      }
      char buf[256];
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(mutex);
        seen[at].second.assign(buf, ec ? 0 : n);
      }
      while (!ec) std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      ++ended;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

vorlent::config::EndpointConfig tcp_config(std::uint16_t port) {
  vorlent::config::EndpointConfig c;
  c.id = "ep-tcp";
  c.name = "Analyzer 1";
  c.receiving_tcp_server_port = port;
  return c;
}

// A PROXY v2 header (PROXY command, TCP over IPv4) with `block` as its address block.
std::string proxy_v2(const std::string& block) {
  const auto& sig = vorlent::net::proxy_header::kSignature;
  std::string h(sig.begin(), sig.end());
  h += std::string("\x21\x11", 2);
  h += static_cast<char>(block.size() >> 8);
  h += static_cast<char>(block.size() & 0xFF);
  return h + block;
}

// True when some line holds every one of `parts`.
bool has_line(const std::vector<std::string>& lines, std::initializer_list<std::string> parts) {
  for (const auto& line : lines) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

TEST(TcpServer, ServesConnectionsBehindProxyHeadersAndStops) {
  Runtime rt;
  Recorder rec;
  auto backend = vorlent::backend::Backend::local();
  vorlent::server::TcpServerOptions options;
  options.first_bytes_limit = 300ms;
  // The endpoint's log lines, kept by a broadcaster that never ships them.
  auto lines = std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest");
  auto started = rt.run(EndpointServer::start_tcp_server(backend, vorlent::config::LiveConfig(tcp_config(0)),
                                                         vorlent::logging::Logger(lines), rec.fn(), options));
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  EndpointServer server = std::move(*started);
  ASSERT_NE(server.port(), 0);
  const tcp::endpoint to(asio::ip::address_v4::loopback(), server.port());

  asio::io_context client_io;
  // Behind a load balancer: the header names the analyzer, the data reaches the loop intact.
  const auto& sig = vorlent::net::proxy_header::kSignature;
  std::string header(sig.begin(), sig.end());
  header += std::string("\x21\x11\x00\x0C\xC0\x00\x02\x07\x0A\x00\x00\x01\x0F\xA0\x0A\x0F", 16);
  tcp::socket proxied(client_io);
  proxied.connect(to);
  asio::write(proxied, asio::buffer(header + "\x0bMSH|\x1c\r"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rec.mutex);
    return rec.seen.size() == 1 && !rec.seen[0].second.empty();
  }));
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.seen[0], (std::pair<std::string, std::string>{"192.0.2.7:4000", "\x0bMSH|\x1c\r"}));
  }

  // Silent peers: served after the time limit with their own address.
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 3; ++i) {
    silent.emplace_back(client_io);
    silent.back().connect(to);
  }
  ASSERT_TRUE(eventually([&] { return rec.count() == 4; }));
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.seen[3].first.rfind("127.0.0.1:", 0), 0u) << rec.seen[3].first;
  }

  // Stopping with open connections ends each of them and closes the listener.
  const auto t0 = std::chrono::steady_clock::now();
  rt.run(EndpointServer::stop(std::move(server)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(eventually([&] { return rec.ended == 4; }));
  tcp::socket late(client_io);
  boost::system::error_code ec;
  late.connect(to, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);

  // Every connection was announced with its socket peer, the proxied one too; stopping is
  // no accept error.
  const auto logged = lines->take_all();
  EXPECT_TRUE(has_line(logged, {"INFO", "'Analyzer 1'", std::to_string(to.port())}));
  EXPECT_TRUE(has_line(logged, {"DEBUG", "Connection started by client", "[client=127.0.0.1:", "[session_id="}));
  EXPECT_FALSE(has_line(logged, {"192.0.2.7"}));
  EXPECT_FALSE(has_line(logged, {"Error accepting connection"}));
}

TEST(TcpServer, StopDoesNotHangOnConnectionsWaitingForPermitsOrHeaders) {
  Runtime rt;
  Recorder rec;
  auto cfg = tcp_config(0);
  cfg.max_concurrent_connections = 1;
  vorlent::server::TcpServerOptions options;
  options.first_bytes_limit = 60s;  // a silent peer keeps the header read waiting
  auto started = rt.run(EndpointServer::start_tcp_server(vorlent::backend::Backend::local(),
                                                         vorlent::config::LiveConfig(cfg), {}, rec.fn(), options));
  ASSERT_TRUE(started.has_value());
  EndpointServer server = std::move(*started);
  const tcp::endpoint to(asio::ip::address_v4::loopback(), server.port());
  asio::io_context client_io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 3; ++i) {
    silent.emplace_back(client_io);
    silent.back().connect(to);
  }
  std::this_thread::sleep_for(200ms);  // one holds the permit in its header read, one waits for the permit
  EXPECT_EQ(rec.count(), 0u);
  auto stopping = asio::co_spawn(rt.io, EndpointServer::stop(std::move(server)), asio::use_future);
  EXPECT_EQ(stopping.wait_for(3s), std::future_status::ready);
}

TEST(TcpServer, PortInUseFailsWithBindError) {
  Runtime rt;
  tcp::acceptor holder(rt.io, tcp::endpoint(tcp::v4(), 0));
  const auto port = holder.local_endpoint().port();
  vorlent::server::TcpServerOptions options;
  options.bind_retry_pause = 10ms;
  Recorder rec;
  auto started = rt.run(EndpointServer::start_tcp_server(vorlent::backend::Backend::local(),
                                                         vorlent::config::LiveConfig(tcp_config(port)), {}, rec.fn(),
                                                         options));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().to_string(),
            "could not bind port " + std::to_string(port) + ": " + started.error().io_error().message());
}

}  // namespace

namespace {

// The server over the real connection loop: an HL7 message is acknowledged and kept by the
// local backend, also behind a PROXY header sent with it in one segment (the loop reads what
// the header check took first).
TEST(TcpServer, ConnectionLoopAcknowledgesHl7) {
  Runtime rt;
  auto backend = vorlent::backend::Backend::local();
  auto started = rt.run(EndpointServer::start_tcp_server(backend, vorlent::config::LiveConfig(tcp_config(0)), {}));
  ASSERT_TRUE(started.has_value());
  EndpointServer server = std::move(*started);
  const std::string message =
      "\x0bMSH|^~\\&|LAB|FAC|VORLENT|FAC|20240101000000||ORU^R01|MSG1|P|2.5\rPID|1||123\r\x1c\r";
  const std::string v4_block("\xC0\x00\x02\x07\x0A\x00\x00\x01\x0F\xA0\x0A\x0F", 12);
  for (const std::string& prefix : {std::string(), proxy_v2(v4_block)}) {
    SCOPED_TRACE(prefix.empty() ? "plain" : "behind a PROXY header");
    asio::io_context client_io;
    tcp::socket analyzer(client_io);
    analyzer.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
    asio::write(analyzer, asio::buffer(prefix + message));
    std::string reply;
    char buf[512];
    analyzer.non_blocking(false);
    while (reply.find('\x1c') == std::string::npos) {
      boost::system::error_code ec;
      const auto n = analyzer.read_some(asio::buffer(buf), ec);
      if (ec) break;
      reply.append(buf, n);
    }
    EXPECT_NE(reply.find("MSA|AA|MSG1"), std::string::npos) << reply;
  }
  const auto captured = (*backend.as_local())->captured();
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].data, captured[1].data);
  rt.run(EndpointServer::stop(std::move(server)));
}

// Large ASTM messages from several analyzers at once, with a receive budget that holds about
// one of them: each waits for room before it reads on (its frame unacknowledged meanwhile),
// none is refused, and every one is acknowledged and forwarded whole; the budget is never
// exceeded.
TEST(TcpServer, LargeAstmMessagesAtOnceWaitForTheReceiveBudget) {
  constexpr std::size_t kBudget = 8u << 20;
  const std::size_t before = vorlent::parser::astm::set_receive_budget(kBudget);
  (void)vorlent::parser::astm::take_receive_peak();
  Runtime rt;
  auto backend = vorlent::backend::Backend::local();
  auto cfg = tcp_config(0);
  cfg.format = "astm";
  auto started = rt.run(EndpointServer::start_tcp_server(backend, vorlent::config::LiveConfig(cfg), {}));
  ASSERT_TRUE(started.has_value());
  EndpointServer server = std::move(*started);
  constexpr int kAnalyzers = 5;
  const std::string body(1536 * 1024, 'x');
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> analyzers;
  for (int n = 0; n < kAnalyzers; ++n) {
    analyzers.emplace_back([&, n] {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
      auto answer = [&s] {
        char c = 0;
        boost::system::error_code ec;
        asio::read(s, asio::buffer(&c, 1), ec);
        return ec ? '\0' : c;
      };
      asio::write(s, asio::buffer(std::string("\x05")));
      if (answer() != '\x06') return;
      const std::string text = "1H|\\^&|||ANALYZER\rP|1|PID-" + std::to_string(n) + "\rC|1|" + body + "\rL|1|N\r\x03";
      asio::write(s, asio::buffer("\x02" + text + vorlent::protocol::astm::sum_mod_256_hex(text) + "\r\n"));
      if (answer() != '\x06') return;
      asio::write(s, asio::buffer(std::string("\x04")));
      ++acknowledged;
    });
  }
  for (auto& a : analyzers) a.join();
  EXPECT_EQ(acknowledged.load(), kAnalyzers);
  EXPECT_TRUE(eventually([&] { return (*backend.as_local())->captured().size() == kAnalyzers; }, 10s));
  std::set<std::string> patients;
  for (const auto& m : (*backend.as_local())->captured()) {
    EXPECT_EQ(m.data.size(), body.size() + 37) << m.data.substr(0, 40);
    const auto at = m.data.find("PID-");
    if (at != std::string::npos) patients.insert(m.data.substr(at, m.data.find('\r', at) - at));
  }
  EXPECT_EQ(patients.size(), static_cast<std::size_t>(kAnalyzers));
  const std::size_t peak = vorlent::parser::astm::take_receive_peak();
  EXPECT_GT(peak, 3u << 20) << "each message held its share";
  EXPECT_LE(peak, kBudget);
  rt.run(EndpointServer::stop(std::move(server)));
  vorlent::parser::astm::set_receive_budget(before);
}

}  // namespace
