// The window's root component without a display: what each state shows, the
// handlers, the start routine, Disconnect, the engine-state watcher's
// generations, and the log tails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/mod.hpp"
#include "queue.hpp"
#include "support/eventually.hpp"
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
  // Declared last because members are built in declaration order, so the temp folder and every
  // recording vector exist before App's constructor receives the folder's paths and hooks that
  // write into them.
  App app;

  // Config, queue and logs are sibling folders under one temp folder; later checks look for
  // config/settings.json and queue/<id>.jsonl there.
  Fixture() : app(AppPaths{dir.path() / "config", dir.path() / "queue", dir.path() / "logs"}, hooks()) {}

  AppHooks hooks() {
    AppHooks h;
    // Plays the engine launcher: a fresh handle pair per start, the engine side kept so a test can
    // send states and read commands, and the token recorded so a test can later ask whether the
    // App cancelled that start.
    h.start_engine = [this](config::RuntimeConfig cfg, std::string id) {
      auto [handle, side] = handle::EngineHandle::create();
      sides.push_back(std::move(side));
      rt::CancellationToken token;
      starts.push_back(Started{std::move(cfg), std::move(id), token});
      return std::make_pair(handle, token);
    };
    // Only records the handle and generation; no watcher thread runs, so tests deliver states
    // themselves through engine_state_changed with a generation.
    h.watch_engine = [this](handle::EngineHandle handle, std::uint64_t g) { watchers.emplace_back(handle, g); };
    h.restart_tunnel = [this](std::string text) { tunnel_ups.push_back(std::move(text)); };
    h.stop_tunnel = [this] { ++tunnel_downs; };
    h.set_debug = [this](bool on) { debug.push_back(on); };
    return h;
  }

  // The URL, license key and connector id; other tests show that a blank license key keeps connect
  // and reconnect from starting anything.
  void fill_settings() {
    app.dispatch("field", "ostravine_url", "ws://127.0.0.1:3000/cable");
    app.dispatch("field", "license_key", "lic-1");
    app.dispatch("field", "connector_id", "conn-1234567890");
  }

  // Both render the whole page and dereference find's result, so they assume the named node is on
  // the page.
  std::string body() const { return app.render().find("panel-body")->all_text(); }
  std::string footer() const { return app.render().find("status-footer")->all_text(); }

  // Writes straight into the queue folder the App reads, as another process would, with data
  // "MSH|0" to "MSH|<n-1>"; an ASSERT failing here returns only from this helper.
  void queue_messages(const std::string& id, int n) {
    auto q = queue::OfflineQueue::in_folder(dir.path() / "queue", id);
    ASSERT_TRUE(q.has_value());
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(q->enqueue(queue::QueuedMessage::now(id, "MSH|" + std::to_string(i), "hl7", "r", "s", std::nullopt)).has_value());
    }
  }
};

// Kind "hl7" is what the footer shows for a selected endpoint ("hl7 endpoint"); one TCP server
// transport on port 5000 and empty remaining fields.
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
  // Labels and numbers run together because all_text joins the texts with no separator.
  EXPECT_EQ(page.find("counters")->all_text(), "PROCESSED0FAILED0QUEUED0");
  EXPECT_EQ(f.body(), "Not connected. Open Settings to configure, then Connect.");
  // With no connector id the footer shows a dash, followed by the Connect button's text.
  EXPECT_EQ(f.footer(), "Connector —Connect");
  EXPECT_EQ(page.find("vendor")->all_text(), "Zendria");
  EXPECT_FALSE(page.find("modal-overlay"));

  // A copied status of Up without an engine still shows Down.
  f.app.engine_state.status = EngineStatus::Up;
  // The heading follows whether an engine is present, not only the copied status.
  EXPECT_TRUE(f.app.render().find("status-heading down"));
}

