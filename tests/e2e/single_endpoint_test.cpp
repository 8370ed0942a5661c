// `serve --endpoint-id E` against the test cloud: the executable subscribes, fetches its
// configuration, registers its pid, serves the transport the configuration names (TCP
// listener, serial line, TCP client), forwards what the analyzer sends and acknowledges it
// only once the cloud took it, queues while the cloud is away and flushes after reconnecting.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "queue.hpp"
#include "support/astm_script.hpp"
#include "support/child_process.hpp"
#include "support/mllp_peer.hpp"
#include "support/proc_stats.hpp"
#include "support/pty_pair.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;
using testing::TestCloud;
using Clock = std::chrono::steady_clock;

boost::json::object endpoint_config(const std::string& id, const std::string& format) {
  boost::json::object o;
  o["id"] = id;
  o["name"] = "Lab A";
  o["format"] = format;
  o["receiving_tcp_server_port"] = 0;
  o["always_open_connection"] = true;
  return o;
}

std::optional<std::string> send_and_read(unsigned short port, const std::string& bytes,
                                    std::chrono::milliseconds limit = 10s) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> reply;
  if (write_all(fd, bytes)) reply = read_mllp_reply(fd, limit);
  ::close(fd);
  return reply;
}

// Opens the next ASTM transmission and expects its ACK: the line reads it only once the
// previous message has been handled (sent to the cloud and answered).
void expect_next_transmission_answered(int fd) {
  ASSERT_TRUE(write_all(fd, astm::ENQ));
  EXPECT_EQ(read_some(fd), astm::ACK);
}

// One `vorlent serve --endpoint-id` run against its own test cloud, in its own home folder.
class SingleEndpoint : public ::testing::Test {
 protected:
  // Answers fetch_endpoint_config with `config` and starts the run for `endpoint_id`.
  // `settings` are added to the run's environment (or replace what it would have).
  ChildProcess& serve(const std::string& endpoint_id, const boost::json::object& config, bool read_stdout = true,
                      const ChildProcess::Env& settings = {}) {
    cloud.reply("fetch_endpoint_config", boost::json::value(config));
    ChildProcess::Env env{{"LICENSE_KEY", "test-key"},
                          {"ANYCABLE_WEBSOCKET_URL", cloud.url()},
                          {"VORLENT_RECONNECT_DELAY_MS", "200"},
                          // An answer the cloud sends is never taken for none on a loaded machine.
                          {"VORLENT_REQUEST_LIMIT_MS", "60000"}};
    for (const auto& [name, value] : settings) env.insert_or_assign(name, value);
    child.emplace(VORLENT_BINARY, std::vector<std::string>{"serve", "--endpoint-id", endpoint_id},
                  child_env(home.path(), env), false, read_stdout);
    return *child;
  }
  ChildProcess& serve(const boost::json::object& config) {
    return serve(std::string(config.at("id").as_string()), config);
  }

  // The cloud takes every create_message `delay` after it arrived, answering with
  // the message id "m-1"; `asked_at` is when the last one arrived.
  void accept_messages_after(std::chrono::milliseconds delay) {
    cloud.on("create_message", [this, delay](const boost::json::object&) {
      asked_at = Clock::now().time_since_epoch().count();
      boost::json::object r;
      r["id"] = "m-1";
      return TestCloud::Reply::with(boost::json::value(r), delay);
    });
  }
  // When the cloud answered the last create_message (given `delay`).
  Clock::time_point answered_at(std::chrono::milliseconds delay) const {
    return Clock::time_point(Clock::duration(asked_at.load())) + delay;
  }

  queue::OfflineQueue queue_of(const std::string& endpoint_id) const {
    return std::move(*queue::OfflineQueue::in_folder(home.path() / "data" / "vorlent-app" / "queue", endpoint_id));
  }

  // Waits until the run's output holds `text` `times` times. Tests stop the run only
  // once its last step has been logged, so Ctrl-C finds the connection waiting.
  bool logged(const std::string& text, std::size_t times = 1) const {
    return testing::eventually([&] {
      const std::string out = child->out();
      std::size_t n = 0;
      for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
      return n >= times;
    });
  }

  // Ctrl-C: the run shuts down cleanly.
  void stop() {
    child->signal(SIGINT);
    auto exit = child->wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->status, 0) << "signal " << exit->signal.value_or(0) << "\n" << child->out() << child->err();
    EXPECT_NE(child->out().find("Shutting down..."), std::string::npos);
  }

  TempDir home;
  TestCloud cloud;
  std::atomic<Clock::rep> asked_at{0};
  std::optional<ChildProcess> child;  // ended before the cloud goes
};

