// A connector supervisor with 50 endpoint children, each serving HL7 on its own local port,
// against the test cloud: the time from the start of `vorlent serve --connector-id` until
// every port answers the health probe, the memory of the whole process tree, and the
// memory of one idle child.
#include <benchmark/benchmark.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/mllp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"

namespace {

using namespace std::chrono_literals;
using vorlent::test::ChildProcess;
using vorlent::testing::TestCloud;
using Clock = std::chrono::steady_clock;

// Each of the 50 children gets its own id ("ep-0" … "ep-49") and its own local port, in both
// benchmarks.
constexpr int kChildren = 50;

// Resident set size of `pid` in KiB (0 when it cannot be read).
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Parsing starts after the 6 characters of "VmRSS:", and stol skips the blanks and stops at "
    // kB", so "VmRSS:   1234 kB" gives 1234; a process that has exited leaves no file to read, and
    // the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The direct children of `pid` (by the parent field of every process's stat line).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only numeric entries are processes; entries such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The command name sits in parentheses and may itself hold spaces or ')', so the fields are
    // found after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skipping ") " leaves the state, then the parent pid: for "123 (vorlent) S 100 …" state is
    // "S" and parent is 100; grandchildren are not matched.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool answers_probe(unsigned short port) {
  // Every failure (no connection within 100 ms, a failed write, no reply within 1 s, a reply
  // without "VPONG") returns false, so the caller simply retries.
  const int fd = vorlent::test::connect_loopback(port, 100ms);
  if (fd < 0) return false;
  std::optional<std::string> reply;
  if (vorlent::test::write_all(fd, "VPING")) reply = vorlent::test::read_some(fd, 1s);
  ::close(fd);
  return reply && reply->find("VPONG") != std::string::npos;
}