TEST(WindowApp, MissingRequiredFieldOpensTheDialogAndStartsNothing) {
  Fixture f;
  f.app.dispatch("field", "ostravine_url", "ws://x/cable");
  f.app.dispatch("field", "connector_id", "c1");
  // Connect with a blank license key opens the dialog with the error, starts nothing, writes no
  // settings file and leaves the heading Down.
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
  // The first toggle carries an empty value, the second "true"; debug ends as {true}, so set_debug
  // is called once on start with the final value, not on each toggle.
  f.app.dispatch("debug_mode", "", "");
  f.app.dispatch("debug_mode", "true");
  f.app.dispatch("wireguard_enabled", "true");
  // A tunnel configuration of only spaces and a newline.
  f.app.dispatch("field", "wireguard_config", "  \n ");
  // The configuration text area appears once the tunnel is enabled; with it off, the dialog has
  // none.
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
  // The watcher was handed the App's current generation, so the states it would deliver are
  // accepted.
  EXPECT_EQ(f.watchers[0].second, f.app.engine_generation);

  // Connecting, with the engine's buttons.
  EXPECT_TRUE(f.app.render().find("status-heading poor"));
  EXPECT_TRUE(f.app.render().find("disconnect-btn"));
  EXPECT_EQ(f.body(), "Waiting for endpoints…");

  // Typing does not restart; Reconnect cancels the old engine and starts one.
  f.app.dispatch("field", "nickname", "Lab 2");
  EXPECT_EQ(f.starts.size(), 1u);
  // Editing the tunnel text restarts nothing by itself; the next reconnect hands the exact text to
  // restart_tunnel.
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

// Settings that could not be saved start nothing and change nothing: the dialog says
// why, and the connector that runs keeps running with the settings it has.
TEST(WindowApp, SettingsThatCannotBeSavedStartNothing) {
  Fixture f;
  f.fill_settings();
  f.app.dispatch("connect", "");
  ASSERT_EQ(f.starts.size(), 1u);
  // The configuration folder becomes a file: no settings file can be written in it.
  const auto config_dir = f.dir.path() / "config";
  std::filesystem::remove_all(config_dir);
  std::ofstream(config_dir) << "not a folder";
  f.app.dispatch("field", "nickname", "Lab 2");
  // debug stays {false} from the first start: a failed save reaches neither set_debug nor
  // start_engine.
  f.app.dispatch("debug_mode", "true");
  f.app.dispatch("reconnect", "");
  EXPECT_EQ(f.starts.size(), 1u);
  EXPECT_FALSE(f.starts[0].token.is_cancelled());
  EXPECT_EQ(f.debug, std::vector<bool>{false});
  EXPECT_TRUE(f.app.show_settings);
  const Node page = f.app.render();
  ASSERT_TRUE(page.find("modal-error"));
  // The error names the full settings path that could not be written.
  EXPECT_NE(page.find("modal-error")->all_text().find("could not be saved to " + (config_dir / "settings.json").string()),
            std::string::npos)
      << page.find("modal-error")->all_text();
  // The first engine still runs, so its Disconnect button stays.
  EXPECT_TRUE(page.find("disconnect-btn"));

  // Without a connector running, Connect leaves the window Down.
  f.app.dispatch("disconnect", "");
  // After Disconnect there is no engine, and the save still fails, so Connect starts none.
  f.app.dispatch("connect", "");
  EXPECT_EQ(f.starts.size(), 1u);
  EXPECT_FALSE(f.app.engine);
  EXPECT_TRUE(f.app.render().find("status-heading down"));
}

// Asked to close (SIGINT, SIGTERM), the window stops the connector first and says so
// until the connector reports Down; nothing starts or drops it meanwhile.
TEST(WindowApp, ClosingStopsTheConnectorAndShowsStoppingUntilItIsDown) {
  Fixture f;
  // With no engine, a close request leaves nothing to wait for.
  f.app.close_requested();
  EXPECT_TRUE(f.app.ready_to_close()) << "nothing runs: the window may go at once";

  Fixture g;
  g.fill_settings();
  g.app.dispatch("connect", "");
  ASSERT_EQ(g.starts.size(), 1u);
  handle::EngineState up;
  up.connector_id = "conn-1";
  up.status = EngineStatus::Up;
  up.endpoints = {endpoint("ep-1")};
  // The test plays both ends: the engine side sends the state, and the same state is handed to the
  // App under the current generation as a watcher would.
  g.sides[0].state.send(up);
  g.app.engine_state_changed(g.app.engine_generation, up);
  EXPECT_FALSE(g.app.ready_to_close());
  // The dialog is opened first so the page after the close request can show it was hidden.
  g.app.dispatch("open-settings", "");
  g.app.close_requested();
  // Closing cancels the running engine's token at once, yet the App waits for Down.
  EXPECT_TRUE(g.starts[0].token.is_cancelled());
  EXPECT_FALSE(g.app.ready_to_close());
  Node page = g.app.render();
  EXPECT_EQ(page.find("status-heading poor")->all_text(), "Stopping");
  // The orb's last attribute is its aria-label, which names the Stopping state.
  EXPECT_EQ(page.find("orb poor")->attrs.back(), (std::pair<std::string, std::string>{"aria-label", "Connector Stopping"}));
  // No buttons while stopping, so nothing on the page can start or drop the engine.
  EXPECT_EQ(page.find("status-actions")->children.size(), 0u);
  EXPECT_FALSE(page.find("modal-overlay"));
  // Neither Connect nor Submit starts another one, nor does Disconnect drop it unseen.
  for (const char* action : {"connect", "reconnect", "submit", "disconnect"}) g.app.dispatch(action, "");
  EXPECT_EQ(g.starts.size(), 1u);
  // Disconnect did not clear the engine while it was stopping.
  ASSERT_TRUE(g.app.engine);

  // The connector stopped its children and says so: the window shows it and may go.
  up.status = EngineStatus::Down;
  g.sides[0].state.send(up);
  g.app.engine_state_changed(g.app.engine_generation, up);
  // Down from the current generation is what allows the window to close.
  EXPECT_TRUE(g.app.ready_to_close());
  EXPECT_EQ(g.app.render().find("status-heading down")->all_text(), "Down");
}

TEST(WindowApp, ADamagedSettingsFileIsKeptAsideNotOverwritten) {
  TempDir dir;
  const auto config_dir = dir.path() / "config";
  std::filesystem::create_directories(config_dir);
  // JSON cut short before its closing brace, so it cannot be parsed.
  const std::string damaged = "{\"license_key\": \"lic-old\", \"wireguard_config\": \"[Interface]\" ";
  std::ofstream(config_dir / "settings.json") << damaged;
  AppHooks hooks;
  // A handle whose engine side is dropped and a token nobody inspects; this test only looks at
  // files.
  hooks.start_engine = [](config::RuntimeConfig, std::string) {
    return std::make_pair(handle::EngineHandle::create().first, rt::CancellationToken{});
  };
  App app(AppPaths{config_dir, dir.path() / "queue", dir.path() / "logs"}, hooks);
  // An unreadable file loads as default settings rather than failing construction.
  EXPECT_EQ(app.settings, config::Settings{});
  app.dispatch("field", "ostravine_url", "ws://x/cable");
  app.dispatch("field", "license_key", "lic-new");
  app.dispatch("field", "connector_id", "c1");
  // Submitting moves the damaged file to "settings.json.unreadable" before the new settings are
  // written.
  app.dispatch("submit", "");
  std::ifstream aside(config_dir / "settings.json.unreadable");
  // The copy set aside holds the damaged bytes unchanged.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), damaged);
  EXPECT_EQ(config::SettingsStore(config_dir / "settings.json").load().license_key, "lic-new");
}

// A second damaged file does not replace the copy of the first, and the window
// says where each went.
TEST(WindowApp, EachDamagedSettingsFileIsKeptAndTheUserToldWhere) {
  TempDir dir;
  const auto config_dir = dir.path() / "config";
  std::filesystem::create_directories(config_dir);
  AppHooks hooks;
  hooks.start_engine = [](config::RuntimeConfig, std::string) {
    return std::make_pair(handle::EngineHandle::create().first, rt::CancellationToken{});
  };
  const std::vector<std::string> damaged{"{\"license_key\": \"lic-first\" ", "{\"license_key\": \"lic-second\" "};
  // The second copy takes the ".1" suffix because the first name already holds the earlier copy.
  const std::vector<std::string> kept_as{"settings.json.unreadable", "settings.json.unreadable.1"};
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    std::ofstream(config_dir / "settings.json") << damaged[i];
    // A new App per round, so the file is read at construction and the notice is set then.
    App app(AppPaths{config_dir, dir.path() / "queue", dir.path() / "logs"}, hooks);
    EXPECT_NE(app.notice.find("could not be read"), std::string::npos) << app.notice;
    EXPECT_TRUE(app.render().find("notice-bar"));
    app.dispatch("field", "ostravine_url", "ws://x/cable");
    app.dispatch("field", "license_key", "lic-new");
    app.dispatch("field", "connector_id", "c1");
    app.dispatch("submit", "");
    // After submit the notice names the full path the damaged file went to.
    EXPECT_NE(app.notice.find((config_dir / kept_as[i]).string()), std::string::npos) << app.notice;
    EXPECT_NE(app.render().find("notice-bar")->all_text().find(kept_as[i]), std::string::npos);
    // Dismissing clears the notice, and the bar leaves the page.
    app.dispatch("dismiss-notice", "");
    EXPECT_FALSE(app.render().find("notice-bar"));
  }
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    std::ifstream aside(config_dir / kept_as[i]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), damaged[i]) << kept_as[i];
  }
  // A readable file brings no notice.
  App fine(AppPaths{config_dir, dir.path() / "queue", dir.path() / "logs"}, hooks);
  EXPECT_TRUE(fine.notice.empty());
  EXPECT_FALSE(fine.render().find("notice-bar"));
}

