#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <boost/asio/detached.hpp>

#include "bidi/message_record.hpp"
#include "support/eventually.hpp"
#include "support/test_cloud.hpp"
#include "ws/client.hpp"
#include "ws/harness.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using vorlent::testing::Runtime;
using vorlent::testing::TestCloud;
using vorlent::ws::EndpointSummary;
using vorlent::ws::WsClient;
using vorlent::ws::WsError;
using namespace std::chrono_literals;

// Members are destroyed in reverse order: the client first, then the runtime with its thread
// joins, and the cloud last, after no task still runs.
struct PlainCable {
  TestCloud cloud;
  Runtime rt;
  std::shared_ptr<WsClient> client;

  PlainCable() {
    auto r = rt.run(WsClient::connect(cloud.url(), "key", "TCPServerChannel", {{"endpoint_id", "e-1"}}));
    // A failed connect throws inside the constructor, so the test fails before any request is
    // made.
    if (!r) throw std::runtime_error(r.error().to_string());
    client = *r;
  }
  boost::system::result<json::value, WsError> request(
      std::string action, json::value data,
      std::chrono::milliseconds limit = vorlent::testing::limit_from_env("VORLENT_WS_REQUEST_LIMIT_MS", 10000ms)) {
    return rt.run(client->request_within(std::move(action), std::move(data), limit));
  }
};

// The raw data text of the n-th frame performing `action`.
std::string data_text(const TestCloud& cloud, const std::string& action) {
  // Scans the recorded frames in order and returns the data string of the first one whose data
  // contains `"action":"<action>"`. Frames without data, such as subscribe or pong, are skipped,
  // and an empty string means no frame matched.
  for (const auto& f : cloud.frames()) {
    auto v = json::parse(f.text).as_object();
    if (!v.contains("data")) continue;
    const std::string data{v.at("data").as_string()};
    if (data.find("\"action\":\"" + action + "\"") != std::string::npos) return data;
  }
  return {};
}

TEST(Request, DataKeysThenCorrelationIdThenAction) {
  PlainCable c;
  c.cloud.reply("fetch_brand", json::object{{"slug", "zendria"}});
  c.cloud.reply("probe", json::object{{"ok", true}});
  // Null data yields data holding only the correlation id and the action.
  auto r = c.request("fetch_brand", nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(json::serialize(*r), R"({"slug":"zendria"})");
  auto brand = json::parse(data_text(c.cloud, "fetch_brand")).as_object();
  const std::string cid{brand.at("correlation_id").as_string()};
  EXPECT_EQ(data_text(c.cloud, "fetch_brand"),
            R"({"correlation_id":")" + cid + R"(","action":"fetch_brand"})");

  // A caller's own correlation_id keeps its place, now holding the new id.
  ASSERT_TRUE(c.request("probe", json::object{{"correlation_id", "mine"}, {"x", 1}}).has_value());
  const std::string probe = data_text(c.cloud, "probe");
  auto p = json::parse(probe).as_object();
  EXPECT_NE(p.at("correlation_id").as_string(), "mine");
  EXPECT_EQ(probe, R"({"correlation_id":")" + std::string{p.at("correlation_id").as_string()} +
                       R"(","x":1,"action":"probe"})");
}

