/*
 * Tests how RuntimeConfig is built from environment variables or from the saved Settings record,
 * and how it is turned back into environment pairs for a child process. from_env takes an
 * EnvLookup, so most cases feed an in-memory map through lookup_in instead of the real
 * environment. app_version and the round-trip test use setenv and unsetenv on the real process and
 * unset what they set afterwards. The tables pin down four things: the required-variable errors,
 * the WebSocket URL derived from RAILS_API_URL, the ingest URL derived from the WebSocket URL, and
 * how the wait timeout is parsed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "config/runtime.hpp"
#include "config/settings.hpp"
#include "logging.hpp"

namespace {

using vorlent::config::EnvLookup;
using vorlent::config::RuntimeConfig;
using vorlent::config::Settings;

using Env = std::map<std::string, std::string>;

// The lambda holds env by reference, so the map must outlive the returned EnvLookup; every caller
// here keeps it alive across the whole from_env call. Names missing from the map return nullopt,
// standing for an unset variable.
EnvLookup lookup_in(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string{name});
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Blank means empty or whitespace only, as the space-and-tab row shows. A non-blank value is
// returned untrimmed, leading and trailing spaces included.
TEST(AppVersion, EnvironmentOverridesBuiltInUnlessBlank) {
  struct Case { const char* env; const char* expected; };
  const Case cases[] = {
      {nullptr, "v3.0.0-rc1"},
      {"", "v3.0.0-rc1"},
      {"  \t", "v3.0.0-rc1"},
      {" v4.1 ", " v4.1 "},
  };
  for (const auto& c : cases) {
    // Goes through the real process environment, because app_version takes no lookup.
    if (c.env == nullptr) ::unsetenv("APP_VERSION"); else ::setenv("APP_VERSION", c.env, 1);
    EXPECT_EQ(vorlent::config::runtime::app_version(), c.expected) << (c.env ? c.env : "(unset)");
  }
  ::unsetenv("APP_VERSION");
}

TEST(RuntimeConfigFromEnv, RequiredVariablesAndTheirErrors) {
  struct Case { Env env; std::string result; };  // the WebSocket URL or the error text
  // LICENSE_KEY is checked first. An empty key is accepted, but a key that is not valid UTF-8
  // counts as unset. An empty URL variable also counts as unset, so the other variable is used.
  // The API URL maps lower-case http to ws and https to wss and appends /cable even after a
  // trailing slash. Any other scheme, including upper-case HTTPS or none at all, is kept
  // unchanged. A non-empty ANYCABLE_WEBSOCKET_URL wins over RAILS_API_URL.
  const Case cases[] = {
      {{{"ANYCABLE_WEBSOCKET_URL", "wss://192.0.2.10/cable"}}, "missing required configuration: LICENSE_KEY"},
      {{}, "missing required configuration: LICENSE_KEY"},
      {{{"LICENSE_KEY", std::string{"k\xff"}}, {"ANYCABLE_WEBSOCKET_URL", "wss://h/cable"}},
       "missing required configuration: LICENSE_KEY"},  // not UTF-8 counts as unset
      {{{"LICENSE_KEY", "k"}}, "missing required configuration: ANYCABLE_WEBSOCKET_URL or RAILS_API_URL"},
      {{{"LICENSE_KEY", "k"}, {"ANYCABLE_WEBSOCKET_URL", ""}, {"RAILS_API_URL", ""}},
       "missing required configuration: ANYCABLE_WEBSOCKET_URL or RAILS_API_URL"},
      {{{"LICENSE_KEY", ""}, {"ANYCABLE_WEBSOCKET_URL", "wss://192.0.2.10/cable"}}, "wss://192.0.2.10/cable"},
      {{{"LICENSE_KEY", "k"}, {"RAILS_API_URL", "https://192.0.2.10"}}, "wss://192.0.2.10/cable"},
      {{{"LICENSE_KEY", "k"}, {"RAILS_API_URL", "http://192.0.2.10:3000/"}}, "ws://192.0.2.10:3000//cable"},
      {{{"LICENSE_KEY", "k"}, {"RAILS_API_URL", "192.0.2.10"}}, "192.0.2.10/cable"},
      {{{"LICENSE_KEY", "k"}, {"RAILS_API_URL", "HTTPS://192.0.2.10"}}, "HTTPS://192.0.2.10/cable"},
      {{{"LICENSE_KEY", "k"}, {"ANYCABLE_WEBSOCKET_URL", "wss://192.0.2.10/cable"}, {"RAILS_API_URL", "https://x"}},
       "wss://192.0.2.10/cable"},
      {{{"LICENSE_KEY", "k"}, {"ANYCABLE_WEBSOCKET_URL", ""}, {"RAILS_API_URL", "https://x"}}, "wss://x/cable"},
  };
  for (const auto& c : cases) {
    auto r = RuntimeConfig::from_env(lookup_in(c.env));
    EXPECT_EQ(r.has_value() ? r->websocket_url : r.error().to_string(), c.result);
  }
}

TEST(RuntimeConfigFromEnv, IngestUrlAndWaitTimeout) {
  struct Case { Env extra; std::string pelkin; std::uint64_t wait; };
  // A trailing /cable path is removed and /ingest/logs put in its place; in the first row the
  // query goes with it. Any other path, including /cable/, keeps its text and gets /ingest/logs
  // appended, which gives the double slash in the fourth row. wss becomes https and ws becomes
  // http only in lower case. A non-empty PELKIN_INGEST_URL is taken verbatim without any check.
  const Case cases[] = {
      {{{"ANYCABLE_WEBSOCKET_URL", "wss://192.0.2.10/cable?x=1"}}, "https://192.0.2.10/ingest/logs", 10},
      {{{"ANYCABLE_WEBSOCKET_URL", "ws://192.0.2.10:3000/cable"}}, "http://192.0.2.10:3000/ingest/logs", 10},
      {{{"ANYCABLE_WEBSOCKET_URL", "wss://192.0.2.10/socket"}}, "https://192.0.2.10/socket/ingest/logs", 10},
      {{{"ANYCABLE_WEBSOCKET_URL", "wss://192.0.2.10/cable/"}}, "https://192.0.2.10/cable//ingest/logs", 10},
      {{{"ANYCABLE_WEBSOCKET_URL", "WSS://192.0.2.10/cable"}}, "WSS://192.0.2.10/ingest/logs", 10},
      {{{"ANYCABLE_WEBSOCKET_URL", "wss://h/cable"}, {"PELKIN_INGEST_URL", "anything at all"}}, "anything at all", 10},
      {{{"ANYCABLE_WEBSOCKET_URL", "wss://h/cable"}, {"PELKIN_INGEST_URL", ""}}, "https://h/ingest/logs", 10},
  };
  for (const auto& c : cases) {
    Env env = c.extra;
    env["LICENSE_KEY"] = "k";
    auto r = RuntimeConfig::from_env(lookup_in(env));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->pelkin_url, c.pelkin);
    EXPECT_EQ(r->wait_timeout_secs, c.wait);
    EXPECT_FALSE(r->debug);
  }
  // With neither an explicit ingest URL nor a WebSocket URL, derivation falls back to the
  // localhost default shown.
  EXPECT_EQ(vorlent::config::derive_pelkin_url(std::nullopt, ""), "http://localhost:8080/ingest/logs");

  struct Wait { const char* text; std::uint64_t secs; };
  // The timeout must be a plain decimal integer, optionally with a leading plus, that fits in 64
  // bits; 0 is kept. Anything else falls back to 10 seconds without an error: a unit suffix, a
  // minus sign, a leading space, an empty value, or 2^64.
  const Wait waits[] = {{"30", 30}, {"+30", 30}, {"0", 0}, {"30s", 10}, {"-5", 10}, {"", 10}, {" 30", 10},
                        {"18446744073709551615", 18446744073709551615u}, {"18446744073709551616", 10}};
  for (const auto& w : waits) {
    const Env env{{"LICENSE_KEY", "k"},
                  {"ANYCABLE_WEBSOCKET_URL", "wss://h/cable"},
                  {"CONNECTOR_WAIT_FOR_MESSAGE_TIMEOUT_SECONDS", w.text}};
    auto r = RuntimeConfig::from_env(lookup_in(env));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->wait_timeout_secs, w.secs) << w.text;
  }
}

// to_env writes pairs in a fixed order. It emits the derived WebSocket and ingest URLs rather than
// the RAILS_API_URL they came from, so reading the pairs back must give an equal RuntimeConfig.
TEST(RuntimeConfigToEnv, RoundTripsThroughTheChildEnvironment) {
  const Env env{{"LICENSE_KEY", "key-1"},
                {"RAILS_API_URL", "https://192.0.2.10"},
                {"CONNECTOR_WAIT_FOR_MESSAGE_TIMEOUT_SECONDS", "42"}};
  auto rc = RuntimeConfig::from_env(lookup_in(env));
  ASSERT_TRUE(rc.has_value());
  const auto pairs = rc->to_env();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"LICENSE_KEY", "key-1"},
      {"ANYCABLE_WEBSOCKET_URL", "wss://192.0.2.10/cable"},
      {"CONNECTOR_WAIT_FOR_MESSAGE_TIMEOUT_SECONDS", "42"},
      {"PELKIN_INGEST_URL", "https://192.0.2.10/ingest/logs"},
  };
  EXPECT_EQ(pairs, expected);
  const Env child(pairs.begin(), pairs.end());
  auto again = RuntimeConfig::from_env(lookup_in(child));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *rc);

  // The real process environment is read the same way.
  for (const auto& [k, v] : pairs) ::setenv(k.c_str(), v.c_str(), 1);
  auto from_process = RuntimeConfig::from_env();
  for (const auto& [k, v] : pairs) ::unsetenv(k.c_str());
  ASSERT_TRUE(from_process.has_value());
  EXPECT_EQ(*from_process, *rc);
}

// from_settings copies the cloud URL without checking or rewriting it. The ingest URL is derived
// from it unless the settings supply one, and the wait timeout takes the default of 10. debug_mode
// adds a fifth pair at the end, the logging filter variable set to debug; without it to_env yields
// four pairs.
TEST(RuntimeConfigFromSettings, TakesTheCloudUrlAsIsAndDerivesTheIngestUrl) {
  Settings s;
  s.ostravine_url = "wss://192.0.2.10/cable";
  s.license_key = "k";
  s.connector_id = "c";
  s.debug_mode = true;
  const RuntimeConfig rc = RuntimeConfig::from_settings(s);
  EXPECT_EQ(rc.websocket_url, "wss://192.0.2.10/cable");
  EXPECT_EQ(rc.license_key, "k");
  EXPECT_EQ(rc.pelkin_url, "https://192.0.2.10/ingest/logs");
  EXPECT_EQ(rc.wait_timeout_secs, 10u);
  EXPECT_TRUE(rc.debug);
  const auto pairs = rc.to_env();
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs.back(), (std::pair<std::string, std::string>{std::string{vorlent::logging::filter_env_var}, "debug"}));

  s.pelkin_url = "https://ingest.example/logs";
  s.debug_mode = false;
  s.ostravine_url = "not a url";
  const RuntimeConfig rc2 = RuntimeConfig::from_settings(s);
  EXPECT_EQ(rc2.websocket_url, "not a url");
  EXPECT_EQ(rc2.pelkin_url, "https://ingest.example/logs");
  EXPECT_EQ(rc2.to_env().size(), 4u);
}

}  // namespace
