// Round trips of "create_message" over the cable against the test cloud on
// loopback: one request at a time, and 64 at once. Reports requests/s and the
// p50/p99 latency of single requests.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "bidi/message_record.hpp"
#include "rt/notify.hpp"
#include "support/test_cloud.hpp"
#include "ws/client.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using vorlent::testing::TestCloud;
using vorlent::ws::WsClient;
using Clock = std::chrono::steady_clock;

struct Link {
  TestCloud cloud;
  asio::io_context io;
  // The guard is declared after io, so it is built once io exists; it keeps each thread's io.run()
  // from returning while the queue is empty, such as before the connect coroutine is spawned.
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  std::shared_ptr<WsClient> client;

  Link() {
    // The handler echoes request_id and session_id from the request and sends a fixed id with
    // bidirectional false, so each create_message gets one reply.
    cloud.on("create_message", [](const json::object& data) {
      return TestCloud::Reply::with(json::object{{"id", "m-1"},
                                                 {"request_id", data.at("request_id")},
                                                 {"session_id", data.at("session_id")},
                                                 {"bidirectional", false}});
    });
    // The two io threads must be running before f.get(), or nothing would run the connect
    // coroutine and get() would block.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    auto f = asio::co_spawn(io, WsClient::connect(cloud.url(), "key", "TCPServerChannel",
                                                  {{"endpoint_id", "bench"}}),
                            asio::use_future);
    auto r = f.get();
    // A failed connect throws out of the constructor, so the static in link() is left
    // uninitialised and the benchmark run fails there.
    if (!r) throw std::runtime_error(r.error().to_string());
    client = *r;
  }
  ~Link() {
    // Teardown order: cancel the client, drop the guard so run() can return once idle, stop the
    // loop, then join both threads.
    client->cancel().cancel();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

Link& link() {
  // Built on first use and shared by both Arg runs, so every measurement reuses one connection.
  static Link l;
  return l;
}

const std::string kMessage =
    "MSH|^~\\&|ANALYZER|LAB|LIS|HOSP|20260101120000||ORU^R01|MSG00001|P|2.5\r"
    "PID|1||123456^^^HOSP^MR||DOE^JOHN||19800101|M\r"
    "OBR|1||ORD0001|CBC^COMPLETE BLOOD COUNT|||20260101115500\r"
    "OBX|1|NM|WBC^White cells||6.1|10*9/L|4.0-10.0|N|||F\r"
    "OBX|2|NM|HGB^Haemoglobin||13.9|g/dL|12.0-16.0|N|||F\r";

// One create_message; its latency in microseconds, or -1 on failure.
asio::awaitable<double> one(std::shared_ptr<WsClient> client) {
  // The time covers the whole co_await, including queueing on the two io threads.
  const auto start = Clock::now();
  auto r = co_await client->create_message("bench", kMessage, "hl7", "req-1", "ses-1", std::nullopt);
  const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  co_return r ? took : -1.0;
}

struct Batch {
  std::vector<double> latencies;
  // fetch_sub returns the old value, so only the completion that sees 1 is the last; with 64
  // requests, the 64th completion wakes the waiter.
  std::atomic<int> left{0};
  vorlent::rt::Notify done;
};

asio::awaitable<void> one_of(std::shared_ptr<WsClient> client, std::shared_ptr<Batch> b, int i) {
  // Each index is written by exactly one coroutine, into a vector sized before any is spawned, so
  // no lock is needed.
  b->latencies[i] = co_await one(client);
  if (b->left.fetch_sub(1) == 1) b->done.notify_one();
}

// `concurrent` requests at once; their latencies.
asio::awaitable<std::vector<double>> batch(std::shared_ptr<WsClient> client, int concurrent) {
  auto ex = co_await asio::this_coro::executor;
  auto b = std::make_shared<Batch>();
  b->latencies.assign(concurrent, 0.0);
  b->left = concurrent;
  for (int i = 0; i < concurrent; ++i) asio::co_spawn(ex, one_of(client, b, i), asio::detached);
  // The detached coroutines hold their own shared_ptr to b, so Batch outlives this frame if
  // needed.
  co_await b->done.notified();
  co_return b->latencies;
}

void report(benchmark::State& state, std::vector<double>& latencies, std::int64_t requests) {
  // Sorting puts any -1 failure first, which the front() check below relies on.
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    // With 64 latencies the p50 index is 32.
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    // min keeps the index in range: 100 values give index 99, a single value gives index 0.
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  if (!latencies.empty() && latencies.front() < 0) state.SkipWithError("a request failed");
}

void BM_CreateMessageRoundTrip(benchmark::State& state) {
  auto& l = link();
  const int concurrent = static_cast<int>(state.range(0));
  std::vector<double> latencies;
  std::int64_t requests = 0;
  for (auto _ : state) {
    // The benchmark thread only blocks on the future; the batch itself runs on the link's io
    // threads.
    auto f = asio::co_spawn(l.io, batch(l.client, concurrent), asio::use_future);
    auto got = f.get();
    latencies.insert(latencies.end(), got.begin(), got.end());
    requests += concurrent;
  }
  report(state, latencies, requests);
}
// Real time is used because the work happens on the io threads, not the timed thread.
BENCHMARK(BM_CreateMessageRoundTrip)->Arg(1)->Arg(64)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
