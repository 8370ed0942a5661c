// The supervisor loop in-process: started from a window (`start`) with a fake engine link
// against the test cloud, with shell-script children; and its handling of a shutdown signal
// that arrives while it is busy connecting.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "supervisor/loop.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"

namespace {

namespace asio = boost::asio;
namespace sup = vorlent::supervisor;
using namespace std::chrono_literals;
using vorlent::handle::EndpointHealth;
using vorlent::handle::EndpointRunState;
using vorlent::handle::EngineStatus;
using vorlent::testing::eventually;
using vorlent::testing::Runtime;
using vorlent::testing::TestCloud;

// A child that reports itself up, says hello on both streams and sleeps.
constexpr const char* kGreetingChild = R"(#!/bin/sh
id="${2#--endpoint-id=}"
printf '\001VORLENT_HEALTH up\n'
echo "hello from $id"
echo "complaint from $id" >&2
exec sleep 30
)";

boost::json::value endpoints(std::initializer_list<std::string> ids) {
  boost::json::array rows;
  std::uint16_t port = 5000;
  for (const auto& id : ids) {
    boost::json::object row;
    row["id"] = id;
    row["format"] = "hl7";
    row["receiving_tcp_server_port"] = port++;
    rows.push_back(std::move(row));
  }
  boost::json::object reply;
  reply["endpoints"] = std::move(rows);
  return reply;
}

class WindowedSupervisor : public ::testing::Test {
 protected:
  WindowedSupervisor() {
    const auto script = dir / "child.sh";
    vorlent::test::write_bytes(script, kGreetingChild);
    ::chmod(script.c_str(), 0755);
    options.child_program = script.string();
    options.timings.reconnect_delay = 200ms;
    options.timings.shutdown_limit = 2s;
    config.license_key = "key";
    config.websocket_url = cloud.url();
  }

