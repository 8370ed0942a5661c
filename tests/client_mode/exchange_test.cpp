// One send on a fresh connection to a scripted analyzer: the plain write and read, the
// bidirectional read up to the MLLP end block, and the ASTM sender's handshake, frames,
// resends, refusals and answer transmission.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_mode.hpp"
#include "client_mode/analyzer.hpp"
#include "support/eventually.hpp"
#include "protocol/ascii.hpp"
#include "support/astm_script.hpp"
#include "ws/harness.hpp"

namespace vorlent::client_mode {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::AnalyzerStep;
using test::close_stream;
using test::expect;
using test::expect_closed;
using test::expect_silence;
using test::pause;
using test::send;
using test::astm::ACK;
using test::astm::ENQ;
using test::astm::EOT;
using test::astm::NAK;

// Mirrors one connector send: connect, then send_and_read on that socket with the same deadline
// and margin. A failed connect is returned as the send's error, and nothing is written.
asio::awaitable<SendResult> dial_and_send(SendViaTcpRequest request, Clock::time_point deadline,
                                          Clock::duration margin) {
  auto connecting = connect(request, deadline, margin);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return connected.error();
  asio::ip::tcp::socket stream = std::move(*connected);
  auto sending = send_and_read(stream, request, deadline, margin);
  co_return co_await std::move(sending);
}

// The tables fill these fields by position. After data come error, reusable, logged,
// bidirectional, bidirectional_response and timeout, so a case that sets a later field must spell
// out every field before it.
struct Case {
  const char* name;
  std::vector<std::string> parts;
  std::optional<std::string> format;
  std::vector<AnalyzerStep> script;
  json::value data;            // the outcome's data, when the send succeeds
  // An empty error means the case expects success; run_cases chooses its branch by this.
  std::string error = {};      // the failure's text, when it fails
  bool reusable = true;
  std::vector<std::string> logged = {};  // lines the send logs ({port}: the analyzer's port)
  bool bidirectional = false;
  bool bidirectional_response = false;
  std::chrono::milliseconds timeout = 10s;
};

// Counts occurrences that do not overlap, because each search resumes after the previous match.
// For example, "aa" in "aaa" counts once.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Every case gets a fresh log capture, runtime and analyzer, so nothing a script leaves behind
// reaches the next case. The analyzer plays the case's single script on the first connection.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    testing::Runtime rt;
    test::ScriptedAnalyzer analyzer(rt.io, {c.script});
    auto request = test::request_to(analyzer.port(), c.parts, c.format);
    request.bidirectional = c.bidirectional;
    request.bidirectional_response = c.bidirectional_response;
    request.timeout = c.timeout;
    // The deadline and the margin both come from c.timeout. That is why the 1000 ms cases end with
    // "read timed out" instead of waiting the default 10 s.
    const auto deadline = Clock::now() + c.timeout;
    const auto result = rt.run(dial_and_send(request, deadline, margin_for(c.timeout)));
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(json::serialize(result->data), json::serialize(c.data));
      EXPECT_EQ(result->reusable, c.reusable);
    } else {
      ASSERT_FALSE(result.has_value()) << json::serialize(result->data);
      EXPECT_EQ(result.error().text(), c.error);
    }
    // failures() waits for the script to finish. A step the send skipped, such as an expected EOT
    // that was never written, shows up here even when the result matched.
    EXPECT_EQ(analyzer.failures(), std::vector<std::string>{});
    for (const auto& line : c.logged) {
      std::string expected = line;
      // 6 is the length of "{port}", which is replaced by the analyzer's actual port.
      if (auto at = expected.find("{port}"); at != std::string::npos)
        expected.replace(at, 6, std::to_string(analyzer.port()));
      // Each expected line must appear exactly once, and wait_for gives it up to 2 s to be
      // written.
      EXPECT_TRUE(log.wait_for(expected, 2000ms)) << expected;
      EXPECT_EQ(count(log.text(), expected), 1U) << expected;
    }
  }
}

// Wraps bytes as a JSON string, the shape a plain send's data takes.
json::value text(std::string s) { return json::string(std::move(s)); }

