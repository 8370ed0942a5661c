// The window's root component without a display: what each state shows, the
// handlers, the start routine, Disconnect, the engine-state watcher's
// generations, and the log tails.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "gui/mod.hpp"
#include "queue.hpp"
#include "support/temp_dir.hpp"

namespace vorlent::test {
namespace {

using namespace vorlent::gui;
using handle::EngineStatus;

struct Started {
  config::RuntimeConfig config;
  std::string connector_id;
  rt::CancellationToken token;
};

struct Fixture {
  TempDir dir;
  std::vector<Started> starts;
  std::vector<std::pair<handle::EngineHandle, std::uint64_t>> watchers;
  std::vector<handle::EngineSide> sides;
  std::vector<std::string> tunnel_ups;
  int tunnel_downs = 0;
  std::vector<bool> debug;
  App app;

  Fixture() : app(AppPaths{dir.path() / "config", dir.path() / "queue", dir.path() / "logs"}, hooks()) {}

  AppHooks hooks() {
    AppHooks h;
    h.start_engine = [this](config::RuntimeConfig cfg, std::string id) {
      auto [handle, side] = handle::EngineHandle::create();
      sides.push_back(std::move(side));
      rt::CancellationToken token;
      starts.push_back(Started{std::move(cfg), std::move(id), token});
      return std::make_pair(handle, token);
    };
    h.watch_engine = [this](handle::EngineHandle handle, std::uint64_t g) { watchers.emplace_back(handle, g); };
    h.restart_tunnel = [this](std::string text) { tunnel_ups.push_back(std::move(text)); };
    h.stop_tunnel = [this] { ++tunnel_downs; };
    h.set_debug = [this](bool on) { debug.push_back(on); };
    return h;
  }

  void fill_settings() {
    app.dispatch("field", "ostravine_url", "ws://127.0.0.1:3000/cable");
    app.dispatch("field", "license_key", "lic-1");
    app.dispatch("field", "connector_id", "conn-1234567890");
  }

  std::string body() const { return app.render().find("panel-body")->all_text(); }
  std::string footer() const { return app.render().find("status-footer")->all_text(); }

  void queue_messages(const std::string& id, int n) {
    auto q = queue::OfflineQueue::in_folder(dir.path() / "queue", id);
    ASSERT_TRUE(q.has_value());
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(q->enqueue(queue::QueuedMessage::now(id, "MSH|" + std::to_string(i), "hl7", "r", "s", std::nullopt)).has_value());
    }
  }
};

handle::EndpointInfo endpoint(std::string id) {
  return handle::EndpointInfo{std::move(id), "hl7", {handle::EndpointTransport::TcpServer{5000}}, {}, {}};
}

TEST(WindowApp, FreshStartShowsDownAndInvitesToConnect) {
  Fixture f;
  const Node page = f.app.render();
  EXPECT_EQ(page.find("status-heading down")->all_text(), "Down");
  EXPECT_TRUE(page.find("orb down"));
  EXPECT_TRUE(page.find("connect-btn"));
  EXPECT_FALSE(page.find("disconnect-btn"));
  EXPECT_EQ(page.find("counters")->all_text(), "PROCESSED0FAILED0QUEUED0");
  EXPECT_EQ(f.body(), "Not connected. Open Settings to configure, then Connect.");
  EXPECT_EQ(f.footer(), "Connector —Connect");
  EXPECT_EQ(page.find("vendor")->all_text(), "Zendria");
  EXPECT_FALSE(page.find("modal-overlay"));

  // A copied status of Up without an engine still shows Down.
  f.app.engine_state.status = EngineStatus::Up;
  EXPECT_TRUE(f.app.render().find("status-heading down"));
}

TEST(WindowApp, MissingRequiredFieldOpensTheDialogAndStartsNothing) {
  Fixture f;
  f.app.dispatch("field", "ostravine_url", "ws://x/cable");
  f.app.dispatch("field", "connector_id", "c1");
  f.app.dispatch("connect", "");
  EXPECT_TRUE(f.starts.empty());
  EXPECT_TRUE(f.app.show_settings);
  EXPECT_EQ(f.app.render().find("modal-error")->all_text(), kRequiredFieldsError);
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "config" / "settings.json"));
  EXPECT_TRUE(f.app.render().find("status-heading down"));
}

