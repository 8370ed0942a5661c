// Held connections: sends to one address share one connection one after the other, a busy
// slot is given up in time, a connection the analyzer closed or left idle is replaced, and
// bytes that arrived between sends are dropped.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client_mode/analyzer.hpp"
#include "client_mode/held.hpp"
#include "ws/harness.hpp"

namespace vorlent::client_mode::held {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::act;
using test::close_stream;
using test::expect;
using test::expect_closed;
using test::pause;
using test::send;

// The idle rule's clock, moved on by hand.
struct FakeClock {
  // `base` is fixed once. `offset` sits behind a shared_ptr, so the `now` function copied into a
  // Table sees every advance(). For example, 599 s and then 600 s read as base + 1199 s.
  Clock::time_point base = Clock::now();
  std::shared_ptr<std::atomic<Clock::rep>> offset = std::make_shared<std::atomic<Clock::rep>>(0);
  void advance(Clock::duration d) const { *offset += d.count(); }
  // The 60 s default keeps sweeps out of most tests; the sweeper test passes 20 ms.
  Options options(Clock::duration sweep_interval = 60s) const {
    Options o;
    o.sweep_interval = sweep_interval;
    // The lambda copies `base` and the shared_ptr rather than the FakeClock, so the Options stay
    // valid after the clock object is gone.
    o.now = [base = base, offset = offset] { return base + Clock::duration(offset->load()); };
    return o;
  }
};

class HeldSends : public ::testing::Test {
 protected:
  // The deadline is now + timeout and the margin is margin_for(timeout). The default 10000 ms
  // gives a 2 s margin.
  std::future<SendResult> start(Table& table, const std::string& data, std::chrono::milliseconds timeout = 10000ms) {
    auto request = test::request_to(analyzer->port(), {data});
    request.keep_connection_open = true;
    request.timeout = timeout;
    // The request is taken by value so it lives in the coroutine frame across suspension. The
    // table is taken by reference, so it must outlive the returned future.
    auto exchanging = [](Table& t, SendViaTcpRequest r) -> asio::awaitable<SendResult> {
      const auto deadline = Clock::now() + *r.timeout;
      auto sending = t.exchange(r, deadline, margin_for(*r.timeout));
      co_return co_await std::move(sending);
    };
    return asio::co_spawn(rt.io, exchanging(table, std::move(request)), asio::use_future);
  }
  std::string answer(std::future<SendResult> f) {
    // The 20 s cap turns a hang into a visible "(no answer)" mismatch instead of a stuck test.
    if (f.wait_for(20s) != std::future_status::ready) return "(no answer)";
    auto r = f.get();
    // A success gives the reply data and a failure gives "error: " plus its message, so one string
    // comparison checks either outcome.
    return r ? std::string(r->data.as_string()) : "error: " + r.error().text();
  }
  // "one", then, once the analyzer signalled, "two" on a fresh table.
  void send_one_then_two_after_the_signal() {
    Table table;
    EXPECT_EQ(answer(start(table, "one")), "r1");
    ASSERT_TRUE(testing::eventually([&] { return signalled.load(); }));
    // After the signal, the pause lets the close or the stray bytes arrive before "two" uses the
    // connection.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(answer(start(table, "two")), "r2");
    EXPECT_EQ(analyzer->failures(), std::vector<std::string>{});
  }
  std::string opened() const { return "opened held connection to 127.0.0.1:" + std::to_string(analyzer->port()); }
  std::size_t times(const std::string& what) {
    const std::string text = log.text();
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping occurrences are counted too.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  testing::LogCapture log;
  testing::Runtime rt;
  std::optional<test::ScriptedAnalyzer> analyzer;
  std::atomic<bool> signalled{false};
};

TEST_F(HeldSends, TwoSendsAtOnceShareOneConnectionOneAfterTheOther) {
  analyzer.emplace(rt.io, std::vector<test::ScriptedAnalyzer::Script>{
                              {expect("one"), pause(300ms), send("r1"), expect("two"), send("r2")}});
  Table table;
  auto first = start(table, "one");
  ASSERT_TRUE(testing::eventually([&] { return analyzer->accepted() == 1; }));
  auto second = start(table, "two");
  EXPECT_EQ(answer(std::move(first)), "r1");
  EXPECT_EQ(answer(std::move(second)), "r2");
  EXPECT_EQ(analyzer->failures(), std::vector<std::string>{});
  EXPECT_EQ(analyzer->accepted(), 1);
  EXPECT_EQ(times(opened()), 1U);
  EXPECT_TRUE(log.contains("info vorlent_engine::client_mode::held: " + opened()));
}

TEST_F(HeldSends, ABusySlotIsGivenUpWhenOnlyTheMarginIsLeft) {
  analyzer.emplace(rt.io, std::vector<test::ScriptedAnalyzer::Script>{{expect("one"), pause(1500ms), send("r1")}});
  Table table;
  auto first = start(table, "one");
  ASSERT_TRUE(testing::eventually([&] { return analyzer->accepted() == 1; }));
  const auto started = Clock::now();
  // margin_for(1 s) is 500 ms, so the second send waits for the busy slot only until 0.5 s before
  // its deadline. It then gives up without writing anything.
  auto second = start(table, "two", 1000ms);  // waits 1 s - 0.5 s margin
  EXPECT_EQ(answer(std::move(second)),
            "error: an earlier send still holds the connection and Ostravine will stop waiting first; not sent");
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 450ms);
  // The wait must end after the margin point but before the first send's 1500 ms pause ends.
  EXPECT_LT(waited, 1400ms);  // not until the first send ended
  EXPECT_EQ(answer(std::move(first)), "r1");
  EXPECT_EQ(analyzer->failures(), std::vector<std::string>{});
}

TEST_F(HeldSends, AConnectionThePeerClosedIsReplaced) {
  // The first connection is closed right after "r1". The next send finds it dead, logs the
  // reconnect and opens a second one, so there are two accepts and two "opened" lines.
  analyzer.emplace(rt.io, std::vector<test::ScriptedAnalyzer::Script>{
                              {expect("one"), send("r1"), close_stream(), act([this] { signalled = true; })},
                              {expect("two"), send("r2")}});
  send_one_then_two_after_the_signal();
  EXPECT_EQ(analyzer->accepted(), 2);
  EXPECT_TRUE(log.contains("info vorlent_engine::client_mode::held: held connection to 127.0.0.1:" +
                           std::to_string(analyzer->port()) + " was closed by the peer; reconnecting"));
  EXPECT_EQ(times(opened()), 2U);
}

TEST_F(HeldSends, BytesBetweenSendsAreLoggedAndDropped) {
  analyzer.emplace(rt.io, std::vector<test::ScriptedAnalyzer::Script>{
                              {expect("one"), send("r1"), pause(200ms), send("\x02stray\x03" "bytes"),
                               act([this] { signalled = true; }), expect("two"), send("r2")}});
  send_one_then_two_after_the_signal();
  EXPECT_EQ(analyzer->accepted(), 1);
  EXPECT_TRUE(log.contains("warning vorlent_engine::client_mode::held: discarded 12 bytes from 127.0.0.1:" +
                           std::to_string(analyzer->port()) + " that arrived between sends: <STX>stray<ETX>bytes"));
}

TEST_F(HeldSends, AConnectionIdleForTenMinutesIsReplacedAtItsNextUse) {
  analyzer.emplace(rt.io, std::vector<test::ScriptedAnalyzer::Script>{
                              {expect("one"), send("r1"), expect("two"), send("r2"), expect_closed()},
                              {expect("three"), send("r3")}});
  FakeClock clock;
  Table table(clock.options());
  EXPECT_EQ(answer(start(table, "one")), "r1");
  // 599 s is under the ten-minute limit, so "two" reuses the first connection.
  clock.advance(599s);
  EXPECT_EQ(answer(start(table, "two")), "r2");  // 599 s: still fit
  // At least 600 s have now passed since either earlier send, so the first connection is closed
  // (its script expects that) and "three" opens a second one.
  clock.advance(600s);
  EXPECT_EQ(answer(start(table, "three")), "r3");
  EXPECT_EQ(analyzer->failures(), std::vector<std::string>{});
  EXPECT_EQ(analyzer->accepted(), 2);
  EXPECT_TRUE(log.contains("info vorlent_engine::client_mode::held: closing idle held connection to 127.0.0.1:" +
                           std::to_string(analyzer->port())));
}

TEST_F(HeldSends, TheSweeperClosesIdleConnectionsAndForgetsTheirSlots) {
  analyzer.emplace(rt.io, std::vector<test::ScriptedAnalyzer::Script>{{expect("one"), send("r1"), expect_closed()}});
  FakeClock clock;
  // With a 20 ms sweep interval, the real 100 ms sleep lets several sweeps run while the fake
  // clock still reads zero. Each of them must leave the slot alone.
  Table table(clock.options(20ms));
  EXPECT_EQ(answer(start(table, "one")), "r1");
  std::this_thread::sleep_for(100ms);  // sweeps that find it young
  EXPECT_EQ(table.size(), 1U);
  clock.advance(600s);
  // Once the clock moves on by 600 s, a sweep closes the connection and removes its slot; the log
  // line is expected exactly once.
  EXPECT_TRUE(testing::eventually([&] { return table.size() == 0; }));
  EXPECT_EQ(analyzer->failures(), std::vector<std::string>{});
  EXPECT_EQ(times("closing idle held connection to 127.0.0.1:" + std::to_string(analyzer->port())), 1U);
}

}  // namespace
}  // namespace vorlent::client_mode::held