void BM_SupervisorFiftyChildren(benchmark::State& state) {
  TestCloud cloud;
  std::map<std::string, unsigned short> ports;
  // std::map keeps the ids sorted as strings ("ep-10" before "ep-2"), which is also the order in
  // which the ports are probed below.
  for (int i = 0; i < kChildren; ++i) ports["ep-" + std::to_string(i)] = vorlent::test::free_tcp_port();
  // Each child's config fetch is answered with the port chosen for its id; ports.at throws for an
  // id not in the map.
  cloud.on("fetch_endpoint_config", [&ports](const boost::json::object& data) {
    const std::string id(data.at("endpoint_id").as_string());
    boost::json::object config{{"id", id},           {"name", id},
                               {"format", "hl7"},    {"receiving_tcp_server_port", ports.at(id)},
                               {"always_open_connection", true}};
    return TestCloud::Reply::with(config);
  });
  boost::json::array rows;
  for (const auto& [id, port] : ports) rows.push_back(boost::json::object{{"id", id}, {"format", "hl7"}, {"receiving_tcp_server_port", port}});
  // The supervisor's endpoint list names the same ids and ports that the per-child configs use.
  cloud.reply("fetch_active_endpoints", boost::json::object{{"endpoints", rows}});

  // These are declared outside the loop so that the counters set after it report the last
  // iteration.
  double startup_ms = 0, total_mib = 0, child_mib = 0, supervisor_mib = 0;
  for (auto _ : state) {
    vorlent::test::TempDir home;
    ChildProcess::Env env{{"LICENSE_KEY", "bench-key"}, {"ANYCABLE_WEBSOCKET_URL", cloud.url()}};
    // The clock starts before the spawn, so the startup time includes the process start.
    const auto started = Clock::now();
    ChildProcess sup(VORLENT_BINARY, {"serve", "--connector-id", "bench"}, vorlent::test::child_env(home.path(), env));
    for (const auto& [id, port] : ports) {
      while (!answers_probe(port)) {
        // The 120 s limit counts from the start for all ports together, not for each port.
        if (Clock::now() - started > 120s) {
          state.SkipWithError("a child did not answer within 120 s");
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    }
    const auto ready = Clock::now();
    // With UseManualTime this startup time, not the idle wait or the stop, is the benchmark's
    // time.
    state.SetIterationTime(std::chrono::duration<double>(ready - started).count());
    startup_ms = std::chrono::duration<double, std::milli>(ready - started).count();

    std::this_thread::sleep_for(2s);  // idle
    const auto kids = children_of(sup.pid());
    long total = rss_kib(sup.pid());
    supervisor_mib = total / 1024.0;
    // The total covers the supervisor and its direct children only.
    for (pid_t k : kids) total += rss_kib(k);
    total_mib = total / 1024.0;
    // The one child measured is the first one found, in /proc's listing order.
    child_mib = kids.empty() ? 0 : rss_kib(kids.front()) / 1024.0;
    // This reports the children actually found, which can differ from kChildren.
    state.counters["children"] = static_cast<double>(kids.size());

    sup.signal(SIGTERM);
    sup.wait_exit(30s);
  }
  state.counters["startup_ms"] = startup_ms;
  state.counters["total_rss_MiB"] = total_mib;
  state.counters["supervisor_rss_MiB"] = supervisor_mib;
  state.counters["one_child_rss_MiB"] = child_mib;
}
BENCHMARK(BM_SupervisorFiftyChildren)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same 50 children, then a reload whose endpoint fetch the cloud never answers: the time
// from SIGTERM to the supervisor's exit (every child stopped).
void BM_SupervisorStopWhileAFetchHangs(benchmark::State& state) {
  TestCloud cloud;
  std::map<std::string, unsigned short> ports;
  for (int i = 0; i < kChildren; ++i) ports["ep-" + std::to_string(i)] = vorlent::test::free_tcp_port();
  cloud.on("fetch_endpoint_config", [&ports](const boost::json::object& data) {
    const std::string id(data.at("endpoint_id").as_string());
    boost::json::object config{{"id", id},           {"name", id},
                               {"format", "hl7"},    {"receiving_tcp_server_port", ports.at(id)},
                               {"always_open_connection", true}};
    return TestCloud::Reply::with(config);
  });
  boost::json::array rows;
  for (const auto& [id, port] : ports) rows.push_back(boost::json::object{{"id", id}, {"format", "hl7"}, {"receiving_tcp_server_port", port}});
  // Counts fetch_active_endpoints calls: the first (the start) gets the 50 rows, and every later
  // call gets Reply::drop().
  std::atomic<int> fetches{0};
  cloud.on("fetch_active_endpoints", [&](const boost::json::object&) {
    return ++fetches == 1 ? TestCloud::Reply::with(boost::json::object{{"endpoints", rows}}) : TestCloud::Reply::drop();
  });

  double stop_ms = 0;
  for (auto _ : state) {
    // The count is reset in each iteration, so the start's fetch is again the first one.
    fetches = 0;
    vorlent::test::TempDir home;
    ChildProcess::Env env{{"LICENSE_KEY", "bench-key"}, {"ANYCABLE_WEBSOCKET_URL", cloud.url()}};
    const auto started = Clock::now();
    ChildProcess sup(VORLENT_BINARY, {"serve", "--connector-id", "bench"}, vorlent::test::child_env(home.path(), env));
    for (const auto& [id, port] : ports) {
      while (!answers_probe(port)) {
        if (Clock::now() - started > 120s) {
          state.SkipWithError("a child did not answer within 120 s");
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    }
    cloud.push_message(boost::json::object{{"action", "reload_endpoints"}});
    while (fetches < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);  // the fetch is pending
    // Unlike the first benchmark, the time runs from the signal and not from the spawn.
    const auto signalled = Clock::now();
    sup.signal(SIGTERM);
    // If the supervisor has not exited within 150 s, the iteration is skipped with no time
    // recorded.
    if (!sup.wait_exit(150s)) {
      state.SkipWithError("the supervisor did not exit");
      return;
    }
    const auto stopped = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stopped - signalled).count());
    stop_ms = std::chrono::duration<double, std::milli>(stopped - signalled).count();
  }
  state.counters["sigterm_to_exit_ms"] = stop_ms;
}
BENCHMARK(BM_SupervisorStopWhileAFetchHangs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs both registered benchmarks, each with one iteration.
BENCHMARK_MAIN();
