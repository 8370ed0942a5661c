// The supervisor's children: command line and environment, start, reconcile, reaping and
// restarts, stop and restart on request (SIGTERM, SIGKILL only after the grace), the shutdown
// and the readers of a captured child's output. The child is a small shell script.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "logging.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "process.hpp"
#include "supervisor/children.hpp"
#include "support/child_process.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace sup = vorlent::supervisor;
using namespace std::chrono_literals;
using vorlent::handle::EndpointHealth;
using vorlent::handle::EndpointRunState;
using vorlent::testing::eventually;
using vorlent::testing::Runtime;

// The child: marks itself ready (a file named after its endpoint in READY_DIR) and sleeps;
// an endpoint whose id starts with "stubborn" ignores SIGTERM.
constexpr const char* kSleepingChild = R"(#!/bin/sh
id="${2#--endpoint-id=}"
case "$id" in stubborn*) trap '' TERM ;; esac
: > "$READY_DIR/$id"
exec sleep 30
)";

// Whether `pid` still exists (as a running or not yet collected process).
bool exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Lines sent on a broadcast channel, collected on the runtime.
struct Lines {
  // Held through a shared_ptr so the collecting coroutine keeps the lines alive on its own,
  // independent of the Lines object.
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  // The channel holds 2000 lines; state has a default initializer declared before tx, so both
  // exist before the body subscribes and spawns the collector.
  explicit Lines(Runtime& rt) : tx(vorlent::rt::broadcast_channel<std::string>(2000)) {
    auto collect = [](vorlent::rt::BroadcastReceiver<std::string> rx,
                      std::shared_ptr<State> state) -> asio::awaitable<void> {
      for (;;) {
        auto got = co_await rx.recv();
        // A closed channel ends the collector; a received string is stored, and any other result
        // is skipped.
        if (std::holds_alternative<vorlent::rt::Closed>(got)) co_return;
        if (auto* line = std::get_if<std::string>(&got)) {
          std::lock_guard lock(state->mutex);
          state->lines.push_back(std::move(*line));
        }
      }
    };
    // Subscribing here, before the constructor returns, means every line the fixture's children
    // send afterwards is collected.
    rt.spawn(collect(tx.subscribe(), state));
  }
  // Returns a copy taken under the lock, so callers can search it without holding the mutex.
  std::vector<std::string> all() const {
    std::lock_guard lock(state->mutex);
    return state->lines;
  }
  // Polls for up to `limit` for a line equal to `line` as a whole, not one that merely contains
  // it.
  bool has(const std::string& line, std::chrono::milliseconds limit = 5s) const {
    return eventually([&] {
      auto l = all();
      return std::find(l.begin(), l.end(), line) != l.end();
    }, limit);
  }
  std::shared_ptr<State> state = std::make_shared<State>();
  vorlent::rt::BroadcastSender<std::string> tx;
};

// Without a port the spawn log shows "hl7 ?", as the reconcile test checks.
vorlent::ws::EndpointSummary summary(std::string id, std::optional<std::uint16_t> port = std::nullopt,
                                     std::optional<std::string> format = "hl7") {
  vorlent::ws::EndpointSummary s;
  s.id = std::move(id);
  s.receiving_tcp_server_port = port;
  s.format = std::move(format);
  return s;
}

// Members are built in declaration order, so rt exists before lines, which spawns on it; the
// destructor body runs while every member is still alive.
class Children : public ::testing::Test {
 protected:
  // The script is made executable so it can be started directly; the short timings are what the
  // tests measure against (90 ms, 290 ms and 450 ms are just under 100, 300 and 500 ms).
  Children() : lines(rt) {
    const auto script = dir / "child.sh";
    vorlent::test::write_bytes(script, kSleepingChild);
    ::chmod(script.c_str(), 0755);
    ctx.connector_id = "conn-1";
    ctx.child_program = script.string();
    // READY_DIR reaches the child only through child_env; the script writes its ready file there.
    ctx.child_env = {{"READY_DIR", dir.path().string()}};
    ctx.executor = rt.io.get_executor();
    ctx.log_tx = lines.tx;
    ctx.timings.restart_delay = 100ms;
    ctx.timings.stop_grace = 300ms;
    ctx.timings.shutdown_limit = 500ms;
    ctx.timings.shutdown_poll = 20ms;
  }
  // Shutting the children down here ends any that a test left running, so no `sleep 30` outlives
  // its test.
  ~Children() override {
    rt.run(sup::shutdown_children(tables, ctx));
  }