TEST(WindowApp, ADamagedSettingsFileThatCannotBeMovedAsideStaysAsItIs) {
  TempDir dir;
  const auto config_dir = dir.path() / "config";
  // Every name a copy could take is taken.
  std::filesystem::create_directories(config_dir / "settings.json.unreadable" / "taken");
  for (int i = 1; i < 100; ++i) {
    std::filesystem::create_directories(config_dir / ("settings.json.unreadable." + std::to_string(i)));
  }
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
  // The engine is still started once, while the damaged file stays byte for byte and the notice
  // says it could not be moved aside.
  EXPECT_EQ(starts, 1);
  std::ifstream kept(config_dir / "settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), damaged);
  EXPECT_NE(app.notice.find("could not be moved aside"), std::string::npos) << app.notice;
}

TEST(WindowApp, OnlyTheCurrentWatcherWritesTheState) {
  Fixture f;
  f.fill_settings();
  f.app.dispatch("connect", "");
  // The first connect's generation, kept to replay later.
  const auto first = f.app.engine_generation;
  handle::EngineState up;
  up.connector_id = "abcdefghij";
  up.status = EngineStatus::Up;
  up.endpoints = {endpoint("ep-1")};
  // Returns true when the state is taken, false when it comes from an outdated generation.
  EXPECT_TRUE(f.app.engine_state_changed(first, up));
  EXPECT_TRUE(f.app.render().find("status-heading up"));
  // The first eight characters of the connector id; the Reconnect button has an image, no text.
  EXPECT_EQ(f.footer(), "Connector abcdefghDisconnect");

  f.app.dispatch("disconnect", "");
  // After Disconnect the old generation is refused.
  EXPECT_FALSE(f.app.engine_state_changed(first, up));
  f.app.dispatch("connect", "");
  // A new connect brings a new generation: the old one is still refused and only the current one
  // is taken.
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
  // One row per endpoint in the engine state.
  EXPECT_EQ(f.app.render().find_all("ep-row").size(), 2u);

  f.queue_messages("ep-1", 3);
  // A stale line is planted; selecting an endpoint clears what was shown for the previous one.
  f.app.endpoint_lines = {"old line"};
  f.app.dispatch("select", "ep-1");
  EXPECT_TRUE(f.app.endpoint_lines.empty());
  Node page = f.app.render();
  // The queued count comes from the selected endpoint's queue file, here three records, not from
  // the engine state.
  EXPECT_EQ(page.find("counters")->all_text(), "PROCESSED0FAILED0QUEUED3");
  EXPECT_EQ(page.find("panel-actions")->all_text(), "Activity LogRestartProcess QueueClear");
  // Clear opens the confirmation rather than deleting.
  EXPECT_EQ(page.find("danger-btn")->on_click, (Action{"clear", ""}));
  EXPECT_EQ(page.find_all("trow").size(), 3u);
  EXPECT_EQ(f.footer().substr(0, 12), "hl7 endpoint");

  // Restart and Process Queue send the same command, each time.
  f.app.dispatch("restart", "");
  f.app.dispatch("restart", "");
  // The latest engine side holds the commands; try_recv does not block, so a missing command fails
  // at once.
  auto& commands = f.sides.back().commands;
  for (int i = 0; i < 2; ++i) {
    auto got = commands.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (handle::EngineCommand{handle::RestartEndpoint{"ep-1"}}));
  }

  // The activity log has priority over the detail view; toggling twice returns.
  f.app.dispatch("toggle-activity", "");
  // The activity log replaces the body while the footer still describes the selected endpoint.
  EXPECT_EQ(f.body(), "No supervisor activity yet.");
  EXPECT_EQ(f.footer().substr(0, 12), "hl7 endpoint");
  f.app.dispatch("toggle-activity", "");

  f.app.dispatch("clear", "");
  // The confirmation's value is the count the dialog named, here matching the three queued
  // records.
  f.app.dispatch("clear-confirm", "3");
  page = f.app.render();
  // The buttons keep their places; the queue's own are disabled while it is empty.
  EXPECT_EQ(page.find("panel-actions")->all_text(), "Activity LogRestartProcess QueueClear");
  // An empty on_click leaves the button in place but inert.
  EXPECT_FALSE(page.find("danger-btn")->on_click);
  EXPECT_FALSE(page.find("primary-btn")->on_click);
  EXPECT_TRUE(page.find_text("No queued messages."));
  EXPECT_EQ(page.find("counters")->all_text(), "PROCESSED0FAILED0QUEUED0");

  // The endpoint goes away: the detail stays, the footer falls back.
  s.endpoints = {endpoint("ep-2")};
  f.app.engine_state_changed(f.app.engine_generation, s);
  // The endpoint left the engine state, yet its detail view stays open.
  EXPECT_TRUE(f.app.render().find("detail"));
  // With no endpoint info the footer shows the connector id followed by whatever the status
  // actions show.
  EXPECT_EQ(f.footer(), "Connector c1" + f.app.render().find("status-actions")->all_text());

  f.app.dispatch("disconnect", "");
  EXPECT_FALSE(f.app.selected_endpoint);
  // Disconnect also stops the tunnel once and clears the selection.
  EXPECT_EQ(f.tunnel_downs, 1);
  EXPECT_TRUE(f.starts.back().token.is_cancelled());
  EXPECT_EQ(f.footer(), "Connector —Connect");
  EXPECT_EQ(f.body(), "Not connected. Open Settings to configure, then Connect.");
}