TEST(SendExchange, PlainAndBidirectionalSends) {
  const std::string msg = test::mllp_block({"MSH|^~\\&|LIS|LAB", "ORC|NW|1"});
  // In the closing case, reusable is false and the answer is empty. A plain send returns only its
  // first read, even without an end block. The bidirectional reply keeps reading across both 300
  // ms pauses until the end block arrives, or until the analyzer closes. The last case writes its
  // text and reads nothing, so its data is empty.
  const std::vector<Case> cases = {
      {"cloud text goes out as instrument bytes and the answer comes back as UTF-8",
       {"MSH|caf\xC3\xA9|\xE2\x82\xAC"}, std::nullopt,
       {expect("MSH|caf\xE9|\xE2\x82\xAC"), send("ACK|\xE9"), expect_closed()},
       text("ACK|\xC3\xA9")},
      {"no framing is added, whatever the format", {"A", "B"}, "hl7",
       {expect("AB"), send("ok"), expect_closed()}, text("ok")},
      {"the analyzer closes: empty answer, not reusable", {msg}, "hl7",
       {expect(msg), close_stream()}, text(""), "", false},
      {"a plain send takes one read only", {msg}, "hl7",
       {expect(msg), send("\x0bMSH|A\r"), expect_closed()}, text("\x0bMSH|A\r")},
      {"a bidirectional reply in three segments", {msg}, "hl7",
       {expect(msg), send("\x0bMSH|A\r"), pause(300ms), send("MSA|AA|1\r"), pause(300ms), send("\x1c\r"),
        expect_closed()},
       text("\x0bMSH|A\rMSA|AA|1\r\x1c\r"), "", true, {}, true},
      {"a bidirectional read ends when the analyzer closes", {msg}, "hl7",
       {expect(msg), send("\x0bMSH|A\r"), close_stream()}, text("\x0bMSH|A\r"), "", false, {}, true},
      {"nothing arrives within the wait", {msg}, "hl7", {expect(msg), expect_closed()}, {}, "read timed out",
       true, {}, false, false, 1000ms},
      {"a bidirectional response is written and nothing is read", {"ACK-TEXT"}, "hl7",
       {expect("ACK-TEXT"), expect_closed()}, text(""), "", true, {}, false, true},
  };
  run_cases(cases);
}

