// The task of one cable event: the answer frame, failures that answer nothing, an
// instruction without time left, the ACK already given during the handshake, and held and
// plain sends side by side.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "client_mode.hpp"
#include "client_mode/analyzer.hpp"
#include "client_mode/held.hpp"
#include "rt/channel.hpp"
#include "support/astm_script.hpp"
#include "ws/harness.hpp"

namespace vorlent::client_mode {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::expect;
using test::expect_closed;
using test::pause;
using test::send;
using test::until;

// The tests compare this identifier as text, because the task must copy it into the "identifier"
// field of each answer frame exactly as it was given.
const std::string kIdentifier = R"({"channel":"TCPServerChannel","endpoint_id":"ep-1"})";

// Each test gets a fresh log capture, runtime and held table. The analyzer is optional so a test
// can build it on rt.io and, where a refused connect is wanted, destroy it again.
class HandleSend : public ::testing::Test {
 protected:
  // Runs the task for `message` to its end; gives the frames it answered with.
  std::vector<std::string> handle(const std::string& message) {
    // The frames go through an unbounded channel, so the task never blocks when it answers. Once
    // rt.run returns, try_recv drains whatever was pushed, which gives an empty vector when the
    // task answered nothing.
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    rt.run(handle_send_via_tcp(kIdentifier, json::parse(message), tx, table));
    std::vector<std::string> frames;
    while (auto f = rx.try_recv()) frames.push_back(std::move(*f));
    return frames;
  }
  // std::async runs handle on its own thread. A test can then keep a held send in flight while it
  // issues another one. The message is captured by value because the caller's temporary is gone
  // before that thread reads it.
  std::future<std::vector<std::string>> start(const std::string& message) {
    return std::async(std::launch::async, [this, message] { return handle(message); });
  }
  // An instruction to the analyzer with `extra` keys in its payload.
  std::string instruction(const std::string& extra, const std::string& action = "send_via_tcp_action") const {
    // Doubled braces are fmt's literal braces. `extra` is spliced right after the source object,
    // so it must start with a comma: `,"data":"x"` gives a payload of {"source":{...},"data":"x"}.
    return fmt::format(R"({{"action":"{}","payload":{{"source":{{"ip":"127.0.0.1","port":{}}}{}}}}})", action,
                       analyzer->port(), extra);
  }
  // Matches the address text the task writes into its log lines, so expected warnings can be built
  // from it.
  std::string target() const { return "127.0.0.1:" + std::to_string(analyzer->port()); }

