// The real window under Xvfb: the page renders the App's markup, clicks and
// inputs come back to it, elements survive a status change, texts from outside
// stay text, and each main view paints something.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <boost/json/parse.hpp>

#include <gtk/gtk.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "gui/mod.hpp"
#include "gui/window.hpp"
#include "paths.hpp"
#include "queue.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/proc_stats.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"
#include "support/xdotool.hpp"
#include "supervisor/loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <thread>

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;
using namespace vorlent::gui;

// One Xvfb for the whole executable (GTK opens its display once per process).
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<ChildProcess>("/usr/bin/Xvfb",
                                           std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                                                    "1280x800x24", "-nolisten", "tcp"},
                                           ChildProcess::Env{{"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(xvfb_->wait_stdout("\n", 20s)) << xvfb_->err();
    std::string display = xvfb_->out();
    display.erase(display.find('\n'));
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ASSERT_TRUE(init_gtk(nullptr, nullptr));
  }
  void TearDown() override { xvfb_.reset(); }

 private:
  std::unique_ptr<ChildProcess> xvfb_;
};

const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

using vorlent::testing::limit_from_env;

// How long one step of the page may take to come back (a click handled and rendered).
std::chrono::milliseconds step_limit() { return limit_from_env("VORLENT_WINDOW_STEP_LIMIT_MS", 10s); }
// A web process started and its page loaded: on a loaded machine, with other windows
// starting beside it, that takes far longer than a step.
std::chrono::milliseconds start_limit() { return limit_from_env("VORLENT_WINDOW_START_LIMIT_MS", 60s); }

struct Fixture {
  TempDir dir;
  std::vector<handle::EngineSide> sides;
  int starts = 0;
  App app;
  Window window;

  Fixture() : app(AppPaths{dir.path() / "config", dir.path() / "queue", dir.path() / "logs"}, hooks()), window(app) {
    window.show();
    EXPECT_TRUE(window.wait_ready(start_limit()));
  }

  AppHooks hooks() {
    AppHooks h;
    h.start_engine = [this](config::RuntimeConfig, std::string) {
      ++starts;
      auto [handle, side] = handle::EngineHandle::create();
      sides.push_back(std::move(side));
      return std::make_pair(handle, rt::CancellationToken{});
    };
    return h;
  }