// A long outage's queue: the count of all of it, the first rows only, and a
// line for the rest.
TEST(WindowApp, LargeQueueShowsItsCountAndABoundedPreview) {
  Fixture f;
  // The expected texts fix kPreviewRows at 200: 250 queued, rows MSH|0 through MSH|199, and a line
  // for the other 50.
  f.queue_messages("ep-1", static_cast<int>(kPreviewRows) + 50);
  f.app.dispatch("select", "ep-1");
  const Node page = f.app.render();
  EXPECT_EQ(page.find("counters")->all_text(), "PROCESSED0FAILED0QUEUED250");
  const auto rows = page.find("table")->find_all("trow");
  ASSERT_EQ(rows.size(), kPreviewRows);
  EXPECT_EQ(rows.front()->find("c-content")->all_text(), "MSH|0");
  EXPECT_EQ(rows.back()->find("c-content")->all_text(), "MSH|199");
  ASSERT_TRUE(page.find("trow more"));
  EXPECT_EQ(page.find("trow more")->all_text(), "… and 50 more");
}

// Another process holds the queue's lock (an append, the end of a flush): the poll
// does not wait for it, the window keeps what it showed, and the next poll after the
// lock is free shows the change.
TEST(WindowApp, AQueueLockedElsewhereKeepsTheLastViewUntilItIsFree) {
  Fixture f;
  f.queue_messages("ep-1", 2);
  f.app.dispatch("select", "ep-1");
  ASSERT_EQ(f.app.queue_view->total, std::optional<std::size_t>(2));
  // A third record written before the lock is taken; the App has not polled since, so it still
  // shows two.
  f.queue_messages("ep-1", 1);
  const auto path = f.dir.path() / "queue" / "ep-1.jsonl";
  // An exclusive flock on the queue file, as another writer would hold during an append or flush.
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<bool> polled{false};
  // The poll runs on its own thread so that, if it waited for the lock, the check below could
  // still time out and report it.
  std::thread poll([&] {
    f.app.poll_files_once();
    polled = true;
  });
  // The wait limit comes from the environment variable, five seconds by default.
  const auto limit = vorlent::testing::limit_from_env("VORLENT_GUI_POLL_LIMIT_MS", std::chrono::seconds(5));
  EXPECT_TRUE(vorlent::testing::eventually([&] { return polled.load(); }, limit)) << "the poll waited for the lock";
  // While the lock is held the view keeps the last count it read.
  EXPECT_EQ(f.app.render().find("counters")->all_text(), "PROCESSED0FAILED0QUEUED2");
  ::close(held);
  poll.join();
  f.app.poll_files_once();
  // The next poll reads the three records.
  EXPECT_EQ(f.app.render().find("counters")->all_text(), "PROCESSED0FAILED0QUEUED3");
}