TEST_F(SingleEndpoint, Hl7ForwardedThenAcknowledgedAndQueuedWhileTheCloudIsAway) {
  accept_messages_after(300ms);
  ChildProcess& run = serve(endpoint_config("ep-1", "hl7"));
  const unsigned short port = listening_port(run);
  ASSERT_NE(port, 0) << run.out() << run.err();
  EXPECT_NE(run.out().find("Connecting to backend and serving endpoint ep-1"), std::string::npos);

  // Subscription on the endpoint's channel, configuration request, process registration.
  auto subscribe = cloud.wait_frame([](const TestCloud::Frame& f) { return f.text.find("subscribe") != std::string::npos; }, 1s);
  ASSERT_TRUE(subscribe.has_value());
  EXPECT_NE(subscribe->text.find("TCPServerChannel"), std::string::npos);
  EXPECT_NE(subscribe->text.find("ep-1"), std::string::npos);
  auto fetch = cloud.wait_action("fetch_endpoint_config", 1s);
  ASSERT_TRUE(fetch.has_value());
  EXPECT_EQ(fetch->at("endpoint_id"), "ep-1");
  auto pid = cloud.wait_action("register_pid", 5s);
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(pid->at("endpoint_id"), "ep-1");
  EXPECT_EQ(pid->at("pid").as_int64(), run.pid());

  // The AA comes only after the cloud answered (300 ms after the request).
  auto reply = send_and_read(port, mllp_frame(hl7_result_message("CLOUD0001")));
  ASSERT_TRUE(reply.has_value()) << run.out();
  EXPECT_GE(Clock::now(), answered_at(300ms));
  EXPECT_NE(reply->find("MSA|AA|CLOUD0001"), std::string::npos) << *reply;
  auto created = cloud.wait_action("create_message", 1s);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->at("endpoint_id"), "ep-1");
  EXPECT_NE(std::string(created->at("data").as_string()).find("CLOUD0001"), std::string::npos);

  // The cloud goes away: the socket drops and new subscriptions are refused. Once the
  // connector has noticed, a message is queued on disk and acknowledged.
  cloud.set_subscription(TestCloud::Subscription::Reject);
  cloud.drop_connections();
  ASSERT_TRUE(run.wait_stdout("endpoint ep-1 websocket lost; reconnecting", 5s)) << run.out();
  auto queued = send_and_read(port, mllp_frame(hl7_result_message("AWAY0001")));
  ASSERT_TRUE(queued.has_value()) << run.out();
  EXPECT_NE(queued->find("MSA|AA|AWAY0001"), std::string::npos) << *queued;
  auto queue = queue_of("ep-1");
  const auto waiting = queue.load();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_NE(waiting[0].data.find("AWAY0001"), std::string::npos);

  // Back again: reconnect, flush the queue with the message as it was queued, once.
  cloud.set_subscription(TestCloud::Subscription::Confirm);
  ASSERT_TRUE(run.wait_stdout("endpoint ep-1 reconnected (1 queued message(s) flushed, 0 remaining)", 10s))
      << run.out();
  const auto messages = cloud.performed("create_message");
  ASSERT_EQ(messages.size(), 2u);
  const auto& flushed = messages[1];
  EXPECT_EQ(flushed.at("endpoint_id"), "ep-1");
  EXPECT_EQ(flushed.at("data").as_string(), waiting[0].data);
  EXPECT_EQ(flushed.at("message_format"), "hl7");
  EXPECT_EQ(flushed.at("request_id").as_string(), waiting[0].request_id);
  EXPECT_EQ(flushed.at("session_id").as_string(), waiting[0].session_id);
  EXPECT_TRUE(queue.load().empty());
  EXPECT_TRUE(!std::filesystem::exists(queue.path()) || std::filesystem::file_size(queue.path()) == 0);
  stop();
}