  std::string js(const std::string& script) {
    auto r = window.eval(script, 10s);
    EXPECT_TRUE(r.has_value()) << script;
    return r.value_or("");
  }
  // The text of the first element matching `selector` ("" when none).
  std::string text_of(const std::string& selector) {
    auto v = boost::json::parse(js("(function(){var e=document.querySelector('" + selector +
                                   "');return e?e.textContent:'';})()"));
    return std::string(v.as_string());
  }
  int count(const std::string& selector) {
    return std::stoi(js("document.querySelectorAll('" + selector + "').length"));
  }
  // Waits until the App handled what the page posted so far and the page shows its render.
  void settle() { EXPECT_TRUE(window.settle(step_limit())); }
  void click(const std::string& selector) {
    js("document.querySelector('" + selector + "').click()");
    settle();
  }
  void update(const handle::EngineState& state) {
    app.engine_state_changed(app.engine_generation, state);
    window.render();
    settle();
  }
  // A connected engine that runs `endpoints`, shown; its state, for changes.
  handle::EngineState show_up(std::vector<handle::EndpointInfo> endpoints) {
    handle::EngineState state;
    state.connector_id = "conn-1";
    state.status = handle::EngineStatus::Up;
    state.endpoints = std::move(endpoints);
    app.engine = handle::EngineHandle::create().first;
    update(state);
    return state;
  }
  void expect_painted(const std::string& name) {
    const auto png = dir.path() / (name + ".png");
    ASSERT_TRUE(window.snapshot_png(png, 10s)) << name;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    ASSERT_NE(pixbuf, nullptr);
    expect_colourful(name, pixbuf);
    keep(name, png);
  }
  // The same for the whole native window (menus and bars beside the page).
  void expect_painted_window(const std::string& name) {
    GdkWindow* shown = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
          std::string_view(gtk_window_get_title(GTK_WINDOW(l->data)) ?: "") == "Vorlent") {
        shown = gtk_widget_get_window(GTK_WIDGET(l->data));
      }
    }
    g_list_free(toplevels);
    ASSERT_NE(shown, nullptr);
    Window::spin_until([] { return false; }, 300ms);  // drawn
    GdkPixbuf* pixbuf =
        gdk_pixbuf_get_from_window(shown, 0, 0, gdk_window_get_width(shown), gdk_window_get_height(shown));
    ASSERT_NE(pixbuf, nullptr);
    const auto png = dir.path() / (name + ".png");
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr));
    expect_colourful(name, pixbuf);
    keep(name, png);
  }
  void expect_colourful(const std::string& name, GdkPixbuf* pixbuf) {
    std::set<std::uint32_t> colours;
    const int n = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* px = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); y += 7) {
      for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); x += 7) {
        const guchar* p = px + y * stride + x * n;
        colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
      }
    }
    EXPECT_GT(colours.size(), 20u) << name << " looks blank";
    g_object_unref(pixbuf);
  }
  static void keep(const std::string& name, const std::filesystem::path& png) {
    if (const char* folder = std::getenv("VORLENT_KEEP_SCREENSHOTS")) {
      std::filesystem::copy_file(png, std::filesystem::path(folder) / (name + ".png"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
};

// A queue file of `n` records, written at once.
void write_queue(const std::filesystem::path& folder, const std::string& id, std::size_t n) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / (id + ".jsonl"), std::ios::binary);
  for (std::size_t i = 0; i < n; ++i) {
    out << *queue::to_line(queue::QueuedMessage{id, "MSH|^~\\&|ANALYZER|LAB|||20261214||ORU^R01|" + std::to_string(i) +
                                                        "|P|2.5\rPID|1||" + std::to_string(i) + "\rOBX|1|NM|GLU||5.4|mmol/L",
                                                    "hl7", "r-" + std::to_string(i), "s", std::nullopt,
                                                    "2026-12-14T04:00:00+00:00"})
        << '\n';
  }
}

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool accepts_connections(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

handle::EndpointInfo endpoint(std::string id, std::string format) {
  return handle::EndpointInfo{std::move(id), std::move(format), {handle::EndpointTransport::TcpServer{5000}},
                              handle::EndpointHealth::Up, handle::EndpointRunState::Running};
}

TEST(DesktopWindow, MainViewsRenderAndRespond) {
  Fixture f;
  // Down, no engine.
  EXPECT_EQ(f.text_of(".status-heading"), "Down");
  EXPECT_EQ(f.text_of(".panel-body"), "Not connected. Open Settings to configure, then Connect.");
  EXPECT_EQ(f.js("document.title"), "\"Vorlent\"");
  f.expect_painted("down");

  // Connect with empty settings opens the dialog with its error.
  f.click(".connect-btn");
  EXPECT_EQ(f.starts, 0);
  EXPECT_EQ(f.text_of(".modal-error"), std::string(kRequiredFieldsError));
  f.expect_painted("settings");
  // A click inside the dialog stays there; the overlay closes it.
  f.click(".modal .form-grid");
  EXPECT_EQ(f.count(".modal-overlay"), 1);
  f.click(".modal-overlay");
  EXPECT_EQ(f.count(".modal-overlay"), 0);

  // Typing reaches the settings; Submit starts the engine.
  f.click(".settings-btn");
  for (const auto& [index, value] : std::vector<std::pair<int, std::string>>{
           {1, "ws://127.0.0.1:3000/cable"}, {2, "lic-1"}, {3, "conn-1"}}) {
    f.js("(function(){var i=document.querySelectorAll('.fld input')[" + std::to_string(index) + "];i.value='" + value +
         "';i.dispatchEvent(new Event('input',{bubbles:true}));})()");
  }
  f.settle();
  EXPECT_EQ(f.app.settings.connector_id, "conn-1");
  f.click(".primary-btn.wide");
  EXPECT_EQ(f.starts, 1);
  EXPECT_EQ(f.count(".modal-overlay"), 0);
  EXPECT_EQ(f.text_of(".status-heading"), "Connecting");

  // The orb keeps its elements when the status changes: only its class moves.
  f.js("document.querySelector('.orb').vorlentKept='kept'");
  handle::EngineState up;
  up.connector_id = "conn-1";
  up.status = handle::EngineStatus::Up;
  up.endpoints = {endpoint("ep-1", "hl7"), endpoint("ep-2", "<img src=x onerror=alert(1)>")};
  f.update(up);
  EXPECT_EQ(f.text_of(".status-heading"), "Up");
  EXPECT_EQ(f.js("document.querySelector('.orb').className"), "\"orb up\"");
  EXPECT_EQ(f.js("document.querySelector('.orb').vorlentKept"), "\"kept\"");
  EXPECT_EQ(f.count(".ep-row"), 2);
  // Text from the cloud stays text.
  EXPECT_EQ(f.js("document.querySelectorAll('.ep-fmt')[1].textContent"), "\"<img src=x onerror=alert(1)>\"");
  EXPECT_EQ(f.count(".ep-row img"), 0);
  f.expect_painted("endpoints");

  // Detail view with its queue.
  auto q = queue::OfflineQueue::in_folder(f.dir.path() / "queue", "ep-1");
  ASSERT_TRUE(q.has_value());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(q->enqueue(queue::QueuedMessage::now("ep-1", "MSH|" + std::to_string(i) + "\rPID|1", "hl7", "r", "s",
                                                     std::nullopt))
                    .has_value());
  }
  f.click(".ep-row");
  Window::spin_until([&] { return f.count(".table .trow:not(.thead)") == 3; }, 5s);
  EXPECT_EQ(f.count(".table .trow:not(.thead)"), 3);
  EXPECT_EQ(f.text_of(".trow:not(.thead) .c-content"), "MSH|0 PID|1");
  EXPECT_EQ(f.text_of(".panel-actions"), "Activity LogRestartProcess QueueClear");
  f.expect_painted("detail");

  // Activity log over the detail.
  f.app.activity_lines = {"2026-12-13 \x1b[32mINFO\x1b[0m supervisor started"};
  f.click(".ghost-btn");
  EXPECT_EQ(f.text_of(".log-line"), "2026-12-13 INFO supervisor started");
  f.expect_painted("activity");

  f.click(".ghost-btn");
  f.click(".disconnect-btn");
  EXPECT_EQ(f.text_of(".status-heading"), "Down");
  EXPECT_EQ(f.text_of(".foot-dim"), "Connector —");
}

// A long queued record's size has a cell of its own beside the cut preview: at the window's
// default size it is shown whole, not hidden by the preview's ellipsis.
TEST(DesktopWindow, ALongQueuedRecordShowsItsSizeWhole) {
  Fixture f;
  auto q = queue::OfflineQueue::in_folder(f.dir.path() / "queue", "ep-1");
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(q->enqueue(queue::QueuedMessage::now("ep-1", "MSH|^~\\&|LONG|" + std::string(1 << 20, 'x'), "hl7", "r",
                                                   "s", std::nullopt))
                  .has_value());
  ASSERT_TRUE(q->enqueue(queue::QueuedMessage::now("ep-1", "MSH|short", "hl7", "r", "s", std::nullopt)).has_value());
  f.show_up({endpoint("ep-1", "hl7")});
  f.click(".ep-row");
  ASSERT_TRUE(Window::spin_until([&] { return f.count(".table .trow:not(.thead)") == 2; }, step_limit()));
  EXPECT_EQ(f.count(".c-size"), 1);
  EXPECT_EQ(f.text_of(".c-size"), "1.0 MB");
  // Its text fits its cell, which lies between the preview and the type.
  EXPECT_EQ(f.js("(function(){var row=document.querySelector('.trow:not(.thead)');"
                 "var s=row.querySelector('.c-size').getBoundingClientRect();"
                 "var c=row.querySelector('.c-content').getBoundingClientRect();"
                 "var t=row.querySelector('.c-type').getBoundingClientRect();"
                 "var e=row.querySelector('.c-size');"
                 "return e.scrollWidth<=e.clientWidth&&s.width>0&&s.left>=c.right-1&&s.right<=t.left+1"
                 "&&t.right<=row.getBoundingClientRect().right+1;})()"),
            "true");
  f.expect_painted("queue-long-record");
}

TEST(DesktopWindow, SubmitStartsASupervisorWhoseEndpointsAppear) {
  // Children of the supervisor write their folders under this home.
  TempDir home;
  for (const auto& [name, value] : child_env(home.path())) {
    if (name != "PATH") ::setenv(name.c_str(), value.c_str(), 1);
  }
  testing::TestCloud cloud;
  const std::map<std::string, unsigned short> ports{{"ep-a", free_tcp_port()}, {"ep-b", free_tcp_port()}};
  cloud.on("fetch_active_endpoints", [&](const boost::json::object&) {
    boost::json::array rows;
    for (const auto& [id, port] : ports) {
      rows.push_back(boost::json::object{{"id", id}, {"format", "hl7"}, {"receiving_tcp_server_port", port}});
    }
    return testing::TestCloud::Reply::with(boost::json::object{{"endpoints", std::move(rows)}});
  });
  cloud.on("fetch_endpoint_config", [&](const boost::json::object& data) {
    const std::string id(data.at("endpoint_id").as_string());
    return testing::TestCloud::Reply::with(boost::json::object{
        {"id", id}, {"name", "Lab " + id}, {"format", "hl7"}, {"receiving_tcp_server_port", ports.at(id)}});
  });

  boost::asio::io_context runtime;
  auto work = boost::asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&runtime] { runtime.run(); });
  auto context = std::make_shared<DesktopContext>();
  context->runtime = runtime.get_executor();
  std::optional<handle::EngineHandle> started;
  auto start = [&](config::RuntimeConfig cfg, std::string id) {
    supervisor::SupervisorOptions options;
    options.child_program = VORLENT_BINARY;
    auto engine = supervisor::start(context->runtime, std::move(cfg), std::move(id), options);
    started = engine.first;
    return engine;
  };
  {
    TempDir dir;
    App app(AppPaths{dir.path() / "config", dir.path() / "queue", dir.path() / "logs"}, desktop_hooks(context, start));
    Window window(app);
    context->app = &app;
    context->window = &window;
    window.show();
    ASSERT_TRUE(window.wait_ready(start_limit()));
    auto js = [&](const std::string& script) { return window.eval(script, 10s).value_or(""); };

    js("document.querySelector('.settings-btn').click()");
    ASSERT_TRUE(window.settle(step_limit()));
    const std::vector<std::string> values{"Lab", cloud.url(), "test-key", "conn-1"};
    for (std::size_t i = 0; i < values.size(); ++i) {
      js("(function(){var i=document.querySelectorAll('.fld input')[" + std::to_string(i) + "];i.value='" +
         values[i] + "';i.dispatchEvent(new Event('input',{bubbles:true}));})()");
    }
    js("document.querySelector('.primary-btn.wide').click()");
    ASSERT_TRUE(Window::spin_until([&] { return started.has_value(); }, 5s));

    // The supervisor connects, its children start, and the rows come in.
    auto rows_running = [&] {
      return js("Array.from(document.querySelectorAll('.ep-state')).map(function(e){return e.textContent}).join(',')");
    };
    EXPECT_TRUE(Window::spin_until([&] { return rows_running() == "\"running,running\""; }, 30s)) << rows_running();
    EXPECT_EQ(js("document.querySelector('.status-heading').textContent"), "\"Up\"");
    const std::string targets =
        js("Array.from(document.querySelectorAll('.ep-target')).map(function(e){return e.textContent}).join(',')");
    for (const auto& [id, port] : ports) EXPECT_NE(targets.find(":" + std::to_string(port)), std::string::npos) << id;
    EXPECT_TRUE(config::SettingsStore(dir.path() / "config" / "settings.json").load().connector_id == "conn-1");

    // Disconnect stops the engine: its children are stopped and it reports Down.
    js("document.querySelector('.disconnect-btn').click()");
    EXPECT_TRUE(Window::spin_until([&] { return started->state().status == handle::EngineStatus::Down; }, 15s));
    EXPECT_EQ(js("document.querySelector('.status-heading').textContent"), "\"Down\"");
    context->app = nullptr;
    context->window = nullptr;
  }
  work.reset();
  runtime.stop();
  for (auto& t : threads) t.join();
}

