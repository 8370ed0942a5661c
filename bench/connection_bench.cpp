// HL7 over loopback TCP through the real connection loop with the local backend:
// messages per second, and the time from the last byte of a message to the last
// byte of its "AA" (p50, p99), for 1 and 32 concurrent connections sending
// messages of about 2 KB one after the other.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend.hpp"
#include "config/endpoint.hpp"
#include "config/live.hpp"
#include "logging.hpp"
#include "net/connection.hpp"
#include "rt/cancel.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// An ORU^R01 of about 2 KB: header, patient, order and 20 results.
std::string message_block(int n) {
  // The control id MSG<n> differs for each message. The block opens with a start byte and closes
  // with the same two-byte marker the client looks for in replies.
  std::string m = "\x0bMSH|^~\\&|ANALYZER|LAB|LIS|HOSP|20240101120000||ORU^R01|MSG" + std::to_string(n) +
                  "|P|2.5.1\rPID|1||12345^^^HOSP||DOE^JANE||19800101|F\rOBR|1||ORD1|CBC^Complete blood count\r";
  for (int i = 1; i <= 20; ++i) {
    m += "OBX|" + std::to_string(i) +
         "|NM|" + std::to_string(6690 + i) + "-2^Leukocytes^LN||7.5|10*9/L|4.0-10.0|N|||F|||20240101115900||"
         "operator^name|analyzer-0001^module-7\r";
  }
  m += "\x1c\r";
  return m;
}

asio::awaitable<void> client(tcp::endpoint server, int messages, std::vector<double>& latencies_us,
                             std::mutex& lock) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(server, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  std::vector<double> mine;
  mine.reserve(messages);
  std::string buffered;
  char chunk[8192];
  for (int i = 0; i < messages; ++i) {
    const std::string block = message_block(i);
    co_await asio::async_write(socket, asio::buffer(block), asio::use_awaitable);
    // The clock starts once the whole block is written, so the latency runs from the last byte
    // sent to the end of the reply.
    const auto sent = Clock::now();
    std::size_t end;
    // Bytes read past one reply stay in buffered and are searched before the next read. The erase
    // below removes only up to that reply's end marker.
    while ((end = buffered.find("\x1c\r")) == std::string::npos) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // On a read error the coroutine returns without adding its latencies, so the messages
      // counter then shows fewer than were sent.
      if (ec) co_return;
      buffered.append(chunk, n);
    }
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    buffered.erase(0, end + 2);
  }
  // Each client merges its latencies under the shared lock once, at the end, not after every
  // message.
  std::lock_guard g(lock);
  latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
}

void BM_Hl7AcceptedOverTcp(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  // One connection sends 5000 messages. With 32 connections each sends 400, which is 12,800 in
  // all.
  const int per_connection = connections == 1 ? 5000 : 400;

  vorlent::config::EndpointConfig cfg;
  cfg.id = "bench";
  cfg.format = "hl7";
  cfg.always_open_connection = true;
  cfg.tcp_nodelay = "enabled";
  vorlent::config::LiveConfig live(cfg);
  auto logger = std::make_shared<const vorlent::logging::Logger>();

  for (auto _ : state) {
    // Backend, server and client setup are kept out of the timed part.
    state.PauseTiming();
    vorlent::backend::Backend backend = vorlent::backend::Backend::local();
    asio::io_context server_io;
    // Port 0 lets the system pick a free loopback port. The clients read it back through
    // local_endpoint.
    tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    vorlent::rt::CancellationToken token;
    asio::co_spawn(
        server_io,
        [&]() -> asio::awaitable<void> {
          // Exactly `connections` sockets are accepted, one per client. Each runs its own
          // connection loop with the live config, logger, backend and token captured by reference.
          for (int i = 0; i < connections; ++i) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(
                server_io,
                [&, socket = std::move(socket), i]() mutable -> asio::awaitable<void> {
                  vorlent::net::connection::Connection conn(
                      vorlent::net::connection::byte_stream(std::move(socket)), live, logger, backend,
                      std::string("127.0.0.1"), "session-" + std::to_string(i));
                  co_await vorlent::net::connection::run_connection(conn, token);
                },
                asio::detached);
          }
        },
        asio::detached);
    // The work guard keeps the two server threads running while no connection is active yet.
    auto guard = asio::make_work_guard(server_io);
    std::vector<std::thread> server_threads;
    for (int t = 0; t < 2; ++t) server_threads.emplace_back([&] { server_io.run(); });

    asio::io_context client_io;
    std::vector<double> latencies;
    std::mutex lock;
    for (int c = 0; c < connections; ++c) {
      asio::co_spawn(client_io, client(acceptor.local_endpoint(), per_connection, latencies, lock),
                     asio::detached);
    }
    state.ResumeTiming();
    const auto start = Clock::now();
    // Runs the clients on this thread and returns once every client coroutine has finished.
    client_io.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();

    // Cancelling the token ends the connection loops. The threads are joined before the backend,
    // acceptor and token go out of scope.
    token.cancel();
    guard.reset();
    server_io.stop();
    for (auto& t : server_threads) t.join();

    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
      // Takes index floor(q * (n - 1)) of the sorted list. With 5000 latencies, p50 is element
      // 2499 and p99 is element 4949.
      return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
    };
    state.counters["msgs_per_s"] = static_cast<double>(latencies.size()) / seconds;
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["messages"] = static_cast<double>(latencies.size());
    state.ResumeTiming();
  }
}

// Each case runs one iteration, timed in real time because the work runs on other threads.
BENCHMARK(BM_Hl7AcceptedOverTcp)->Arg(1)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