  // Starts the supervisor and collects the window's log lines.
  void start() {
    auto [h, token] = sup::start(rt.io.get_executor(), config, "conn-1", options);
    handle.emplace(h);
    cancel = token;
    auto collect = [](vorlent::rt::BroadcastReceiver<std::string> rx, std::shared_ptr<Log> log) -> asio::awaitable<void> {
      for (;;) {
        auto got = co_await rx.recv();
        if (std::holds_alternative<vorlent::rt::Closed>(got)) co_return;
        if (auto* line = std::get_if<std::string>(&got)) {
          std::lock_guard lock(log->mutex);
          log->lines.push_back(*line);
        }
      }
    };
    rt.spawn(collect(handle->log_tx.subscribe(), log));
  }
  std::size_t count(const std::string& prefix) const {
    std::lock_guard lock(log->mutex);
    return std::count_if(log->lines.begin(), log->lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  // The process id of the first child started for `id`, from the window's log lines.
  pid_t first_child_pid(const std::string& id) const {
    std::lock_guard lock(log->mutex);
    const std::string start = "spawned endpoint " + id + " (";
    for (const auto& l : log->lines) {
      if (!l.starts_with(start)) continue;
      const auto some = l.find("pid Some(");
      if (some != std::string::npos) return static_cast<pid_t>(std::stol(l.substr(some + 9)));
    }
    return -1;
  }
  template <class Pred>
  bool state_becomes(Pred pred, std::chrono::milliseconds limit = 10s) const {
    return eventually([&] { return pred(handle->state()); }, limit);
  }

  struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  vorlent::test::TempDir dir;
  TestCloud cloud;
  Runtime rt;
  vorlent::config::RuntimeConfig config;
  sup::SupervisorOptions options;
  std::optional<vorlent::handle::EngineHandle> handle;
  vorlent::rt::CancellationToken cancel;
  std::shared_ptr<Log> log = std::make_shared<Log>();
};

TEST_F(WindowedSupervisor, PublishesStateHealthBrandAndFollowsCommands) {
  cloud.reply("fetch_active_endpoints", endpoints({"ep-1", "ep-2"}));
  boost::json::object brand;
  brand["slug"] = "unknown-brand";
  cloud.reply("fetch_brand", brand);
  start();

  // Both children run and report themselves up; their output reaches the window.
  ASSERT_TRUE(state_becomes([](const auto& s) {
    return s.status == EngineStatus::Up && s.connector_id == "conn-1" && s.endpoints.size() == 2 &&
           std::all_of(s.endpoints.begin(), s.endpoints.end(), [](const auto& e) {
             return e.run_state == EndpointRunState::Running && e.health == EndpointHealth::Up;
           });
  }));
  EXPECT_EQ(handle->state().endpoints[0].id, "ep-1");
  EXPECT_TRUE(eventually([&] { return count("[ep-1] hello from ep-1") == 1 && count("[ep-2] complaint from ep-2") == 1; }));
  EXPECT_EQ(count("\x01"), 0u) << "markers are not copied to the log";
  EXPECT_TRUE(state_becomes([](const auto& s) { return s.brand.has_value(); }));
  auto subscribe = cloud.wait_frame(
      [](const TestCloud::Frame& f) { return f.text.find("TCPSupervisorChannel") != std::string::npos; }, 1s);
  ASSERT_TRUE(subscribe);
  EXPECT_NE(subscribe->text.find("conn-1"), std::string::npos);
  EXPECT_NE(subscribe->text.find("app_version"), std::string::npos);

  // A restart from the window: the child is replaced.
  EXPECT_EQ(count("spawned endpoint ep-1 "), 1u);
  handle->command_tx.send(vorlent::handle::RestartEndpoint{"ep-1"});
  EXPECT_TRUE(eventually([&] { return count("spawned endpoint ep-1 ") == 2; }));
  EXPECT_EQ(count("restarting endpoint ep-1"), 1u);

  // Shutdown from the window: children stopped, status Down.
  handle->command_tx.send(vorlent::handle::Shutdown{});
  EXPECT_TRUE(state_becomes([](const auto& s) { return s.status == EngineStatus::Down; }));
  // The line goes out before the state changes, yet reaches this test's reader on its own time.
  EXPECT_TRUE(eventually([&] { return count("shutting down 2 child(ren)") == 1; }));
}

// A failed first fetch is retried until the cloud answers, instead of leaving the connector
// without endpoints.
TEST_F(WindowedSupervisor, FailedFirstFetchIsRetried) {
  int asked = 0;
  cloud.on("fetch_active_endpoints", [&asked](const boost::json::object&) {
    return ++asked < 3 ? TestCloud::Reply::error("not ready") : TestCloud::Reply::with(endpoints({"ep-1"}));
  });
  start();
  EXPECT_TRUE(state_becomes([](const auto& s) { return s.endpoints.size() == 1; }));
  EXPECT_EQ(count("failed to fetch active endpoints: server error: not ready"), 2u);
  cancel.cancel();
  EXPECT_TRUE(state_becomes([](const auto& s) { return s.status == EngineStatus::Down; }));
}

// SIGTERM while the loop is inside a connect attempt (which it awaits to its end): kept, and
// the run stops when the attempt is over instead of retrying.
TEST(SupervisorSignals, SigtermDuringAConnectAttemptIsNotLost) {
  TestCloud cloud;
  cloud.set_silent_upgrade(true);
  Runtime rt;
  vorlent::config::RuntimeConfig config;
  config.license_key = "key";
  config.websocket_url = cloud.url();
  sup::SupervisorOptions options;
  options.connect.step_limit = 600ms;
  options.timings.reconnect_delay = 30s;
  vorlent::rt::CancellationToken cancel;
  auto run = rt.spawn(sup::run_supervised(config, "conn-1", cancel, std::nullopt, options));
  ASSERT_TRUE(cloud.wait_connections(1, 5s));
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready) << "the signal was lost";
  EXPECT_TRUE(run.get().has_value());
  EXPECT_EQ(cloud.connections(), 1) << "no second attempt after the signal";
}

// SIGTERM while the loop waits for the cloud (an upgrade that is never answered, an endpoint
// fetch that is never answered): acted on at once, not when the cloud is done.
TEST(SupervisorSignals, SigtermWhileTheCloudDoesNotAnswerStopsAtOnce) {
  for (bool silent_upgrade : {true, false}) {
    SCOPED_TRACE(silent_upgrade);
    TestCloud cloud;  // no answer to fetch_active_endpoints
    cloud.set_silent_upgrade(silent_upgrade);
    Runtime rt;
    vorlent::config::RuntimeConfig config;
    config.license_key = "key";
    config.websocket_url = cloud.url();
    vorlent::rt::CancellationToken cancel;
    auto run = rt.spawn(sup::run_supervised(config, "conn-1", cancel, std::nullopt, {}));
    if (silent_upgrade) {
      ASSERT_TRUE(cloud.wait_connections(1, 5s));
    } else {
      ASSERT_TRUE(cloud.wait_action("fetch_active_endpoints", 5s));
    }
    ::kill(::getpid(), SIGTERM);
    // The cloud would keep the run far longer: its upgrade step and its request wait 30 s
    // and more.
    ASSERT_EQ(run.wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(run.get().has_value());
  }
}

// A child killed while a reload fetch hangs and cloud events arrive every 100 ms: reaped and
// started again on time, neither waiting for the cloud nor for a quiet moment.
TEST_F(WindowedSupervisor, ChildrenAreReapedWhileTheCloudIsSlowOrBusy) {
  int asked = 0;
  cloud.on("fetch_active_endpoints", [&asked](const boost::json::object&) {
    return ++asked == 1 ? TestCloud::Reply::with(endpoints({"ep-1"})) : TestCloud::Reply::drop();
  });
  options.timings.restart_delay = 200ms;
  start();
  ASSERT_TRUE(state_becomes([](const auto& s) {
    return s.endpoints.size() == 1 && s.endpoints[0].run_state == EndpointRunState::Running;
  }));
  cloud.push_message(boost::json::object{{"action", "reload_endpoints"}});
  ASSERT_TRUE(cloud.wait_action("fetch_active_endpoints", 5s, 1));

  struct Stream {
    std::atomic<bool> busy{true};
    std::thread thread;
    ~Stream() {
      busy = false;
      thread.join();
    }
  } stream;
  stream.thread = std::thread([&] {
    while (stream.busy) {
      cloud.push_message(boost::json::object{{"action", "restart_endpoint"}, {"endpoint_id", "unknown"}});
      std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return count("restart: no running child for endpoint unknown") > 2; }));
  const auto pid = first_child_pid("ep-1");
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return count("spawned endpoint ep-1 ") == 2; }));
  EXPECT_EQ(count("endpoint ep-1 exited (signal: 9 (SIGKILL)); restarting in 0.2s"), 1u);
}

