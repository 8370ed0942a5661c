/*
 * Tests the client-mode TCP endpoint, which connects out to an analyzer and does not listen.
 * EndpointRun starts run_client_endpoint on a test runtime with a local backend, a Logger whose
 * broadcaster keeps its lines, a cancellation token, and FakeSession in place of the session
 * handler. The backend's health reports and the logged lines are then checked. Cases cover bad
 * configuration ending the task at once, refused connections being retried, reconnecting after the
 * analyzer closes, connect and name-lookup time limits, and stops during an attempt that leave no
 * report.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/runtime.hpp"
#include "broadcaster.hpp"
#include "net/client.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vorlent::rt::CancellationToken;
using Reports = std::vector<std::pair<bool, std::optional<std::string>>>;
namespace client = vorlent::net::client;

using vorlent::testing::Runtime;

// The local backend's health reports, as (ok, message) pairs in order; as_local is dereferenced
// directly because the backend is always made by Backend::local() here.
Reports reports(const vorlent::backend::Backend& b) { return (*b.as_local())->healthchecks(); }

using vorlent::testing::eventually;

vorlent::config::EndpointConfig client_config(std::string host, std::uint16_t port, bool ssl = false) {
  vorlent::config::EndpointConfig c;
  c.id = "ep-client";
  c.tcp_connection_mode = "client";
  // An empty host leaves client_tcp_hostname unset.
  if (!host.empty()) c.client_tcp_hostname = host;
  c.client_tcp_port = port;
  c.client_tcp_ssl = ssl;
  return c;
}

// Serves the connection until the analyzer closes it.
struct FakeSession {
  std::atomic<int> started{0};
  std::string last_client;
  // Counts started sessions and records the label. It then reads until any error, the peer closing
  // included, so the session lasts exactly as long as the socket.
  client::TcpSession fn() {
    return [this](tcp::socket s, std::string label, std::string session_id, CancellationToken) -> asio::awaitable<void> {
      last_client = label;
      // Expects a 36-character session id.
      EXPECT_EQ(session_id.size(), 36u);
      ++started;
      char buf[16];
      for (;;) {
        // as_tuple returns the error as a value instead of throwing, so a closed socket simply
        // ends the loop.
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    };
  }
};

struct EndpointRun {
  Runtime rt;
  vorlent::backend::Backend backend = vorlent::backend::Backend::local();
  CancellationToken token;
  FakeSession fake;
  // The endpoint's log lines, kept by a broadcaster that never ships them.
  std::shared_ptr<vorlent::broadcaster::AnyCableBroadcaster> lines =
      std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest");
  std::future<void> done;
  // A connect attempt that is not answered waits an hour unless a test means it to time out:
  // a stop that ends the task in time was not helped by the limit.
  EndpointRun(vorlent::config::EndpointConfig cfg, client::Timing timing = {50ms, 30s, std::chrono::hours(1)}) {
    // With use_future, done becomes ready when the endpoint coroutine returns, and carries any
    // exception it throws.
    done = asio::co_spawn(rt.io,
                          client::run_client_endpoint(backend, vorlent::config::LiveConfig(std::move(cfg)),
                                                      vorlent::logging::Logger(lines), token, fake.fn(), timing),
                          asio::use_future);
  }
  // True when a logged line holds `text`.
  bool logged(const std::string& text) {
    // take_all empties the broadcaster, so lines are moved into kept, where later calls can still
    // find them.
    for (const auto& line : lines->take_all()) kept.push_back(line);
    for (const auto& line : kept) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> kept;
  // Cancels the token, then waits up to VORLENT_TEST_LIMIT_MS (20 s by default) and reports
  // whether the task ended.
  bool stop() {
    token.cancel();
    return done.wait_for(vorlent::testing::limit_from_env("VORLENT_TEST_LIMIT_MS", 20000ms)) ==
           std::future_status::ready;
  }
};

TEST(ClientEndpoint, IncompleteTargetOrTlsEndsAtOnce) {
  struct Case { vorlent::config::EndpointConfig cfg; const char* report; const char* line; };
  const Case cases[] = {
      {client_config("", 5000), "no client_tcp_hostname/port configured",
       "| ERROR    | Client mode endpoint has no client_tcp_hostname/port configured | [client=empty]"},
      {client_config("127.0.0.1", 0), "no client_tcp_hostname/port configured",
       "| ERROR    | Client mode endpoint has no client_tcp_hostname/port configured | [client=empty]"},
      {client_config("127.0.0.1", 5000, true), "SSL/TLS not yet supported",
       "| ERROR    | Client connection to 127.0.0.1:5000 requests SSL/TLS, which is not yet supported \u2014 not "
       "connecting | [client=127.0.0.1:5000]"},
  };
  for (const auto& c : cases) {
    EndpointRun run(c.cfg);
    // A bad configuration must end the task without cancelling it, with one failing report, no
    // session and one error line.
    ASSERT_EQ(run.done.wait_for(20s), std::future_status::ready) << c.report;
    EXPECT_EQ(reports(run.backend), (Reports{{false, c.report}}));
    EXPECT_EQ(run.fake.started, 0);
    EXPECT_TRUE(run.logged(c.line)) << c.line;
  }
}

TEST(ClientEndpoint, RefusedConnectionsAreRetried) {
  std::uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Port 0 asks for a free port; the acceptor is destroyed at the brace, so nothing listens
    // there.
    port = a.local_endpoint().port();
  }  // closed: connecting is refused
  EndpointRun run(client_config("127.0.0.1", port));
  // At least three reports show the endpoint kept retrying after refusals.
  ASSERT_TRUE(eventually([&] { return reports(run.backend).size() >= 3; }));
  ASSERT_TRUE(run.stop());
  for (const auto& r : reports(run.backend)) {
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second.value_or(""), "connect failed: Connection refused");
  }
  const std::string target = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(run.logged("| ERROR    | Failed to connect to analyser " + target + ": Connection refused | [client=" +
                         target + "]"));
}

TEST(ClientEndpoint, ReconnectsAfterTheAnalyzerCloses) {
  asio::io_context io;
  tcp::acceptor analyzer(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = analyzer.local_endpoint().port();
  // The hostname is kept as written, so the session label is "localhost:<port>".
  EndpointRun run(client_config("localhost", port));
  {
    tcp::socket first(io);
    analyzer.accept(first);
    ASSERT_TRUE(eventually([&] { return run.fake.started == 1; }));
    EXPECT_EQ(run.fake.last_client, "localhost:" + std::to_string(port));
  }  // the analyzer closes
  tcp::socket second(io);
  analyzer.accept(second);
  ASSERT_TRUE(eventually([&] { return run.fake.started == 2; }));
  // Connected, closed, then connected again, in that order.
  EXPECT_EQ(reports(run.backend),
            (Reports{{true, std::nullopt}, {false, "connection to analyser closed"}, {true, std::nullopt}}));
  const std::string target = "localhost:" + std::to_string(port);
  EXPECT_TRUE(run.logged("| INFO     | Connected to analyser " + target + " (client mode) | [client=" + target + "]"));
  EXPECT_TRUE(run.logged("| DEBUG    | Connection started by client | [client=" + target + "] [session_id="));
  EXPECT_TRUE(run.logged("| INFO     | Connection to analyser " + target + " closed \u2014 reconnecting | [client=" +
                         target + "]"));
  ASSERT_TRUE(run.stop());  // while connected: no closing report
  std::this_thread::sleep_for(100ms);
  // The pause gives a late report time to appear; there must still be only three.
  EXPECT_EQ(reports(run.backend).size(), 3u);
}

TEST(ClientEndpoint, UnansweredConnectTimesOut) {
  // A listener whose backlog is full leaves further connection attempts unanswered.
  asio::io_context io;
  tcp::acceptor analyzer(io, tcp::v4());
  analyzer.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // A backlog of 0 plus the filler connections below leave the test's attempt unanswered.
  analyzer.listen(0);
  const tcp::endpoint to(asio::ip::address_v4::loopback(), analyzer.local_endpoint().port());
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // A non-blocking socket lets connect return at once, so filling the queue never blocks the
    // test.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const auto addr = to.data();
    ::connect(fd, addr, to.size());  // in progress or done; either way the queue fills
    fillers.push_back(fd);
  }
  // The third timing value is 200 ms here, so the attempt times out quickly.
  EndpointRun run(client_config("127.0.0.1", to.port()), client::Timing{50ms, 30s, 200ms});
  ASSERT_TRUE(eventually([&] { return !reports(run.backend).empty(); }));
  ASSERT_TRUE(run.stop());
  EXPECT_EQ(reports(run.backend).front(), (std::pair<bool, std::optional<std::string>>{false, "connect timed out"}));
  EXPECT_TRUE(run.logged("| ERROR    | Connection to analyser 127.0.0.1:" + std::to_string(to.port()) + " timed out"));

  // Stopped while an attempt is under way: the task ends without a report.
  EndpointRun stopped(client_config("127.0.0.1", to.port()));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(stopped.stop());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reports(stopped.backend), Reports{});
  // The filler sockets are closed only after both runs have stopped.
  for (int fd : fillers) ::close(fd);
}

// A name server that never answers: the lookup is abandoned at the connect limit, and a stop
// during the lookup ends the task at once.
// A name lookup that answers only once released: whatever ends before was not waiting for it.
struct HeldLookup {
  std::promise<void> answer;
  // Shared, so the copy captured by each lookup can wait on the same release.
  std::shared_future<void> answered = answer.get_future().share();
  bool released = false;
  vorlent::net::Lookup lookup() const {
    return [answered = answered](const std::string&, const std::string&) -> vorlent::net::LookupResult {
      // Blocks until release() is called, then fails with host_unreachable.
      answered.wait();
      return boost::system::errc::make_error_code(boost::system::errc::host_unreachable);
    };
  }
  void release() {
    // A promise's value can be set only once, so the flag stops a second release from throwing.
    if (!released) answer.set_value();
    released = true;
  }
};
// Releases a held lookup when it goes (before the run that waits for the lookup's end).
struct Release {
  HeldLookup& held;
  ~Release() { held.release(); }
};

TEST(ClientEndpoint, AHangingNameLookupIsBoundedByTheConnectLimit) {
  HeldLookup first_lookup;
  // The 200 ms connect limit must also bound the held lookup, which would otherwise never return.
  EndpointRun run(client_config("analyzer.invalid", 4000), client::Timing{50ms, 30s, 200ms, first_lookup.lookup()});
  // Declared after run, so it is destroyed first and releases the lookup before run goes away.
  const Release release_first{first_lookup};
  ASSERT_TRUE(eventually([&] { return !reports(run.backend).empty(); },
                         vorlent::testing::limit_from_env("VORLENT_TEST_LIMIT_MS", 20000ms)));
  EXPECT_EQ(reports(run.backend).front(), (std::pair<bool, std::optional<std::string>>{false, "connect timed out"}));
  ASSERT_TRUE(run.stop());

  HeldLookup second_lookup;
  EndpointRun stopped(client_config("analyzer.invalid", 4000),
                      client::Timing{50ms, 30s, std::chrono::hours(1), second_lookup.lookup()});
  const Release release_second{second_lookup};
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(stopped.stop());
  EXPECT_EQ(reports(stopped.backend), Reports{});
}

}  // namespace
