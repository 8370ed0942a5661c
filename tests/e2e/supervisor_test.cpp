// `serve --connector-id C` against the test cloud, with real endpoint children of the built
// executable: children started per active endpoint and serving their ports, health checks
// on the cloud's request, a child killed from outside started again 2 s later, a reload
// without an endpoint stopping its child, SIGTERM stopping every child; log lines shipped to
// the ingest service by the supervisor and by its children.
#include <gtest/gtest.h>

#include <csignal>

#include <sys/socket.h>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "queue.hpp"
#include "protocol/astm.hpp"
#include "support/child_process.hpp"
#include "support/fake_ingest.hpp"
#include "support/mllp_peer.hpp"
#include "support/proc_stats.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;
using testing::TestCloud;
using Clock = std::chrono::steady_clock;

// Whether the endpoint on `port` answers the supervisor's probe word.
bool answers_probe(unsigned short port, std::chrono::milliseconds limit = 15s) {
  return testing::eventually(
      [&] {
        const int fd = connect_loopback(port, 200ms);
        if (fd < 0) return false;
        std::optional<std::string> reply;
        if (write_all(fd, "VPING")) reply = read_some(fd, 1s);
        ::close(fd);
        return reply && reply->find("VPONG") != std::string::npos;
      },
      limit);
}

// STX, frame number, text, ETX, checksum, CR LF.
std::string astm_frame(int number, const std::string& text) {
  const std::string body = std::to_string(number % 8) + text + "\x03";
  return "\x02" + body + protocol::astm::sum_mod_256_hex(body) + "\r\n";
}