// A further SIGTERM during the shutdown, later than the same stop seen twice: a child that
// ignores SIGTERM gets SIGKILL at once instead of 10 s later.
TEST(SupervisorSignals, SecondSigtermDuringTheShutdownKillsTheChildren) {
  vorlent::test::TempDir dir;
  const auto script = dir / "child.sh";
  vorlent::test::write_bytes(script, "#!/bin/sh\ntrap '' TERM\n: > \"$READY\"\nexec sleep 30\n");
  ::chmod(script.c_str(), 0755);
  ::setenv("READY", (dir / "ready").c_str(), 1);
  TestCloud cloud;
  cloud.reply("fetch_active_endpoints", endpoints({"stubborn"}));
  Runtime rt;
  vorlent::config::RuntimeConfig config;
  config.license_key = "key";
  config.websocket_url = cloud.url();
  sup::SupervisorOptions options;
  options.child_program = script.string();
  options.timings.same_stop = 100ms;
  // Far beyond the wait below: a child killed in time was killed by the second SIGTERM.
  options.timings.shutdown_limit = 60s;
  vorlent::rt::CancellationToken cancel;
  auto run = rt.spawn(sup::run_supervised(config, "conn-1", cancel, std::nullopt, options));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "ready"); }));
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(500ms);  // the shutdown is under way, the child ignored its SIGTERM
  ASSERT_NE(run.wait_for(0s), std::future_status::ready);
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  // A child killed before it stopped may have lost data: the run says so (a non-zero status).
  const auto result = run.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().to_string().find("killed (SIGKILL)"), std::string::npos) << result.error().to_string();
  ::unsetenv("READY");
}

}  // namespace
