// The desktop window's cost under Xvfb (software rendering, as on a PC without a GPU):
//
//   pointer  the window connected with two endpoints while the pointer moves over it:
//            CPU of the web process(es) and of the window's process;
//   queue    the detail of an endpoint with 200 queued records of 1 MB and one more
//            appended every 2 s: CPU and RSS of the window's process (and of its web
//            process), beside a control with the same endpoint and an empty queue.
//
//   bench_window [pointer|queue|all] [seconds, default 20]
//
// The environment reaches WebKit as it is: WEBKIT_DISABLE_COMPOSITING_MODE=1 measures
// the page drawn without compositing, as the window tests do; VORLENT_BENCH_CSS adds
// style rules to the page (to weigh what one costs).
#include <gtk/gtk.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gui/mod.hpp"
#include "gui/window.hpp"
#include "queue.hpp"
#include "support/child_process.hpp"
#include "support/proc_stats.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorlent;
using namespace vorlent::gui;
using vorlent::test::ChildProcess;
using vorlent::test::TempDir;

std::vector<pid_t> web_processes() { return test::descendants(::getpid(), "WebKitWebProces"); }

long ticks_of(const std::vector<pid_t>& pids) {
  long total = 0;
  for (pid_t p : pids) total += test::cpu_ticks(p);
  return total;
}

double percent(long ticks, std::chrono::steady_clock::duration over) {
  const double seconds = std::chrono::duration<double>(over).count();
  return 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}

handle::EndpointInfo endpoint(std::string id) {
  return handle::EndpointInfo{std::move(id), "hl7", {handle::EndpointTransport::TcpServer{5000}},
                              handle::EndpointHealth::Up, handle::EndpointRunState::Running};
}

// A window of its own, connected (a fake engine handle) and showing `endpoints`.
struct Bench {
  TempDir dir;
  App app{AppPaths{dir.path() / "config", dir.path() / "queue", dir.path() / "logs"}, AppHooks{}};
  Window window{app};

  explicit Bench(std::vector<handle::EndpointInfo> endpoints) {
    window.show();
    if (!window.wait_ready(30s)) {
      std::fprintf(stderr, "the page did not load\n");
      std::exit(1);
    }
    handle::EngineState up;
    up.connector_id = "conn-1";
    up.status = handle::EngineStatus::Up;
    up.endpoints = std::move(endpoints);
    app.engine = handle::EngineHandle::create().first;
    app.engine_state_changed(app.engine_generation, up);
    window.render();
    window.start_log_poll();
    (void)window.settle(10s);
    // VORLENT_BENCH_CSS: rules added to the page, to weigh what a style costs.
    if (const char* css = std::getenv("VORLENT_BENCH_CSS")) {
      std::string quoted;
      for (const char* c = css; *c; ++c) {
        if (*c == '\\' || *c == '\'') quoted += '\\';
        quoted += *c;
      }
      (void)window.eval("(function(){var s=document.createElement('style');s.textContent='" + quoted +
                            "';document.head.appendChild(s);})()",
                        10s);
    }
  }
};

struct Usage {
  double window_cpu = 0;
  double web_cpu = 0;
  long window_rss = 0;
  long web_rss = 0;
};

// Runs the window's main loop for `over` (as GTK runs it: asleep until something is
// due), calling `each` about every 16 ms.
template <class Each>
Usage measure(std::chrono::seconds over, Each each) {
  const auto web = web_processes();
  const long self_before = test::cpu_ticks(::getpid());
  const long web_before = ticks_of(web);
  const auto start = std::chrono::steady_clock::now();
  struct Tick {
    Each* each;
    std::chrono::steady_clock::time_point start;
  } tick{&each, start};
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const guint ticking = g_timeout_add(
      16,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Tick*>(data);
        (*t->each)(std::chrono::steady_clock::now() - t->start);
        return G_SOURCE_CONTINUE;
      },
      &tick);
  g_timeout_add(
      static_cast<guint>(std::chrono::milliseconds(over).count()),
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_source_remove(ticking);
  g_main_loop_unref(loop);
  const auto took = std::chrono::steady_clock::now() - start;
  Usage u;
  u.window_cpu = percent(test::cpu_ticks(::getpid()) - self_before, took);
  u.web_cpu = percent(ticks_of(web) - web_before, took);
  u.window_rss = test::rss_mib(::getpid());
  for (pid_t p : web) u.web_rss += test::rss_mib(p);
  return u;
}

