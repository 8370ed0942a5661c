// Shipping buffered log lines to the ingest service: the request, the answer table, the
// token rules (none yet, refused) and the shipping task's last pass.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broadcaster.hpp"
#include "rt/cancel.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_ingest.hpp"
#include "support/log_capture.hpp"
#include "support/mllp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/runtime.hpp"
#include "logging.hpp"
#include "log_writer.hpp"

namespace {

using namespace std::chrono_literals;
using vorlent::BroadcastChannel;
using vorlent::Token;
using vorlent::broadcaster::AnyCableBroadcaster;
using vorlent::broadcaster::IngestOutcome;
using vorlent::testing::FakeIngest;
using vorlent::testing::Runtime;

TEST(IngestBody, LinesAreCompactJsonStringsInOrder) {
  struct Case {
    std::vector<std::string> lines;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, R"({"messages":["a","b"]})"},
      {{}, R"({"messages":[]})"},
      {{"say \"hi\"\\", "tab\tline\nend\x01", "caf\xc3\xa9"}, "{\"messages\":[\"say \\\"hi\\\"\\\\\",\"tab\\tline\\nend\\u0001\",\"caf\xc3\xa9\"]}"},
      {{"\b\f\r\x1f/\x7f"}, "{\"messages\":[\"\\b\\f\\r\\u001f/\x7f\"]}"},
  };
  for (const auto& c : cases) {
    std::string body = "left over";
    ASSERT_TRUE(vorlent::broadcaster::encode_ingest_body(c.lines, body));
    EXPECT_EQ(body, c.body);
  }
}

// Plain bytes are stepped over a word at a time: each byte that needs escaping is found
// wherever it sits against the word boundaries, and bytes 0x80 and above are copied.
TEST(IngestBody, EveryEscapedByteIsFoundWhereverItSits) {
  struct Special {
    char byte;
    const char* escaped;
  };
  const Special specials[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string line(20, '\xE9');
      line[at] = special.byte;
      std::string expected = "{\"messages\":[\"";
      expected.append(line, 0, at);
      expected += special.escaped;
      expected.append(line, at + 1);
      expected += "\"]}";
      std::string body;
      ASSERT_TRUE(vorlent::broadcaster::encode_ingest_body({line}, body));
      EXPECT_EQ(body, expected) << at;
    }
  }
}

struct Shipper {
  BroadcastChannel channel = BroadcastChannel::make();
  std::shared_ptr<AnyCableBroadcaster> broadcaster;

  // The connect and answer limits: short, so that a service that never answers costs the
  // test little, yet long enough for a loaded machine or the sanitizer build.
  explicit Shipper(std::string url) : broadcaster(std::make_shared<AnyCableBroadcaster>(std::move(url), channel)) {
    const auto limit = vorlent::testing::limit_from_env("VORLENT_INGEST_TEST_LIMIT_MS", 2000ms);
    broadcaster->set_limits({.connect = limit, .send = limit, .answer = limit});
  }
  void give_token(std::string text) { channel.token_tx.send(Token{std::move(text), 60}); }
  // Whether a mint was asked for since the last look (the permit is taken).
  bool mint_asked(Runtime& rt) {
    auto look = [](vorlent::rt::Notify mint) -> boost::asio::awaitable<bool> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
      auto waiting = mint.notified();
      auto timing = timer.async_wait(boost::asio::use_awaitable);
      auto racing = vorlent::rt::race(std::move(waiting), std::move(timing));
      const auto first = co_await std::move(racing);
      co_return first.index() == 0;
    };
    return rt.run(look(channel.mint_signal));
  }
};

TEST(IngestShipping, PostCarriesBearerTokenAndJsonBody) {
  Runtime rt;
  FakeIngest ingest;
  Shipper s(ingest.url());
  s.give_token("tok-1");
  s.broadcaster->push("first");
  s.broadcaster->push("second \"quoted\"");
  rt.run(s.broadcaster->flush());

  auto requests = ingest.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/ingest/logs");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(boost::json::parse(requests[0].body), boost::json::parse(R"({"messages":["first","second \"quoted\""]})"));
  EXPECT_EQ(s.broadcaster->len(), 0u);
}