  // at() throws for an endpoint without a child, so this is called only once a spawn has been
  // checked.
  pid_t pid_of(const std::string& id) const { return tables.children.at(id).pid; }
  // Reaps until `pred` holds (as the loop's tick does).
  template <class Pred>
  bool reaped_until(Pred pred, std::chrono::milliseconds limit = 5s) {
    return eventually([&] {
      // Reaping comes before processing restarts, since a restart only falls due once the old
      // child has been collected.
      sup::reap_dead(tables, ctx);
      sup::process_due_restarts(tables, false, ctx);
      return pred();
    }, limit);
  }
  bool ready(const std::string& id) {
    return eventually([&] { return std::filesystem::exists(dir / id); });
  }
  // Gone: exited and collected.
  bool gone(pid_t pid) {
    // kill(pid, 0) still succeeds for an unreaped zombie, so gone can only become true through
    // reaping.
    return reaped_until([&] { return !exists(pid); });
  }

  vorlent::test::TempDir dir;
  Runtime rt;
  Lines lines;
  sup::Ctx ctx;
  sup::Tables tables;
};

// The id stays one argument after --endpoint-id=, so "-rf" is never read as options; the prefix
// keeps at most 8 bytes, which splits the two-byte é after seven a's and shows it as U+FFFD; wait
// statuses are raw, with 1 << 8 meaning exit code 1 and a plain 9 meaning SIGKILL.
TEST(ChildInterface, ArgumentsPrefixAndExitWording) {
  EXPECT_EQ(sup::child_args("ep-1"), (std::vector<std::string>{"serve", "--endpoint-id=ep-1"}));
  EXPECT_EQ(sup::child_args("-rf"), (std::vector<std::string>{"serve", "--endpoint-id=-rf"}));
  EXPECT_EQ(sup::child_prefix("abcde"), "[abcde] ");
  EXPECT_EQ(sup::child_prefix("0123456789abcdef0123456789abcdef0123"), "[01234567] ");
  EXPECT_EQ(sup::child_prefix("aaaaaaa\xc3\xa9"), "[aaaaaaa\xef\xbf\xbd] ") << "a character cut in two";
  EXPECT_EQ(sup::describe_wait_status(1 << 8), "exit status: 1");
  EXPECT_EQ(sup::describe_wait_status(0), "exit status: 0");
  EXPECT_EQ(sup::describe_wait_status(SIGKILL), "signal: 9 (SIGKILL)");
}