bool process_gone(pid_t pid, std::chrono::milliseconds limit = 15s) {
  return testing::eventually([&] { return ::kill(pid, 0) != 0; }, limit);
}

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() {
    cloud.on("fetch_endpoint_config", [this](const boost::json::object& data) {
      const std::string id(data.at("endpoint_id").as_string());
      boost::json::object config;
      config["id"] = id;
      config["name"] = "Lab " + id;
      config["format"] = format_of(id);
      config["receiving_tcp_server_port"] = port_of(id);
      config["always_open_connection"] = true;
      return TestCloud::Reply::with(config);
    });
    cloud.on("fetch_active_endpoints", [this](const boost::json::object&) {
      std::lock_guard lock(mutex);
      boost::json::array rows;
      for (const auto& id : active) {
        boost::json::object row;
        row["id"] = id;
        row["format"] = formats.contains(id) ? formats.at(id) : "hl7";
        row["receiving_tcp_server_port"] = ports.at(id);
        rows.push_back(std::move(row));
      }
      return TestCloud::Reply::with(boost::json::object{{"endpoints", std::move(rows)}});
    });
  }
  ~Supervisor() override {
    if (run && !run->wait_exit(0ms)) {
      run->signal(SIGKILL);
      run->wait_exit();
    }
  }

  std::string format_of(const std::string& id) {
    std::lock_guard lock(mutex);
    return formats.contains(id) ? formats.at(id) : "hl7";
  }
  unsigned short port_of(const std::string& id) {
    std::lock_guard lock(mutex);
    return ports.at(id);
  }
  // A connection to endpoint `id`'s child once it listens; -1 when it did not in time.
  int connect_when_listening(const std::string& id) {
    int fd = -1;
    testing::eventually([&] { return (fd = connect_loopback(port_of(id), 200ms)) >= 0; }, program_limit());
    return fd;
  }
  void set_active(std::vector<std::string> ids) {
    std::lock_guard lock(mutex);
    for (const auto& id : ids) {
      if (!ports.contains(id)) ports[id] = free_tcp_port();
    }
    active = std::move(ids);
  }

  ChildProcess& serve(std::vector<std::string> ids, ChildProcess::Env extra = {}, bool own_group = false) {
    set_active(std::move(ids));
    return start_supervisor(run, std::move(extra), own_group);
  }
  ChildProcess& start_supervisor(std::optional<ChildProcess>& into, ChildProcess::Env extra = {},
                                 bool own_group = false) {
    ChildProcess::Env env{{"LICENSE_KEY", "test-key"},
                          {"ANYCABLE_WEBSOCKET_URL", cloud.url()},
                          {"VORLENT_RECONNECT_DELAY_MS", "300"},
                          // An answer the cloud sends is never taken for none on a loaded machine.
                          {"VORLENT_REQUEST_LIMIT_MS", "60000"}};
    for (auto& [name, value] : extra) env[name] = value;
    into.emplace(VORLENT_BINARY, std::vector<std::string>{"serve", "--connector-id", "conn-1"},
                 child_env(home.path(), env), own_group);
    return *into;
  }

  // Sends one ASTM message (header and terminator) to the endpoint on `port`, acknowledged
  // frame by frame; the connection stays open. -1 when the analyzer side failed.
  int send_astm_message(unsigned short port) {
    int fd = -1;
    if (!testing::eventually(
            [&] {
              fd = connect_loopback(port, 200ms);
              return fd >= 0;
            },
            program_limit())) {
      return -1;
    }
    if (!write_all(fd, "\x05") || read_some(fd) != "\x06" ||
        !write_all(fd, astm_frame(1, "H|\\^&|||ANALYZER\rL|1|N\r")) || read_some(fd) != "\x06" ||
        !write_all(fd, "\x04")) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  queue::OfflineQueue queue_of(const std::string& id) const {
    return std::move(*queue::OfflineQueue::in_folder(home.path() / "data" / "vorlent-app" / "queue", id));
  }

  std::size_t count(const std::string& text) const {
    const std::string out = run->out();
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
  }
  bool logged(const std::string& text, std::size_t times = 1, std::chrono::milliseconds limit = 15s) const {
    return testing::eventually([&] { return count(text) >= times; }, limit);
  }
  // The process id of the `nth` child started for `id` (0-based), from the supervisor's log
  // once it holds that line (a child may listen before its line is written).
  pid_t child_pid(const std::string& id, std::size_t nth = 0) const {
    const std::string start = "spawned endpoint " + id + " (";
    (void)logged(start, nth + 1);
    const std::string out = run->out();
    std::size_t at = out.find(start);
    for (std::size_t i = 0; i < nth && at != std::string::npos; ++i) at = out.find(start, at + 1);
    if (at == std::string::npos) return -1;
    const auto some = out.find("pid Some(", at);
    return static_cast<pid_t>(std::stol(out.substr(some + 9)));
  }

  // An ASTM endpoint `id` on a slow disk (about 680 KiB/s) with 1 MiB of messages allowed to
  // wait for the cloud, 300 ms for the cloud's confirmation of an ASTM message before it is
  // queued instead, and SIGKILL a stop grace after SIGTERM (8 s, VORLENT_TEST_STOP_GRACE_MS),
  // whose cloud drops every create_message until `answering` is set: the environment of its
  // supervisor. A stop writes at most the budget (about 1.5 s) after the one write under way,
  // well within the grace even on a loaded machine; a stop that waited behind every message
  // waiting for a write (16 of 512 KiB: 12 s) would not be.
  ChildProcess::Env slow_disk_astm(const std::string& id, const std::atomic<bool>& answering) {
    cloud.on("create_message", [&answering](const boost::json::object&) {
      if (!answering) return TestCloud::Reply::drop();
      return TestCloud::Reply::with(boost::json::object{{"id", "m-1"}});
    });
    {
      std::lock_guard lock(mutex);
      formats[id] = "astm";
    }
    const auto grace = testing::limit_from_env("VORLENT_TEST_STOP_GRACE_MS", std::chrono::milliseconds(8000));
    return {{"VORLENT_QUEUE_MS_PER_MIB", "1500"},
            {"VORLENT_WAITING_BUDGET_KIB", "1024"},
            {"VORLENT_ASTM_CONFIRM_WAIT_MS", "300"},
            {"VORLENT_REQUEST_LIMIT_MS", "600000"},
            {"VORLENT_SHUTDOWN_LIMIT_MS", std::to_string(grace.count())}};
  }
  // One large ASTM message's records, told apart by its patient "PID-<n>".
  static std::string large_astm_text(int n, std::size_t size) {
    return "H|\\^&|||ANALYZER\rP|1|PID-" + std::to_string(n) + "\rC|1|" + std::string(size, 'x') + "\rL|1|N\r";
  }
  // One analyzer a thread for each of `acked`, all at once: the n-th sends one large ASTM
  // message (`large_astm_text(n, size)`) to endpoint `id`, sets `acked[n]` once the frame
  // holding its terminator record is acknowledged (then sends its EOT), and holds its
  // connection open until the endpoint ends it.
  std::vector<std::thread> large_astm_analyzers(const std::string& id, std::size_t size,
                                                std::vector<std::atomic<bool>>& acked) {
    std::vector<std::thread> analyzers;
    for (int n = 0; n < static_cast<int>(acked.size()); ++n) {
      analyzers.emplace_back([this, &id, &acked, n, size] {
        const int fd = connect_loopback(port_of(id), 5s);
        if (fd < 0) return;
        const std::string text = large_astm_text(n, size);
        if (write_all(fd, "\x05") && read_some(fd, 30s) == "\x06" && write_all(fd, astm_frame(1, text))) {
          // Until the stop: the ACK, or the connection's end.
          if (read_some(fd, 60s) == "\x06") {
            acked[n] = true;
            (void)::send(fd, "\x04", 1, MSG_NOSIGNAL);  // (the child may be gone)
          }
        }
        (void)read_some(fd, 60s);  // held open until the endpoint ends it
        ::close(fd);
      });
    }
    return analyzers;
  }
  // The patients ("PID-<n>") of the messages the cloud was asked to create.
  std::set<std::string> delivered_patients() const {
    std::set<std::string> patients;
    for (const auto& m : cloud.performed("create_message")) {
      const std::string data(m.at("data").as_string());
      const auto at = data.find("PID-");
      if (at != std::string::npos) patients.insert(data.substr(at, data.find('\r', at) - at));
    }
    return patients;
  }

  TempDir home;
  TestCloud cloud;
  std::optional<ChildProcess> run;
  std::mutex mutex;
  std::map<std::string, unsigned short> ports;
  std::map<std::string, std::string> formats;  // "hl7" when not named here
  std::vector<std::string> active;
};

