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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brand.hpp"
#include "config/runtime.hpp"
#include "config/settings.hpp"
#include "gui/queue_view.hpp"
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
  // Runs `work` off the window's thread and then what it returns on the window's
  // thread (followed by a render). Empty: both run at once, in the caller.
  std::function<void(std::function<std::function<void()>()> work)> background;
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

  // One pass of the file poll: the log tails and the selected endpoint's queue are
  // read in the background and written to the cells when they come back. A pass
  // asked for while one runs follows it.
  void poll_files_once();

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
  // The selected endpoint's queue as last read (none until the first read comes back).
  std::optional<QueueSnapshot> queue_view;
  // Clear waits for the user to confirm deleting the queue counted as this (its count,
  // size, first and last lines): a queue that changed meanwhile is not deleted.
  std::optional<queue::OfflineQueue::Identity> confirm_clear;
  // What the last Clear did, when it did not do what was asked.
  std::string queue_message;
  // A notice for the user (the settings file could not be read, ...).
  std::string notice;
  bool reveal_license_key = false;

  const AppPaths& paths() const { return paths_; }
  // Replaces the background hook (the window installs its own thread).
  void set_background(decltype(AppHooks::background) background) { hooks_.background = std::move(background); }

  // The start routine (run by the start effect when run_trigger changes) and Disconnect.
  void submit_settings();
  void stop_engine();

  // The window was asked to close (SIGINT, SIGTERM): the connector that runs is stopped
  // first, and the window shows "Stopping" until the connector reports Down; nothing
  // starts or drops it meanwhile.
  void close_requested();
  // Asked to close, and no connector is left running: the window may go.
  bool ready_to_close() const;
  bool closing = false;

 private:
  handle::EngineStatus effective_status() const;
  Node settings_modal() const;
  Node clear_dialog() const;
  const QueueSnapshot* shown_queue() const;
  void bump_run_trigger();
  void restart_selected_endpoint();
  void select(std::optional<std::string> id);
  void clear_confirmed();
  void run_background(std::function<std::function<void()>()> work);

  AppPaths paths_;
  AppHooks hooks_;
  std::shared_ptr<QueueWatch> queue_watch_;  // of the selected endpoint
  bool poll_running_ = false;
  bool poll_again_ = false;
  // Work that comes back after the App is gone does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // settings.json existed at start but could not be read: the first save keeps
  // its bytes aside (settings.json.unreadable, then .unreadable.1, ...) instead of
  // destroying them.
  bool settings_unreadable_ = false;
};

// The lines of the newest daily log file of `prefix` ("<prefix>.<date>") in
// `logs_dir`: at most its last 64 KiB (without the first, possibly cut, line)
// and at most 500 lines. Nothing when there is no such file or it can't be read.
std::optional<std::vector<std::string>> load_log_tail(const std::filesystem::path& logs_dir,
                                                       std::string_view prefix);

}  // namespace vorlent::gui