// The tunnel configuration is dropped, a child_env value replaces the inherited one exactly once,
// the supervisor's pid is added, and an inherited VORLENT_HEALTH_MARKERS is removed, being set to
// 1 only when has_handle is true; PATH is kept.
TEST(ChildInterface, EnvironmentLeavesTheTunnelToTheSupervisor) {
  ::setenv("WIREGUARD_CONFIG", "[Interface]", 1);
  ::setenv("LICENSE_KEY", "inherited", 1);
  ::setenv("VORLENT_HEALTH_MARKERS", "stale", 1);
  sup::Ctx ctx;
  ctx.child_env = {{"LICENSE_KEY", "from-config"}, {"ANYCABLE_WEBSOCKET_URL", "ws://cloud/cable"}};
  for (bool has_handle : {false, true}) {
    const auto env = sup::child_environment(ctx, has_handle);
    auto count = [&](const std::string& prefix) {
      return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_EQ(count("WIREGUARD_CONFIG="), 0);
    EXPECT_EQ(count("LICENSE_KEY="), 1);
    EXPECT_NE(std::find(env.begin(), env.end(), "LICENSE_KEY=from-config"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "ANYCABLE_WEBSOCKET_URL=ws://cloud/cable"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "VORLENT_SUPERVISOR_PID=" + std::to_string(::getpid())), env.end());
    EXPECT_EQ(count("VORLENT_HEALTH_MARKERS="), has_handle ? 1 : 0);
    if (has_handle) EXPECT_NE(std::find(env.begin(), env.end(), "VORLENT_HEALTH_MARKERS=1"), env.end());
    EXPECT_GT(count("PATH="), 0);
  }
  ::unsetenv("WIREGUARD_CONFIG");
  ::unsetenv("LICENSE_KEY");
  ::unsetenv("VORLENT_HEALTH_MARKERS");
}

TEST_F(Children, ReconcileStartsNewKeepsKnownAndStopsRemoved) {
  sup::reconcile({summary("a", 5000), summary("b")}, tables, false, ctx);
  ASSERT_EQ(tables.children.size(), 2u);
  const pid_t a = pid_of("a"), b = pid_of("b");
  // The spawn line gives the format, the port and the pid wrapped in "Some(...)".
  EXPECT_TRUE(lines.has("spawned endpoint a (hl7 port 5000) pid Some(" + std::to_string(a) + ")"));
  EXPECT_TRUE(lines.has("spawned endpoint b (hl7 ?) pid Some(" + std::to_string(b) + ")"));

  // A known id with a changed format only updates its summary; an id no longer listed is stopped
  // and dropped from both tables.
  sup::reconcile({summary("a", 5000, "astm"), summary("c")}, tables, false, ctx);
  EXPECT_EQ(pid_of("a"), a) << "a known endpoint keeps its child";
  EXPECT_EQ(tables.summaries.at("a").format, "astm");
  EXPECT_FALSE(tables.children.contains("b"));
  EXPECT_FALSE(tables.summaries.contains("b"));
  EXPECT_TRUE(tables.children.contains("c"));
  EXPECT_TRUE(lines.has("stopped removed endpoint b"));
  EXPECT_TRUE(gone(b)) << "the removed child got SIGTERM and was collected";
  EXPECT_TRUE(exists(a));

  const pid_t c = pid_of("c");
  // An empty list stops every child and clears both tables.
  sup::reconcile({}, tables, false, ctx);
  EXPECT_TRUE(tables.children.empty());
  EXPECT_TRUE(tables.summaries.empty());
  EXPECT_TRUE(gone(a));
  EXPECT_TRUE(gone(c));
}

TEST_F(Children, ExitedChildIsStartedAgainAfterTheDelay) {
  sup::reconcile({summary("a", 5000)}, tables, false, ctx);
  const pid_t first = pid_of("a");
  ::kill(first, SIGKILL);
  // The delay runs from the reap: from no later than the start of the call that reaped.
  auto reaped_by = std::chrono::steady_clock::now();
  // reaped_by is reset before each call, so its final value is no later than the reap itself.
  ASSERT_TRUE(eventually([&] {
    reaped_by = std::chrono::steady_clock::now();
    return sup::reap_dead(tables, ctx);
  }));
  // The 0.1 s in the message is the fixture's 100 ms restart delay.
  EXPECT_TRUE(lines.has("endpoint a exited (signal: 9 (SIGKILL)); restarting in 0.1s"));
  EXPECT_FALSE(tables.children.contains("a"));
  // The endpoint still has a row, marked Restarting, though it has no child in the table.
  EXPECT_EQ(sup::endpoint_rows(tables).at(0).run_state, EndpointRunState::Restarting);
  EXPECT_FALSE(exists(first)) << "collected";

  ASSERT_TRUE(eventually([&] { return sup::process_due_restarts(tables, false, ctx); }));
  // 90 ms leaves slack for clock granularity against the 100 ms delay.
  EXPECT_GE(std::chrono::steady_clock::now() - reaped_by, 90ms);
  EXPECT_NE(pid_of("a"), first);
  EXPECT_EQ(sup::endpoint_rows(tables).at(0).run_state, EndpointRunState::Running);
}

TEST_F(Children, RestartWaitsForTheOldChildAndAStopCancelsIt) {
  sup::reconcile({summary("a", 5000)}, tables, false, ctx);
  const pid_t first = pid_of("a");
  // The restart sends the old child away, leaving no running child, so a second request fails with
  // the "no running child" line.
  EXPECT_TRUE(sup::restart_endpoint("a", tables, ctx));
  EXPECT_TRUE(lines.has("restarting endpoint a"));
  EXPECT_FALSE(sup::restart_endpoint("a", tables, ctx));
  EXPECT_TRUE(lines.has("restart: no running child for endpoint a"));
  EXPECT_EQ(sup::endpoint_rows(tables).at(0).run_state, EndpointRunState::Restarting);
  // The replacement appears only after reaping has collected the old child.
  ASSERT_TRUE(reaped_until([&] { return tables.children.contains("a"); }));
  EXPECT_FALSE(exists(first)) << "the new child starts once the old one has exited";

  // A restart followed by a stop before the old child is gone: not started again.
  const pid_t second = pid_of("a");
  EXPECT_TRUE(sup::restart_endpoint("a", tables, ctx));
  // A stop made while the restart is pending cancels it, so processing due restarts afterwards
  // starts nothing, and the summary is dropped as well.
  EXPECT_TRUE(sup::stop_endpoint("a", tables, ctx));
  EXPECT_TRUE(lines.has("stopped endpoint a"));
  EXPECT_TRUE(gone(second));
  sup::process_due_restarts(tables, false, ctx);
  EXPECT_TRUE(tables.children.empty());
  EXPECT_TRUE(tables.summaries.empty());
  // Stopping an id the tables do not know returns false.
  EXPECT_FALSE(sup::stop_endpoint("unknown", tables, ctx));
}

// What the child had not written out by then is lost: the SIGKILL is said at level error, with
// the child's endpoint.
TEST_F(Children, ChildIgnoringSigtermGetsSigkillAfterTheGrace) {
  sup::reconcile({summary("stubborn-1")}, tables, false, ctx);
  // The script sets its trap before writing the ready file, so once the file exists SIGTERM is
  // certain to be ignored.
  ASSERT_TRUE(ready("stubborn-1"));  // SIGTERM is ignored from here on
  const pid_t pid = pid_of("stubborn-1");
  // Tracing is set up before stdout is captured, so the error-level line lands in the capture.
  vorlent::logging::init_tracing();
  testing::internal::CaptureStdout();
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(sup::stop_endpoint("stubborn-1", tables, ctx));
  // Reaping within the grace must not yet kill the child; the stubborn child is only ended by
  // SIGKILL once the grace has run out.
  sup::reap_dead(tables, ctx);
  std::this_thread::sleep_for(100ms);
  sup::reap_dead(tables, ctx);
  // A loaded machine may hold this thread past the grace: the look counts only before it.
  if (std::chrono::steady_clock::now() - stopped_at < ctx.timings.stop_grace) {
    EXPECT_TRUE(exists(pid)) << "no SIGKILL before the grace has passed";
  }
  EXPECT_TRUE(gone(pid));
  // 290 ms is just under the 300 ms grace.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 290ms);
  EXPECT_TRUE(tables.retiring.empty());
  // The comma expression flushes the logger first, so everything it buffered is part of the
  // captured text.
  const std::string printed = (vorlent::logging::flush(), testing::internal::GetCapturedStdout());
  EXPECT_NE(printed.find(fmt::format("error supervisor: endpoint stubborn-1 (pid {}) still running", pid)),
            std::string::npos)
      << printed;
}

// An endpoint that comes back (a reload) while its old child is still stopping gets no second
// child beside the old one (two processes on one serial line): it starts once that has exited.
TEST_F(Children, EndpointBackWhileItsOldChildStopsWaitsForIt) {
  sup::reconcile({summary("stubborn-3")}, tables, false, ctx);
  ASSERT_TRUE(ready("stubborn-3"));
  const pid_t old = pid_of("stubborn-3");
  // The removal leaves the old child stopping while it ignores SIGTERM; adding the id back at once
  // must not start a second child.
  sup::reconcile({}, tables, false, ctx);
  sup::reconcile({summary("stubborn-3")}, tables, false, ctx);
  EXPECT_FALSE(tables.children.contains("stubborn-3")) << "no second child beside the stopping one";
  sup::process_due_restarts(tables, false, ctx);
  EXPECT_FALSE(tables.children.contains("stubborn-3"));
  // The old child is killed after the grace, and only once it has been reaped does the new one
  // start.
  ASSERT_TRUE(reaped_until([&] { return tables.children.contains("stubborn-3"); }));
  EXPECT_FALSE(exists(old)) << "started only once the old child had gone";
}

// A start the system refused is tried again after the restart delay.
TEST_F(Children, AFailedStartIsTriedAgain) {
  const std::string program = ctx.child_program;
  // A program that does not exist makes the spawn fail with ENOENT; the endpoint is then marked
  // Restarting without a child.
  ctx.child_program = (dir / "not-there").string();
  const auto failed_at = std::chrono::steady_clock::now();
  sup::reconcile({summary("a")}, tables, false, ctx);
  EXPECT_TRUE(tables.children.empty());
  EXPECT_TRUE(lines.has("failed to spawn endpoint a: No such file or directory"));
  EXPECT_EQ(sup::endpoint_rows(tables).at(0).run_state, EndpointRunState::Restarting);
  ctx.child_program = program;
  ASSERT_TRUE(reaped_until([&] { return tables.children.contains("a"); }));
  // The retry comes no sooner than the 100 ms restart delay.
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 100ms);
}