TEST(Request, ReplyValuesAndServerErrors) {
  // An error result comes only from an object whose `error` is a string, even an empty one. A null
  // or non-string `error` returns the whole object as the value, and a reply with no payload
  // returns null.
  struct Case {
    const char* name;
    TestCloud::Reply reply;
    std::optional<std::string> value;  // compact JSON of the answer
    std::optional<std::string> server_error;
  };
  TestCloud::Reply no_payload;
  const Case cases[] = {
      {"error text", TestCloud::Reply::error("no such endpoint"), {}, "no such endpoint"},
      {"empty error text", TestCloud::Reply::with(json::object{{"error", ""}}), {}, ""},
      {"error null", TestCloud::Reply::with(json::object{{"error", nullptr}, {"ok", true}}),
       R"({"error":null,"ok":true})", {}},
      {"error not a string", TestCloud::Reply::with(json::object{{"error", 5}}), R"({"error":5})", {}},
      {"no payload", no_payload, "null", {}},
      {"number", TestCloud::Reply::with(42), "42", {}},
      {"array", TestCloud::Reply::with(json::array{1, "a"}), R"([1,"a"])", {}},
  };
  PlainCable c;
  for (const auto& k : cases) {
    // One client serves every case; the probe handler is replaced before each request.
    c.cloud.on("probe", [r = k.reply](const json::object&) { return r; });
    auto r = c.request("probe", json::object{});
    if (k.server_error) {
      ASSERT_FALSE(r.has_value()) << k.name;
      EXPECT_EQ(r.error(), WsError::server(*k.server_error)) << k.name;
      EXPECT_EQ(r.error().to_string(), "server error: " + *k.server_error);
    } else {
      ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().to_string();
      EXPECT_EQ(json::serialize(*r), *k.value) << k.name;
    }
  }
  // Each finished request, whether answered or failed, has removed its pending entry.
  EXPECT_EQ(c.client->pending_requests(), 0u);
}

TEST(Request, TimeOutRemovesTheEntryAndALateReplyChangesNothing) {
  PlainCable c;
  // The reply is kept until the request has timed out.
  c.cloud.on("fetch_brand", [](const json::object&) {
    // `hold()` keeps the reply back until `release_held` is called, so it arrives only after the
    // 200 ms timeout.
    return TestCloud::Reply::with(json::object{{"late", true}}).hold();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = c.request("fetch_brand", nullptr, 200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WsError::timeout("fetch_brand"));
  EXPECT_EQ(r.error().to_string(), "timed out waiting for response to fetch_brand");
  // The elapsed time must reach the limit, so the timeout never fires early.
  EXPECT_GE(took, 200ms);
  EXPECT_EQ(c.client->pending_requests(), 0u);
  // The late reply is dropped; the client keeps working. The late reply goes out before the
  // probe's (the cloud answers in order), so the client has read it once the probe is answered.
  ASSERT_TRUE(c.cloud.wait_held(1, 10s));
  c.cloud.release_held();
  c.cloud.reply("probe", "ok");
  auto ok = c.request("probe", nullptr);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(json::serialize(*ok), R"("ok")");
}

// Requests `echo` with `n` and writes the answer's `n` to `*out`. On an error `*out` is left at
// the caller's -1.
asio::awaitable<void> echo(std::shared_ptr<WsClient> client, int n, std::int64_t* out) {
  json::value data = json::object{{"n", n}};
  auto r = co_await client->request("echo", std::move(data));
  if (r) *out = r->at("n").as_int64();
}

TEST(Request, RepliesOutOfOrderReachTheirOwnRequests) {
  PlainCable c;
  c.cloud.on("echo", [](const json::object& data) {
    const auto n = data.at("n").as_int64();
    // Earlier requests are answered later.
    return TestCloud::Reply::with(json::object{{"n", n}}, std::chrono::milliseconds(20 * (16 - n)));
  });
  auto results = c.rt.run([&]() -> asio::awaitable<std::vector<std::int64_t>> {
    std::vector<std::int64_t> got(16, -1);
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 16; ++i) {
      // Each echo runs as its own coroutine, so all 16 requests are pending at once.
      done.push_back(asio::co_spawn(ex, echo(c.client, i, &got[i]), asio::use_future));
    }
    for (auto& d : done) {
      while (d.wait_for(0s) != std::future_status::ready) co_await vorlent::testing::sleep(5ms);
    }
    co_return got;
  }());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(results[i], i);
}

TEST(Request, SocketLostWhileWaitingThenLinkGone) {
  PlainCable c;
  // Each inbound queue can be taken once; a second call returns nothing.
  auto config = c.client->take_config_updates();
  auto events = c.client->take_supervisor_events();
  ASSERT_TRUE(config && events);
  EXPECT_FALSE(c.client->take_config_updates());
  EXPECT_FALSE(c.client->take_supervisor_events());
  c.cloud.on("create_message", [](const json::object&) {
    // The cloud answers `create_message` by closing the socket after 100 ms instead of replying.
    return TestCloud::Reply::close_socket(100ms);
  });
  // Ended by the lost socket: the request's own limit (two minutes) is far beyond the run's.
  auto r = c.rt.run(c.client->create_message("e-1", "MSH|", "hl7", "r", "s", std::nullopt), 30s);
  ASSERT_FALSE(r.has_value());
  // A request that was waiting when the socket dropped reports a server error with this text, not
  // `disconnected()`.
  EXPECT_EQ(r.error(), WsError::server("websocket disconnected"));
  EXPECT_EQ(r.error().to_string(), "server error: websocket disconnected");
  // Losing the socket fires the client's cancel token.
  EXPECT_TRUE(c.client->cancel().is_cancelled());
  // Both inbound queues end; a request on the dead link fails at once; one-way actions are quiet.
  auto ended = c.rt.run([&]() -> asio::awaitable<bool> {
    auto a = co_await config->recv();
    auto b = co_await events->recv();
    co_return !a && !b;
  }());
  EXPECT_TRUE(ended);
  // Once the token has fired a request is refused before anything is sent, also
  // while the writer's queue is still open.
  auto gone = c.request("fetch_brand", nullptr);
  ASSERT_FALSE(gone.has_value());
  // A request made after the link is gone reports `disconnected()`.
  EXPECT_EQ(gone.error(), WsError::disconnected());
  // A one-way action on the dead link returns nothing and must not throw.
  c.client->register_pid("e-1", 1);
}

TEST(Request, RequestAfterTheTokenFiredFailsAtOnceAsDisconnected) {
  // The token fires on the test thread; the connection's tasks close the writer's
  // queue only afterwards, on the runtime. A request in between was registered after
  // the reader answered the waiting ones and waited for its whole time limit.
  for (int round = 0; round < 20; ++round) {
    PlainCable c;
    c.client->cancel().cancel();
    // A request that waited would wait for this limit, far beyond the wait for the run.
    auto r = c.rt.run(c.client->request_within(std::string("probe"), nullptr, 1h), 20s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), WsError::disconnected()) << round;
  }
}