TEST_F(Supervisor, RunsHealthChecksRestartsAndStopsRealChildren) {
  ChildProcess& sup = serve({"e1", "e2"});
  ASSERT_TRUE(logged("Starting connector supervisor for conn-1"));
  ASSERT_TRUE(answers_probe(port_of("e1"))) << sup.out() << sup.err();
  ASSERT_TRUE(answers_probe(port_of("e2")));
  EXPECT_TRUE(logged(fmt::format("spawned endpoint e1 (hl7 port {}) pid Some(", port_of("e1"))));
  const pid_t e1 = child_pid("e1"), e2 = child_pid("e2");

  // Health checks on the cloud's request: a probe of the child's port, or no child at all.
  cloud.push_message(boost::json::object{{"action", "perform_healthcheck"}, {"endpoint_id", "e1"}});
  auto ok = cloud.wait_action("report_healthcheck_result", 10s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(boost::json::serialize(*ok), R"({"endpoint_id":"e1","success":true,"error":null,"action":"report_healthcheck_result"})");
  cloud.push_message(boost::json::object{{"action", "perform_healthcheck"}, {"endpoint_id", "nope"}});
  auto missing = cloud.wait_action("report_healthcheck_result", 10s, 1);
  ASSERT_TRUE(missing);
  EXPECT_EQ(boost::json::serialize(*missing),
            R"({"endpoint_id":"nope","success":false,"error":"no running child process",)"
            R"("action":"report_healthcheck_result"})");
  EXPECT_TRUE(logged("healthcheck for e1"));
  EXPECT_TRUE(logged("healthcheck OK for e1"));
  EXPECT_TRUE(logged("healthcheck failed for nope: no running child process"));
  EXPECT_TRUE(cloud.performed("fetch_brand").empty()) << "a headless supervisor fetches no brand";

  // A child killed from outside is started again 2 s later.
  ::kill(e1, SIGKILL);
  const auto killed_at = Clock::now();
  ASSERT_TRUE(logged("endpoint e1 exited (signal: 9 (SIGKILL)); restarting in 2s"));
  ASSERT_TRUE(logged("spawned endpoint e1 (", 2));
  EXPECT_GE(Clock::now() - killed_at, 2s);
  EXPECT_TRUE(answers_probe(port_of("e1")));
  const pid_t e1_again = child_pid("e1", 1);
  EXPECT_NE(e1_again, e1);

  // A reload without e2 stops its child.
  set_active({"e1"});
  cloud.push_message(boost::json::object{{"action", "reload_endpoints"}});
  EXPECT_TRUE(logged("reload_endpoints — reconciling endpoints"));
  EXPECT_TRUE(logged("stopped removed endpoint e2"));
  EXPECT_TRUE(process_gone(e2));
  EXPECT_EQ(::kill(e1_again, 0), 0) << "e1 keeps running";

  // SIGTERM: the child gets SIGTERM, the supervisor waits for it and exits 0.
  sup.signal(SIGTERM);
  auto exit = sup.wait_exit(15s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << sup.out() << sup.err();
  EXPECT_TRUE(logged("shutting down 1 child(ren)"));
  EXPECT_TRUE(logged(fmt::format("sent SIGTERM to endpoint e1 (pid {})", e1_again)));
  EXPECT_TRUE(process_gone(e1_again, 1s));
}

// The cloud away: one failed attempt per reconnect delay, and SIGTERM during the wait
// stops the run at once.
TEST_F(Supervisor, SigtermWhileTheCloudIsAwayStopsAtOnce) {
  set_active({});
  ChildProcess::Env env{{"LICENSE_KEY", "test-key"},
                        {"ANYCABLE_WEBSOCKET_URL", "ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/cable"}};
  run.emplace(VORLENT_BINARY, std::vector<std::string>{"serve", "--connector-id", "conn-1"}, child_env(home.path(), env));
  ASSERT_TRUE(logged("supervisor connect failed: websocket connect error: "));
  EXPECT_TRUE(logged("; retrying in 3s"));
  const auto signalled = Clock::now();
  run->signal(SIGTERM);
  auto exit = run->wait_exit(5s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
  EXPECT_LT(Clock::now() - signalled, 2s);
  EXPECT_EQ(count("connecting supervisor for conn-1"), 1u);
  EXPECT_TRUE(logged("shutting down 0 child(ren)"));
}

// With an ingest URL the supervisor ships its own lines and each child ships its
// endpoint's lines, both with the token the cloud hands out.
TEST_F(Supervisor, SupervisorAndChildrenShipTheirLogLines) {
  testing::FakeIngest ingest;
  ChildProcess& sup = serve({"e1"}, {{"PELKIN_INGEST_URL", ingest.url()}});
  ASSERT_TRUE(answers_probe(port_of("e1"))) << sup.out();
  const int fd = connect_loopback(port_of("e1"));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, mllp_frame(hl7_result_message("SHIP0001"))));
  ::close(fd);

  auto shipped = [&](const std::string& text) {
    return testing::eventually(
        [&] {
          for (const auto& r : ingest.requests()) {
            if (r.body.find(text) != std::string::npos) return r.headers.at("authorization").starts_with("Bearer test-token-");
          }
          return false;
        },
        15s);
  };
  EXPECT_TRUE(shipped("connecting supervisor for conn-1"));
  EXPECT_TRUE(shipped(fmt::format("TCP hl7->{}", port_of("e1"))));
  for (const auto& r : ingest.requests()) {
    EXPECT_EQ(r.body.find("test-key"), std::string::npos) << "the license key is never shipped";
  }
  sup.signal(SIGTERM);
  auto exit = sup.wait_exit(15s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
}

// A stop sent to the supervisor's whole process group (Ctrl-C at a terminal, a service
// manager's SIGTERM, SIGHUP from a closed terminal or session) while the cloud has not taken
// an ASTM message the analyzer already had its ACKs for: the child stops in order and keeps
// the message in its offline queue. The SIGHUP goes to the child's own group as well, as the
// kernel sends it to a group that lost its parent while one of its members was stopped.
TEST_F(Supervisor, GroupSignalKeepsAnAcknowledgedAstmMessage) {
  cloud.on("create_message", [](const boost::json::object&) { return TestCloud::Reply::drop(); });
  std::size_t round = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string id = "astm-" + std::to_string(round);
    {
      std::lock_guard lock(mutex);
      formats[id] = "astm";
    }
    ChildProcess& sup = serve({id}, {}, true);
    const int fd = connect_when_listening(id);
    ASSERT_GE(fd, 0) << sup.out();
    ASSERT_TRUE(write_all(fd, "\x05"));
    ASSERT_EQ(read_some(fd), "\x06") << sup.out();
    ASSERT_TRUE(write_all(fd, astm_frame(1, "H|\\^&|||ANALYZER\rL|1|N\r")));
    ASSERT_EQ(read_some(fd), "\x06");
    ASSERT_TRUE(write_all(fd, "\x04"));
    const auto asked = cloud.wait_action("create_message", 10s, round++);
    ASSERT_TRUE(asked.has_value()) << sup.out();

    const pid_t child = child_pid(id);
    ASSERT_GT(child, 0) << sup.out();
    ASSERT_EQ(::kill(-sup.pid(), sig), 0);
    if (sig == SIGHUP) ASSERT_EQ(::kill(-child, sig), 0);
    auto exit = sup.wait_exit(15s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << sup.out() << sup.err();
    ::close(fd);
    const auto queued =
        queue::OfflineQueue::in_folder(home.path() / "data" / "vorlent-app" / "queue", id)->load();
    ASSERT_EQ(queued.size(), 1u) << sup.out();
    EXPECT_EQ(queued[0].request_id, asked->at("request_id").as_string());
    EXPECT_EQ(queued[0].data, "H|\\^&|||ANALYZER\rL|1|N");
    EXPECT_EQ(sup.out().find("exiting at once"), std::string::npos);
    EXPECT_TRUE(process_gone(child, 1s));
  }
}

// Many large acknowledged ASTM messages while the cloud never answers, on a slow disk, then
// SIGTERM: each was written to the queue before its last frame's ACK (at once when it found
// the process's budget of messages waiting for the cloud full, else once the cloud had not
// confirmed it in time), so the stop has nothing to write and ends well within the
// supervisor's patience. All of them reach the cloud after a restart. (Held in memory until
// the stop, as before, they took longer to write than the supervisor waits, and its SIGKILL
// cut them.)
TEST_F(Supervisor, AStopKeepsEveryAcknowledgedMessageOfABudgetOnASlowDisk) {
  std::atomic<bool> answering{false};
  const std::string id = "astm-many";
  constexpr int kMessages = 12;
  constexpr std::size_t kSize = 512 * 1024;
  ChildProcess& sup = serve({id}, slow_disk_astm(id, answering));
  std::vector<int> analyzers;
  for (int n = 0; n < kMessages; ++n) {
    const int fd = connect_when_listening(id);
    ASSERT_GE(fd, 0) << sup.out();
    analyzers.push_back(fd);
    const std::string text = large_astm_text(n, kSize);
    ASSERT_TRUE(write_all(fd, "\x05"));
    ASSERT_EQ(read_some(fd), "\x06") << sup.out();
    ASSERT_TRUE(write_all(fd, astm_frame(1, text)));
    ASSERT_EQ(read_some(fd, 30s), "\x06") << sup.out();
    ASSERT_TRUE(write_all(fd, "\x04"));
  }
  // Every acknowledged message is in the queue already: the cloud confirmed none.
  EXPECT_EQ(queue_of(id).len(), static_cast<std::size_t>(kMessages)) << sup.out();

  sup.signal(SIGTERM);
  auto exit = sup.wait_exit(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << sup.out() << sup.err();
  EXPECT_EQ(sup.out().find("sent SIGKILL"), std::string::npos) << sup.out();
  for (const int fd : analyzers) ::close(fd);
  const auto queued = queue_of(id).load();
  EXPECT_EQ(queued.size(), static_cast<std::size_t>(kMessages)) << sup.out();

  // After a restart the cloud gets every one of them.
  answering = true;
  std::optional<ChildProcess> again;
  ChildProcess& restarted = start_supervisor(again);
  auto delivered = [&] { return delivered_patients().size(); };
  EXPECT_TRUE(testing::eventually([&] { return delivered() == kMessages && queue_of(id).load().empty(); }, 60s))
      << delivered() << restarted.out();
  restarted.signal(SIGTERM);
  ASSERT_TRUE(restarted.wait_exit(15s));
}

// Many large ASTM messages at once while the cloud never answers, on a slow disk, and SIGTERM
// while those beyond the budget are still being written to the queue: a message's last frame
// is acknowledged only once it waits within the budget or is written, so the stop has only the
// budget to write and ends within the supervisor's grace, and every message acknowledged
// reaches the cloud after a restart. (Acknowledged as they came, they waited in memory for
// one synced write each behind the stop's own, and the supervisor's SIGKILL cut them.)
TEST_F(Supervisor, AStopWhileSpillsAreWrittenKeepsEveryAcknowledgedMessage) {
  std::atomic<bool> answering{false};
  const std::string id = "astm-spilling";
  constexpr int kMessages = 16;  // 8 MiB: 12 s to the slow disk
  constexpr std::size_t kSize = 512 * 1024;
  ChildProcess& sup = serve({id}, slow_disk_astm(id, answering));
  const int probe = connect_when_listening(id);
  ASSERT_GE(probe, 0) << sup.out();
  ::close(probe);
  std::vector<std::atomic<bool>> acked(kMessages);
  std::vector<std::thread> analyzers = large_astm_analyzers(id, kSize, acked);
  // Spills are being written: some messages are in the queue, others wait for their ACK.
  const bool writing = testing::eventually(
      [&] {
        const std::size_t queued = queue_of(id).len();
        return queued >= 2 && queued + 2 < static_cast<std::size_t>(kMessages);
      },
      program_limit());
  sup.signal(SIGTERM);
  auto exit = sup.wait_exit(30s);
  for (auto& analyzer : analyzers) analyzer.join();
  ASSERT_TRUE(writing) << sup.out();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << sup.out() << sup.err();
  EXPECT_EQ(sup.out().find("sent SIGKILL"), std::string::npos) << sup.out();
  EXPECT_EQ(sup.out().find("cut short"), std::string::npos) << sup.out();
  std::set<std::string> acknowledged;
  for (int n = 0; n < kMessages; ++n) {
    if (acked[n]) acknowledged.insert("PID-" + std::to_string(n));
  }
  ASSERT_LT(acknowledged.size(), static_cast<std::size_t>(kMessages)) << "the stop came while spills were written";

  // After a restart the cloud gets every acknowledged message.
  answering = true;
  std::optional<ChildProcess> again;
  ChildProcess& restarted = start_supervisor(again);
  auto delivered = [&] { return delivered_patients(); };
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto got = delivered();
        return std::includes(got.begin(), got.end(), acknowledged.begin(), acknowledged.end()) &&
               queue_of(id).load().empty();
      },
      60s))
      << acknowledged.size() << " acknowledged, " << delivered().size() << " delivered\n"
      << restarted.out();
  EXPECT_EQ(restarted.out().find("cut short"), std::string::npos) << restarted.out();
  restarted.signal(SIGTERM);
  ASSERT_TRUE(restarted.wait_exit(15s));
}