// Ids come from the cloud: one holding a line feed cannot forge a log line of its own.
TEST_F(Children, OutsideIdsStayOnTheirLine) {
  const std::string forged = "x\nINFO supervisor: spawned endpoint y";
  const std::string shown = "x<LF>INFO supervisor: spawned endpoint y";
  // Each call takes a different logging path: restarting an unknown id, a refused spawn, removal
  // on reconcile, and a stop after the summary is put back by hand.
  EXPECT_FALSE(sup::restart_endpoint(forged, tables, ctx));
  sup::reconcile({summary(forged)}, tables, false, ctx);
  sup::reconcile({}, tables, false, ctx);
  tables.summaries[forged] = summary(forged);
  EXPECT_TRUE(sup::stop_endpoint(forged, tables, ctx));
  for (const auto& line : {"restart: no running child for endpoint " + shown,
                                 "failed to spawn endpoint " + shown + ": the endpoint id is not usable as a file name",
                                 "stopped removed endpoint " + shown, "stopped endpoint " + shown}) {
    EXPECT_TRUE(lines.has(line)) << line;
  }
  // No collected line may contain a raw line feed; each one shows as <LF>.
  for (const auto& line : lines.all()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST_F(Children, IdsThatCouldLeaveTheirFolderAreNeverStarted) {
  // Ids with a slash, a parent reference or nothing at all are refused before any spawn; unlike a
  // failed start, they are never queued for a retry, so the restart table stays empty.
  for (const std::string id : {"../etc", "a/b", "", ".."}) {
    sup::reconcile({summary(id)}, tables, false, ctx);
    EXPECT_TRUE(tables.children.empty()) << id;
    EXPECT_TRUE(lines.has("failed to spawn endpoint " + id + ": the endpoint id is not usable as a file name")) << id;
    sup::reconcile({}, tables, false, ctx);
  }
  EXPECT_TRUE(tables.restarts.empty());
}

TEST_F(Children, ShutdownEndsEveryChildWithinTheLimit) {
  sup::reconcile({summary("a"), summary("stubborn-2")}, tables, false, ctx);
  ASSERT_TRUE(ready("stubborn-2"));
  const pid_t a = pid_of("a"), stubborn = pid_of("stubborn-2");
  const auto started = std::chrono::steady_clock::now();
  // Bounded below the stubborn child's own 30 s: it is killed, not waited for.
  rt.run(sup::shutdown_children(tables, ctx), 20s);
  const auto took = std::chrono::steady_clock::now() - started;
  // 450 ms is just under the fixture's 500 ms shutdown limit.
  EXPECT_GE(took, 450ms) << "the stubborn child is waited for until the limit";
  EXPECT_FALSE(exists(a));
  EXPECT_FALSE(exists(stubborn)) << "killed and collected";
  EXPECT_TRUE(tables.children.empty());
}

// A captured child's output: markers become health reports, other lines go to the window's
// log lines; bytes that are not UTF-8 neither end the reader nor reach the log unreplaced.
TEST_F(Children, ReadersTurnMarkersIntoHealthAndCopyOtherLines) {
  // Markers start with \001; an unknown state such as "sideways" is no health report and is copied
  // as an ordinary line, CRLF loses its \r, each of the two invalid bytes becomes U+FFFD, "oops"
  // goes to stderr, and "tail" has no line feed.
  const std::string script =
      "printf '\\001VORLENT_HEALTH up\\n'; printf 'ordinary\\n'; printf 'crlf\\r\\n';"
      "printf 'bad \\377\\376 end\\n'; printf '\\001VORLENT_HEALTH down\\tconnection refused\\n';"
      "printf '\\001VORLENT_HEALTH sideways\\n'; printf 'oops\\n' >&2; printf 'tail'";
  vorlent::process::SpawnOptions options;
  options.capture = true;
  // The child gets PATH and nothing else, so no inherited variable can affect the test.
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto spawned = vorlent::process::spawn("/bin/sh", {"-c", script}, options);
  ASSERT_TRUE(spawned.has_value());
  auto [health_tx, health_rx] = vorlent::rt::unbounded_channel<sup::HealthReport>();
  asio::posix::stream_descriptor out(rt.io, spawned->stdout_fd), err(rt.io, spawned->stderr_fd);
  auto reading_out = rt.spawn(sup::read_child_stdout(std::move(out), "[ep-1] ", "ep-1", health_tx, lines.tx));
  auto reading_err = rt.spawn(sup::read_child_stderr(std::move(err), "[ep-1] ", sup::SupervisorLog(lines.tx, nullptr)));
  // Both readers finish at end of input once the child exits; after that the child is reaped so no
  // zombie is left.
  ASSERT_EQ(reading_out.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(reading_err.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(vorlent::test::reap_child(spawned->pid).has_value());

  EXPECT_EQ(health_rx.try_recv(), std::optional<sup::HealthReport>(sup::HealthReport{"ep-1", EndpointHealth::Up}));
  EXPECT_EQ(health_rx.try_recv(), std::optional<sup::HealthReport>(sup::HealthReport{"ep-1", EndpointHealth::Down}));
  EXPECT_EQ(health_rx.try_recv(), std::nullopt);
  ASSERT_TRUE(lines.has("[ep-1] tail"));
  ASSERT_TRUE(lines.has("[ep-1] oops"));
  auto got = lines.all();
  // The stderr line is read concurrently with stdout, so its place in the order is not fixed; it
  // is removed before the order of the other lines is compared.
  std::erase(got, "[ep-1] oops");
  EXPECT_EQ(got, (std::vector<std::string>{"[ep-1] ordinary", "[ep-1] crlf", "[ep-1] bad \xEF\xBF\xBD\xEF\xBF\xBD end",
                                           "[ep-1] \x01VORLENT_HEALTH sideways", "[ep-1] tail"}));
}

}  // namespace