// Each answer of the service: whether the batch stays (ahead of lines pushed meanwhile) and
// whether a new token is asked for.
TEST(IngestShipping, AnswerTableDecidesWhetherLinesStay) {
  struct Case {
    FakeIngest::Answer answer;
    bool kept;
    bool mint;
  };
  const std::vector<Case> cases = {
      {FakeIngest::Answer::with(200), false, false}, {FakeIngest::Answer::with(204), false, false},
      {FakeIngest::Answer::with(401), true, true},   {FakeIngest::Answer::with(403), false, false},
      {FakeIngest::Answer::with(503), true, false},  {FakeIngest::Answer::with(404), false, false},
      {FakeIngest::Answer::with(500), true, false},  {FakeIngest::Answer::with(502), true, false},
      {FakeIngest::Answer::none(), true, false},     {FakeIngest::Answer::reset(), true, false},
      {FakeIngest::Answer::with(429), true, false},  {FakeIngest::Answer::with(400), false, false},
      // The service gave up waiting for the request: it never took it.
      {FakeIngest::Answer::with(408), true, false},
      // Redirects are not followed (the token goes nowhere else); the lines wait.
      {FakeIngest::Answer::with(301, "Location: http://127.0.0.1:9/elsewhere\r\n"), true, false},
      {FakeIngest::Answer::with(302, "Location: http://127.0.0.1:9/elsewhere\r\n"), true, false},
      {FakeIngest::Answer::with(307, "Location: http://127.0.0.1:9/elsewhere\r\n"), true, false},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.silent   ? std::string("no answer")
                 : c.answer.broken ? std::string("reset")
                                   : std::to_string(c.answer.status));
    FakeIngest ingest;
    ingest.script({c.answer});
    Shipper s(ingest.url());
    s.give_token("tok");
    s.broadcaster->push("a");
    s.broadcaster->push("b");
    rt.run(s.broadcaster->flush());
    EXPECT_EQ(ingest.requests().size(), 1u);
    s.broadcaster->push("c");
    const auto expected = c.kept ? std::vector<std::string>{"a", "b", "c"} : std::vector<std::string>{"c"};
    EXPECT_EQ(s.broadcaster->take_all(), expected);
    EXPECT_EQ(s.mint_asked(rt), c.mint);
  }
}

// Posts reuse an idle connection; one the service has closed meanwhile is replaced, and the
// batch still goes out once.
TEST(IngestShipping, IdleConnectionIsReusedAndReplacedWhenClosed) {
  Runtime rt;
  FakeIngest ingest;
  ingest.keep_connections_for(2);
  Shipper s(ingest.url());
  s.give_token("tok");
  for (const char* line : {"one", "two", "three"}) {
    s.broadcaster->push(line);
    rt.run(s.broadcaster->flush());
    EXPECT_EQ(s.broadcaster->len(), 0u) << line;
  }
  auto requests = ingest.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(boost::json::parse(requests[2].body), boost::json::parse(R"({"messages":["three"]})"));
  EXPECT_EQ(ingest.connections(), 2) << "the second post reused the first connection";
}

TEST(IngestShipping, NoTokenOrEmptyBufferMakesNoRequest) {
  Runtime rt;
  FakeIngest ingest;
  Shipper s(ingest.url());
  rt.run(s.broadcaster->flush());  // empty: nothing at all
  EXPECT_FALSE(s.mint_asked(rt));

  s.broadcaster->push("waiting");
  rt.run(s.broadcaster->flush());  // no token yet: kept, a mint is asked for
  EXPECT_TRUE(s.mint_asked(rt));
  EXPECT_EQ(s.broadcaster->len(), 1u);
  EXPECT_TRUE(ingest.requests().empty());

  s.give_token("tok");
  rt.run(s.broadcaster->flush());
  ASSERT_EQ(ingest.requests().size(), 1u);
  EXPECT_EQ(s.broadcaster->len(), 0u);
}