TEST(WindowApp, SubmitSavesStartsAndReplacesTheEngine) {
  Fixture f;
  f.app.dispatch("open-settings", "");
  f.fill_settings();
  f.app.dispatch("debug_mode", "", "");
  f.app.dispatch("debug_mode", "true");
  f.app.dispatch("wireguard_enabled", "true");
  f.app.dispatch("field", "wireguard_config", "  \n ");
  ASSERT_TRUE(f.app.render().find("config-area"));
  f.app.dispatch("submit", "");
  ASSERT_EQ(f.starts.size(), 1u);
  EXPECT_EQ(f.starts[0].connector_id, "conn-1234567890");
  EXPECT_FALSE(f.app.show_settings);
  EXPECT_EQ(f.debug, std::vector<bool>{true});
  EXPECT_TRUE(f.tunnel_ups.empty());  // a blank tunnel configuration starts no tunnel
  const auto saved = config::SettingsStore(f.dir.path() / "config" / "settings.json").load();
  EXPECT_EQ(saved, f.app.settings);
  ASSERT_EQ(f.watchers.size(), 1u);
  EXPECT_EQ(f.watchers[0].second, f.app.engine_generation);

  // Connecting, with the engine's buttons.
  EXPECT_TRUE(f.app.render().find("status-heading poor"));
  EXPECT_TRUE(f.app.render().find("disconnect-btn"));
  EXPECT_EQ(f.body(), "Waiting for endpoints…");

  // Typing does not restart; Reconnect cancels the old engine and starts one.
  f.app.dispatch("field", "nickname", "Lab 2");
  EXPECT_EQ(f.starts.size(), 1u);
  f.app.dispatch("field", "wireguard_config", "[Interface]\nPrivateKey = k\n");
  f.app.dispatch("reconnect", "");
  ASSERT_EQ(f.starts.size(), 2u);
  EXPECT_TRUE(f.starts[0].token.is_cancelled());
  EXPECT_FALSE(f.starts[1].token.is_cancelled());
  EXPECT_EQ(f.tunnel_ups, std::vector<std::string>{"[Interface]\nPrivateKey = k\n"});

  // Reconnect with incomplete settings leaves the running engine running.
  f.app.dispatch("field", "license_key", "");
  f.app.dispatch("reconnect", "");
  EXPECT_EQ(f.starts.size(), 2u);
  EXPECT_FALSE(f.starts[1].token.is_cancelled());
  EXPECT_TRUE(f.app.show_settings);
}

TEST(WindowApp, ADamagedSettingsFileIsKeptAsideNotOverwritten) {
  TempDir dir;
  const auto config_dir = dir.path() / "config";
  std::filesystem::create_directories(config_dir);
  const std::string damaged = "{\"license_key\": \"lic-old\", \"wireguard_config\": \"[Interface]\" ";
  std::ofstream(config_dir / "settings.json") << damaged;
  AppHooks hooks;
  hooks.start_engine = [](config::RuntimeConfig, std::string) {
    return std::make_pair(handle::EngineHandle::create().first, rt::CancellationToken{});
  };
  App app(AppPaths{config_dir, dir.path() / "queue", dir.path() / "logs"}, hooks);
  EXPECT_EQ(app.settings, config::Settings{});
  app.dispatch("field", "ostravine_url", "ws://x/cable");
  app.dispatch("field", "license_key", "lic-new");
  app.dispatch("field", "connector_id", "c1");
  app.dispatch("submit", "");
  std::ifstream aside(config_dir / "settings.json.unreadable");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), damaged);
  EXPECT_EQ(config::SettingsStore(config_dir / "settings.json").load().license_key, "lic-new");
}