// kill -9 of a supervised child while large ASTM messages come at once, the cloud never
// answers and the disk is slow: the last frame of each message is acknowledged only once the
// message is confirmed by the cloud or written and synced to the queue, so the restarted
// child sends every acknowledged message to the cloud (answering by then). (Acknowledged
// once they had a share of the budget of messages waiting for the cloud, as before, up to that
// budget of them was in memory only, and the kill lost it.)
TEST_F(Supervisor, AKilledChildLosesNoAcknowledgedAstmMessage) {
  std::atomic<bool> answering{false};
  const std::string id = "astm-killed";
  constexpr int kMessages = 16;
  constexpr std::size_t kSize = 512 * 1024;
  ChildProcess& sup = serve({id}, slow_disk_astm(id, answering));
  const int probe = connect_when_listening(id);
  ASSERT_GE(probe, 0) << sup.out();
  ::close(probe);
  std::vector<std::atomic<bool>> acked(kMessages);
  std::vector<std::thread> analyzers = large_astm_analyzers(id, kSize, acked);
  const auto acknowledged_now = [&] {
    std::set<std::string> out;
    for (int n = 0; n < kMessages; ++n) {
      if (acked[n]) out.insert("PID-" + std::to_string(n));
    }
    return out;
  };
  const bool some = testing::eventually([&] { return acknowledged_now().size() >= 4; }, program_limit());
  const pid_t child = child_pid(id);
  ASSERT_GT(child, 0) << sup.out();
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  answering = true;
  for (auto& analyzer : analyzers) analyzer.join();
  ASSERT_TRUE(some) << sup.out();
  const std::set<std::string> acknowledged = acknowledged_now();

  // The supervisor starts the child again, and its queue reaches the cloud.
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto got = delivered_patients();
        return std::includes(got.begin(), got.end(), acknowledged.begin(), acknowledged.end());
      },
      60s))
      << acknowledged.size() << " acknowledged, " << delivered_patients().size() << " delivered\n"
      << sup.out();
  sup.signal(SIGTERM);
  ASSERT_TRUE(sup.wait_exit(15s));
}