TEST_F(SingleEndpoint, AstmOverASerialLineConfirmedBeforeTheLastAck) {
  PtyPair pty(home.path());
  ASSERT_TRUE(pty.ready()) << "socat";
  accept_messages_after(0ms);
  auto config = endpoint_config("ep-serial", "astm");
  config["retrieval_method"] = "receiving_connector_serial";
  config["receiving_serial_port"] = pty.device.string();
  config["receiving_serial_baud_rate"] = "19200";
  ChildProcess& run = serve(config);
  ASSERT_TRUE(run.wait_stdout("Serial port " + pty.device.string() + " open (19200 baud, 8N1)")) << run.out() << run.err();
  EXPECT_NE(run.out().find("Starting serial endpoint 'Lab A' on " + pty.device.string()), std::string::npos);
  auto health = cloud.wait_action("report_healthcheck_result", 5s);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->at("endpoint_id"), "ep-serial");
  EXPECT_EQ(health->at("success"), true);

  const int fd = ::open(pty.analyzer.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // ENQ, one record frame (with a Latin-1 byte), EOT: each step acknowledged in turn.
  ASSERT_TRUE(write_all(fd, astm::ENQ));
  EXPECT_EQ(read_some(fd), astm::ACK);
  ASSERT_TRUE(write_all(fd, astm::frame(1, "H|\\^&|||ANALYZER\rP|1||PAT1||M\xFCller\rR|1|^^^GLU|5.4|mmol/L\rL|1|N\r")));
  EXPECT_EQ(read_some(fd), astm::ACK);
  // The cloud confirmed the message before the ACK of the frame that ends it.
  EXPECT_EQ(cloud.performed("create_message").size(), 1u);
  ASSERT_TRUE(write_all(fd, astm::EOT));
  auto created = cloud.wait_action("create_message", 5s);
  ASSERT_TRUE(created.has_value()) << run.out();
  expect_next_transmission_answered(fd);
  EXPECT_TRUE(logged("SENT     | <ACK>", 3)) << run.out();
  stop();
  ::close(fd);
  EXPECT_EQ(created->at("endpoint_id"), "ep-serial");
  EXPECT_EQ(created->at("message_format"), "astm");
  const std::string data(created->at("data").as_string());
  EXPECT_NE(data.find("R|1|^^^GLU|5.4|mmol/L"), std::string::npos) << data;
  EXPECT_NE(data.find("M\u00fcller"), std::string::npos) << data;
}

TEST_F(SingleEndpoint, Hl7FromAnAnalyzerTheConnectorDialsAcknowledgedAfterTheCloud) {
  unsigned short port = 0;
  const int listener = listen_loopback(port);
  ASSERT_GE(listener, 0);
  accept_messages_after(300ms);
  auto config = endpoint_config("ep-client", "hl7");
  config["tcp_connection_mode"] = "client";
  config["client_tcp_hostname"] = "127.0.0.1";
  config["client_tcp_port"] = port;
  ChildProcess& run = serve(config);
  const int fd = accept_within(listener, program_limit());
  ::close(listener);
  ASSERT_GE(fd, 0) << run.out() << run.err();
  const std::string target = fmt::format("127.0.0.1:{}", port);
  EXPECT_TRUE(run.wait_stdout("Connected to analyser " + target + " (client mode)")) << run.out();
  EXPECT_NE(run.out().find("Starting TCP client for endpoint 'Lab A' \u2192 " + target), std::string::npos) << run.out();

  ASSERT_TRUE(write_all(fd, mllp_frame(hl7_result_message("DIAL0001"))));
  auto reply = read_mllp_reply(fd);
  EXPECT_TRUE(logged("MSA|AA|DIAL0001")) << run.out();
  stop();
  ::close(fd);
  ASSERT_TRUE(reply.has_value()) << run.out();
  EXPECT_GE(Clock::now(), answered_at(300ms));
  EXPECT_NE(reply->find("MSA|AA|DIAL0001"), std::string::npos) << *reply;
  const auto messages = cloud.performed("create_message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("endpoint_id"), "ep-client");
  EXPECT_EQ(messages[0].at("message_format"), "hl7");
  EXPECT_NE(std::string(messages[0].at("data").as_string()).find("DIAL0001"), std::string::npos);
}

TEST_F(SingleEndpoint, ConfigurationPushAppliedWithoutRestart) {
  accept_messages_after(0ms);
  ChildProcess& run = serve(endpoint_config("ep-2", "hl7"));
  const unsigned short port = listening_port(run);
  ASSERT_NE(port, 0) << run.out() << run.err();

  // The cloud switches the endpoint to ASTM; the running listener speaks it to new connections.
  boost::json::object push;
  push["action"] = "config_updated";
  push["payload"] = endpoint_config("ep-2", "astm");
  cloud.push_message(boost::json::value(push));
  ASSERT_TRUE(run.wait_stdout("Applied updated endpoint settings without a restart", 5s)) << run.out();

  const int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, astm::ENQ));
  EXPECT_EQ(read_some(fd), astm::ACK);  // the line now speaks ASTM

  // One ASTM record frame, then EOT: the message is forwarded with the ASTM format.
  ASSERT_TRUE(write_all(fd, astm::frame(1, "H|\\^&|||ANALYZER\rL|1|N\r")));
  EXPECT_EQ(read_some(fd), astm::ACK);
  ASSERT_TRUE(write_all(fd, astm::EOT));
  auto created = cloud.wait_action("create_message", 5s);
  ASSERT_TRUE(created.has_value()) << run.out();
  expect_next_transmission_answered(fd);
  EXPECT_TRUE(logged("SENT     | <ACK>", 3)) << run.out();
  stop();
  ::close(fd);
  EXPECT_EQ(created->at("message_format"), "astm");
  EXPECT_NE(std::string(created->at("data").as_string()).find("ANALYZER"), std::string::npos);
}