TEST(SendExchange, AstmSender) {
  const std::string f1 = test::astm::frame(1, "H|\\^&");
  const std::string f2 = test::astm::frame(2, "L|1|N");
  const std::string answer = test::astm::frame(1, "R|1|^^^GLU|5.4");
  // acks(n) is the data of a successful ASTM send: one acknowledgement byte per ENQ or frame that
  // was acknowledged. For example, an ENQ and two frames give acks(3).
  const auto acks = [](int n) { return text(std::string(static_cast<std::size_t>(n), '\x06')); };
  // Notes on particular cases. An EOT part stops the frames that follow it. Six NAKs on one frame
  // abort the send with EOT, and the connection stays reusable. A second ACK that arrives with the
  // ENQ's ACK is taken as the first frame's reply. Bytes left over are logged and dropped. In the
  // bidirectional case the noise before the analyzer's ENQ is discarded, and the data becomes an
  // array of the acks and the received transmission. A first part longer than the ENQ, or the
  // format spelled in upper case, makes a plain send with no EOT.
  const std::vector<Case> cases = {
      {"ENQ alone", {ENQ}, "astm", {expect(ENQ), send(ACK), expect(EOT), expect_closed()}, acks(1)},
      {"two frames", {ENQ, f1, f2}, "astm",
       {expect(ENQ), send(ACK), expect(f1), send(ACK), expect(f2), send(ACK), expect(EOT), expect_closed()},
       acks(3)},
      {"an EOT part ends the frames", {ENQ, f1, EOT, f2}, "astm",
       {expect(ENQ), send(ACK), expect(f1), send(ACK), expect(EOT), expect_closed()}, acks(2)},
      {"busy", {ENQ, f1}, "astm", {expect(ENQ), send(NAK), expect_closed()}, {},
       "the receiver answered <ENQ> with <NAK> (busy); not sent"},
      {"contention", {ENQ, f1}, "astm", {expect(ENQ), send(ENQ), expect_closed()}, {},
       "the receiver sent <ENQ> at the same time (contention); not sent"},
      {"unexpected reply to ENQ", {ENQ, f1}, "astm", {expect(ENQ), send("A"), expect_closed()}, {},
       "unexpected reply 0x41 to <ENQ>; not sent"},
      {"a frame NAKed twice, then ACKed", {ENQ, f1}, "astm",
       {expect(ENQ), send(ACK), expect(f1), send(NAK), expect(f1), send(NAK), expect(f1), send(ACK), expect(EOT),
        expect_closed()},
       acks(2), "", true,
       {"warning vorlent_engine::client_mode::astm: frame rejected with <NAK> (attempt 1 of 6)",
        "warning vorlent_engine::client_mode::astm: frame rejected with <NAK> (attempt 2 of 6)"}},
      {"a frame NAKed six times", {ENQ, f1, f2}, "astm",
       {expect(ENQ), send(ACK), expect(f1), send(NAK), expect(f1), send(NAK), expect(f1), send(NAK), expect(f1),
        send(NAK), expect(f1), send(NAK), expect(f1), send(NAK), expect(EOT), expect_closed()},
       {}, "frame rejected 6 times; transmission aborted", true,
       {"frame rejected with <NAK> (attempt 6 of 6)"}},
      {"EOT interrupts", {ENQ, f1, f2}, "astm", {expect(ENQ), send(ACK), expect(f1), send(EOT), expect_closed()},
       {}, "the receiver interrupted the transmission with <EOT>"},
      {"unexpected reply to a frame", {ENQ, f1}, "astm", {expect(ENQ), send(ACK), expect(f1), send("A"), expect_closed()},
       {}, "unexpected reply 0x41 to a frame"},
      {"closed mid-transmission", {ENQ, f1}, "astm", {expect(ENQ), send(ACK), expect(f1), close_stream()}, {},
       "the receiver closed the connection mid-transmission"},
      {"silent after a frame", {ENQ, f1}, "astm", {expect(ENQ), send(ACK), expect(f1), expect_closed()}, {},
       "read timed out", true, {}, false, false, 1000ms},
      {"a byte that came with the ENQ's ACK answers the first frame", {ENQ, f1}, "astm",
       {expect(ENQ), send(ACK + ACK), expect(f1), expect(EOT), expect_closed()}, acks(2)},
      {"bytes left after the transmission are dropped", {ENQ}, "astm",
       {expect(ENQ), send(ACK + "xy"), expect(EOT), expect_closed()}, acks(1), "", true,
       {"warning vorlent_engine::client_mode::astm: 2 unexpected bytes from 127.0.0.1:{port} after the "
        "transmission ended"}},
      {"bidirectional: the analyzer's answer is received and acknowledged", {ENQ, f1}, "astm",
       {expect(ENQ), send(ACK), expect(f1), send(ACK), expect(EOT), send("noise" + ENQ), expect(ACK), send(answer),
        expect(ACK), send(EOT), expect_closed()},
       json::array{"\x06\x06", ENQ + answer + EOT}, "", true, {}, true},
      {"ENQ with more text in the first part is a plain send", {ENQ + "H|"}, "astm",
       {expect(ENQ + "H|"), send(ACK), expect_closed()}, acks(1)},
      {"format ASTM (upper case) is a plain send", {ENQ}, "ASTM", {expect(ENQ), send(ACK), expect_closed()},
       acks(1)},
  };
  run_cases(cases);
}

// A 1 s margin is more than the 500 ms left, so the send refuses before writing. The script
// expects 300 ms of silence and then the close, which shows that no byte went out.
TEST(SendExchange, TooLittleTimeLeftWritesNothing) {
  testing::Runtime rt;
  test::ScriptedAnalyzer analyzer(rt.io, {{expect_silence(300ms), expect_closed()}});
  auto request = test::request_to(analyzer.port(), {ENQ, "frame"}, "astm");
  // The deadline is 500 ms away and the margin is 1 s.
  const auto result = rt.run(dial_and_send(request, Clock::now() + 500ms, 1s));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "too little time left before Ostravine stops waiting; not sent");
  EXPECT_EQ(analyzer.failures(), std::vector<std::string>{});
}