// A long outage's queue: the detail shows the first rows before the whole queue is
// counted, then the count, and the window answers while it reads. The figures go to the
// test's output; how long the rows took is checked against VORLENT_WINDOW_DETAIL_LIMIT_MS
// when it is set (on a quiet machine: a loaded one says nothing about the window).
TEST(DesktopWindow, ALargeQueueShowsItsDetailQuicklyAndTheWindowStaysResponsive) {
  const bool timed = std::getenv("VORLENT_WINDOW_DETAIL_LIMIT_MS") != nullptr;
  const auto limit = limit_from_env("VORLENT_WINDOW_DETAIL_LIMIT_MS", 2s);
  for (const std::size_t n : {std::size_t{0}, std::size_t{20000}, std::size_t{200000}}) {
    Fixture f;
    const std::string id = "ep-" + std::to_string(n);
    write_queue(f.dir.path() / "queue", id, n);
    f.show_up({endpoint(id, "hl7")});

    const auto start = std::chrono::steady_clock::now();
    const int rows = static_cast<int>(std::min<std::size_t>(n, kPreviewRows));
    if (n < 200000) {
      f.js("document.querySelector('.ep-row').click()");
    } else {
      // The App gets the first rows while the count is still to come. Counting this
      // queue takes long, so the two arrive apart whatever the machine's load; the
      // selection goes to the App directly so that the main loop is watched all along.
      f.app.dispatch("select", id, "");
      f.window.render();
      bool rows_before_count = false;
      ASSERT_TRUE(Window::spin_until(
          [&] {
            const auto& view = f.app.queue_view;
            if (!view || view->endpoint_id != id) return false;
            rows_before_count = !view->total && !view->rows.empty();
            return true;
          },
          step_limit()));
      EXPECT_TRUE(rows_before_count) << n << " queued: the rows waited for the count";
    }
    // The page answers all along: each check is a round trip through it.
    std::chrono::milliseconds slowest_answer{0};
    auto answered = [&](const std::string& script) {
      const auto asked = std::chrono::steady_clock::now();
      const auto value = f.window.eval(script, 10s).value_or("");
      slowest_answer = std::max(slowest_answer, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - asked));
      return value;
    };
    const bool shown = Window::spin_until(
        [&] {
          return answered("document.querySelectorAll('.table .trow:not(.thead):not(.more)').length+'/'+"
                          "document.querySelectorAll('.table .muted').length") ==
                 "\"" + std::to_string(rows) + "/" + (n == 0 ? "1" : "0") + "\"";
        },
        30s);
    const auto detail_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(shown) << n;
    if (timed) {
      EXPECT_LE(detail_ms, limit) << n << " queued";
    }
    const std::string queued = std::to_string(n);
    ASSERT_TRUE(Window::spin_until(
        [&] { return answered("document.querySelector('.counters').textContent") == "\"PROCESSED0FAILED0QUEUED" + queued + "\""; },
        60s))
        << n;
    const auto counted_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (n > kPreviewRows) {
      EXPECT_EQ(f.text_of(".trow.more"), "… and " + std::to_string(n - kPreviewRows) + " more");
    }
    // A count of six digits does not run into the buttons.
    EXPECT_EQ(f.js("(function(){var c=document.querySelector('.counters').getBoundingClientRect(),"
                   "a=document.querySelector('.panel-actions').getBoundingClientRect();"
                   "return c.right<=a.left||c.bottom<=a.top;})()"),
              "true");

    // Steady state: the polls go on, the web process stays small and both processes
    // are quiet.
    const auto web = descendants(::getpid(), "WebKitWebProces");
    ASSERT_FALSE(web.empty());
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    auto cpu_percent = [&](pid_t pid, std::chrono::seconds over) {
      const long ui_before = cpu_ticks(::getpid());
      const long before = cpu_ticks(pid);
      Window::spin_until([] { return false; }, over);
      return std::make_pair(100.0 * static_cast<double>(cpu_ticks(::getpid()) - ui_before) / hz / over.count(),
                            100.0 * static_cast<double>(cpu_ticks(pid) - before) / hz / over.count());
    };
    const long rss = rss_mib(web.front());
    // Nothing changed, so nothing goes to the page while the polls go on.
    f.js("(function(){var apply=window.vorlentPatch;window.patches=0;"
         "window.vorlentPatch=function(s){window.patches++;apply(s);};})()");
    const auto [ui_idle, page_idle] = cpu_percent(web.front(), 3s);
    EXPECT_EQ(f.js("window.patches"), "0") << n;
    std::printf("[measure] %zu queued: rows shown in %lld ms, count in %lld ms (slowest page answer %lld ms), "
                "web process RSS %ld MiB, idle CPU: window %.1f%%, web process %.1f%%\n",
                n, static_cast<long long>(detail_ms.count()), static_cast<long long>(counted_ms.count()),
                static_cast<long long>(slowest_answer.count()), rss, ui_idle, page_idle);
    std::fflush(stdout);
  }
}