// Clear deletes nothing before the user confirmed the count it names, and never
// more than that count.
TEST(WindowApp, ClearAsksForConfirmationNamingTheCount) {
  Fixture f;
  f.queue_messages("ep-1", 3);
  f.app.dispatch("select", "ep-1");
  f.app.dispatch("clear", "");
  Node page = f.app.render();
  const Node* dialog = page.find("modal confirm");
  ASSERT_TRUE(dialog);
  // The dialog names both the count and the endpoint.
  EXPECT_NE(dialog->all_text().find("3 messages of endpoint ep-1 have not reached Ostravine"), std::string::npos)
      << dialog->all_text();
  EXPECT_EQ(dialog->find("danger-btn")->all_text(), "Delete 3 messages");
  EXPECT_EQ(f.app.queue_view->total, std::optional<std::size_t>(3));

  // Cancel deletes nothing, and a fresh poll confirms three records remain.
  f.app.dispatch("clear-cancel", "");
  EXPECT_FALSE(f.app.render().find("modal confirm"));
  f.app.poll_files_once();
  EXPECT_EQ(f.app.queue_view->total, std::optional<std::size_t>(3));

  // A message arrives between the question and the answer: nothing is deleted.
  f.app.dispatch("clear", "");
  // A fourth record arrives while the dialog is open, so the "3" it carries no longer matches and
  // nothing is deleted.
  f.queue_messages("ep-1", 1);
  f.app.dispatch("clear-confirm", "3");
  EXPECT_EQ(f.app.queue_view->total, std::optional<std::size_t>(4));
  EXPECT_NE(f.app.render().find("queue-message")->all_text().find("Nothing was deleted"), std::string::npos);

  f.app.dispatch("clear", "");
  EXPECT_EQ(f.app.render().find("modal confirm")->find("danger-btn")->all_text(), "Delete 4 messages");
  // Confirming the count the dialog named clears the queue, and the earlier message goes away.
  f.app.dispatch("clear-confirm", "4");
  EXPECT_EQ(f.app.queue_view->total, std::optional<std::size_t>(0));
  EXPECT_FALSE(f.app.render().find("queue-message"));
  // With nothing queued, Clear asks nothing.
  f.app.dispatch("clear", "");
  // An empty queue needs no confirmation, so none is opened.
  EXPECT_FALSE(f.app.confirm_clear);
}