TEST(Request, CancellingTheTokenEndsTheLinkAndAnswersWaiters) {
  PlainCable c;
  // `drop` means the probe is never answered, so only the cancel can end the request.
  c.cloud.on("probe", [](const json::object&) { return TestCloud::Reply::drop(); });
  auto r = c.rt.run([&]() -> asio::awaitable<boost::system::result<json::value, WsError>> {
    auto ex = co_await asio::this_coro::executor;
    // A detached helper cancels the token 100 ms in, while the request is still waiting.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await vorlent::testing::sleep(100ms);
      c.client->cancel().cancel();
    }, asio::detached);
    co_return co_await c.client->request("probe", nullptr);
  }());
  ASSERT_FALSE(r.has_value());
  // A waiter ended by cancellation gets the same error as one ended by socket loss.
  EXPECT_EQ(r.error(), WsError::server("websocket disconnected"));
}

TEST(Request, FetchActiveEndpointsReadsRows) {
  struct Case {
    const char* reply;
    std::vector<std::string> ids;
  };
  // The reply is either an array of rows or an object holding an `endpoints` array. Rows without a
  // string `id` are skipped, and any other shape gives an empty list rather than an error.
  const Case cases[] = {
      {R"([{"id":"a"},{"format":"hl7"},{"id":"c","name":"x"}])", {"a", "c"}},
      {R"({"endpoints":[{"id":"a"},{"id":7},{"id":"b"}]})", {"a", "b"}},
      {R"({"endpoints":[]})", {}},
      {R"({"endpoints":null})", {}},
      {R"({})", {}},
      {R"("text")", {}},
      {"null", {}},
  };
  PlainCable c;
  for (const auto& k : cases) {
    c.cloud.reply("fetch_active_endpoints", json::parse(k.reply));
    auto r = c.rt.run(c.client->fetch_active_endpoints("c-1"));
    ASSERT_TRUE(r.has_value()) << k.reply;
    std::vector<std::string> ids;
    for (const auto& s : *r) ids.push_back(s.id);
    EXPECT_EQ(ids, k.ids) << k.reply;
  }
  auto sent = c.cloud.wait_action("fetch_active_endpoints", 1s);
  ASSERT_TRUE(sent);
  // The connector id given to `fetch_active_endpoints` is sent as `connector_id`.
  EXPECT_EQ(sent->at("connector_id").as_string(), "c-1");
}

