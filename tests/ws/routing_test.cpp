/*
 * Checks how `WsClient` sorts incoming channel traffic. Pings are answered with pongs, and config
 * updates and supervisor commands are fed to their own queues. Bidirectional status and answers go
 * to the hub, instructions start globally registered handlers, and anything else is only logged.
 * Broadcast tokens are refreshed no more than once per mint interval. `Cable` connects and waits
 * for the first token. Its `push_and_settle` ends each push with a ping and waits for the matching
 * pong, so everything pushed before it has been routed. `drain` then collects whatever a queue
 * holds, without waiting.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>

#include "bidi/hub.hpp"
#include "bidi/message_record.hpp"
#include "support/test_cloud.hpp"
#include "ws/client.hpp"
#include "ws/harness.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using vorlent::testing::LogCapture;
using vorlent::testing::Runtime;
using vorlent::testing::TestCloud;
using vorlent::ws::SupervisorEvent;
using vorlent::ws::WsClient;
using namespace std::chrono_literals;

struct Cable {
  TestCloud cloud;
  Runtime rt;
  std::shared_ptr<WsClient> client;

  // Tests pass a short mint interval here to exercise the refresh limit; the default is 15000 ms.
  explicit Cable(std::chrono::milliseconds mint_interval = 15000ms) {
    WsClient::Options options;
    options.mint_interval = mint_interval;
    auto r = rt.run(WsClient::connect(cloud.url(), "key", "TCPServerChannel",
                                      {{"endpoint_id", "e-1"}}, std::nullopt, nullptr, options));
    if (!r) throw std::runtime_error(r.error().to_string());
    client = *r;
    // The first token request is answered and routed before a test starts.
    for (int i = 0; i < 500 && !client->broadcast().token_rx.borrow(); ++i)
      std::this_thread::sleep_for(10ms);
  }
  // Pushes a channel message, then a ping, and waits for the pong: everything
  // pushed before has been routed by then.
  void push_and_settle(const std::string& message) {
    // The pongs already seen are counted first, so the wait is for exactly one more. The wait's
    // result is not checked: after 5 s the test simply goes on.
    const auto pongs = count(R"({"command":"pong"})");
    if (!message.empty()) cloud.push_message(json::parse(message));
    cloud.push(R"({"type":"ping","message":1700000000})");
    cloud.wait_count([](const TestCloud::Frame& f) { return f.text == R"({"command":"pong"})"; },
                     pongs + 1, 5s);
  }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& f : cloud.frames()) n += f.text == text;
    return n;
  }
};

// Takes items until `try_recv` comes back empty and never waits, so only items routed before the
// call are returned.
template <class T>
std::vector<T> drain(vorlent::rt::Receiver<T>& rx) {
  std::vector<T> out;
  while (auto v = rx.try_recv()) out.push_back(std::move(*v));
  return out;
}

TEST(Routing, PingIsAnsweredOnceThroughTheQueueAndOtherTypesAreIgnored) {
  Cable c;
  c.cloud.push(R"({"type":"welcome"})");
  c.cloud.push(R"({"type":"confirm_subscription","identifier":"x"})");
  // The single pong comes from the settle ping; `welcome` and `confirm_subscription` send nothing
  // back.
  c.push_and_settle("");
  EXPECT_EQ(c.count(R"({"command":"pong"})"), 1u);
  EXPECT_FALSE(c.client->cancel().is_cancelled());
}

TEST(Routing, ConfigUpdatesGoOnTheirQueue) {
  LogCapture log;
  Cable c;
  auto rx = c.client->take_config_updates();
  ASSERT_TRUE(rx);
  c.push_and_settle(R"({"action":"config_updated","payload":{"id":"e-1","format":"astm"}})");
  c.push_and_settle(R"({"action":"config_updated"})");
  // With a correlation id it is a reply (to nobody here), not an update.
  c.push_and_settle(R"({"action":"config_updated","correlation_id":"nobody","payload":{"id":"x"}})");
  // Messages that are not objects (a string, an array) are ignored.
  c.cloud.push(R"({"identifier":"x","message":"text"})");
  c.cloud.push(R"({"identifier":"x","message":[1,2]})");
  c.push_and_settle(R"({"payload":{"id":"no action"}})");
  auto updates = drain(*rx);
  // Only the first push produces an update, and what is queued is its payload alone.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(json::serialize(updates[0]), R"({"id":"e-1","format":"astm"})");
  EXPECT_TRUE(log.contains("info ws: config_updated received"));
  EXPECT_TRUE(log.contains("warning ws: config_updated missing payload"));
}

TEST(Routing, SupervisorCommandsBecomeEvents) {
  LogCapture log;
  Cable c;
  auto rx = c.client->take_supervisor_events();
  ASSERT_TRUE(rx);
  const char* messages[] = {
      R"({"action":"reload_endpoints"})",
      R"({"action":"restart_endpoint","endpoint_id":"e-7"})",
      R"({"action":"stop_endpoint","endpoint_id":"e-8"})",
      R"({"action":"perform_healthcheck","endpoint_id":"e-9"})",
      R"({"action":"brand_changed","brand":{"slug":"quorvane"}})",
      // No event: the id inside the payload, a non-string id, no brand key, other letter case.
      R"({"action":"restart_endpoint","payload":{"endpoint_id":"e-7"}})",
      R"({"action":"stop_endpoint","endpoint_id":5})",
      R"({"action":"brand_changed"})",
      R"({"action":"Reload_Endpoints"})",
  };
  for (const char* m : messages) c.push_and_settle(m);
  auto events = drain(*rx);
  // Only the first five pushes produce events, and they arrive in the order pushed.
  ASSERT_EQ(events.size(), 5u);
  using K = SupervisorEvent::Kind;
  EXPECT_EQ(events[0].kind, K::ReloadEndpoints);
  EXPECT_EQ(events[1].kind, K::RestartEndpoint);
  EXPECT_EQ(events[1].endpoint_id, "e-7");
  EXPECT_EQ(events[2].kind, K::StopEndpoint);
  EXPECT_EQ(events[2].endpoint_id, "e-8");
  EXPECT_EQ(events[3].kind, K::PerformHealthcheck);
  EXPECT_EQ(events[3].endpoint_id, "e-9");
  EXPECT_EQ(events[4].kind, K::Brand);
  ASSERT_TRUE(events[4].brand);
  EXPECT_EQ(*events[4].brand, vorlent::brand::Brand::from_payload(json::parse(R"({"slug":"quorvane"})")));
  EXPECT_TRUE(log.contains("info ws: supervisor command: restart_endpoint"));
  EXPECT_TRUE(log.contains("debug ws: unhandled action: Reload_Endpoints"));
  // No two adjacent `stop_endpoint` command lines may appear, so the push with a numeric id is not
  // logged as a second command.
  EXPECT_FALSE(log.contains("supervisor command: stop_endpoint\ninfo ws: supervisor command: stop_endpoint"));
}

TEST(Routing, BidirectionalEventsReachTheHub) {
  LogCapture log;
  Cable c;
  auto hub = c.client->bidi_hub();
  // Answers for request `r-1` are delivered on `answers`. The record registered under `r-1` is the
  // one that status updates for `m-1` act on.
  auto answers = hub->pre_register_service("r-1");
  auto record = vorlent::bidi::MessageRecord::make("m-1", "r-1", "s-1", true);
  hub->register_record("r-1", record);

  // The string `"yes"` for `all_finalised` is read as false, and the mixed-type `failed_run_ids`
  // does not stop the update.
  c.push_and_settle(R"({"action":"orchestration_status_updated","payload":{"message_id":"m-1","all_finalised":"yes","any_failed_with_bidirectional":true,"failed_run_ids":["a",1,"b"],"disconnected":false}})");
  EXPECT_TRUE(record->any_failed_with_bidirectional());
  EXPECT_FALSE(record->all_orchestration_runs_finalised());
  EXPECT_TRUE(log.contains("info ws: orchestration_status message_id=m-1 all_finalised=false any_failed=true"));
  // An update without `message_id` reaches no record.
  c.push_and_settle(R"({"action":"orchestration_status_updated","payload":{"all_finalised":true}})");
  c.push_and_settle(R"({"action":"orchestration_status_updated","payload":{"message_id":"m-1","all_finalised":true}})");
  EXPECT_TRUE(record->all_orchestration_runs_finalised());
  // The flag is not sticky: an update without `any_failed_with_bidirectional` sets it back to
  // false.
  EXPECT_FALSE(record->any_failed_with_bidirectional());

  c.push_and_settle(R"({"action":"bidirectional_response","payload":{"request_id":"r-1","message":["MSH|A\rPID|café"]}})");
  c.push_and_settle(R"({"action":"bidirectional_response","payload":{"message":[]}})");
  c.push_and_settle(R"({"action":"bidirectional_response"})");
  auto answer = answers.try_recv();
  ASSERT_TRUE(answer);
  // The hub receives the payload serialized as text, with é as UTF-8.
  EXPECT_EQ(*answer, R"({"request_id":"r-1","message":["MSH|A\rPID|caf)" "\xC3\xA9" R"("]})");
  EXPECT_FALSE(answers.try_recv());
  EXPECT_TRUE(log.contains("info ws: bidirectional_response for request_id=r-1"));
  EXPECT_TRUE(log.contains(R"(warning ws: bidirectional_response missing request_id: {"message":[]})"));
  // A `bidirectional_response` with no payload at all logs no `missing request_id` warning with
  // `null`.
  EXPECT_EQ(log.text().find("bidirectional_response missing request_id: null"), std::string::npos);
}

TEST(Routing, InstructionsStartTheirRegisteredTasks) {
  LogCapture log;
  struct Seen {
    std::mutex m;
    std::vector<std::string> messages;
  };
  // `seen` is shared so that every copy of the handler writes to the same list, even after a
  // `Cable` is gone.
  auto seen = std::make_shared<Seen>();
  auto handler = [seen](std::string identifier, json::value message,
                        vorlent::rt::Sender<std::string> outgoing) {
    {
      // The handler runs on runtime threads, so writes and the test's later read take the same
      // lock.
      std::lock_guard lk(seen->m);
      seen->messages.push_back(json::serialize(message));
    }
    // The task answers on its own through the outgoing queue.
    const std::string action{message.at("action").as_string()};
    outgoing.send(vorlent::ws::protocol::perform_command(identifier, action + "_response",
                                                         json::object{{"ok", true}}));
  };
  {
    // No handler is set yet: the action is logged as received and then reported as unhandled.
    Cable c;
    c.push_and_settle(R"({"action":"send_via_tcp_action","payload":{"data":"x"}})");
    EXPECT_TRUE(log.contains("info ws: send_via_tcp_action received; dialing out"));
    EXPECT_TRUE(log.contains("debug ws: unhandled action: send_via_tcp_action"));
  }
  // The handlers are set globally and cleared at the end, so only the second `Cable` sees them.
  vorlent::ws::set_send_via_tcp_handler(handler);
  vorlent::ws::set_dicom_action_handler(handler);
  {
    Cable c;
    c.push_and_settle(R"({"action":"send_via_tcp_action","payload":{"data":"x"}})");
    // The bidirectional-response variant also goes to the TCP handler, which receives the whole
    // message, including `messageData`.
    c.push_and_settle(R"({"action":"send_via_tcp_action_bidirectional_response","messageData":{"d":1}})");
    c.push_and_settle(R"({"action":"send_via_dicom_action","payload":{"op":"echo"}})");
    // Each handler answers with `<action>_response` through `outgoing`, and the cloud records that
    // as a performed action.
    ASSERT_TRUE(c.cloud.wait_action("send_via_dicom_action_response", 5s));
    ASSERT_TRUE(c.cloud.wait_action("send_via_tcp_action_response", 5s));
    auto answer = c.cloud.wait_action("send_via_tcp_action_bidirectional_response_response", 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("ok").as_bool(), true);
    std::lock_guard lk(seen->m);
    // The handlers received the whole messages, in the order pushed.
    EXPECT_EQ(seen->messages,
              (std::vector<std::string>{
                  R"({"action":"send_via_tcp_action","payload":{"data":"x"}})",
                  R"({"action":"send_via_tcp_action_bidirectional_response","messageData":{"d":1}})",
                  R"({"action":"send_via_dicom_action","payload":{"op":"echo"}})"}));
    EXPECT_TRUE(log.contains("info ws: send_via_tcp_action_bidirectional_response received; dialing out"));
    EXPECT_TRUE(log.contains("info ws: send_via_dicom_action received"));
  }
  vorlent::ws::set_send_via_tcp_handler(nullptr);
  vorlent::ws::set_dicom_action_handler(nullptr);
}

TEST(Routing, UnknownAndErrorActionsAreLoggedNotFatal) {
  LogCapture log;
  Cable c;
  c.push_and_settle(R"({"action":"error","payload":{"error":"boom"}})");
  c.push_and_settle(R"({"action":"something_new"})");
  // Text that is not JSON is logged raw on a `<-` debug line. The array is dropped, and the link
  // stays up.
  c.cloud.push("not json at all");
  c.cloud.push("[1,2,3]");
  c.push_and_settle("");
  // The `error` action is treated like any other unknown action.
  EXPECT_TRUE(log.contains("debug ws: unhandled action: error"));
  EXPECT_TRUE(log.contains("debug ws: unhandled action: something_new"));
  EXPECT_TRUE(log.contains("debug ws: <- not json at all"));
  EXPECT_FALSE(c.client->cancel().is_cancelled());
}

// Waits for the next token value on `rx` (or gives up).
std::optional<vorlent::Token> next_token(Runtime& rt, vorlent::rt::WatchReceiver<std::optional<vorlent::Token>> rx) {
  // Waits for a change on the watch and reads the value. If none comes within the runtime's 20 s
  // default, `run` throws instead of returning empty.
  return rt.run([](auto rx) -> asio::awaitable<std::optional<vorlent::Token>> {
    co_await rx.changed();
    co_return rx.borrow();
  }(std::move(rx)));
}

// Signals within the interval of the last request send nothing, whether that request
// was answered with a token, refused or left unanswered: a cloud that hands out a token
// the ingest service keeps refusing is asked once per interval, not on every pass.
TEST(TokenRefresh, AtMostOneRequestPerIntervalWhateverTheAnswer) {
  struct Case {
    const char* name;
    TestCloud::Script answer;
  };
  // The three cases answer with a token, with an `error` action, and not at all.
  const std::vector<Case> cases = {
      {"token", [](const json::object&) {
         TestCloud::Reply r;
         r.action = "broadcast_token";
         r.payload = json::object{{"token", "same-refused-token"}};
         return r;
       }},
      {"refused", [](const json::object&) {
         TestCloud::Reply r;
         r.action = "error";
         r.payload = json::object{{"reason", "no"}};
         return r;
       }},
      {"unanswered", [](const json::object&) { return TestCloud::Reply::drop(); }},
  };
  for (const auto& answer : cases) {
    SCOPED_TRACE(answer.name);
    LogCapture log;
    Cable c(600ms);
    c.cloud.on("refresh_broadcast_token", answer.answer);
    // The connect's own request went out; wait out its interval.
    std::this_thread::sleep_for(650ms);
    const auto t0 = std::chrono::steady_clock::now();
    // `mint_signal` wakes the refresher to ask for a token.
    c.client->broadcast().mint_signal.notify_one();
    // Waits for the request at index 1, the first one after connect's own.
    ASSERT_TRUE(c.cloud.wait_action("refresh_broadcast_token", 5s, 1));
    const auto asked = std::chrono::steady_clock::now();  // no earlier than the request went out
    // A signal every 20 ms for well under the interval: nothing more goes out.
    while (std::chrono::steady_clock::now() - t0 < 400ms) {
      c.client->broadcast().mint_signal.notify_one();
      std::this_thread::sleep_for(20ms);
    }
    // Two requests in all: connect's and the one signalled above.
    EXPECT_EQ(c.cloud.performed("refresh_broadcast_token").size(), 2u);
    // After the interval a signal sends a new request with a new id.
    std::this_thread::sleep_until(asked + 650ms);
    c.client->broadcast().mint_signal.notify_one();
    ASSERT_TRUE(c.cloud.wait_action("refresh_broadcast_token", 5s, 2));
    const auto all = c.cloud.performed("refresh_broadcast_token");
    // A new request carries a new correlation id.
    EXPECT_NE(all[1].at("correlation_id"), all[2].at("correlation_id"));
    EXPECT_TRUE(log.contains("debug ws: -> refresh_broadcast_token cid=" +
                             std::string{all[2].at("correlation_id").as_string()}));
  }
}

// A refusal is logged with its reason; a later token answer to the same request still
// counts as its answer (the refusal is only logged for the request it names).
TEST(TokenRefresh, RejectionIsLogged) {
  LogCapture log;
  Cable c(200ms);
  c.cloud.on("refresh_broadcast_token", [](const json::object&) {
    TestCloud::Reply r;
    r.action = "error";
    r.payload = json::object{{"reason", "no"}};
    return r;
  });
  std::this_thread::sleep_for(250ms);
  c.client->broadcast().mint_signal.notify_one();
  // The warning is awaited rather than checked at once, because routing happens on the runtime
  // threads.
  ASSERT_TRUE(log.wait_for("warning ws: refresh_broadcast_token rejected: unknown"));

  // A token answer without "token" publishes nothing.
  c.cloud.on("refresh_broadcast_token", [](const json::object&) {
    TestCloud::Reply r;
    r.action = "broadcast_token";
    r.payload = json::object{{"expires_in", 5}};
    return r;
  });
  std::this_thread::sleep_for(250ms);
  c.client->broadcast().mint_signal.notify_one();
  ASSERT_TRUE(c.cloud.wait_action("refresh_broadcast_token", 5s, 2));
  std::this_thread::sleep_for(100ms);
  // The token published at connect stays in place.
  EXPECT_EQ(c.client->broadcast().token_rx.borrow()->token, "test-token-1");
}

TEST(TokenRefresh, PushedTokenReplacesTheCurrentOne) {
  Cable c;
  // Subscribing before the push lets `changed()` see the pushed token.
  auto rx = c.client->broadcast().token_tx.subscribe();
  c.cloud.push_message(json::parse(R"({"action":"broadcast_token","payload":{"token":"pushed","expires_in":-4}})"));
  auto t = next_token(c.rt, rx);
  ASSERT_TRUE(t);
  // A negative `expires_in` becomes 0.
  EXPECT_EQ(*t, (vorlent::Token{"pushed", 0}));
}

TEST(TokenPayload, FromPayloadTable) {
  struct Case {
    const char* json;
    std::optional<vorlent::Token> expected;
  };
  // The token must be a string, and the payload must be an object. `expires_in` is kept only as a
  // non-negative integer up to UINT64_MAX; a negative, fractional, string or missing value gives
  // 0.
  const Case cases[] = {
      {R"({"token":"t","expires_in":60})", vorlent::Token{"t", 60}},
      {R"({"token":"t","expires_in":18446744073709551615})", vorlent::Token{"t", UINT64_MAX}},
      {R"({"token":"t","expires_in":-1})", vorlent::Token{"t", 0}},
      {R"({"token":"t","expires_in":1.5})", vorlent::Token{"t", 0}},
      {R"({"token":"t","expires_in":"60"})", vorlent::Token{"t", 0}},
      {R"({"token":"t"})", vorlent::Token{"t", 0}},
      {R"({"token":5})", {}},
      {R"({"expires_in":5})", {}},
      {R"("t")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vorlent::Token::from_payload(json::parse(c.json)), c.expected) << c.json;
}

}  // namespace
