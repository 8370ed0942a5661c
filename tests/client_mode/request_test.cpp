// Reading the cloud's send instruction: where it sits, the port, timeout, data and
// keep-open forms, and the time budget derived from the timeout.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "client_mode.hpp"

namespace vorlent::client_mode {
namespace {

using namespace std::chrono_literals;

// Every readable case expects this request, patched only in the fields it changes. The 10 s
// timeout is what an absent or null timeout_seconds yields.
SendViaTcpRequest base() {
  SendViaTcpRequest r;
  r.ip = "10.0.0.5";
  r.port = 5000;
  r.parts = {"x"};
  r.data = "x";
  r.timeout = 10s;
  return r;
}

// An instruction under "payload" with `source` and `extra` keys.
std::string payload(const std::string& extra, const std::string& source = R"({"ip":"10.0.0.5","port":5000})") {
  return R"({"action":"send_via_tcp_action","payload":{"source":)" + source + R"(,"data":"x")" + extra + "}}";
}

struct RequestCase {
  const char* name;
  std::string message;
  // An empty `expect` means parse_request must return nothing.
  std::function<void(SendViaTcpRequest&)> expect;  // applied to base(); empty: unreadable
};

TEST(SendRequest, ReadsTheInstructionInEveryForm) {
  // Builds a source with the port exactly as given, quoted or not. Text ports may carry a leading
  // + or leading zeros and still read as 5000. Values outside 0..65535, "-1", a lone "+", an inner
  // blank, fractions and booleans make the whole instruction unreadable.
  const auto port = [](std::string p) { return R"({"ip":"10.0.0.5","port":)" + p + "}"; };
  // A bad timeout_seconds does not reject the instruction; it leaves an empty timeout. Numeric
  // text is accepted, including exponents, and 1.5 ns rounds up to 2 ns. Zero, negatives, NaN,
  // inf, non-numeric text, booleans and 1e300 all give an empty timeout. Null keeps the 10 s
  // default.
  const std::vector<RequestCase> cases = {
      // Where the instruction sits.
      {"payload", payload(""), [](auto&) {}},
      {"messageData", R"({"action":"send_via_tcp_action","messageData":{"source":{"ip":"10.0.0.5","port":5000},"data":"x"}})",
       [](auto&) {}},
      {"the message itself", R"({"action":"send_via_tcp_action","source":{"ip":"10.0.0.5","port":5000},"data":"x"})",
       [](auto&) {}},
      {"payload wins over messageData",
       R"({"payload":{"source":{"ip":"10.0.0.5","port":5000},"data":"x"},"messageData":{"source":{"ip":"h","port":1}}})",
       [](auto&) {}},
      {"payload not an object", R"({"payload":"x","source":{"ip":"10.0.0.5","port":5000}})", nullptr},
      {"messageData null", R"({"messageData":null,"source":{"ip":"10.0.0.5","port":5000}})", nullptr},
      {"not an object", R"(["x"])", nullptr},
      {"no source", R"({"payload":{"data":"x"}})", nullptr},
      {"ip not a string", payload("", R"({"ip":7,"port":5000})"), nullptr},
      {"bidirectional-response variant",
       R"({"action":"send_via_tcp_action_bidirectional_response","payload":{"source":{"ip":"10.0.0.5","port":5000},"data":"x"}})",
       [](auto& r) { r.bidirectional_response = true; }},
      // Port forms.
      {"port +5000", payload("", port(R"("+5000")")), [](auto&) {}},
      {"port 05000", payload("", port(R"("05000")")), [](auto&) {}},
      {"port 65535", payload("", port("65535")), [](auto& r) { r.port = 65535; }},
      {"port 0", payload("", port("0")), [](auto& r) { r.port = 0; }},
      {"port 70000", payload("", port("70000")), nullptr},
      {"port \"70000\"", payload("", port(R"("70000")")), nullptr},
      {"port 2^64 as text", payload("", port(R"("18446744073709551616")")), nullptr},
      {"port empty text", payload("", port(R"("")")), nullptr},
      {"port \"-1\"", payload("", port(R"("-1")")), nullptr},
      {"port \"+\"", payload("", port(R"("+")")), nullptr},
      {"port with a blank", payload("", port(R"("50 00")")), nullptr},
      {"port -1", payload("", port("-1")), nullptr},
      {"port 5000.5", payload("", port("5000.5")), nullptr},
      {"port true", payload("", port("true")), nullptr},
      // Timeout forms.
      {"timeout null", payload(R"(,"timeout_seconds":null)"), [](auto&) {}},
      {"timeout 3", payload(R"(,"timeout_seconds":3)"), [](auto& r) { r.timeout = 3s; }},
      {"timeout 2.5 as text", payload(R"(,"timeout_seconds":"2.5")"), [](auto& r) { r.timeout = 2500ms; }},
      {"timeout +1e1 as text", payload(R"(,"timeout_seconds":"+1e1")"), [](auto& r) { r.timeout = 10s; }},
      {"timeout 0.0000000015", payload(R"(,"timeout_seconds":0.0000000015)"),
       [](auto& r) { r.timeout = std::chrono::nanoseconds(2); }},
      {"timeout 0", payload(R"(,"timeout_seconds":0)"), [](auto& r) { r.timeout.reset(); }},
      {"timeout -1", payload(R"(,"timeout_seconds":-1)"), [](auto& r) { r.timeout.reset(); }},
      {"timeout abc", payload(R"(,"timeout_seconds":"abc")"), [](auto& r) { r.timeout.reset(); }},
      {"timeout NaN text", payload(R"(,"timeout_seconds":"NaN")"), [](auto& r) { r.timeout.reset(); }},
      {"timeout inf text", payload(R"(,"timeout_seconds":"inf")"), [](auto& r) { r.timeout.reset(); }},
      {"timeout true", payload(R"(,"timeout_seconds":true)"), [](auto& r) { r.timeout.reset(); }},
      {"timeout 1e300", payload(R"(,"timeout_seconds":1e300)"), [](auto& r) { r.timeout.reset(); }},
      // Data forms.
      {"data array", R"({"payload":{"source":{"ip":"10.0.0.5","port":5000},"data":["A","",7,"B"]}})",
       [](auto& r) {
         // Only non-empty strings from an array become parts; the empty string and the number 7
         // are dropped, and the kept parts joined give the data.
         r.parts = {"A", "B"};
         r.data = "AB";
       }},
      {"data empty text", R"({"payload":{"source":{"ip":"10.0.0.5","port":5000},"data":""}})",
       [](auto& r) {
         // An empty string is still one part, unlike an absent key.
         r.parts = {""};
         r.data = "";
       }},
      {"data absent", R"({"payload":{"source":{"ip":"10.0.0.5","port":5000}}})",
       [](auto& r) {
         // No data key gives no parts and empty data.
         r.parts = {};
         r.data = "";
       }},
      // Keep-open forms and the other keys.
      {"keep true", payload(R"(,"keep_connection_open":true)"), [](auto& r) { r.keep_connection_open = true; }},
      {"keep \"yes\"", payload(R"(,"keep_connection_open":"yes")"), [](auto& r) { r.keep_connection_open = true; }},
      {"keep \"true\"", payload(R"(,"keep_connection_open":"true")"), [](auto& r) { r.keep_connection_open = true; }},
      {"keep \"Yes\"", payload(R"(,"keep_connection_open":"Yes")"), [](auto&) {}},
      {"keep \"1\"", payload(R"(,"keep_connection_open":"1")"), [](auto&) {}},
      {"keep 1", payload(R"(,"keep_connection_open":1)"), [](auto&) {}},
      {"other keys", payload(R"(,"bidirectional":true,"action_run_id":"run-9","format":"astm")"),
       [](auto& r) {
         // These keys are read only when they have the expected type. A wrong type, as in the next
         // case, leaves the default. keep_connection_open accepts only true, "yes" and "true",
         // with case mattering.
         r.bidirectional = true;
         r.action_run_id = "run-9";
         r.format = "astm";
       }},
      {"keys of other types", payload(R"(,"bidirectional":"yes","action_run_id":3,"format":null)"), [](auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_request(boost::json::parse(c.message));
    if (!c.expect) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    auto expected = base();
    c.expect(expected);
    ASSERT_TRUE(parsed.has_value());
    // Comparing whole requests catches any field set by accident, not just the ones a case
    // changes.
    EXPECT_EQ(*parsed, expected);
  }
}

TEST(SendRequest, MarginIsHalfTheTimeoutBelowFourSecondsElseTwo) {
  const struct {
    std::chrono::nanoseconds timeout;
    Clock::duration margin;
  } cases[] = {{10s, 2s}, {3s, 1500ms}, {3900ms, 1950ms}, {4s, 2s}, {120s, 2s}, {2500ms, 1250ms}, {1s, 500ms}};
  // On a failure the timeout is printed as its count in nanoseconds.
  for (const auto& c : cases) EXPECT_EQ(margin_for(c.timeout), c.margin) << c.timeout.count();
}

}  // namespace
}  // namespace vorlent::client_mode