// An endpoint listens as soon as it starts: while the start's flush still waits for the
// cloud's answers to what was queued, an analyzer's message is forwarded and answered "AA".
// A stop then keeps every queued message the cloud had not confirmed.
TEST_F(SingleEndpoint, ListensAndForwardsWhileTheStartupFlushWaitsForTheCloud) {
  // Longer than the test takes: the queued messages are still waiting when it stops.
  const auto hold = testing::limit_from_env("VORLENT_FLUSH_HOLD_MS", 60000ms);
  auto queue = queue_of("ep-5");
  for (const char* id : {"Q1", "Q2"}) {
    ASSERT_TRUE(queue.enqueue(queue::QueuedMessage::now("ep-5", hl7_result_message(id), "hl7", id, "s", std::nullopt)));
  }
  cloud.on("create_message", [hold](const boost::json::object& data) {
    const bool queued = data.at("request_id") == "Q1" || data.at("request_id") == "Q2";
    return TestCloud::Reply::with(boost::json::object{{"id", "m"}}, queued ? hold : 0ms);
  });
  ChildProcess& run = serve("ep-5", endpoint_config("ep-5", "hl7"), true,
                            {{"VORLENT_REQUEST_LIMIT_MS", std::to_string(2 * hold.count())}});
  const unsigned short port = listening_port(run);
  ASSERT_NE(port, 0) << run.out() << run.err();
  ASSERT_TRUE(cloud.wait_action("create_message", 10s, 1).has_value()) << run.out();  // both queued ones asked

  auto reply = send_and_read(port, mllp_frame(hl7_result_message("LIVE0001")));
  ASSERT_TRUE(reply.has_value()) << run.out();
  EXPECT_NE(reply->find("MSA|AA|LIVE0001"), std::string::npos) << *reply;
  EXPECT_EQ(run.out().find("startup offline flush"), std::string::npos) << run.out();
  stop();
  std::vector<std::string> left;
  for (const auto& m : queue.load()) left.push_back(m.request_id);
  EXPECT_EQ(left, (std::vector<std::string>{"Q1", "Q2"}));
}

TEST_F(SingleEndpoint, StartFailuresAreRunErrors) {
  struct Case {
    const char* name;
    const char* endpoint_id;
    boost::json::object config;
    std::string error;  // the start of standard error
    std::string logged = "websocket error:";  // the start of the logged reason
  };
  boost::json::object no_id;
  no_id["name"] = "no id";
  const std::vector<Case> cases = {
      {"an id from the cloud that could name a path outside the queue folder", "ep-3",
       endpoint_config("../../etc", "hl7"),
       "Error: failed to start endpoint: websocket error: websocket protocol error: endpoint id"},
      {"a reply that is no endpoint configuration", "ep-4", no_id,
       "Error: failed to start endpoint: websocket error: websocket protocol error: missing field `id`\n"},
      {"a DICOM node without its dicom block", "ep-9", endpoint_config("ep-9", "dicom"),
       "Error: failed to start endpoint: endpoint 'Lab A' has format dicom but no dicom configuration\n",
       "endpoint 'Lab A' has format dicom but no dicom configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess& run = serve(c.endpoint_id, c.config);
    auto exit = run.wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->status, 1);
    EXPECT_TRUE(run.err().starts_with(c.error)) << run.err();
    EXPECT_NE(run.out().find(fmt::format("failed to start endpoint {}: {}", c.endpoint_id, c.logged)),
              std::string::npos)
        << run.out();
  }
}

// One ASTM transmission of a single frame (header and terminator records), each step answered
// with ACK; ends with the EOT, which gets no answer.
void send_short_astm_transmission(int fd) {
  ASSERT_TRUE(write_all(fd, astm::ENQ));
  EXPECT_EQ(read_some(fd), astm::ACK);
  ASSERT_TRUE(write_all(fd, astm::frame(1, "H|\\^&|||ANALYZER\rL|1|N\r")));
  EXPECT_EQ(read_some(fd), astm::ACK);
  ASSERT_TRUE(write_all(fd, astm::EOT));
}