  testing::LogCapture log;
  testing::Runtime rt;
  // One table is shared by every handle call in a test, so a held connection opened by one call
  // stays in it for later calls.
  held::Table table;
  std::optional<test::ScriptedAnalyzer> analyzer;
};

TEST_F(HandleSend, AnswersWithTheAnalyzersReplyInTheResponseFrame) {
  const std::string reply = test::mllp_block({"MSH|^~\\&|LAB", "MSA|AA|1"});
  analyzer.emplace(rt.io, std::vector<test::ScriptedAnalyzer::Script>{{expect("MSH|1\r"), send(reply), expect_closed()}});
  const auto frames =
      handle(instruction(R"(,"data":"MSH|1\r","format":"hl7","action_run_id":"run-1","bidirectional":true)"));
  EXPECT_EQ(analyzer->failures(), std::vector<std::string>{});
  ASSERT_EQ(frames.size(), 1U);
  const std::string data =
      R"({"format":"hl7","source":{"ip":"127.0.0.1","port":)" + std::to_string(analyzer->port()) +
      R"(},"action_run_id":"run-1","mllp":true,"data":"\u000bMSH|^~\\&|LAB\rMSA|AA|1\r\u001c\r","action":"send_via_tcp_action_response"})";
  json::object frame;
  frame["command"] = "message";
  frame["identifier"] = kIdentifier;
  frame["data"] = data;
  // Building the expected frame and serializing it checks the key order and the escaping exactly,
  // not just the parsed content.
  EXPECT_EQ(frames[0], json::serialize(frame));
  // The doubled backslash shows that the inner JSON was escaped a second time when it was embedded
  // as the outer "data" string.
  EXPECT_TRUE(frames[0].find(R"(\\u000bMSH)") != std::string::npos) << frames[0];
}

TEST_F(HandleSend, AFailedSendIsLoggedAndAnswersNothing) {
  analyzer.emplace(rt.io, std::vector<test::ScriptedAnalyzer::Script>{});
  // Taking a port from a live analyzer and then destroying it leaves an address where nothing
  // listens, so the connect is refused.
  const auto port = analyzer->port();
  analyzer.reset();  // nothing listens there any more
  const auto frames = handle(fmt::format(
      R"({{"action":"send_via_tcp_action","payload":{{"source":{{"ip":"127.0.0.1","port":{}}},"data":"x"}}}})", port));
  // A failed connect sends no frame at all; only the warning, with the system's error text,
  // records it.
  EXPECT_EQ(frames, std::vector<std::string>{});
  EXPECT_TRUE(log.contains(fmt::format(
      "warning vorlent_engine::client_mode: send_via_tcp to 127.0.0.1:{} failed: Connection refused", port)));
}

TEST_F(HandleSend, NoTimeLeftOrNoInstructionDialsNothing) {
  analyzer.emplace(rt.io, std::vector<test::ScriptedAnalyzer::Script>{{expect("never")}});
  // parse_request turns each of these into an empty timeout (see request_test). The task then
  // refuses to dial and logs one "not sent" warning per attempt.
  for (const std::string timeout : {"0", "-1", R"("abc")", "true"}) {
    SCOPED_TRACE(timeout);
    EXPECT_EQ(handle(instruction(R"(,"data":"x","timeout_seconds":)" + timeout)), std::vector<std::string>{});
  }
  // A payload that is not an object makes the instruction unreadable, and it is dropped without
  // any warning. This is why four warnings are counted below, not five.
  EXPECT_EQ(handle(R"({"action":"send_via_tcp_action","payload":"x"})"), std::vector<std::string>{});
  // The pause gives any stray connect time to reach the analyzer before accepted() is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(analyzer->accepted(), 0);
  const std::string line = "warning vorlent_engine::client_mode: send_via_tcp to " + target() +
                           " not sent: Ostravine asked for a wait that has already run out";
  const std::string text = log.text();
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  EXPECT_EQ(n, 4U);
  // No "failed" line means no attempt got as far as a connect.
  EXPECT_EQ(text.find("failed"), std::string::npos);
}

TEST_F(HandleSend, AnAckGivenDuringTheHandshakeIsNotSentAgain) {
  using test::astm::ACK;
  using test::astm::ENQ;
  using test::astm::EOT;
  // There are three scripted connections, taken in order: an ENQ handshake where the analyzer
  // itself answers ACK, a plain "x" exchange, and one that only receives the ACK sent by a
  // response instruction.
  analyzer.emplace(rt.io, std::vector<test::ScriptedAnalyzer::Script>{
                              {expect(ENQ), send(ACK), expect(EOT), expect_closed()},
                              {expect("x"), send("y"), expect_closed()},
                              {expect(ACK), expect_closed()}});
  const std::string ack_response =
      instruction(R"(,"data":"\u0006","format":"astm")", "send_via_tcp_action_bidirectional_response");
  // Data given as an array led by ENQ makes an ENQ-led ASTM send. It uses the first script and
  // answers with one frame.
  EXPECT_EQ(handle(instruction(R"(,"data":["\u0005"],"format":"astm")")).size(), 1U);  // ENQ-led
  // The handshake already acknowledged the answer, so this ACK response is skipped. No frame is
  // sent and no connection is made, so accepted() stays at 1.
  EXPECT_EQ(handle(ack_response), std::vector<std::string>{});
  EXPECT_TRUE(log.contains("debug vorlent_engine::client_mode: skipping Ostravine's ASTM <ACK> to " + target() +
                           "; the answer was acknowledged during the handshake"));
  EXPECT_EQ(analyzer->accepted(), 1);

  // After a plain ASTM send, the same ACK response is really sent on a new connection.
  EXPECT_EQ(handle(instruction(R"(,"data":"x","format":"astm")")).size(), 1U);  // a plain ASTM send
  const auto frames = handle(ack_response);
  ASSERT_EQ(frames.size(), 1U);
  // The empty data shows that the ACK's connection returned no reply bytes.
  EXPECT_NE(frames[0].find(R"(\"data\":\"\")"), std::string::npos) << frames[0];
  EXPECT_EQ(analyzer->failures(), std::vector<std::string>{});
  EXPECT_EQ(analyzer->accepted(), 3);
}

TEST_F(HandleSend, APlainSendNeverWaitsForAHeldOne) {
  // The held send is answered only once the plain one is done.
  std::atomic<bool> plain_done{false};
  // The held script blocks in until() until plain_done is set. If the plain send waited for the
  // held one, neither would ever finish, and held.get() would hang.
  analyzer.emplace(rt.io, std::vector<test::ScriptedAnalyzer::Script>{
                              {expect("held"), until([&] { return plain_done.load(); }), send("h")},
                              {expect("plain"), send("p"), expect_closed()}});
  // The string "yes" counts as keeping the connection open, and 60 s gives the held send room to
  // wait.
  auto held = start(instruction(R"(,"data":"held","keep_connection_open":"yes","timeout_seconds":60)"));
  // Waiting for the first accept ensures the held send owns its connection before the plain send
  // starts.
  ASSERT_TRUE(testing::eventually([&] { return analyzer->accepted() == 1; }));
  const auto plain = handle(instruction(R"(,"data":"plain")"));
  // This is set only after the plain answer came back, so the held reply provably arrives later.
  plain_done = true;
  ASSERT_EQ(plain.size(), 1U);
  EXPECT_NE(plain[0].find(R"(\"data\":\"p\")"), std::string::npos);
  const auto held_frames = held.get();
  ASSERT_EQ(held_frames.size(), 1U);
  EXPECT_NE(held_frames[0].find(R"(\"data\":\"h\")"), std::string::npos);
  EXPECT_EQ(analyzer->failures(), std::vector<std::string>{});
  EXPECT_EQ(analyzer->accepted(), 2);
}

TEST_F(HandleSend, AHostNameIsResolvedAndHeldApartFromItsAddress) {
  analyzer.emplace(rt.io, std::vector<test::ScriptedAnalyzer::Script>{{expect("by name"), send("n")},
                                                                      {expect("by address"), send("a")}});
  // There is no "action" key, which shows the instruction is read without one; "localhost" has to
  // be resolved before it is dialed.
  const std::string by_name = fmt::format(
      R"({{"payload":{{"source":{{"ip":"localhost","port":{}}},"data":"by name","keep_connection_open":true}}}})",
      analyzer->port());
  const auto named = handle(by_name);
  ASSERT_EQ(named.size(), 1U) << log.text();
  EXPECT_NE(named[0].find(R"(\"data\":\"n\")"), std::string::npos);
  EXPECT_EQ(handle(instruction(R"(,"data":"by address","keep_connection_open":true)")).size(), 1U);
  EXPECT_EQ(analyzer->failures(), std::vector<std::string>{});
  EXPECT_EQ(analyzer->accepted(), 2);
  // The name and its resolved address are kept as two separate slots even though both reach the
  // same listener. Each opened its own connection.
  EXPECT_EQ(table.size(), 2U);
}

// Stopping the task (the runtime shutting down) closes its connection and frees the held
// slot at once, long before the read would have given up.
TEST_F(HandleSend, ACancelledSendClosesItsConnectionAndFreesTheSlot) {
  // The analyzer thread sets this after it reads "one". From then on the task is waiting for a
  // reply that never comes.
  std::atomic<bool> written{false};
  analyzer.emplace(rt.io, std::vector<test::ScriptedAnalyzer::Script>{
                              {expect("one"), test::act([&] { written = true; }), expect_closed()},
                              {expect("two"), send("r2")}});
  // The task runs on a strand with a cancellation slot bound through use_future. The future
  // becomes ready when the coroutine ends, including when it is cancelled.
  auto strand = asio::make_strand(rt.io);
  asio::cancellation_signal stop;
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  auto done = asio::co_spawn(
      strand,
      handle_send_via_tcp(
          kIdentifier,
          json::parse(instruction(R"(,"data":"one","keep_connection_open":true,"timeout_seconds":3600)")), tx, table),
      asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  ASSERT_TRUE(testing::eventually([&] { return written.load(); }));
  // cancellation_signal is not thread-safe, so emit is posted onto the task's own strand instead
  // of being called from the test thread.
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  // Far within the hour the read would wait.
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  // A second held send to the same address is answered on a new connection, which shows the
  // cancelled send released its slot.
  const auto frames = handle(instruction(R"(,"data":"two","keep_connection_open":true)"));
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_NE(frames[0].find(R"(\"data\":\"r2\")"), std::string::npos) << frames[0];
  // The cancelled task put no frame on its channel.
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(analyzer->failures(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlent::client_mode