// When a timer of the caller's executor set for `at` fires.
boost::asio::awaitable<Clock::time_point> time_reached(Clock::time_point at) {
  // The timer runs on the caller's executor, so the time it reports is when this runtime actually
  // got to the deadline.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
  // as_tuple keeps a timer error from throwing, so the coroutine always returns the time.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return Clock::now();
}

// Every wait of a send ends with Ostravine's: a write the analyzer never takes, and an
// answer that trickles in without its end block.
TEST(SendExchange, NoSendOutlivesItsDeadline) {
  // Both blocks share this runtime, and each has its own analyzer.
  testing::Runtime rt;
  {
    // The deadline leaves a loaded machine's connect well inside it; the analyzer takes
    // nothing until long after it.
    const auto span = vorlent::testing::limit_from_env("VORLENT_SEND_DEADLINE_MS", 8s);
    // The analyzer stays silent for 500 ms longer than the deadline span, so the send cannot
    // finish by itself.
    std::vector<AnalyzerStep> silent = {pause(span + 500ms)};
    test::ScriptedAnalyzer analyzer(rt.io, {silent});
    // 16 MiB is far more than a peer that reads nothing will take, so the write itself has to wait
    // until the deadline.
    auto request = test::request_to(analyzer.port(), {std::string(16 << 20, 'x')});
    const auto started = Clock::now();
    // When the runtime itself gets to the deadline: a loaded machine runs its timers late,
    // the send's included, so the send's end is measured from there.
    auto deadline_reached = asio::co_spawn(rt.io, time_reached(started + span), asio::use_future);
    // The margin here is 500 ms.
    const auto result = rt.run(dial_and_send(request, started + span, 500ms));
    const auto ended = Clock::now();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "write timed out");
    // The end is measured against the runtime's own deadline timer, which allows 1.5 s for the
    // blocked write to be abandoned.
    EXPECT_LT(ended, deadline_reached.get() + 1500ms);
  }
  {
    // Twenty-six letters 100 ms apart take about 2.6 s, beyond the 2 s deadline, and no end block
    // ever comes. The read must therefore stop at the deadline and return the letters that had
    // arrived.
    std::vector<AnalyzerStep> trickle = {expect("MSH")};
    for (char c = 'a'; c <= 'z'; ++c) {
      trickle.push_back(send(std::string(1, c)));
      trickle.push_back(pause(100ms));
    }
    test::ScriptedAnalyzer analyzer(rt.io, {trickle});
    auto request = test::request_to(analyzer.port(), {"MSH"});
    request.bidirectional = true;
    // The first letters come within the deadline on a loaded machine; the last after it.
    const auto started = Clock::now();
    auto deadline_reached = asio::co_spawn(rt.io, time_reached(started + 2s), asio::use_future);
    const auto result = rt.run(dial_and_send(request, started + 2s, 500ms));
    const auto ended = Clock::now();
    ASSERT_TRUE(result.has_value()) << result.error().text();
    // The margin is tighter here, 500 ms, because only a read is pending.
    EXPECT_LT(ended, deadline_reached.get() + 500ms);
    // Success with partial data: at least the first three letters must have arrived in time.
    EXPECT_TRUE(std::string(result->data.as_string()).starts_with("abc"));
  }
}

// Everything the first connection to `acceptor` receives, up to the connector's close.
asio::awaitable<std::string> receive_all(asio::ip::tcp::acceptor& acceptor) {
  // Reads until the first error, which includes the end of stream when the connector closes.
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  std::string got;
  // A 64 KiB buffer for each read_some.
  std::vector<char> buffer(1 << 16);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // n is appended before ec is checked, so bytes from a read that also reports an error are
    // kept.
    got.append(buffer.data(), n);
    if (ec) co_return got;
  }
}