// Another process holding the lock of an endpoint's queue file (as a window showing the
// queue may): the endpoint's writes to it wait until it lets go.
class QueueFileHold {
 public:
  explicit QueueFileHold(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) release();
  }
  ~QueueFileHold() { release(); }
  QueueFileHold(const QueueFileHold&) = delete;
  QueueFileHold& operator=(const QueueFileHold&) = delete;
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Two SIGINTs close together (one Ctrl-C seen twice, two managers signalling at once) are
// one stop: the child drains in order, however long its last write takes, and keeps the
// ASTM message whose frames the analyzer already had acknowledged. Sent 1 ms apart, and
// once the stop is under way.
TEST_F(Supervisor, ASecondSignalSoonAfterTheFirstLosesNoAcknowledgedMessage) {
  cloud.on("create_message", [](const boost::json::object&) { return TestCloud::Reply::drop(); });
  for (bool after_stop_began : {false, true}) {
    SCOPED_TRACE(after_stop_began);
    const std::string id = after_stop_began ? "astm-late" : "astm-1ms";
    {
      std::lock_guard lock(mutex);
      formats[id] = "astm";
    }
    ChildProcess::Env env;
    if (after_stop_began) env["VORLENT_SAME_STOP_MS"] = "60000";  // however slowly this test sees the log
    ChildProcess& sup = serve({id}, env, true);
    const int fd = send_astm_message(port_of(id));
    ASSERT_GE(fd, 0) << sup.out();
    const auto asked = cloud.wait_action("create_message", 10s, after_stop_began ? 1 : 0);
    ASSERT_TRUE(asked.has_value()) << sup.out();
    const pid_t child = child_pid(id);

    // The child's write of the message to its queue waits for this hold.
    QueueFileHold hold(queue_of(id).path());
    ASSERT_TRUE(hold.held());
    ASSERT_EQ(::kill(-sup.pid(), SIGINT), 0);
    if (after_stop_began) {
      ASSERT_TRUE(logged("shutting down 1 child(ren)"));
    } else {
      // As soon as the first is delivered: sent while it is still pending (the supervisor
      // not run yet on a loaded machine), the second would merge with it into one.
      ASSERT_TRUE(testing::eventually([&] { return !vorlent::test::signal_pending(sup.pid(), SIGINT); }));
    }
    ASSERT_EQ(::kill(-sup.pid(), SIGINT), 0);
    // The supervisor has seen the second signal (or, without the fix, killed the child).
    EXPECT_TRUE(testing::eventually(
        [&] { return count("signal 2 again within ") == 1 || ::kill(child, 0) != 0; }, 15s))
        << sup.out();
    hold.release();

    auto exit = sup.wait_exit(15s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << sup.out() << sup.err();
    ::close(fd);
    const auto queued = queue_of(id).load();
    ASSERT_EQ(queued.size(), 1u) << sup.out();
    EXPECT_EQ(queued[0].request_id, asked->at("request_id").as_string());
    EXPECT_EQ(sup.out().find("stopping the children at once"), std::string::npos);
  }
}

// The supervisor killed with SIGKILL and started again at once: its old child, left
// running, stops and writes the message the cloud had not answered to the queue, and the
// new child offers it as soon as the old one is gone, not minutes later.
TEST_F(Supervisor, AfterTheSupervisorIsKilledTheNewChildOffersWhatTheOldOneQueued) {
  std::atomic<bool> answering{false};
  cloud.on("create_message", [&answering](const boost::json::object&) {
    if (!answering) return TestCloud::Reply::drop();
    return TestCloud::Reply::with(boost::json::object{{"id", "m-1"}});
  });
  {
    std::lock_guard lock(mutex);
    formats["astm-k"] = "astm";
  }
  std::optional<ChildProcess> first;
  set_active({"astm-k"});
  ChildProcess& killed = start_supervisor(first);
  const int fd = send_astm_message(port_of("astm-k"));
  ASSERT_GE(fd, 0) << killed.out();
  const auto asked = cloud.wait_action("create_message", 10s);
  ASSERT_TRUE(asked.has_value()) << killed.out();

  killed.signal(SIGKILL);
  ASSERT_TRUE(killed.wait_exit(5s));
  answering = true;
  ChildProcess& sup = start_supervisor(run);
  // Offered again with its request id well before the 120 s re-offer.
  auto offers = [&] {
    std::size_t n = 0;
    for (const auto& m : cloud.performed("create_message")) n += m.at("request_id") == asked->at("request_id");
    return n;
  };
  EXPECT_TRUE(testing::eventually([&] { return offers() >= 2; }, 30s)) << killed.out() << sup.out();
  ::close(fd);
  // The offer's answer takes the message off the queue a moment after the cloud has it.
  EXPECT_TRUE(testing::eventually([&] { return queue_of("astm-k").load().empty(); })) << sup.out();
  sup.signal(SIGTERM);
  ASSERT_TRUE(sup.wait_exit(15s));
}

// The stop matrix (run on request, with --gtest_also_run_disabled_tests; bench/stop_matrix.sh):
// three ASTM and three HL7 analyzers send without pause while INT, TERM or HUP goes to a
// single-endpoint process, to the supervisor or to the supervisor's process group, with a
// cloud that answers at once, slowly or never. ASTM analyzers often find the stop between
// the ACK of their last frame and their EOT, which they then send late or never. Every
// message an analyzer had acknowledged (ACK of the frame with the terminator record, or AA)
// must reach the cloud or the offline queue.
TEST_F(Supervisor, DISABLED_StopMatrixKeepsEveryAcknowledgedMessage) {
  // An analyzer may write to a connection the stop has closed.
  std::signal(SIGPIPE, SIG_IGN);
  enum class Target { Single, Supervisor, Group };
  enum class Cloud { Up, Slow, Away };
  std::atomic<int> cloud_state{0};
  cloud.on("create_message", [&cloud_state](const boost::json::object&) {
    const auto state = static_cast<Cloud>(cloud_state.load());
    if (state == Cloud::Away) return TestCloud::Reply::drop();
    return TestCloud::Reply::with(boost::json::object{{"id", "m-1"}},
                                  state == Cloud::Slow ? 1500ms : 0ms);
  });
  std::size_t total_acked = 0;
  std::size_t total_lost = 0;
  std::size_t total_window = 0;
  int round = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (Target target : {Target::Single, Target::Supervisor, Target::Group}) {
      for (Cloud state : {Cloud::Up, Cloud::Slow, Cloud::Away}) {
        const bool eot_never = round % 2 == 1;
        const std::string tag = fmt::format("m{}", round++);
        SCOPED_TRACE(tag);
        cloud_state = static_cast<int>(state);
        const std::string astm_id = tag + "-astm";
        const std::string hl7_id = tag + "-hl7";
        {
          std::lock_guard lock(mutex);
          formats[astm_id] = "astm";
        }
        set_active({astm_id, hl7_id});
        std::optional<ChildProcess> singles[2];
        ChildProcess* sup = nullptr;
        if (target == Target::Single) {
          ChildProcess::Env env{{"LICENSE_KEY", "test-key"},
                                {"ANYCABLE_WEBSOCKET_URL", cloud.url()},
                                {"VORLENT_REQUEST_LIMIT_MS", "60000"}};
          singles[0].emplace(VORLENT_BINARY, std::vector<std::string>{"serve", "--endpoint-id", astm_id},
                             child_env(home.path(), env));
          singles[1].emplace(VORLENT_BINARY, std::vector<std::string>{"serve", "--endpoint-id", hl7_id},
                             child_env(home.path(), env));
        } else {
          sup = &serve({astm_id, hl7_id}, {}, target == Target::Group);
        }

        std::mutex acked_mutex;
        std::vector<std::string> acked;
        std::atomic<bool> signalled{false};
        const auto note = [&](std::string sample) {
          std::lock_guard lock(acked_mutex);
          acked.push_back(std::move(sample));
        };
        std::vector<std::thread> analyzers;
        for (int n = 0; n < 3; ++n) {
          analyzers.emplace_back([&, n] {
            const int fd = connect_when_listening(astm_id);
            if (fd < 0) return;
            for (int i = 0;; ++i) {
              const std::string sample = fmt::format("{}-A{}-{}", tag, n, i);
              if (!write_all(fd, "\x05") || read_some(fd, 15s) != "\x06") break;
              const std::string text = "H|\\^&|||ANALYZER\rP|1||" + sample + "\rR|1|^^^GLU|5.4|mmol/L\rL|1|N\r";
              if (!write_all(fd, astm_frame(1, text)) || read_some(fd, 15s) != "\x06") break;
              note(sample);
              std::this_thread::sleep_for(std::chrono::milliseconds(i % 20));
              if (signalled) {
                if (eot_never) {
                  (void)read_some(fd, 30s);  // the connection stays open until the endpoint ends it
                  break;
                }
                std::this_thread::sleep_for(n == 0 ? 50ms : 100ms);
              }
              if (!write_all(fd, "\x04")) break;
            }
            ::close(fd);
          });
          analyzers.emplace_back([&, n] {
            const int fd = connect_when_listening(hl7_id);
            if (fd < 0) return;
            for (int i = 0;; ++i) {
              const std::string sample = fmt::format("{}H{}{}", tag, n, i);
              if (!write_all(fd, mllp_frame(hl7_result_message(sample)))) break;
              const auto reply = read_mllp_reply(fd, 15s);
              if (!reply) break;
              if (reply->find("MSA|AA|" + sample) != std::string::npos) note(sample);
            }
            ::close(fd);
          });
        }
        // Some traffic first, then the stop.
        ASSERT_TRUE(testing::eventually([&] {
          std::lock_guard lock(acked_mutex);
          return acked.size() >= 12;
        }, program_limit()));
        std::this_thread::sleep_for(std::chrono::milliseconds(37 * (round % 9)));  // a varying point of the traffic
        signalled = true;
        if (target == Target::Single) {
          for (auto& single : singles) single->signal(sig);
        } else if (target == Target::Supervisor) {
          sup->signal(sig);
        } else {
          ASSERT_EQ(::kill(-sup->pid(), sig), 0);
        }
        if (target == Target::Single) {
          for (auto& single : singles) EXPECT_TRUE(single->wait_exit(30s).has_value());
        } else {
          EXPECT_TRUE(sup->wait_exit(30s).has_value());
        }
        for (auto& t : analyzers) t.join();

        std::string kept;
        for (const auto& m : cloud.performed("create_message")) kept += std::string(m.at("data").as_string()) + "\n";
        for (const auto& id : {astm_id, hl7_id}) {
          for (const auto& m : queue_of(id).load()) kept += m.data + "\n";
        }
        // The transmissions that ended between their last ACK and their EOT (their message had
        // gone on before that ACK).
        std::string out;
        if (target == Target::Single) {
          for (auto& single : singles) out += single->out();
        } else {
          out = sup->out();
        }
        std::size_t in_window = 0;
        for (auto at = out.find("the message went on already"); at != std::string::npos;
             at = out.find("the message went on already", at + 1))
          ++in_window;
        std::size_t lost = 0;
        for (const auto& sample : acked) {
          // "...|SAMPLE\r" in ASTM, "|SAMPLE|" in HL7 (MSH-10)
          if (kept.find("|" + sample + "\r") == std::string::npos && kept.find("|" + sample + "|") == std::string::npos &&
              kept.find("|" + sample + "\n") == std::string::npos) {
            ++lost;
            ADD_FAILURE() << "lost " << sample;
          }
        }
        std::printf("stop matrix %s: signal %d, target %s, cloud %s, EOT after the stop %s: %zu acknowledged "
                    "(%zu ASTM between ACK and EOT at the stop), %zu lost\n",
                    tag.c_str(), sig, target == Target::Single ? "single" : target == Target::Supervisor ? "supervisor" : "group",
                    state == Cloud::Up ? "up" : state == Cloud::Slow ? "slow" : "away", eot_never ? "never" : "late",
                    acked.size(), in_window, lost);
        total_window += in_window;
        total_acked += acked.size();
        total_lost += lost;
        if (sup != nullptr) run.reset();
      }
    }
  }
  std::printf("stop matrix: %d rounds, %zu acknowledged (%zu ASTM between ACK and EOT at the stop), %zu lost\n", round,
              total_acked, total_window, total_lost);
}

}  // namespace
}  // namespace vorlent::test