TEST(WindowApp, ADamagedSettingsFileThatCannotBeMovedAsideStaysAsItIs) {
  TempDir dir;
  const auto config_dir = dir.path() / "config";
  std::filesystem::create_directories(config_dir / "settings.json.unreadable" / "taken");
  const std::string damaged = "{\"license_key\": \"lic-old\" ";
  std::ofstream(config_dir / "settings.json") << damaged;
  AppHooks hooks;
  int starts = 0;
  hooks.start_engine = [&starts](config::RuntimeConfig, std::string) {
    ++starts;
    return std::make_pair(handle::EngineHandle::create().first, rt::CancellationToken{});
  };
  App app(AppPaths{config_dir, dir.path() / "queue", dir.path() / "logs"}, hooks);
  app.dispatch("field", "ostravine_url", "ws://x/cable");
  app.dispatch("field", "license_key", "lic-new");
  app.dispatch("field", "connector_id", "c1");
  app.dispatch("submit", "");
  EXPECT_EQ(starts, 1);
  std::ifstream kept(config_dir / "settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), damaged);
}

TEST(WindowApp, OnlyTheCurrentWatcherWritesTheState) {
  Fixture f;
  f.fill_settings();
  f.app.dispatch("connect", "");
  const auto first = f.app.engine_generation;
  handle::EngineState up;
  up.connector_id = "abcdefghij";
  up.status = EngineStatus::Up;
  up.endpoints = {endpoint("ep-1")};
  EXPECT_TRUE(f.app.engine_state_changed(first, up));
  EXPECT_TRUE(f.app.render().find("status-heading up"));
  // The first eight characters of the connector id; the Reconnect button has an image, no text.
  EXPECT_EQ(f.footer(), "Connector abcdefghDisconnect");

  f.app.dispatch("disconnect", "");
  EXPECT_FALSE(f.app.engine_state_changed(first, up));
  f.app.dispatch("connect", "");
  EXPECT_FALSE(f.app.engine_state_changed(first, up));
  EXPECT_TRUE(f.app.engine_state_changed(f.app.engine_generation, up));
}

TEST(WindowApp, EndpointDetailWithItsQueue) {
  Fixture f;
  f.fill_settings();
  f.app.dispatch("connect", "");
  handle::EngineState s;
  s.connector_id = "c1";
  s.endpoints = {endpoint("ep-1"), endpoint("ep-2")};
  f.app.engine_state_changed(f.app.engine_generation, s);
  EXPECT_EQ(f.app.render().find_all("ep-row").size(), 2u);

  f.queue_messages("ep-1", 3);
  f.app.endpoint_lines = {"old line"};
  f.app.dispatch("select", "ep-1");
  EXPECT_TRUE(f.app.endpoint_lines.empty());
  Node page = f.app.render();
  EXPECT_EQ(page.find("counters")->all_text(), "PROCESSED0FAILED0QUEUED3");
  EXPECT_EQ(page.find("panel-actions")->all_text(), "Activity LogRestartProcess QueueClear");
  EXPECT_EQ(page.find_all("trow").size(), 3u);
  EXPECT_EQ(f.footer().substr(0, 12), "hl7 endpoint");

  // Restart and Process Queue send the same command, each time.
  f.app.dispatch("restart", "");
  f.app.dispatch("restart", "");
  auto& commands = f.sides.back().commands;
  for (int i = 0; i < 2; ++i) {
    auto got = commands.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (handle::EngineCommand{handle::RestartEndpoint{"ep-1"}}));
  }

  // The activity log has priority over the detail view; toggling twice returns.
  f.app.dispatch("toggle-activity", "");
  EXPECT_EQ(f.body(), "No supervisor activity yet.");
  EXPECT_EQ(f.footer().substr(0, 12), "hl7 endpoint");
  f.app.dispatch("toggle-activity", "");

  f.app.dispatch("clear", "");
  page = f.app.render();
  EXPECT_EQ(page.find("panel-actions")->all_text(), "Activity LogRestart");
  EXPECT_TRUE(page.find_text("No queued messages."));

  // The endpoint goes away: the detail stays, the footer falls back.
  s.endpoints = {endpoint("ep-2")};
  f.app.engine_state_changed(f.app.engine_generation, s);
  EXPECT_TRUE(f.app.render().find("detail"));
  EXPECT_EQ(f.footer(), "Connector c1" + f.app.render().find("status-actions")->all_text());

  f.app.dispatch("disconnect", "");
  EXPECT_FALSE(f.app.selected_endpoint);
  EXPECT_EQ(f.tunnel_downs, 1);
  EXPECT_TRUE(f.starts.back().token.is_cancelled());
  EXPECT_EQ(f.footer(), "Connector —Connect");
  EXPECT_EQ(f.body(), "Not connected. Open Settings to configure, then Connect.");
}