// A flush that removes one record and an append that adds one while the dialog is
// open leave the count as it was: Clear deletes nothing the user never saw counted.
TEST(WindowApp, ClearDeletesNothingAfterAFlushAndAnAppend) {
  Fixture f;
  f.queue_messages("ep-1", 3);
  f.app.dispatch("select", "ep-1");
  f.app.dispatch("clear", "");
  ASSERT_EQ(f.app.render().find("modal confirm")->find("danger-btn")->all_text(), "Delete 3 messages");
  auto q = queue::OfflineQueue::in_folder(f.dir.path() / "queue", "ep-1");
  // Dropping the first record and rewriting acts as a flush, then one append, leaving three
  // records again but not the ones counted.
  auto held = q->load();
  held.erase(held.begin());
  ASSERT_TRUE(q->rewrite(held).has_value());
  ASSERT_TRUE(q->enqueue(queue::QueuedMessage::now("ep-1", "MSH|new", "hl7", "r", "s", std::nullopt)).has_value());
  // The count matches, yet the file keeps its three records and the message says nothing was
  // deleted: equal counts alone do not let Clear go ahead.
  f.app.dispatch("clear-confirm", "3");
  EXPECT_EQ(q->load().size(), 3u);
  EXPECT_EQ(q->load().back().data, "MSH|new");
  EXPECT_NE(f.app.render().find("queue-message")->all_text().find("Nothing was deleted"), std::string::npos);
}