// Text typed in a field is never put back to an older value by a render that lags
// behind the typing (a key typed quickly and then saved cut short).
TEST(DesktopWindow, TypedTextIsNeverOverwrittenByALaggingRender) {
  Fixture f;
  f.click(".settings-btn");
  f.js("document.querySelectorAll('.toggle')[1].querySelector('.opt').click()");  // Wireguard: True
  f.settle();
  ASSERT_EQ(f.count(".config-area"), 1);
  const std::string typed = "[Interface]\\nPrivateKey = AUDITPRIVATEKEY";
  f.js("(function(){var t=document.querySelector('.config-area');t.value='" + typed +
       "';t.dispatchEvent(new Event('input',{bubbles:true}));t.blur();})()");
  f.settle();
  EXPECT_EQ(f.app.settings.wireguard_config, "[Interface]\nPrivateKey = AUDITPRI" "VATEKEY");
  // The window's copy still holds an older value while the page already shows more.
  f.app.settings.wireguard_config = "[Interface]\nPrivateKey = AUDITPRI";
  f.window.render();
  f.settle();
  EXPECT_EQ(f.js("document.querySelector('.config-area').value"), "\"[Interface]\\nPrivateKey = AUDITPRIVATEKEY\"");
}

// At the default size the settings dialog keeps Submit in view, with its error box
// and the WireGuard configuration shown.
TEST(DesktopWindow, SubmitStaysInViewAtTheDefaultSize) {
  Fixture f;
  f.click(".connect-btn");
  ASSERT_EQ(f.count(".modal-error"), 1);
  f.js("document.querySelectorAll('.toggle')[1].querySelector('.opt').click()");
  f.settle();
  ASSERT_EQ(f.count(".config-area"), 1);
  EXPECT_EQ(f.js("window.innerHeight<=480"), "true");
  EXPECT_EQ(f.js("(function(){var b=document.querySelector('.primary-btn.wide'),r=b.getBoundingClientRect();"
                 "return r.top>=0&&r.bottom<=window.innerHeight&&"
                 "document.elementFromPoint((r.left+r.right)/2,(r.top+r.bottom)/2)===b;})()"),
            "true");
  // The license key is a password field.
  EXPECT_EQ(f.js("document.querySelector('.secret input').type"), "\"password\"");
}