TEST(WindowApp, DialogClosesOnOverlayButNotInside) {
  Fixture f;
  f.app.dispatch("open-settings", "");
  const Node page = f.app.render();
  const Node* overlay = page.find("modal-overlay");
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->on_click, (Action{"close-settings", ""}));
  EXPECT_TRUE(overlay->find("modal")->stop_click);
  EXPECT_TRUE(page.find_text("Version"));
  EXPECT_FALSE(page.find("config-area"));
  f.app.dispatch("close-settings", "");
  EXPECT_FALSE(f.app.render().find("modal-overlay"));
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(WindowApp, LogTailReadsTheNewestFileOfThePrefix) {
  TempDir dir;
  const auto logs = dir.path() / "logs";
  EXPECT_FALSE(load_log_tail(logs, "c1"));
  write_file(logs / "c1.2026-12-12", "old\n");
  write_file(logs / "c1.2026-12-13", "a\r\nb\n\nc\n");
  write_file(logs / "c10.2026-12-14", "not mine\n");
  EXPECT_EQ(*load_log_tail(logs, "c1"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_FALSE(load_log_tail(logs, "c"));

  std::string big;
  for (int i = 0; big.size() < 100 * 1024; ++i) big += "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
  write_file(logs / "ep.2026-12-13", big);
  const auto tail = *load_log_tail(logs, "ep");
  EXPECT_LE(tail.size(), 500u);
  EXPECT_EQ(tail.back(), big.substr(big.rfind('\n', big.size() - 2) + 1, big.size() - big.rfind('\n', big.size() - 2) - 2));
  for (const auto& line : tail) ASSERT_EQ(line.rfind("line ", 0), 0u) << line;  // no cut first line

  std::string small;
  for (int i = 0; i < 20; ++i) small += "l" + std::to_string(i) + "\n";
  write_file(logs / "s.2026-12-13", small);
  const auto all = *load_log_tail(logs, "s");
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all.front(), "l0");
}

TEST(WindowApp, LogPollFollowsTheSelection) {
  Fixture f;
  write_file(f.dir.path() / "logs" / "conn.2026-12-13", "supervisor line\n");
  write_file(f.dir.path() / "logs" / "ep-1.2026-12-13", "endpoint line\n");
  f.app.engine_state.connector_id = "conn";
  f.app.poll_logs_once();
  EXPECT_EQ(f.app.activity_lines, std::vector<std::string>{"supervisor line"});
  f.app.dispatch("select", "ep-1");
  f.app.poll_logs_once();
  EXPECT_EQ(f.app.endpoint_lines, std::vector<std::string>{"endpoint line"});
  f.app.dispatch("select", "ep-none");
  f.app.poll_logs_once();
  EXPECT_TRUE(f.app.endpoint_lines.empty());
  f.app.dispatch("select", "ep-1");
  f.app.poll_logs_once();
  f.app.dispatch("back", "");
  f.app.poll_logs_once();
  EXPECT_TRUE(f.app.endpoint_lines.empty());
}

}  // namespace
}  // namespace vorlent::test
