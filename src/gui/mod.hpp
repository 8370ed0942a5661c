// The desktop window's root component: every piece of window state, the markup
// derived from it, the handlers of its buttons and fields, the start routine
// that (re)starts the connector supervisor, and Disconnect.
//
// The window shell (window.cpp) owns one App on GTK's main loop: it renders the
// markup into the web view after each change and hands clicks and inputs to
// `dispatch`. Everything here runs on that one thread; results of background
// work reach it through the shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brand.hpp"
#include "config/runtime.hpp"
#include "config/settings.hpp"
#include "gui/view.hpp"
#include "handle.hpp"
#include "rt/cancel.hpp"

namespace vorlent::gui {

// The folders the window reads and writes.
struct AppPaths {
  std::filesystem::path config_dir;  // settings.json
  std::filesystem::path queue_dir;   // the offline queue files
  std::filesystem::path logs_dir;    // the daily log files

  static AppPaths from_user_dirs();
};

// What the window asks of the world outside it.
struct AppHooks {
  // Starts a connector supervisor: its handle and the token that stops it.
  std::function<std::pair<handle::EngineHandle, rt::CancellationToken>(config::RuntimeConfig, std::string)>
      start_engine;
  // Starts the engine-state watcher for the handle of generation `generation`.
  std::function<void(handle::EngineHandle, std::uint64_t generation)> watch_engine;
  // The tunnel tasks: down then up with this configuration; down.
  std::function<void(std::string)> restart_tunnel;
  std::function<void()> stop_tunnel;
  // The log-level switch (debug on or off); empty when not installed.
  std::function<void(bool)> set_debug;
};

inline constexpr std::string_view kVersionText = "Version: 3.0.0-rc1";
inline constexpr std::string_view kRequiredFieldsError = "Ostravine URL, license key and connector id are all required";

class App {
 public:
  App(AppPaths paths, AppHooks hooks);

  // The whole window's markup for the current state.
  Node render() const;

  // A click or an input from the page: its action name and value, and for an
  // input ("field", field name) the element's text.
  void dispatch(const std::string& action, const std::string& value, const std::string& text = {});

  // The engine-state watcher of `generation` saw a new state. False when the
  // watcher is stale (a later start or Disconnect moved the generation on): it
  // then ends without writing.
  bool engine_state_changed(std::uint64_t generation, handle::EngineState state);

  // One pass of the log poll, on the window's thread (the tails are small).
  void poll_logs_once();

  // State cells, readable by the shell and tests.
  config::Settings settings;
  brand::Brand brand;
  std::optional<handle::EngineHandle> engine;
  std::optional<rt::CancellationToken> engine_token;
  std::uint64_t engine_generation = 0;
  handle::EngineState engine_state;
  std::vector<std::string> activity_lines;
  std::vector<std::string> endpoint_lines;
  std::optional<std::string> selected_endpoint;
  bool show_settings = false;
  bool show_activity = false;
  std::string settings_error;
  std::uint64_t run_trigger = 0;

  const AppPaths& paths() const { return paths_; }

  // The start routine (run by the start effect when run_trigger changes) and Disconnect.
  void submit_settings();
  void stop_engine();

 private:
  handle::EngineStatus effective_status() const;
  Node settings_modal() const;
  void bump_run_trigger();
  void restart_selected_endpoint();

  AppPaths paths_;
  AppHooks hooks_;
  // settings.json existed at start but could not be read: the first save keeps
  // its bytes aside (settings.json.unreadable) instead of destroying them.
  bool settings_unreadable_ = false;
};

// The lines of the newest daily log file of `prefix` ("<prefix>.<date>") in
// `logs_dir`: at most its last 64 KiB (without the first, possibly cut, line)
// and at most 500 lines. Nothing when there is no such file or it can't be read.
std::optional<std::vector<std::string>> load_log_tail(const std::filesystem::path& logs_dir,
                                                       std::string_view prefix);

}  // namespace vorlent::gui