// Ctrl-C, SIGTERM (a container or the supervisor stopping the endpoint), SIGHUP (the terminal
// or SSH session that started it closed) or the loss of the supervising parent while the cloud
// has not answered an ASTM message the analyzer already had its ACKs for: the run stops in
// order and keeps the message in the offline queue.
TEST_F(SingleEndpoint, StopBeforeTheCloudAnsweredKeepsAnAcknowledgedAstmMessage) {
  cloud.on("create_message", [](const boost::json::object&) { return TestCloud::Reply::drop(); });
  enum class Stop { CtrlC, Sigterm, Sighup, ParentGone };
  int round = 0;
  for (Stop how : {Stop::CtrlC, Stop::Sigterm, Stop::Sighup, Stop::ParentGone}) {
    SCOPED_TRACE(static_cast<int>(how));
    const std::string id = "ep-7-" + std::to_string(round);
    cloud.reply("fetch_endpoint_config", boost::json::value(endpoint_config(id, "astm")));
    ChildProcess::Env env{{"LICENSE_KEY", "test-key"}, {"ANYCABLE_WEBSOCKET_URL", cloud.url()}};
    if (how == Stop::ParentGone) {
      // The run's parent is a shell that names itself as the supervisor and is then killed.
      child.emplace("/bin/sh",
                    std::vector<std::string>{"-c", "VORLENT_SUPERVISOR_PID=$$ \"$0\" serve --endpoint-id \"$1\" & wait",
                                             VORLENT_BINARY, id},
                    child_env(home.path(), env));
    } else {
      child.emplace(VORLENT_BINARY, std::vector<std::string>{"serve", "--endpoint-id", id}, child_env(home.path(), env));
    }
    ChildProcess& run = *child;
    const unsigned short port = listening_port(run);
    ASSERT_NE(port, 0) << run.out() << run.err();
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_NO_FATAL_FAILURE(send_short_astm_transmission(fd));
    const auto asked = cloud.wait_action("create_message", 5s, round++);
    ASSERT_TRUE(asked.has_value()) << run.out();
    if (how == Stop::CtrlC) {
      stop();
    } else if (how == Stop::Sigterm || how == Stop::Sighup) {
      run.signal(how == Stop::Sigterm ? SIGTERM : SIGHUP);
      auto exit = run.wait_exit();
      ASSERT_TRUE(exit.has_value());
      EXPECT_EQ(exit->status, 0) << "signal " << exit->signal.value_or(0) << "\n" << run.out() << run.err();
      EXPECT_NE(run.out().find("Shutting down..."), std::string::npos);
    } else {
      run.signal(SIGKILL);
      EXPECT_TRUE(run.wait_exit().has_value());
      EXPECT_TRUE(logged("Shutting down...")) << run.out();
    }
    ::close(fd);
    std::vector<queue::QueuedMessage> queued;
    ASSERT_TRUE(testing::eventually([&] { return !(queued = queue_of(id).load()).empty(); }, 9000ms)) << run.out();
    ASSERT_EQ(queued.size(), 1u) << run.out();
    EXPECT_EQ(queued[0].request_id, asked->at("request_id").as_string());
    EXPECT_EQ(queued[0].data, "H|\\^&|||ANALYZER\rL|1|N");
    child.reset();
  }
}

// SIGTERM or SIGHUP while analyzers have had the ACK of the frame with their terminator
// record but have not sent their EOT yet: every message is in the cloud or in the offline
// queue already (that ACK waited for one or the other), also when the cloud never answers,
// and the run ends at once. A transmission cut before its terminator record is dropped.
TEST_F(SingleEndpoint, AStopBetweenTheLastAckAndTheEotKeepsTheMessage) {
  struct Case {
    const char* name;
    int signal;
    int analyzers;
    bool eot;            // the analyzers send their EOT once the stop waits for it
    bool cloud_answers;  // otherwise it never does
    bool terminator = true;
  };
  const std::vector<Case> cases = {
      {"SIGTERM, no EOT", SIGTERM, 5, false, true},
      {"SIGTERM, the EOT after the stop", SIGTERM, 5, true, true},
      {"SIGHUP, the EOT after the stop, a silent cloud", SIGHUP, 2, true, false},
      {"SIGTERM before the terminator record", SIGTERM, 2, false, true, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ep-eot-" + std::to_string(round++);
    if (c.cloud_answers) {
      accept_messages_after(0ms);
    } else {
      cloud.on("create_message", [](const boost::json::object&) { return TestCloud::Reply::drop(); });
    }
    ChildProcess& run = serve(endpoint_config(id, "astm"));
    const unsigned short port = listening_port(run);
    ASSERT_NE(port, 0) << run.out() << run.err();
    std::vector<int> analyzers;
    std::vector<std::string> samples;
    for (int i = 0; i < c.analyzers; ++i) {
      samples.push_back(fmt::format("{}-SAMPLE{}", id, i));
      const int fd = connect_loopback(port);
      ASSERT_GE(fd, 0);
      analyzers.push_back(fd);
      ASSERT_TRUE(write_all(fd, astm::ENQ));
      ASSERT_EQ(read_some(fd), astm::ACK);
      const std::string records = "H|\\^&|||ANALYZER\rP|1||" + samples.back() + "\rR|1|^^^GLU|5.4|mmol/L\r";
      ASSERT_TRUE(write_all(fd, c.terminator ? astm::frame(1, records + "L|1|N\r") : astm::frame(1, records, '\x17')));
      ASSERT_EQ(read_some(fd), astm::ACK);
    }
    run.signal(c.signal);
    if (c.eot) {
      // (the connection may be gone already)
      for (int fd : analyzers) (void)::send(fd, astm::EOT.data(), astm::EOT.size(), MSG_NOSIGNAL);
    }
    auto exit = run.wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->status, 0) << "signal " << exit->signal.value_or(0) << "\n" << run.out() << run.err();
    for (int fd : analyzers) ::close(fd);

    std::string kept;
    for (const auto& m : cloud.performed("create_message")) kept += std::string(m.at("data").as_string()) + "\n";
    for (const auto& m : queue_of(id).load()) kept += m.data + "\n";
    for (const auto& sample : samples) {
      if (c.terminator) {
        EXPECT_NE(kept.find(sample), std::string::npos) << sample << "\n" << run.out();
      } else {
        EXPECT_EQ(kept.find(sample), std::string::npos) << sample;
      }
    }
    if (!c.terminator) EXPECT_NE(run.out().find("the transmission in progress is discarded"), std::string::npos);
    child.reset();
  }
}

