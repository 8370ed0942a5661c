// The native window: a GTK window titled "Vorlent" holding the web view that
// shows the App's markup. Runs on GTK's main loop (the process's main thread);
// background work runs on the async runtime and comes back through
// `post_to_main`.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/mod.hpp"

namespace vorlent::gui {

// The page is loaded again when its web process ends (a crash, the OOM killer), at
// most this many times within this period; past that the window shows an error with a
// Reload button instead of a page that keeps dying.
inline constexpr std::size_t kPageReloadLimit = 5;
inline constexpr std::chrono::seconds kPageReloadPeriod{600};

// How long a window closing on SIGINT or SIGTERM waits for the connector to report its
// stop (its own limit for stopping its children is 10 s).
inline constexpr std::chrono::seconds kCloseLimit{15};

// Opens the display (gtk_init_check); false without a graphical session.
bool init_gtk(int* argc, char*** argv);

// Forks the watchdog that ends the window's WebKit processes once this process is
// gone, however it ended (killed by its pid included). Call before threads start;
// `run_window` does.
void start_web_process_watchdog();

class Window {
 public:
  // gtk_init must have run. The window is built but not shown.
  explicit Window(App& app);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void show();
  // The limit on loading the page again after its web process ended.
  void set_page_reload_limit(std::size_t reloads, std::chrono::seconds period);
  // The error shown in place of a page past that limit ("" while the page shows), and
  // its Reload button.
  std::string page_error() const;
  void reload_page();
  // Sends the App's markup to the page when it changed since the last render.
  void render();
  // Closing the window ends GTK's main loop.
  void quit_on_close();
  // Stops the connector that runs and closes the window once it reported Down (at
  // once when none runs; after `limit` whatever it reported). The page shows
  // "Stopping" meanwhile.
  void close_when_stopped(std::chrono::milliseconds limit);
  // Starts the 800 ms log poll on the main loop.
  void start_log_poll();
  // Runs `f` on the main loop, from any thread.
  static void post_to_main(std::function<void()> f);

  // For tests, spinning the main loop meanwhile: the page has loaded and shown
  // its first render; the JSON value of a script; a PNG of what is visible.
  bool wait_ready(std::chrono::milliseconds limit);
  std::optional<std::string> eval(const std::string& script, std::chrono::milliseconds limit);
  bool snapshot_png(const std::filesystem::path& path, std::chrono::milliseconds limit);
  // Spins the main loop until `done` holds or the limit passes.
  static bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Spins the main loop until every message the page posted so far (`vorlentPosted`) was
  // handled and its render sent: scripts evaluated after this see the result.
  bool settle(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the desktop hooks reach: set once the App and its Window exist.
struct DesktopContext {
  boost::asio::any_io_executor runtime;
  App* app = nullptr;
  Window* window = nullptr;
};

// The hooks of the desktop road: `start_engine` starts a supervisor; tunnel
// tasks and engine-state watchers run on the context's runtime, and states are
// delivered to the App on the main loop (re-rendering the window); the
// log-level switch is the process's.
AppHooks desktop_hooks(std::shared_ptr<DesktopContext> context,
                       decltype(AppHooks::start_engine) start_engine);

// The desktop road of the executable: the window with the async runtime's
// workers beside GTK's main loop, until the window is closed. Engines are
// started with `start_engine` on that runtime. Fails (before anything opens)
// without a graphical session; otherwise the process's exit status.
int run_window(int argc, char** argv,
               std::function<std::pair<handle::EngineHandle, rt::CancellationToken>(
                   boost::asio::any_io_executor, config::RuntimeConfig, std::string)>
                   start_engine);

}  // namespace vorlent::gui
