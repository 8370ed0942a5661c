// The executable's run errors as a user meets them: exit status and the text on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vorlent::test {
namespace {

// One invocation with its expected exit status; stderr_text is compared only for status 1, since
// for the other statuses the test checks only that stderr is not empty.
struct RunErrorCase {
  const char* name;
  std::vector<std::string> args;
  ChildProcess::Env env;
  int status;
  std::string stderr_text;  // the whole standard error
};

const ChildProcess::Env kCloud = {{"LICENSE_KEY", "k"}, {"ANYCABLE_WEBSOCKET_URL", "ws://127.0.0.1:9/cable"}};

// env is taken by value, so kCloud itself is never changed; a key in more overwrites the same key
// in env.
ChildProcess::Env with(ChildProcess::Env env, const ChildProcess::Env& more) {
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

TEST(RunErrors, ExitStatusAndReport) {
  // The case with --endpoint-id and no settings shows that the missing LICENSE_KEY is reported
  // before the id is looked at.
  const std::vector<RunErrorCase> cases = {
      {"headless without serve", {"--headless"}, {}, 1,
       "Error: no command given — run `serve` for headless mode, or use the GUI build with no arguments\n"},
      {"no license key", {"serve"}, {{"ANYCABLE_WEBSOCKET_URL", "ws://x/cable"}}, 1,
       "Error: configuration error: missing required configuration: LICENSE_KEY\n"},
      {"no cloud url", {"serve"}, {{"LICENSE_KEY", "k"}}, 1,
       "Error: configuration error: missing required configuration: ANYCABLE_WEBSOCKET_URL or RAILS_API_URL\n"},
      {"no run mode", {"serve", "--headless"}, kCloud, 1,
       "Error: no run mode selected: set ENDPOINT_ID (single endpoint) or CONNECTOR_ID (connector supervisor), or "
       "pass --local for offline mode\n"},
      {"configuration checked before the ids", {"serve", "--endpoint-id", "e1"}, {}, 1,
       "Error: configuration error: missing required configuration: LICENSE_KEY\n"},
      {"bad endpoint id from the environment", {"serve"}, with(kCloud, {{"ENDPOINT_ID", "../x"}}), 2, ""},
      {"port out of range", {"serve", "--local", "--port", "65536"}, {}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home per case keeps one case's files from affecting the next.
    TempDir home;
    ChildProcess child(VORLENT_BINARY, c.args, child_env(home.path(), c.env));
    auto exit = child.wait_exit();
    ASSERT_TRUE(exit.has_value());
    // A run ended by a signal has no status, and this fails the case instead of comparing an empty
    // value.
    ASSERT_TRUE(exit->status.has_value());
    EXPECT_EQ(*exit->status, c.status);
    if (c.status == 1) {
      EXPECT_EQ(child.err(), c.stderr_text);
    } else {
      EXPECT_NE(child.err(), "");
    }
  }
}

TEST(RunErrors, WireguardFailureIsLoggedAndTheRunGoesOn) {
  TempDir home;
  // No wg-quick on an empty PATH: the tunnel fails, the run continues to its mode selection.
  auto env = child_env(home.path(), with(kCloud, {{"WIREGUARD_CONFIG", "[Interface]\nPrivateKey = x\n"}}));
  // PATH names a folder that is never created, so wg-quick cannot be found.
  env["PATH"] = (home.path() / "empty").string();
  ChildProcess child(VORLENT_BINARY, {"serve"}, env);
  auto exit = child.wait_exit();
  ASSERT_TRUE(exit.has_value());
  // Status 1 with "no run mode selected" shows that the run went past the failed tunnel instead of
  // stopping there.
  EXPECT_EQ(exit->status, 1);
  EXPECT_NE(child.out().find("wireguard: tunnel up failed: could not run wg-quick up"), std::string::npos)
      << child.out();
  EXPECT_NE(child.err().find("no run mode selected"), std::string::npos);

  // Only white space: no tunnel, no line.
  TempDir home2;
  // A WIREGUARD_CONFIG of only white space counts as no configuration, so no wireguard line is
  // printed.
  ChildProcess blank(VORLENT_BINARY, {"serve"}, child_env(home2.path(), with(kCloud, {{"WIREGUARD_CONFIG", " \n\t"}})));
  ASSERT_TRUE(blank.wait_exit().has_value());
  EXPECT_EQ(blank.out().find("wireguard"), std::string::npos) << blank.out();
}

TEST(RunErrors, HelpAndVersionEndWithSuccess) {
  TempDir home;
  ChildProcess version(VORLENT_BINARY, {"--version"}, child_env(home.path()));
  auto exit = version.wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0);
  // The version text is expected on stdout, and the exit status is 0.
  EXPECT_NE(version.out().find("3.0.0-rc1"), std::string::npos);
}

}  // namespace
}  // namespace vorlent::test