// A token the service refused (401), or one no request can carry (a line break would add
// headers of its own, so it never reaches the wire), is not offered again: the lines wait, a
// new token is asked for at every pass rather than at the next reconnect, and the new one
// ships them.
TEST(IngestShipping, ARefusedOrUnsendableTokenIsNotOfferedAgainUntilANewOneArrives) {
  Runtime rt;
  {
    FakeIngest ingest;
    auto outcome = rt.run(vorlent::broadcaster::post_ingest(ingest.url(), "tok\r\nX-Injected: 1", "{}", {1s, 1s, 1s}));
    EXPECT_EQ(outcome.kind, IngestOutcome::Kind::Refused);
    EXPECT_EQ(outcome.error, "the value of header 'Authorization' holds CR or LF");
    EXPECT_TRUE(ingest.requests().empty());
  }
  struct Case {
    const char* token;
    std::vector<FakeIngest::Answer> answers;
    std::size_t posted;  // requests with the token
  };
  const Case cases[] = {
      {"expired", {FakeIngest::Answer::with(401)}, 1},
      {"tok\nX-Injected: 1", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    FakeIngest ingest;
    ingest.script(c.answers);
    Shipper s(ingest.url());
    s.give_token(c.token);
    s.broadcaster->push("line");
    for (int pass = 0; pass < 4; ++pass) {
      rt.run(s.broadcaster->flush());
      EXPECT_TRUE(s.mint_asked(rt)) << pass;
    }
    EXPECT_EQ(ingest.requests().size(), c.posted) << "the token was posted again";
    EXPECT_EQ(s.broadcaster->len(), 1u);

    s.give_token("fresh");
    rt.run(s.broadcaster->flush());
    auto requests = ingest.requests();
    ASSERT_EQ(requests.size(), c.posted + 1);
    EXPECT_EQ(requests.back().headers["authorization"], "Bearer fresh");
    EXPECT_EQ(s.broadcaster->len(), 0u);
  }
}

TEST(IngestShipping, ConnectFailureKeepsLinesAndNeverQuotesTheQuery) {
  const auto port = vorlent::test::free_tcp_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ingest/logs?license_key=SECRET-KEY";
  Runtime rt;
  auto outcome = rt.run(vorlent::broadcaster::post_ingest(url, "tok", "{}", {1s, 1s, 1s}));
  EXPECT_EQ(outcome.kind, IngestOutcome::Kind::ConnectFailed);
  EXPECT_EQ(outcome.error.find("SECRET"), std::string::npos) << outcome.error;
  EXPECT_EQ(outcome.error.find("tok"), std::string::npos) << outcome.error;
  EXPECT_FALSE(outcome.error.empty());

  Shipper s(url);
  s.give_token("tok");
  s.broadcaster->push("kept");
  rt.run(s.broadcaster->flush());
  EXPECT_EQ(s.broadcaster->len(), 1u);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An outage of the service is logged when it begins or changes, then again only after
// the repeat interval, not on every pass; the first answer after it says so.
TEST(IngestShipping, OutageIsLoggedOnChangeNotOnEveryPass) {
  const std::string unavailable = "warning broadcaster: ingest unavailable (503); will retry";
  const std::string unreachable = "warning broadcaster: ingest connect failed: ";
  Runtime rt;
  vorlent::testing::LogCapture log;
  FakeIngest ingest;
  ingest.script(std::vector<FakeIngest::Answer>(6, FakeIngest::Answer::with(503)));
  Shipper s(ingest.url());
  s.broadcaster->set_trouble_log_interval(1h);
  s.broadcaster->set_retry_pause(0ms);
  s.give_token("tok");
  s.broadcaster->push("line");
  for (int pass = 0; pass < 5; ++pass) rt.run(s.broadcaster->flush());
  EXPECT_EQ(occurrences(log.text(), unavailable), 1u);
  s.broadcaster->set_trouble_log_interval(0ms);  // the repeat is due: the next pass says it again
  rt.run(s.broadcaster->flush());
  EXPECT_EQ(occurrences(log.text(), unavailable), 2u);
  rt.run(s.broadcaster->flush());  // 200
  EXPECT_EQ(s.broadcaster->len(), 0u);
  EXPECT_EQ(occurrences(log.text(), "info broadcaster: ingest service reachable again"), 1u);

  // No server at all: one warning over many passes, and a change of trouble is told.
  const auto port = vorlent::test::free_tcp_port();
  Shipper gone("http://127.0.0.1:" + std::to_string(port) + "/ingest/logs");
  gone.broadcaster->set_trouble_log_interval(1h);
  gone.broadcaster->set_retry_pause(0ms);
  gone.give_token("tok");
  gone.broadcaster->push("kept");
  for (int pass = 0; pass < 5; ++pass) rt.run(gone.broadcaster->flush());
  EXPECT_EQ(occurrences(log.text(), unreachable), 1u);
  EXPECT_EQ(gone.broadcaster->len(), 1u);
}

// After a 5xx or a request that broke off the passes within the retry pause post nothing
// (an outage is not sent the whole buffer ten times a second) but still keep the cap; the
// first pass after the pause posts the kept batch and the lines since, oldest dropped.
TEST(IngestShipping, TroubleMakesLaterPassesWaitWithinTheCap) {
  Runtime rt;
  for (const auto& answer :
       {FakeIngest::Answer::with(503), FakeIngest::Answer::with(500), FakeIngest::Answer::reset()}) {
    SCOPED_TRACE(answer.broken ? std::string("reset") : std::to_string(answer.status));
    FakeIngest ingest;
    ingest.script({answer});
    Shipper s(ingest.url());
    s.broadcaster->set_retry_pause(1h);
    s.give_token("tok");
    for (int i = 0; i < 100; ++i) s.broadcaster->push("line " + std::to_string(i));
    rt.run(s.broadcaster->flush());
    for (int i = 100; i < 5050; ++i) s.broadcaster->push("line " + std::to_string(i));
    for (int pass = 0; pass < 3; ++pass) rt.run(s.broadcaster->flush());
    EXPECT_EQ(ingest.requests().size(), 1u);
    EXPECT_EQ(s.broadcaster->len(), vorlent::broadcaster::kMaxBufferedLines);

    s.broadcaster->set_retry_pause(0ms);
    rt.run(s.broadcaster->flush());
    auto requests = ingest.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto body = boost::json::parse(requests[1].body).at("messages").as_array();
    ASSERT_EQ(body.size(), vorlent::broadcaster::kMaxBufferedLines);
    EXPECT_EQ(body.front().as_string(), "line 50");
    EXPECT_EQ(body.back().as_string(), "line 5049");
    EXPECT_EQ(s.broadcaster->len(), 0u);
  }
}

// The lines of every request the service took, in order.
std::vector<std::string> shipped_lines(const std::vector<FakeIngest::Request>& requests, std::size_t from = 0) {
  std::vector<std::string> lines;
  for (std::size_t i = from; i < requests.size(); ++i) {
    const boost::json::value body = boost::json::parse(requests[i].body);
    for (const auto& line : body.at("messages").as_array()) lines.emplace_back(line.as_string());
  }
  return lines;
}

// Passes until the buffer is empty (within the test's limit).
bool ship_everything(Runtime& rt, AnyCableBroadcaster& broadcaster,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  return vorlent::testing::eventually(
      [&] {
        rt.run(broadcaster.flush());
        return broadcaster.len() == 0;
      },
      limit);
}

// After an outage the buffer goes out in bounded batches that a slow uplink carries within
// the time limit: each line reaches the service once, in order.
TEST(IngestShipping, ASlowServiceAfterAnOutageGetsEachLineOnce) {
  Runtime rt;
  FakeIngest ingest;
  ingest.read_rate(2 << 20);  // 2 MiB/s
  ingest.script({FakeIngest::Answer::with(503)});
  Shipper s(ingest.url());
  s.broadcaster->set_limits({1s, 1s, 1s});
  s.broadcaster->set_retry_pause(0ms);
  s.give_token("tok");
  std::vector<std::string> lines;
  for (int i = 0; i < 2500; ++i) {
    lines.push_back(fmt::format("line {:04} {}", i, std::string(1000, 'x')));
    s.broadcaster->push(lines.back());
  }
  rt.run(s.broadcaster->flush());  // the outage: 503
  ASSERT_EQ(ingest.requests().size(), 1u);
  ASSERT_TRUE(ship_everything(rt, *s.broadcaster));
  const auto requests = ingest.requests();
  for (const auto& r : requests) EXPECT_LE(r.body.size(), vorlent::broadcaster::kMaxBatchBytes);
  EXPECT_EQ(shipped_lines(requests, 1), lines);
}

// Lines of 60 KB: the buffer stays within its byte budget (the oldest go), no body is larger
// than the batch limit, and a line too long for any batch is cut, not lost.
TEST(IngestShipping, LongLinesStayWithinTheByteBudgetAndTheBatchLimit) {
  using vorlent::broadcaster::kMaxBatchBytes;
  using vorlent::broadcaster::kMaxBufferedBytes;
  Runtime rt;
  FakeIngest ingest;
  ingest.keep_connections_for(1000);
  Shipper s(ingest.url());
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    lines.push_back(fmt::format("{:03} {}", i, std::string(60'000, 'y')));
    s.broadcaster->push(lines.back());
    ASSERT_LE(s.broadcaster->buffered_bytes(), kMaxBufferedBytes);
  }
  const std::string huge = "huge " + std::string(1 << 20, '\x01');  // each byte escaped as \u0001
  s.broadcaster->push(huge);
  EXPECT_LE(s.broadcaster->buffered_bytes(), kMaxBufferedBytes);
  const std::size_t kept = s.broadcaster->len();
  EXPECT_EQ(s.broadcaster->dropped_lines(), lines.size() + 1 - kept);

  s.give_token("tok");
  ASSERT_TRUE(ship_everything(rt, *s.broadcaster));
  const auto requests = ingest.requests();
  for (const auto& r : requests) EXPECT_LE(r.body.size(), kMaxBatchBytes);
  auto shipped = shipped_lines(requests);
  ASSERT_EQ(shipped.size(), kept);
  const std::string cut = shipped.back();
  shipped.pop_back();
  EXPECT_EQ(shipped, std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(kept - 1), lines.end()));
  EXPECT_TRUE(cut.starts_with("huge \x01\x01")) << cut.substr(0, 20);
  EXPECT_TRUE(cut.ends_with(fmt::format(" [cut: {} bytes in all]", huge.size()))) << cut.substr(cut.size() - 40);
}

// A service that refuses large bodies (413): the batch is split and sent again; only a line
// refused on its own is dropped, and counted.
TEST(IngestShipping, TooLargeSplitsTheBatchAndDropsOnlyALineRefusedAlone) {
  Runtime rt;
  FakeIngest ingest;
  ingest.limit_body(1000);
  Shipper s(ingest.url());
  s.give_token("tok");
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) {
    lines.push_back(fmt::format("line {:02} {}", i, std::string(90, 'z')));
    s.broadcaster->push(lines.back());
    if (i == 12) s.broadcaster->push(std::string(2000, 'L'));  // larger than the service takes
  }
  ASSERT_TRUE(ship_everything(rt, *s.broadcaster));
  std::vector<std::string> accepted;
  for (const auto& r : ingest.requests()) {
    if (r.body.size() <= 1000) accepted.push_back(r.body);
  }
  std::vector<FakeIngest::Request> taken;
  for (auto& body : accepted) taken.push_back({"", {}, body});
  EXPECT_EQ(shipped_lines(taken), lines);
  EXPECT_EQ(s.broadcaster->dropped_lines(), 1u);

  // Later batches stay below the size the service refused.
  const std::size_t before = ingest.requests().size();
  for (int i = 0; i < 30; ++i) s.broadcaster->push(lines[i]);
  rt.run(s.broadcaster->flush());
  const auto requests = ingest.requests();
  for (std::size_t i = before; i < requests.size(); ++i) EXPECT_LE(requests[i].body.size(), 1000u) << i;
  EXPECT_EQ(s.broadcaster->len(), 0u);
}

// A 429 or 503 keeps the lines, and the passes wait for as long as the service asked.
TEST(IngestShipping, RateLimitAndUnavailableKeepTheLinesAndHonourRetryAfter) {
  Runtime rt;
  for (unsigned status : {429u, 503u}) {
    SCOPED_TRACE(status);
    FakeIngest ingest;
    ingest.script({FakeIngest::Answer::with(status, "Retry-After: 3600\r\n")});
    Shipper s(ingest.url());
    s.broadcaster->set_retry_pause(0ms);
    s.give_token("tok");
    s.broadcaster->push("kept");
    for (int pass = 0; pass < 3; ++pass) rt.run(s.broadcaster->flush());
    EXPECT_EQ(ingest.requests().size(), 1u) << "posted again before Retry-After ran out";
    EXPECT_EQ(s.broadcaster->take_all(), std::vector<std::string>{"kept"});
  }
}

// Redirects are never followed, and said once, not on every pass.
TEST(IngestShipping, ARedirectIsNotFollowedAndToldOnce) {
  Runtime rt;
  vorlent::testing::LogCapture log;
  FakeIngest ingest;
  ingest.script(std::vector<FakeIngest::Answer>(4, FakeIngest::Answer::with(308, "Location: http://127.0.0.1:9/x\r\n")));
  Shipper s(ingest.url());
  s.broadcaster->set_retry_pause(0ms);
  s.give_token("tok");
  s.broadcaster->push("line");
  for (int pass = 0; pass < 4; ++pass) rt.run(s.broadcaster->flush());
  const auto requests = ingest.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_EQ(r.target, "/ingest/logs");
  EXPECT_EQ(occurrences(log.text(), "(a redirect, not followed"), 1u) << log.text();
  rt.run(s.broadcaster->flush());  // 200
  EXPECT_EQ(s.broadcaster->len(), 0u);
}

// An https ingest URL gets a verified TLS connection: a server whose certificate no trusted
// authority signed is refused before anything is sent.
TEST(IngestShipping, UntrustedCertificateIsRefusedAsAConnectFailure) {
  vorlent::test::TempDir dir;
  vorlent::test::ChildProcess make_cert(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1", "-keyout",
       (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()},
      {{"PATH", "/usr/bin:/bin"}});
  auto made = make_cert.wait_exit(30s);
  ASSERT_TRUE(made && made->status == 0) << make_cert.err();
  const auto port = vorlent::test::free_tcp_port();
  vorlent::test::ChildProcess server("/usr/bin/openssl",
                                     {"s_server", "-accept", std::to_string(port), "-cert", (dir / "cert.pem").string(),
                                      "-key", (dir / "key.pem").string(), "-quiet"},
                                     {{"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(vorlent::testing::eventually([&] {
    const int fd = vorlent::test::connect_loopback(port, 100ms);
    if (fd >= 0) ::close(fd);  // the server serves one connection at a time
    return fd >= 0;
  }));
  Runtime rt;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/ingest/logs";
  // The refusal comes with the server's first answer: the limits only bound a server that a
  // loaded machine schedules late (openssl's server finishes the probe's connection first).
  const auto limit = vorlent::testing::limit_from_env("VORLENT_INGEST_TLS_LIMIT_MS", 15000ms);
  const vorlent::broadcaster::IngestLimits limits{limit, limit, limit};
  auto outcome = rt.run(vorlent::broadcaster::post_ingest(url, "tok", "{}", limits), limit + 5s);
  EXPECT_EQ(outcome.kind, IngestOutcome::Kind::ConnectFailed);
  EXPECT_NE(outcome.error.find("certificate verify failed"), std::string::npos) << outcome.error;
}

// How many times the service took each line.
std::map<std::string, int> copies_of(const std::vector<FakeIngest::Request>& requests) {
  std::map<std::string, int> copies;
  for (const auto& line : shipped_lines(requests)) ++copies[line];
  return copies;
}

// A service that takes every body but answers after the answer limit (as a cloud does while
// every connector ships its backlog): the batch it may hold goes again after a pause, with
// twice as long for the answer, and from then on each batch gets through: every line
// arrives, none more than twice.
TEST(IngestShipping, AServiceThatAnswersLateGetsEveryLineAtMostTwice) {
  const auto limit = vorlent::testing::limit_from_env("VORLENT_INGEST_TEST_LIMIT_MS", 2000ms);
  Runtime rt;
  FakeIngest ingest;
  ingest.answer_delay(limit * 11 / 20);
  Shipper s(ingest.url());
  s.broadcaster->set_limits({.connect = limit, .send = limit, .answer = limit / 2});
  s.broadcaster->set_retry_pause(10ms);
  s.give_token("tok");
  std::vector<std::string> lines;
  const auto push = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      lines.push_back(fmt::format("line {:03}", i));
      s.broadcaster->push(lines.back());
    }
  };
  push(0, 50);
  rt.run(s.broadcaster->flush());  // taken, but answered too late: kept
  ASSERT_EQ(ingest.requests().size(), 1u);
  EXPECT_EQ(s.broadcaster->len(), 50u);
  push(50, 100);
  ASSERT_TRUE(ship_everything(rt, *s.broadcaster, 4 * limit));
  push(100, 150);
  ASSERT_TRUE(ship_everything(rt, *s.broadcaster, 4 * limit));
  const auto copies = copies_of(ingest.requests());
  ASSERT_EQ(copies.size(), lines.size());
  for (const auto& [line, n] : copies) EXPECT_LE(n, 2) << line;
  EXPECT_EQ(ingest.requests().size(), 3u);
}