// Logs open at their newest line and follow new ones, unless the user scrolled up.
TEST(DesktopWindow, LogsFollowTheNewestLineUnlessScrolledUp) {
  Fixture f;
  for (int i = 0; i < 300; ++i) f.app.activity_lines.push_back("line " + std::to_string(i));
  f.click(".ghost-btn");
  const std::string at_bottom =
      "(function(){var v=document.querySelector('.log-view');return v.scrollHeight>v.clientHeight&&"
      "v.scrollHeight-v.scrollTop-v.clientHeight<8;})()";
  EXPECT_EQ(f.js(at_bottom), "true");
  f.app.activity_lines.push_back("line 300");
  f.window.render();
  f.settle();
  EXPECT_EQ(f.js(at_bottom), "true");
  f.js("document.querySelector('.log-view').scrollTop=0");
  // The page hears of the scroll at its next frame.
  ASSERT_TRUE(Window::spin_until(
      [&] { return f.js("document.querySelector('.log-view').__follow") == "false"; }, step_limit()));
  f.app.activity_lines.push_back("line 301");
  f.window.render();
  f.settle();
  EXPECT_EQ(f.js("document.querySelector('.log-view').scrollTop"), "0");
}

// Drawn in software (no GPU), every frame of an endless animation costs a large part
// of a core: the page runs none, in any state.
TEST(DesktopWindow, ThePageRunsNoEndlessAnimation) {
  Fixture f;
  auto endless = [&] {
    return f.js("document.getAnimations().filter(function(a){"
                "return a.effect.getComputedTiming().iterations===Infinity;}).length");
  };
  EXPECT_EQ(endless(), "0") << "down";
  f.app.engine = handle::EngineHandle::create().first;
  handle::EngineState state;
  state.connector_id = "conn-1";
  auto starting = endpoint("ep-1", "hl7");
  starting.run_state = handle::EndpointRunState::Starting;
  state.endpoints = {starting, endpoint("ep-2", "astm")};
  f.update(state);
  EXPECT_EQ(f.text_of(".status-heading"), "Connecting");
  EXPECT_EQ(endless(), "0") << "connecting";
  state.status = handle::EngineStatus::Up;
  f.update(state);
  EXPECT_EQ(endless(), "0") << "up";
  f.click(".settings-btn");
  EXPECT_EQ(endless(), "0") << "settings";
}