// A process held stopped (SIGSTOP: memory pressure, a frozen cgroup, an orphan of a killed
// supervisor) while its requests wait for a cloud that never answers, and resumed past their
// time limit with a stop pending: each request's time-out and the stop come at once. Every
// ASTM message the analyzers had their ACKs for is in the queue when the process has ended.
TEST_F(SingleEndpoint, ARequestThatOutlivesItsLimitDuringAStopIsQueued) {
  cloud.on("create_message", [](const boost::json::object&) { return TestCloud::Reply::drop(); });
  constexpr auto kRequestLimit = 1000ms;
  constexpr int kAnalyzers = 12;
  cloud.reply("fetch_endpoint_config", boost::json::value(endpoint_config("ep-held", "astm")));
  ChildProcess::Env env{{"LICENSE_KEY", "test-key"},
                        {"ANYCABLE_WEBSOCKET_URL", cloud.url()},
                        {"VORLENT_REQUEST_LIMIT_MS", std::to_string(kRequestLimit.count())}};
  child.emplace(VORLENT_BINARY, std::vector<std::string>{"serve", "--endpoint-id", "ep-held"},
                child_env(home.path(), env));
  ChildProcess& run = *child;
  const unsigned short port = listening_port(run);
  ASSERT_NE(port, 0) << run.out() << run.err();
  std::vector<int> analyzers;
  for (int i = 0; i < kAnalyzers; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    analyzers.push_back(fd);
    ASSERT_NO_FATAL_FAILURE(send_short_astm_transmission(fd));
  }
  std::vector<std::string> asked;
  for (int i = 0; i < kAnalyzers; ++i) {
    const auto request = cloud.wait_action("create_message", 5s, i);
    ASSERT_TRUE(request.has_value()) << run.out();
    asked.emplace_back(request->at("request_id").as_string());
  }
  const auto last_asked = Clock::now();

  run.signal(SIGSTOP);
  ASSERT_TRUE(testing::eventually([&] { return stopped(run.pid()); })) << "not stopped";
  // Held stopped until every request's limit has passed (nothing in the process can be
  // watched meanwhile), then the stop and the resume.
  std::this_thread::sleep_until(last_asked + kRequestLimit + 500ms);
  run.signal(SIGTERM);
  run.signal(SIGCONT);
  auto exit = run.wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0) << "signal " << exit->signal.value_or(0) << "\n" << run.out() << run.err();
  for (int fd : analyzers) ::close(fd);
  std::vector<std::string> queued;
  for (const auto& m : queue_of("ep-held").load()) queued.push_back(m.request_id);
  std::sort(queued.begin(), queued.end());
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(queued, asked) << run.out();
}

// A port another program listens on: the endpoint says so at level "error", naming the
// port, at every attempt while it lasts, and serves once the port is free.
TEST_F(SingleEndpoint, APortAnotherProgramHoldsIsAnErrorAtEachAttemptUntilItIsFree) {
  // The first attempt's line comes as soon as the run binds; the run's own start (a
  // sanitized build on a loaded machine) may take longer than that.
  const auto limit = std::max(testing::limit_from_env("VORLENT_HELD_PORT_LIMIT_MS", 5000ms), program_limit());
  accept_messages_after(0ms);
  for (const std::string format : {"hl7", "dicom"}) {
    SCOPED_TRACE(format);
    const auto held = hold_any_port();
    ASSERT_GE(held.fd, 0);
    const unsigned short port = held.port;
    auto config = endpoint_config("ep-held-port-" + format, format);
    config["receiving_tcp_server_port"] = port;
    if (format == "dicom") config["dicom"] = boost::json::object{{"ae_title", "VORLENT"}};
    ChildProcess& run = serve(config);
    const std::string failure = fmt::format("could not bind port {}: Address already in use", port);
    ASSERT_TRUE(run.wait_stdout(failure, limit)) << run.out() << run.err();
    EXPECT_TRUE(logged(failure, 2)) << run.out();
    EXPECT_EQ(run.out().find("waiting until it is free"), std::string::npos) << run.out();
    EXPECT_NE(run.out().find(" error vorlent_engine::net::listener: " + failure), std::string::npos) << run.out();

    ::close(held.fd);
    EXPECT_EQ(listening_port(run), port) << run.out();
    stop();
  }
}