// Large records: the rows stop at a byte budget, each long record shows its size
// beside its cut preview, and the rest is counted.
TEST(WindowApp, LargeQueuedRecordsShowCutWithTheirSize) {
  Fixture f;
  auto q = queue::OfflineQueue::in_folder(f.dir.path() / "queue", "ep-1");
  // Each record is "MSH|i" plus one MiB of 'x', so n records exceed kPreviewBytes by about four
  // records and the table must stop early.
  const std::size_t n = kPreviewBytes / (1 << 20) + 4;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(q->enqueue(queue::QueuedMessage::now("ep-1", "MSH|" + std::to_string(i) + std::string(1 << 20, 'x'),
                                                     "hl7", "r", "s", std::nullopt))
                    .has_value());
  }
  f.app.dispatch("select", "ep-1");
  const Node page = f.app.render();
  const auto rows = page.find("table")->find_all("trow");
  ASSERT_FALSE(rows.empty());
  // The byte budget cuts the rows before all n are shown.
  EXPECT_LT(rows.size(), n);
  // The preview keeps 80 characters, "MSH|0" (5) and 75 'x', then an ellipsis.
  EXPECT_EQ(rows.front()->find("c-content")->all_text(), "MSH|0" + std::string(75, 'x') + "…");
  // In a cell of its own: the preview's ellipsis cannot hide it.
  ASSERT_NE(rows.front()->find("c-size"), nullptr);
  // The record's size, about one MiB, shown with one decimal.
  EXPECT_EQ(rows.front()->find("c-size")->all_text(), "1.0 MB");
  // The "more" line counts every record left out, n minus the rows shown.
  EXPECT_EQ(page.find("trow more")->all_text(), "… and " + std::to_string(n - rows.size()) + " more");
  EXPECT_EQ(page.find("counters")->all_text(), "PROCESSED0FAILED0QUEUED" + std::to_string(n));
}

TEST(WindowApp, LicenseKeyIsAPasswordFieldWithARevealToggle) {
  Fixture f;
  f.app.dispatch("open-settings", "");
  // The key input is the first child of the "secret" node; its first attribute is read.
  auto key_input = [&] { return *f.app.render().find("secret")->children[0].attrs.begin(); };
  EXPECT_EQ(key_input(), (std::pair<std::string, std::string>{"type", "password"}));
  f.app.dispatch("reveal-license-key", "");
  // After Reveal the first attribute is no longer type, so the input stops being a password field.
  EXPECT_NE(key_input().first, "type");
  EXPECT_EQ(f.app.render().find("reveal-btn")->all_text(), "Hide");
}