// The web process that draws the page ends (a crash, the OOM killer): a new one gets
// the page, which shows the state of now, not the last frame of the old one. A page
// that keeps dying is not loaded over and over: the window says so, and Reload brings
// it back.
TEST(DesktopWindow, APageWhoseWebProcessEndedIsLoadedAgainWithTheLiveState) {
  Fixture f;
  f.window.set_page_reload_limit(1, std::chrono::seconds(600));
  handle::EngineState state = f.show_up({endpoint("ep-1", "hl7")});
  ASSERT_EQ(f.text_of(".status-heading"), "Up");

  // Kills the page's web process; true once a new one is there.
  auto kill_page = [&] {
    const auto old = descendants(::getpid(), "WebKitWebProces");
    EXPECT_FALSE(old.empty());
    for (pid_t p : old) ::kill(p, SIGKILL);
    return Window::spin_until(
        [&] {
          for (pid_t p : descendants(::getpid(), "WebKitWebProces")) {
            if (std::find(old.begin(), old.end(), p) == old.end()) return true;
          }
          return false;
        },
        step_limit());
  };
  ASSERT_TRUE(kill_page()) << "no new web process";
  // The state moves on while the page is gone.
  state.status = handle::EngineStatus::Down;
  state.endpoints[0].run_state = handle::EndpointRunState::Restarting;
  f.app.engine_state_changed(f.app.engine_generation, state);
  f.window.render();
  ASSERT_TRUE(f.window.wait_ready(start_limit()));
  EXPECT_EQ(f.text_of(".status-heading"), "Down");
  EXPECT_EQ(f.text_of(".ep-state"), "restarting");
  EXPECT_EQ(f.window.page_error(), "");
  // Clicks reach the window again.
  f.click(".ep-row");
  EXPECT_EQ(f.app.selected_endpoint, std::optional<std::string>("ep-1"));

  // Past the limit: an error in place of the page.
  for (pid_t p : descendants(::getpid(), "WebKitWebProces")) ::kill(p, SIGKILL);
  ASSERT_TRUE(Window::spin_until([&] { return !f.window.page_error().empty(); }, step_limit()));
  EXPECT_NE(f.window.page_error().find("stopped 2 times within 10 minutes"), std::string::npos)
      << f.window.page_error();
  f.expect_painted_window("page-error");
  f.window.reload_page();
  ASSERT_TRUE(f.window.wait_ready(start_limit()));
  EXPECT_EQ(f.window.page_error(), "");
  EXPECT_EQ(f.text_of(".foot-strong"), "hl7 endpoint");
}