// An earlier process of the endpoint, held stopped while the cloud has not answered a
// message it has in hand (its last frame's ACK waits for the cloud), still holds the
// endpoint's offline queue and port when the next process starts: the new one waits for the
// port quietly and, once the earlier one has queued the message on its way out and ended,
// offers it at once, not at the next periodic re-offer.
TEST_F(SingleEndpoint, WhatAnEarlierProcessQueuesOnItsWayOutIsOfferedOnceItHasEnded) {
  const auto limit = testing::limit_from_env("VORLENT_LATE_APPEND_LIMIT_MS", 5000ms);
  std::atomic<bool> answering{false};
  cloud.on("create_message", [&answering](const boost::json::object&) {
    if (!answering) return TestCloud::Reply::drop();
    return TestCloud::Reply::with(boost::json::object{{"id", "m-1"}});
  });
  const unsigned short port = free_tcp_port();
  auto config = endpoint_config("ep-late", "astm");
  config["receiving_tcp_server_port"] = port;
  cloud.reply("fetch_endpoint_config", boost::json::value(config));
  ChildProcess::Env env{{"LICENSE_KEY", "test-key"},
                        {"ANYCABLE_WEBSOCKET_URL", cloud.url()},
                        {"VORLENT_REQUEST_LIMIT_MS", "60000"},
                        // The message stays in hand (not queued) while the earlier process waits.
                        {"VORLENT_ASTM_CONFIRM_WAIT_MS", "3600000"},
                        {"VORLENT_CLAIM_WAIT_MS", "300"}};
  std::optional<ChildProcess> earlier;
  earlier.emplace(VORLENT_BINARY, std::vector<std::string>{"serve", "--endpoint-id", "ep-late"},
                  child_env(home.path(), env));
  ASSERT_EQ(listening_port(*earlier), port) << earlier->out() << earlier->err();
  const int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, astm::ENQ));
  EXPECT_EQ(read_some(fd), astm::ACK);
  ASSERT_TRUE(write_all(fd, astm::frame(1, "H|\\^&|||ANALYZER\rL|1|N\r")));
  const auto asked = cloud.wait_action("create_message", 5s);
  ASSERT_TRUE(asked.has_value()) << earlier->out();
  earlier->signal(SIGSTOP);
  ASSERT_TRUE(testing::eventually([&] { return stopped(earlier->pid()); })) << "not stopped";

  child.emplace(VORLENT_BINARY, std::vector<std::string>{"serve", "--endpoint-id", "ep-late"},
                child_env(home.path(), env));
  ChildProcess& run = *child;
  ASSERT_TRUE(run.wait_stdout(fmt::format("port {} is in use", port))) << run.out() << run.err() << earlier->out();
  EXPECT_EQ(run.out().find("could not bind port"), std::string::npos) << run.out();

  answering = true;
  earlier->signal(SIGTERM);
  earlier->signal(SIGCONT);
  ASSERT_TRUE(earlier->wait_exit().has_value());
  ::close(fd);
  auto offers = [&] {
    std::size_t n = 0;
    for (const auto& m : cloud.performed("create_message")) n += m.at("request_id") == asked->at("request_id");
    return n;
  };
  EXPECT_TRUE(testing::eventually([&] { return offers() >= 2; }, limit)) << earlier->out() << run.out();
  EXPECT_TRUE(logged("the earlier process of endpoint ep-late has ended; offline flush: 1 sent, 0 remaining"))
      << run.out();
  EXPECT_EQ(listening_port(run), port) << run.out();
  stop();
}