void pointer(std::chrono::seconds over) {
  Bench b({endpoint("ep-1"), endpoint("ep-2")});
  // Let the first frames settle.
  (void)measure(2s, [](auto) {});
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* mouse = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkScreen* screen = gdk_display_get_default_screen(display);
  (void)b.window.eval("window.vorlentMoves=0;window.addEventListener('pointermove',function(){window.vorlentMoves++;},true)",
                      10s);
  std::printf("renderer: %s\n", b.window.eval("(function(){var c=document.createElement('canvas');var g=c.getContext('webgl');if(!g)return 'no webgl';var e=g.getExtension('WEBGL_debug_renderer_info');return e?g.getParameter(e.UNMASKED_RENDERER_WEBGL):g.getParameter(g.RENDERER);})()", 10s).value_or("?").c_str());
  const Usage still = measure(over, [](auto) {});
  const Usage moving = measure(over, [&](std::chrono::steady_clock::duration t) {
    // Round and round over the page (the window sits at the screen's corner).
    const double a = std::chrono::duration<double>(t).count() * 3.0;
    gdk_device_warp(mouse, screen, 450 + static_cast<int>(380 * std::cos(a)), 260 + static_cast<int>(180 * std::sin(a)));
  });
  const std::string moves = b.window.eval("window.vorlentMoves", 10s).value_or("?");
  std::printf("pointer still  %2llds: web process %6.1f%% CPU, window %5.1f%% CPU\n",
              static_cast<long long>(over.count()), still.web_cpu, still.window_cpu);
  std::printf("pointer moving %2llds: web process %6.1f%% CPU, window %5.1f%% CPU (%s pointer events)\n",
              static_cast<long long>(over.count()), moving.web_cpu, moving.window_cpu, moves.c_str());
}

std::string record_of(std::size_t bytes, std::size_t i) {
  std::string data = "MSH|^~\\&|ANALYZER|LAB|||20261214||ORU^R01|" + std::to_string(i) + "|P|2.5\r";
  while (data.size() < bytes) data += "OBX|1|ED|IMG||" + std::string(200, 'A') + "\r";
  data.resize(bytes);
  return data;
}

void queue_case(std::chrono::seconds over, std::size_t records, bool appending) {
  constexpr std::size_t kRecord = 1 << 20;
  Bench b({endpoint("ep-q")});
  auto q = queue::OfflineQueue::in_folder(b.dir.path() / "queue", "ep-q");
  for (std::size_t i = 0; i < records; ++i) {
    (void)q->enqueue(queue::QueuedMessage::now("ep-q", record_of(kRecord, i), "hl7", "r-" + std::to_string(i), "s",
                                               std::nullopt));
  }
  b.app.dispatch("select", "ep-q", "");
  b.window.render();
  Window::spin_until([&] { return b.app.queue_view && b.app.queue_view->total == records; }, 120s);
  (void)measure(2s, [](auto) {});
  // Appends come from another thread, as from the endpoint's process.
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    for (std::size_t i = records; appending && !stop; ++i) {
      (void)q->enqueue(queue::QueuedMessage::now("ep-q", record_of(kRecord, i), "hl7", "r-" + std::to_string(i), "s",
                                                 std::nullopt));
      for (int t = 0; t < 200 && !stop; ++t) std::this_thread::sleep_for(10ms);
    }
  });
  const Usage u = measure(over, [](auto) {});
  stop = true;
  appender.join();
  std::printf("queue %3zu x 1 MB%s %2llds: window %5.1f%% CPU, RSS %4ld MiB; web process %5.1f%% CPU, RSS %4ld MiB\n",
              records, appending ? " +1 every 2 s" : "              ", static_cast<long long>(over.count()),
              u.window_cpu, u.window_rss, u.web_cpu, u.web_rss);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "all";
  const std::chrono::seconds over(argc > 2 ? std::atoi(argv[2]) : 20);
  ChildProcess xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                    ChildProcess::Env{{"PATH", "/usr/bin:/bin"}});
  if (!xvfb.wait_stdout("\n", 20s)) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.err().c_str());
    return 1;
  }
  std::string display = xvfb.out();
  display.erase(display.find('\n'));
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  if (!init_gtk(nullptr, nullptr)) return 1;
  std::printf("WEBKIT_DISABLE_COMPOSITING_MODE=%s\n",
              std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") ? std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") : "");
  if (which == "pointer" || which == "all") pointer(over);
  if (which == "queue" || which == "all") {
    queue_case(over, 0, false);
    queue_case(over, 200, true);
  }
  return 0;
}