// Killing the window by its pid ends its web process too, even one that is stuck
// (here: stopped) and cannot notice by itself.
TEST(DesktopWindow, TheWebProcessEndsWithAKilledWindow) {
  const auto limit = start_limit();
  TempDir home;
  auto env = child_env(home.path(), {{"DISPLAY", std::getenv("DISPLAY")},
                                     {"GDK_BACKEND", "x11"},
                                     {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  const std::string desktop = std::filesystem::path(VORLENT_BINARY).parent_path() / "vorlent-desktop";
  ChildProcess window(desktop, {}, env);
  // The watchdog is the window's one child of its own name (forked before anything else).
  std::vector<pid_t> watchdog;
  std::vector<pid_t> web;
  // Never leave a web process behind, stopped, however the test ends: it would keep the
  // window's output pipes open, and the window's reader threads with them.
  struct KillAtEnd {
    const std::vector<pid_t>& pids;
    ~KillAtEnd() {
      for (pid_t p : pids) ::kill(p, SIGKILL);
    }
  } kill_at_end{web};
  ASSERT_TRUE(vorlent::testing::eventually(
      [&] {
        watchdog = descendants(window.pid(), "vorlent-desktop");
        web = descendants(window.pid(), "WebKitWebProces");
        return watchdog.size() == 1 && !web.empty();
      },
      limit))
      << window.err();
  // The window tells its watchdog "<pid> <start>\n" for each WebKit process below it (its
  // page ready, and at its polls), which the watchdog reads a byte at a time and,
  // until a second line came, reads nothing else: once it read as many bytes as the
  // lines of the window's two WebKit processes (network, web) take, it knows them.
  ASSERT_TRUE(vorlent::testing::eventually(
      [&] {
        long long lines = 0;
        for (pid_t p : descendants(window.pid(), "WebKit")) {
          lines += static_cast<long long>(std::to_string(p).size() + std::to_string(start_ticks(p)).size() + 2);
        }
        return bytes_read(watchdog.front()) >= lines;
      },
      limit))
      << "the watchdog was not told; it read " << bytes_read(watchdog.front()) << " bytes\n" << window.err();
  for (pid_t p : web) ::kill(p, SIGSTOP);
  window.signal(SIGKILL);
  ASSERT_TRUE(window.wait_exit(limit).has_value());
  const bool ended = vorlent::testing::eventually(
      [&] {
        for (pid_t p : web) {
          if (running(p)) return false;
        }
        return true;
      },
      limit);
  EXPECT_TRUE(ended);
}

// Ctrl-C in the terminal that started a connected window (SIGINT to its whole process
// group, its web processes included) and SIGTERM to the window alone (a service
// manager, kill): the connector stops its endpoints first, then the window closes and
// the process ends as when the window is closed.
TEST(DesktopWindow, SigintOrSigtermStopsTheConnectorAndThenClosesTheWindow) {
  const auto limit = limit_from_env("VORLENT_WINDOW_STOP_LIMIT_MS", 30s);
  struct Case {
    const char* name;
    bool to_group;
    int signal;
  };
  for (const Case& c : {Case{"SIGINT to the group", true, SIGINT}, Case{"SIGTERM to the window", false, SIGTERM}}) {
    TempDir home;
    testing::TestCloud cloud;
    const unsigned short port = free_tcp_port();
    cloud.on("fetch_active_endpoints", [&](const boost::json::object&) {
      boost::json::array rows;
      rows.push_back(boost::json::object{{"id", "ep-a"}, {"format", "hl7"}, {"receiving_tcp_server_port", port}});
      return testing::TestCloud::Reply::with(boost::json::object{{"endpoints", std::move(rows)}});
    });
    cloud.on("fetch_endpoint_config", [&](const boost::json::object&) {
      return testing::TestCloud::Reply::with(boost::json::object{
          {"id", "ep-a"}, {"name", "Lab"}, {"format", "hl7"}, {"receiving_tcp_server_port", port}});
    });
    config::Settings settings;
    settings.ostravine_url = cloud.url();
    settings.license_key = "test-key";
    settings.connector_id = "conn-1";
    ASSERT_TRUE(config::SettingsStore(home.path() / "config" / std::string(paths::app_folder) / "settings.json")
                    .save(settings)
                    .has_value());
    const auto env = child_env(home.path(), {{"DISPLAY", std::getenv("DISPLAY")}, {"GDK_BACKEND", "x11"}});
    const std::string desktop = std::filesystem::path(VORLENT_BINARY).parent_path() / "vorlent-desktop";
    ChildProcess window(desktop, {}, env, /*own_group=*/true);

    // Connect is pressed as a user does: with the pointer, where the button is drawn in
    // a window of the default size (its left end, which the Reconnect icon takes once
    // connected). A press that came before the page was ready is pressed again.
    Xdotool xdotool(env, limit);
    const auto id = xdotool.find_window("Vorlent");
    ASSERT_TRUE(id.has_value()) << c.name << ": no window found: " << xdotool.error() << "\n" << window.err();
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (cloud.connections() == 0 && std::chrono::steady_clock::now() < give_up) {
      xdotool.run({"mousemove", "--window", *id, "45", "403", "click", "1"});
      cloud.wait_connections(1, std::chrono::seconds(2));
    }
    ASSERT_GT(cloud.connections(), 0) << c.name << ": Connect was not pressed (" << xdotool.error() << ")\n"
                                      << window.err();
    // The endpoint's process serves.
    std::vector<pid_t> endpoints;
    ASSERT_TRUE(vorlent::testing::eventually(
        [&] {
          endpoints = descendants(window.pid(), "vorlent-full");
          return !endpoints.empty() && accepts_connections(port);
        },
        limit))
        << c.name << "\n" << window.out() << window.err();

    if (c.to_group) {
      ::kill(-window.pid(), c.signal);
    } else {
      window.signal(c.signal);
    }
    const auto ended = window.wait_exit(limit);
    ASSERT_TRUE(ended.has_value()) << c.name << ": the window is still open";
    EXPECT_EQ(ended->status, std::optional<int>(0)) << c.name;
    // Stopped by the connector before the window went, not left to notice its end.
    for (pid_t p : endpoints) EXPECT_FALSE(running(p)) << c.name << ": endpoint process " << p << " outlived the window";
    for (pid_t p : endpoints) ::kill(p, SIGKILL);
  }
}

// The search for a window is repeated when it fails (a window destroyed while it walked the
// tree), and what it prints is checked before it is used: here a stand-in xdotool on the
// PATH that fails once as X does, then finds the window.
TEST(WindowDriver, ASearchThatFailsWithBadWindowIsRepeated) {
  TempDir dir;
  const auto script = dir.path() / "xdotool";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
           "if [ ! -e \"" << (dir.path() / "failed").string() << "\" ]; then\n"
           "  : > \"" << (dir.path() / "failed").string() << "\"\n"
           "  echo 'X Error of failed request:  BadWindow (invalid Window parameter)' >&2\n"
           "  echo '  Major opcode of failed request:  15 (X_QueryTree)' >&2\n"
           "  exit 1\n"
           "fi\n"
           "echo \"$*\" > \"" << (dir.path() / "args").string() << "\"\n"
           "echo 4194311\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto step_limit = limit_from_env("VORLENT_WINDOW_STEP_LIMIT_MS", 10s);
  Xdotool xdotool({{"PATH", dir.path().string() + ":/usr/bin:/bin"}}, step_limit);
  const auto id = xdotool.find_window("Vorlent");
  ASSERT_TRUE(id.has_value()) << xdotool.error();
  EXPECT_EQ(*id, "4194311");
  std::ifstream args(dir.path() / "args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "search --sync --onlyvisible --name ^Vorlent$");

  // A search that never finds one gives nothing (and says why), not an empty id. Each run
  // has the step's limit to end on a loaded machine; the search stops repeating after 300 ms.
  {
    std::ofstream out(script, std::ios::trunc);
    out << "#!/bin/sh\necho 'X Error of failed request:  BadWindow' >&2\nexit 1\n";
  }
  Xdotool failing({{"PATH", dir.path().string() + ":/usr/bin:/bin"}}, step_limit, 300ms);
  EXPECT_FALSE(failing.find_window("Vorlent").has_value());
  EXPECT_NE(failing.error().find("BadWindow"), std::string::npos) << failing.error();
}

}  // namespace
}  // namespace vorlent::test