TEST(WindowApp, DialogClosesOnOverlayButNotInside) {
  Fixture f;
  f.app.dispatch("open-settings", "");
  const Node page = f.app.render();
  const Node* overlay = page.find("modal-overlay");
  ASSERT_TRUE(overlay);
  // A click on the overlay closes the dialog; stop_click on the dialog keeps clicks inside it from
  // reaching the overlay.
  EXPECT_EQ(overlay->on_click, (Action{"close-settings", ""}));
  EXPECT_TRUE(overlay->find("modal")->stop_click);
  EXPECT_TRUE(page.find_text("Version"));
  // With the tunnel off the dialog has no configuration text area.
  EXPECT_FALSE(page.find("config-area"));
  f.app.dispatch("close-settings", "");
  EXPECT_FALSE(f.app.render().find("modal-overlay"));
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // Binary mode writes "\r\n" exactly as given, so the reader's line-ending handling is what gets
  // tested.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(WindowApp, LogTailReadsTheNewestFileOfThePrefix) {
  TempDir dir;
  const auto logs = dir.path() / "logs";
  // No logs folder yet: no tail at all.
  EXPECT_FALSE(load_log_tail(logs, "c1"));
  write_file(logs / "c1.2026-12-12", "old\n");
  write_file(logs / "c1.2026-12-13", "a\r\nb\n\nc\n");
  // "c10." shares the characters "c1" but belongs to another prefix.
  write_file(logs / "c10.2026-12-14", "not mine\n");
  // Of the two c1 files, the one with the later suffix is read; "\r\n" is stripped, the blank line
  // kept, and the final newline adds no empty entry.
  EXPECT_EQ(*load_log_tail(logs, "c1"), (std::vector<std::string>{"a", "b", "", "c"}));
  // "c" is a prefix of no file up to its dot, so nothing is found.
  EXPECT_FALSE(load_log_tail(logs, "c"));

  std::string big;
  // Lines of about 100 bytes until the file passes 100 KiB, well over 500 lines.
  for (int i = 0; big.size() < 100 * 1024; ++i) big += "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
  write_file(logs / "ep.2026-12-13", big);
  const auto tail = *load_log_tail(logs, "ep");
  // The tail is capped at 500 lines.
  EXPECT_LE(tail.size(), 500u);
  // The expected last entry is the file's last line without its newline: from just after the
  // second-to-last newline to just before the final one.
  EXPECT_EQ(tail.back(), big.substr(big.rfind('\n', big.size() - 2) + 1, big.size() - big.rfind('\n', big.size() - 2) - 2));
  for (const auto& line : tail) ASSERT_EQ(line.rfind("line ", 0), 0u) << line;  // no cut first line

  std::string small;
  for (int i = 0; i < 20; ++i) small += "l" + std::to_string(i) + "\n";
  write_file(logs / "s.2026-12-13", small);
  // A file shorter than the cap comes back whole, first line included.
  const auto all = *load_log_tail(logs, "s");
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all.front(), "l0");
}

TEST(WindowApp, LogPollFollowsTheSelection) {
  Fixture f;
  write_file(f.dir.path() / "logs" / "conn.2026-12-13", "supervisor line\n");
  write_file(f.dir.path() / "logs" / "ep-1.2026-12-13", "endpoint line\n");
  // The activity log is found by the connector id's prefix; here the id is set directly, with no
  // engine.
  f.app.engine_state.connector_id = "conn";
  f.app.poll_files_once();
  EXPECT_EQ(f.app.activity_lines, std::vector<std::string>{"supervisor line"});
  f.app.dispatch("select", "ep-1");
  f.app.poll_files_once();
  EXPECT_EQ(f.app.endpoint_lines, std::vector<std::string>{"endpoint line"});
  // An endpoint with no log file clears the old lines rather than keeping them.
  f.app.dispatch("select", "ep-none");
  f.app.poll_files_once();
  EXPECT_TRUE(f.app.endpoint_lines.empty());
  f.app.dispatch("select", "ep-1");
  f.app.poll_files_once();
  // Back clears the selection, so the next poll leaves no endpoint lines.
  f.app.dispatch("back", "");
  f.app.poll_files_once();
  EXPECT_TRUE(f.app.endpoint_lines.empty());
}

}  // namespace
}  // namespace vorlent::test
