// A long cloud outage through the executable: `serve --endpoint-id` with the cloud
// away, one analyzer sending 2 KB HL7 messages one after the other, each acknowledged
// once it is queued on disk; then the cloud comes back and the queue is flushed.
//
// Reports the time per message (message sent to "AA" read; mean and median) over
// the first and the last 1,000 messages, the queue file's size, the flush rate and
// the executable's peak memory during the flush (and how far it rose above the
// memory in use when the flush began). A second benchmark times the queue module
// alone: one append and the count after it, at 1,000 and 100,000 queued messages; a
// third the window's preview of a queue whose last record is large (1, 16, 64 MiB).
//
//   VORLENT_QUEUE_BENCH_MESSAGES  messages to queue (default 100000)
//   VORLENT_QUEUE_BENCH_BINARY    the executable to measure (default: the one built here)
#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "queue.hpp"
#include "support/child_process.hpp"
#include "support/mllp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorlent::test::ChildProcess;
using vorlent::testing::TestCloud;

long from_env(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// An ORU^R01 of about 2 KB: header, patient, order and 16 results.
std::string message(long n) {
  std::string m = "MSH|^~\\&|ANALYZER|LAB|LIS|HOSP|20240101120000||ORU^R01|Q" + std::to_string(n) +
                  "|P|2.5.1\rPID|1||12345^^^HOSP||DOE^JANE||19800101|F\rOBR|1||ORD1|CBC^Complete blood count\r";
  for (int i = 1; i <= 16; ++i) {
    m += "OBX|" + std::to_string(i) + "|NM|" + std::to_string(6690 + i) +
         "-2^Leukocytes^LN||7.5|10*9/L|4.0-10.0|N|||F|||20240101115900||operator^name|analyzer-0001^module-7\r";
  }
  return m;
}

// A line of /proc/<pid>/status ("VmHWM:   1234 kB"), in MiB.
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

// The time stamp (seconds of the day, UTC) of the first log line that holds `text`.
std::optional<double> logged_at(const std::string& out, const std::string& text) {
  const auto at = out.find(text);
  if (at == std::string::npos) return std::nullopt;
  const auto start = out.rfind('\n', at) + 1;  // npos + 1 == 0 on the first line
  // 2026-01-02T03:04:05.123456Z
  const std::string stamp = out.substr(start, 26);
  if (stamp.size() < 26 || stamp[10] != 'T') return std::nullopt;
  return std::stod(stamp.substr(11, 2)) * 3600 + std::stod(stamp.substr(14, 2)) * 60 + std::stod(stamp.substr(17));
}

double median_ms(const std::vector<double>& v, std::size_t from, std::size_t to) {
  to = std::min(to, v.size());
  if (from >= to) return 0;
  std::vector<double> part(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
  std::nth_element(part.begin(), part.begin() + static_cast<long>(part.size() / 2), part.end());
  return part[part.size() / 2];
}

double mean_ms(const std::vector<double>& v, std::size_t from, std::size_t to) {
  to = std::min(to, v.size());
  if (from >= to) return 0;
  return std::accumulate(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to), 0.0) /
         static_cast<double>(to - from);
}

void BM_QueueThroughOutageAndFlush(benchmark::State& state) {
  const long total = from_env("VORLENT_QUEUE_BENCH_MESSAGES", 100000);
  const char* binary_env = std::getenv("VORLENT_QUEUE_BENCH_BINARY");
  const std::string binary = binary_env != nullptr ? binary_env : VORLENT_BINARY;

  for (auto _ : state) {
    vorlent::test::TempDir home;
    TestCloud cloud;
    boost::json::object config;
    config["id"] = "ep-bench";
    config["name"] = "Bench";
    config["format"] = "hl7";
    config["receiving_tcp_server_port"] = 0;
    config["always_open_connection"] = true;
    cloud.reply("fetch_endpoint_config", boost::json::value(config));
    ChildProcess run(binary, {"serve", "--endpoint-id", "ep-bench"},
                     vorlent::test::child_env(home.path(), {{"LICENSE_KEY", "bench-key"},
                                                            {"ANYCABLE_WEBSOCKET_URL", cloud.url()},
                                                            {"VORLENT_RECONNECT_DELAY_MS", "1000"},
                                                            {"VORLENT_REQUEST_LIMIT_MS", "10000"}}));
    const unsigned short port = vorlent::test::listening_port(run);
    if (port == 0) {
      state.SkipWithError("the executable did not start serving");
      return;
    }

    // The cloud goes away.
    cloud.set_subscription(TestCloud::Subscription::Reject);
    cloud.drop_connections();
    if (!run.wait_stdout("websocket lost; reconnecting", 10s)) {
      state.SkipWithError("the link loss was not noticed");
      return;
    }

    const int fd = vorlent::test::connect_loopback(port);
    std::vector<double> per_message_ms;
    per_message_ms.reserve(static_cast<std::size_t>(total));
    for (long n = 0; n < total; ++n) {
      const std::string frame = vorlent::test::mllp_frame(message(n));
      const auto sent = Clock::now();
      if (!vorlent::test::write_all(fd, frame)) break;
      auto reply = vorlent::test::read_mllp_reply(fd, 30s);
      if (!reply || reply->find("MSA|AA|") == std::string::npos) break;
      per_message_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    ::close(fd);
    if (per_message_ms.size() != static_cast<std::size_t>(total)) {
      state.SkipWithError("a message was not acknowledged");
      return;
    }
    const auto queue_file = home.path() / "data" / "vorlent-app" / "queue" / "ep-bench.jsonl";
    std::error_code ec;
    const double file_mib = static_cast<double>(std::filesystem::file_size(queue_file, ec)) / (1024.0 * 1024.0);
    const double queueing_peak_mib = status_mib(run.pid(), "VmHWM");

    // The cloud comes back: the peak memory is measured afresh from here.
    {
      std::ofstream reset("/proc/" + std::to_string(run.pid()) + "/clear_refs");
      reset << "5";
    }
    const double rss_before_flush_mib = status_mib(run.pid(), "VmRSS");
    cloud.reply("create_message", boost::json::parse(R"({"id":"m-1"})"));
    cloud.set_subscription(TestCloud::Subscription::Confirm);
    const std::string done = "offline flush: " + std::to_string(total) + " sent, 0 remaining";
    if (!run.wait_stdout(done, 1200s)) {
      state.SkipWithError("the flush did not end");
      return;
    }
    const double flush_peak_mib = status_mib(run.pid(), "VmHWM");
    const std::string out = run.out();
    const auto began = logged_at(out, "flushing " + std::to_string(total) + " offline message(s)");
    const auto ended = logged_at(out, done);
    const double flush_s = began && ended ? *ended - *began : 0;

    state.counters["messages"] = static_cast<double>(total);
    const std::size_t last_from = per_message_ms.size() - std::min<std::size_t>(1000, per_message_ms.size());
    state.counters["first_1k_ms_per_msg"] = mean_ms(per_message_ms, 0, 1000);
    state.counters["last_1k_ms_per_msg"] = mean_ms(per_message_ms, last_from, per_message_ms.size());
    state.counters["first_1k_p50_ms"] = median_ms(per_message_ms, 0, 1000);
    state.counters["last_1k_p50_ms"] = median_ms(per_message_ms, last_from, per_message_ms.size());
    state.counters["queue_file_MiB"] = file_mib;
    state.counters["queueing_peak_rss_MiB"] = queueing_peak_mib;
    state.counters["flush_s"] = flush_s;
    state.counters["flush_msgs_per_s"] = flush_s > 0 ? static_cast<double>(total) / flush_s : 0;
    state.counters["flush_peak_rss_MiB"] = flush_peak_mib;
    state.counters["flush_rss_rise_MiB"] = flush_peak_mib - rss_before_flush_mib;
    run.signal(SIGINT);
    run.wait_exit(20s);
  }
}

// The queue module alone: one append and the count that follows it (what each
// message costs while the cloud is away), with `state.range(0)` messages queued.
void BM_EnqueueAndCount(benchmark::State& state) {
  vorlent::test::TempDir dir;
  auto queue = std::move(*vorlent::queue::OfflineQueue::in_folder(dir.path(), "ep-bench"));
  const auto record = vorlent::queue::QueuedMessage::now("ep-bench", message(0), "hl7",
                                                          "0b6f3c1e-2f0a-4c1e-9d0e-5c8a2b7e4f10",
                                                          "5c8a2b7e-4f10-4c1e-9d0e-0b6f3c1e2f0a", std::nullopt);
  {
    const std::string line = *vorlent::queue::to_line(record) + "\n";
    std::ofstream out(queue.path(), std::ios::binary);
    for (long n = 0; n < state.range(0); ++n) out << line;
  }
  ::sync();  // the prefill's dirty pages must not weigh on the first appends' syncs
  if (queue.len() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("prefill");
  for (auto _ : state) {
    if (!queue.enqueue(record)) state.SkipWithError("enqueue failed");
    benchmark::DoNotOptimize(queue.len());
  }
}

BENCHMARK(BM_EnqueueAndCount)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The window's look at a queue that changed, once its rows are read: the count goes on
// and the identity Clear checks is taken, whose last line is here one record of
// `state.range(0)` MiB (a large report queued last).
void BM_PreviewOfALongLastRecord(benchmark::State& state) {
  vorlent::test::TempDir dir;
  auto queue = std::move(*vorlent::queue::OfflineQueue::in_folder(dir.path(), "ep-bench"));
  const auto record = vorlent::queue::QueuedMessage::now(
      "ep-bench", std::string(static_cast<std::size_t>(state.range(0)) << 20, 'x'), "hl7", "r", "s", std::nullopt);
  if (!queue.enqueue(record)) state.SkipWithError("enqueue failed");
  vorlent::queue::OfflineQueue::PreviewCursor cursor;
  for (auto _ : state) {
    auto preview = queue.try_preview(cursor, 200, 16 << 20, true);
    if (!preview || preview->identity.records != 1) state.SkipWithError("preview");
  }
}

BENCHMARK(BM_PreviewOfALongLastRecord)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_QueueThroughOutageAndFlush)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