TEST(EndpointSummaryRows, ReadTable) {
  struct Case {
    const char* json;
    std::optional<EndpointSummary> expected;
  };
  // A row is either an object with named keys or a positional array in the order of
  // `EndpointSummary`'s fields. Null or missing fields are empty, and extra keys such as `name`
  // are ignored. A port that is negative, above 65535, fractional or a string rejects the whole
  // row, as does a field of the wrong kind. A too-short array or a bare string is rejected too.
  const Case cases[] = {
      {R"({"id":"e1"})", EndpointSummary{"e1", {}, {}, {}, {}, {}, {}, {}}},
      {R"({"id":"e1","receiving_tcp_server_port":65535,"format":"astm","retrieval_method":"tcp","tcp_connection_mode":"client","receiving_serial_port":"/dev/ttyS0","client_tcp_hostname":"h","client_tcp_port":null,"name":"x"})",
       EndpointSummary{"e1", 65535, "astm", "tcp", "client", "/dev/ttyS0", "h", {}}},
      {R"(["e2",2575,null,null,null,null,"10.0.0.1",4000])",
       EndpointSummary{"e2", 2575, {}, {}, {}, {}, "10.0.0.1", 4000}},
      {R"({"id":7})", {}},
      {R"({"id":null})", {}},
      {R"({"format":"hl7"})", {}},
      {R"({"id":"e","receiving_tcp_server_port":65536})", {}},
      {R"({"id":"e","receiving_tcp_server_port":-1})", {}},
      {R"({"id":"e","receiving_tcp_server_port":80.5})", {}},
      {R"({"id":"e","client_tcp_port":"80"})", {}},
      {R"({"id":"e","format":5})", {}},
      {R"(["e2"])", {}},
      {R"([])", {}},
      {R"("e")", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EndpointSummary::from_json(json::parse(c.json)), c.expected) << c.json;
}

TEST(Request, CreateMessageDataOrderAndRecord) {
  struct Case {
    const char* reply;
    std::string id, request_id, session_id;
    bool bidirectional;
  };
  // A field is read only when it has the expected kind. A numeric `id` gives an empty message id,
  // and the string `"true"` gives false. A missing `request_id` or `session_id` falls back to the
  // values sent, `r-1` and `s-1`, and an array reply gives every fallback.
  const Case cases[] = {
      {R"({"id":"m-1","request_id":"r-cloud","session_id":"s-cloud","bidirectional":true})", "m-1",
       "r-cloud", "s-cloud", true},
      {R"({"id":17,"bidirectional":"true"})", "", "r-1", "s-1", false},
      {R"([1])", "", "r-1", "s-1", false},
  };
  PlainCable c;
  for (const auto& k : cases) {
    c.cloud.reply("create_message", json::parse(k.reply));
    auto r = c.rt.run(c.client->create_message("e-1", "MSH|^~\\&|\r\xC3\xA9", "hl7", "r-1", "s-1", std::nullopt));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ((*r)->message_id, k.id) << k.reply;
    EXPECT_EQ((*r)->request_id, k.request_id) << k.reply;
    EXPECT_EQ((*r)->session_id, k.session_id) << k.reply;
    EXPECT_EQ((*r)->bidirectional, k.bidirectional) << k.reply;
  }
  // Only the first `create_message` frame is checked; the three frames sent differ only in their
  // correlation ids.
  const std::string data = data_text(c.cloud, "create_message");
  auto o = json::parse(data).as_object();
  // The data keys come in a fixed order: `endpoint_id`, `data`, `message_format`, `request_id`,
  // `session_id`, `filename` (null for nullopt), `correlation_id`, `action`. The message's CR is
  // escaped and its é is raw UTF-8.
  EXPECT_EQ(data, R"({"endpoint_id":"e-1","data":"MSH|^~\\&|\r)" "\xC3\xA9" R"(","message_format":"hl7","request_id":"r-1","session_id":"s-1","filename":null,"correlation_id":")" +
                      std::string{o.at("correlation_id").as_string()} + R"(","action":"create_message"})");
}