// An uplink of 40 KB/s: the first batch, too large for it, is cut off by the send limit
// (with a reset, so the service never gets it whole) and the next ones are sized to the
// rate it showed: each line arrives once.
TEST(IngestShipping, AThrottledUplinkGetsEachLineOnceInBatchesThatFit) {
  const auto limit = vorlent::testing::limit_from_env("VORLENT_INGEST_TEST_LIMIT_MS", 2000ms);
  Runtime rt;
  FakeIngest ingest;
  ingest.read_rate(40'000);
  Shipper s(ingest.url());
  s.broadcaster->set_retry_pause(10ms);
  s.give_token("tok");
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    lines.push_back(fmt::format("line {:03} {}", i, std::string(1000, 'w')));
    s.broadcaster->push(lines.back());
  }
  ASSERT_TRUE(ship_everything(rt, *s.broadcaster, 10 * limit));
  const auto copies = copies_of(ingest.requests());
  ASSERT_EQ(copies.size(), lines.size());
  for (const auto& [line, n] : copies) EXPECT_EQ(n, 1) << line.substr(0, 8);
}

// A status that drops its batch (403, 404, 400, ...) is told when it begins or changes, not
// on every POST; the lines dropped meanwhile are counted in the next warning.
TEST(IngestShipping, ARefusalIsToldWhenItBeginsOrChanges) {
  Runtime rt;
  vorlent::testing::LogCapture log;
  FakeIngest ingest;
  std::vector<FakeIngest::Answer> answers(4, FakeIngest::Answer::with(404));
  answers.insert(answers.end(), 2, FakeIngest::Answer::with(400));
  ingest.script(answers);
  Shipper s(ingest.url());
  s.broadcaster->set_trouble_log_interval(1h);
  s.give_token("tok");
  for (int pass = 0; pass < 7; ++pass) {
    s.broadcaster->push("line");
    rt.run(s.broadcaster->flush());
  }
  EXPECT_EQ(ingest.requests().size(), 7u);
  EXPECT_EQ(s.broadcaster->len(), 0u);
  const std::string text = log.text();
  EXPECT_EQ(occurrences(text, "ingest POST failed: 404 Not Found; dropping 1 log line(s)"), 1u) << text;
  EXPECT_EQ(occurrences(text, "ingest refused 3 more log line(s) with status 404 since its last warning"), 1u) << text;
  EXPECT_EQ(occurrences(text, "ingest POST failed: 400 Bad Request; dropping 1 log line(s)"), 1u) << text;
  EXPECT_EQ(occurrences(text, "ingest refused 1 more log line(s) with status 400 since its last warning"), 1u) << text;
}

// The shipping task makes a pass every period, and one last pass when it is cancelled.
TEST(IngestShipping, RunShipsPeriodicallyAndOnceMoreWhenCancelled) {
  Runtime rt;
  FakeIngest ingest;
  {
    Shipper s(ingest.url());
    s.broadcaster->set_period(20ms);
    s.give_token("tok");
    vorlent::rt::CancellationToken cancel;
    auto task = rt.spawn(AnyCableBroadcaster::run(s.broadcaster, cancel));
    s.broadcaster->push("periodic");
    EXPECT_TRUE(ingest.wait_requests(1));
    cancel.cancel();
    ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
  }
  Shipper s(ingest.url());
  s.broadcaster->set_period(1h);
  s.give_token("tok");
  vorlent::rt::CancellationToken cancel;
  auto task = rt.spawn(AnyCableBroadcaster::run(s.broadcaster, cancel));
  s.broadcaster->push("last");
  cancel.cancel();
  ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
  auto requests = ingest.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(boost::json::parse(requests[1].body), boost::json::parse(R"({"messages":["last"]})"));
}

}  // namespace