// Text far longer than any one write, with characters of every width and malformed bytes
// (lone lead bytes, runs of stray continuation bytes) at every offset.
TEST(SendExchange, LongTextReachesTheAnalyzerAsTheInstrumentBytesOfTheWhole) {
  // The unit mixes valid sequences with malformed ones. It is repeated until the text reaches 3
  // MiB, so write boundaries fall at many different offsets within it.
  const std::string unit = "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3(\x80\x80\x80\x80\x80\xE2\x82!";
  std::string text;
  while (text.size() < (3U << 20)) text += unit;
  // The expected bytes come from converting the whole text in one call. The send must produce
  // exactly these bytes even though it converts and writes in pieces.
  const std::string want = protocol::ascii::utf8_to_instrument_bytes(text);

  testing::Runtime rt;
  asio::ip::tcp::acceptor acceptor(rt.io, {asio::ip::make_address("127.0.0.1"), 0});
  auto receiving = asio::co_spawn(rt.io, receive_all(acceptor), asio::use_future);
  auto request = test::request_to(acceptor.local_endpoint().port(), {text});
  // With bidirectional_response set, the connector writes and closes without reading, and the
  // close ends receive_all.
  request.bidirectional_response = true;  // written, nothing read
  const auto result = rt.run(dial_and_send(request, Clock::now() + 10s, 1s));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_EQ(receiving.wait_for(10s), std::future_status::ready);
  const std::string got = receiving.get();
  // The sizes must match first; then the offset of the first differing byte is reported.
  ASSERT_EQ(got.size(), want.size());
  const auto differs = std::mismatch(got.begin(), got.end(), want.begin()).first;
  EXPECT_EQ(differs, got.end()) << "first difference at byte " << (differs - got.begin());
}

// Processor time of the calling thread only, so the load from other threads and from the machine
// is left out.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The outcome of a send made after its deadline, together with the processor time it used.
struct SendWork {
  SendResult result;
  std::chrono::nanoseconds cpu{};  // the send's processor time on its thread
  bool one_thread = true;          // the send ran through on one thread (so `cpu` is all of it)
};

// Dials, then sends `request` with a deadline that is already over when the send starts.
asio::awaitable<SendWork> send_when_over(SendViaTcpRequest request) {
  // The connect gets a generous 10 s deadline and no margin, so only the send that follows starts
  // late.
  auto connecting = connect(request, Clock::now() + 10s, 0s);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return SendWork{connected.error()};
  asio::ip::tcp::socket stream = std::move(*connected);
  const auto thread = std::this_thread::get_id();
  const auto cpu = thread_cpu_time();
  // The deadline is Clock::now() with no margin, so it is already over when send_and_read begins.
  auto sending = send_and_read(stream, request, Clock::now(), Clock::duration::zero());
  SendResult result = co_await std::move(sending);
  // The thread is compared again because if the coroutine resumed elsewhere, cpu would miss that
  // part of the work.
  co_return SendWork{std::move(result), thread_cpu_time() - cpu, std::this_thread::get_id() == thread};
}

// What a send does after its deadline is its own work, whatever the machine's speed: none
// of a large message is converted or written once the time is over. Processor time on the
// send's thread measures that work and not the machine's load.
TEST(SendExchange, NoPayloadWorkAfterTheDeadline) {
  // 16 MiB of text in which every piece needs converting, so converting or writing any large share
  // of it would show up in cpu.
  std::string text;
  text.reserve(16 << 20);
  while (text.size() < (16U << 20)) text += "\xC3\xA9\xE2\x82\xAC";  // every piece needs converting
  testing::Runtime rt;
  test::ScriptedAnalyzer analyzer(rt.io, {{expect_closed()}});
  const auto work = rt.run(send_when_over(test::request_to(analyzer.port(), {text})));
  ASSERT_FALSE(work.result.has_value());
  EXPECT_EQ(work.result.error().text(), "write timed out");
  // Unless the send stayed on one thread, the cpu figure would not cover all of its work.
  ASSERT_TRUE(work.one_thread);
  // Under 10 ms of processor time means the payload was neither converted nor written. The
  // analyzer saw only the close.
  EXPECT_LT(work.cpu, 10ms);
  EXPECT_EQ(analyzer.failures(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlent::client_mode