TEST(WsErrors, TextsAndConversion) {
  EXPECT_EQ(WsError::connect("x").to_string(), "websocket connect error: x");
  EXPECT_EQ(WsError::protocol("x").to_string(), "websocket protocol error: x");
  EXPECT_EQ(WsError::timeout("create_message").to_string(),
            "timed out waiting for response to create_message");
  EXPECT_EQ(WsError::disconnected().to_string(), "websocket disconnected");
  EXPECT_EQ(WsError::server("x").to_string(), "server error: x");
  // `to_protocol_error` prefixes the text with `websocket error: `.
  EXPECT_EQ(vorlent::ws::to_protocol_error(WsError::timeout("create_message")).to_string(),
            "websocket error: timed out waiting for response to create_message");
  // Timeout, disconnect and connect failures count as offline. Server errors, even one reading
  // `websocket disconnected`, and protocol errors do not.
  EXPECT_TRUE(WsError::timeout("a").is_offline());
  EXPECT_TRUE(WsError::disconnected().is_offline());
  EXPECT_TRUE(WsError::connect("a").is_offline());
  EXPECT_FALSE(WsError::server("websocket disconnected").is_offline());
  EXPECT_FALSE(WsError::protocol("a").is_offline());
}

}  // namespace

// Frames queued together leave in batches; the pongs Beast writes for the cloud's pings
// meanwhile go out whole between them, and every frame arrives intact and in order.
TEST(Writer, BurstsArriveWholeAndInOrderBesidePongs) {
  PlainCable c;
  // 20 rounds of 50 frames make 1000 frames, numbered from 0.
  constexpr int kRounds = 20;
  constexpr int kPerRound = 50;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const int n = round * kPerRound + i;
      // Sizes on both sides of the 4 KiB masking buffer.
      c.client->fire_and_forget("burst", json::object{{"n", n}, {"pad", std::string(static_cast<std::size_t>(n % 7) * 1000, 'x')}});
    }
    // Waiting for the round's pong before the next burst means each control ping arrives while the
    // writer is busy with frames.
    c.cloud.ping_control("p" + std::to_string(round));
    ASSERT_TRUE(c.cloud.wait_pongs(static_cast<std::size_t>(round) + 1, 5s)) << round;
  }
  // A burst frame is recognised by the escaped action inside its data string.
  auto is_burst = [](const TestCloud::Frame& f) { return f.text.find(R"(\"action\":\"burst\")") != std::string::npos; };
  ASSERT_TRUE(c.cloud.wait_count(is_burst, kRounds * kPerRound, 10s));
  int next = 0;
  // The burst frames must arrive with `n` rising by exactly one and with their padding unchanged.
  for (const auto& f : c.cloud.frames()) {
    if (!is_burst(f)) continue;
    auto data = json::parse(json::parse(f.text).as_object().at("data").as_string()).as_object();
    ASSERT_EQ(data.at("n").as_int64(), next);
    EXPECT_EQ(data.at("pad").as_string().size(), static_cast<std::size_t>(next % 7) * 1000);
    ++next;
  }
  EXPECT_EQ(next, kRounds * kPerRound);
  std::vector<std::string> expected;
  for (int round = 0; round < kRounds; ++round) expected.push_back("p" + std::to_string(round));
  // The pongs echo each ping's payload, in the order sent.
  EXPECT_EQ(c.cloud.pongs(), expected);
  // The link is still up after all the traffic.
  EXPECT_FALSE(c.client->cancel().is_cancelled());
}