// A supervisor's child often gets its stop twice (a signal to the whole service, then the
// supervisor's SIGTERM) and may get more while it stops and exits: it drains, is never
// killed by one, and exits 0 with its last lines written.
TEST_F(SingleEndpoint, SupervisedChildStopsInOrderThroughFurtherSignals) {
  cloud.reply("fetch_endpoint_config", boost::json::value(endpoint_config("ep-9", "astm")));
  ChildProcess::Env env{{"LICENSE_KEY", "test-key"},
                        {"ANYCABLE_WEBSOCKET_URL", cloud.url()},
                        {"VORLENT_SUPERVISOR_PID", std::to_string(::getpid())}};
  child.emplace(VORLENT_BINARY, std::vector<std::string>{"serve", "--endpoint-id", "ep-9"}, child_env(home.path(), env));
  ChildProcess& run = *child;
  ASSERT_NE(listening_port(run), 0) << run.out() << run.err();
  // Not collected before wait_exit, so the pid names this process throughout.
  for (int i = 0; i < 300; ++i) {
    run.signal(SIGTERM);
    std::this_thread::sleep_for(1ms);
  }
  auto exit = run.wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0) << "signal " << exit->signal.value_or(0) << "\n" << run.out() << run.err();
  EXPECT_NE(run.out().find("Shutting down..."), std::string::npos);
  EXPECT_EQ(run.out().find("exiting at once"), std::string::npos);
}

TEST_F(SingleEndpoint, CtrlCWhileAMessageWaitsForTheCloudStopsCleanly) {
  // Ctrl-C as the cloud's answer comes in: the stop cancels the connection while its
  // request completes. Several rounds, since the two meet only now and then.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    accept_messages_after(0ms);
    ChildProcess& run = serve(endpoint_config("ep-6", "astm"));
    const unsigned short port = listening_port(run);
    ASSERT_NE(port, 0) << run.out() << run.err();
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_NO_FATAL_FAILURE(send_short_astm_transmission(fd));
    ASSERT_TRUE(cloud.wait_action("create_message", 5s, round).has_value()) << run.out();
    stop();
    ::close(fd);
  }
}

// Everything in the files of `folder` whose names start with `prefix`.
std::string files_text(const std::filesystem::path& folder, const std::string& prefix) {
  std::string text;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (!e.path().filename().string().starts_with(prefix)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    text += all.str();
  }
  return text;
}

// A console nobody reads (standard output a full pipe) costs the daily file and the endpoint
// file none of their lines, and a SIGTERM still ends the run with its usual status: the files
// get every line logged before it, the console only what it takes in a short time.
TEST_F(SingleEndpoint, AConsoleNobodyReadsCostsTheFilesNothingAndHoldsUpNoStop) {
  const auto limit = testing::limit_from_env("VORLENT_STUCK_CONSOLE_LIMIT_MS", 20s);
  accept_messages_after(0ms);
  const auto endpoint_logs = home.path() / "endpoint-logs";
  auto config = endpoint_config("ep-quiet", "hl7");
  config["enable_tcp_persistent_logging"] = true;
  config["persistent_log_file_path"] = endpoint_logs.string();
  serve("ep-quiet", config, /*read_stdout=*/false);
  const auto daily_logs = home.path() / "data" / "vorlent-app" / "logs";
  const auto daily = [&] { return files_text(daily_logs, "ep-quiet."); };
  const auto endpoint = [&] { return files_text(endpoint_logs, "tcp_server_ep-quiet_"); };

  // The port, from the daily file.
  static const std::regex serving("Listening on port ([0-9]+)\\. Press Ctrl-C to stop\\.");
  std::smatch m;
  std::string text;
  ASSERT_TRUE(testing::eventually([&] { return std::regex_search(text = daily(), m, serving); }, limit)) << text;
  const auto port = static_cast<unsigned short>(std::stoi(m[1]));

  // Far more lines than the pipe holds (4 KiB).
  constexpr int kMessages = 200;
  const int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = fmt::format("QUIET{:04}", i);
    ASSERT_TRUE(write_all(fd, mllp_frame(hl7_result_message(id))));
    const auto reply = read_mllp_reply(fd);
    ASSERT_TRUE(reply.has_value()) << i;
    ASSERT_NE(reply->find("MSA|AA|" + id), std::string::npos) << *reply;
  }
  ::close(fd);
  const auto every_message = [&](const std::string& file) {
    for (int i = 0; i < kMessages; ++i) {
      if (file.find(fmt::format("MSA|AA|QUIET{:04}", i)) == std::string::npos) return false;
    }
    return true;
  };
  EXPECT_TRUE(testing::eventually([&] { return every_message(daily()); }, limit));
  EXPECT_TRUE(testing::eventually([&] { return every_message(endpoint()); }, limit));

  child->signal(SIGTERM);
  const auto exit = child->wait_exit(limit);
  ASSERT_TRUE(exit.has_value()) << "the run did not end";
  EXPECT_EQ(exit->status, 0) << "signal " << exit->signal.value_or(0) << "\n" << child->err();
  const std::string last = daily();
  EXPECT_TRUE(every_message(last));
  EXPECT_NE(last.find("Shutting down..."), std::string::npos);
  EXPECT_TRUE(every_message(endpoint()));
}

}  // namespace
}  // namespace vorlent::test
