// The real window under Xvfb: the page renders the App's markup, clicks and
// inputs come back to it, elements survive a status change, texts from outside
// stay text, and each main view paints something.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <boost/json/parse.hpp>

#include <gtk/gtk.h>
#include <fcntl.h>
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
#include "queue.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"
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

struct Fixture {
  TempDir dir;
  std::vector<handle::EngineSide> sides;
  int starts = 0;
  App app;
  Window window;

  Fixture() : app(AppPaths{dir.path() / "config", dir.path() / "queue", dir.path() / "logs"}, hooks()), window(app) {
    window.show();
    EXPECT_TRUE(window.wait_ready(20s));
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
  void expect_painted(const std::string& name) {
    const auto png = dir.path() / (name + ".png");
    ASSERT_TRUE(window.snapshot_png(png, 10s)) << name;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    ASSERT_NE(pixbuf, nullptr);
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
    if (const char* keep = std::getenv("VORLENT_KEEP_SCREENSHOTS")) {
      std::filesystem::copy_file(png, std::filesystem::path(keep) / (name + ".png"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
};

// The text of a file below /proc; "" once the process is gone (it may end while it is
// read, which an ifstream reports by throwing).
std::string read_proc(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Processes below `root` whose name starts with `prefix` ("WebKitWebProces").
std::vector<pid_t> descendants(pid_t root, const std::string& prefix) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = std::stoi(name);
    children[parent].push_back(pid);
    names[pid] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> below{root}, found;
  for (std::size_t i = 0; i < below.size(); ++i) {
    for (pid_t c : children[below[i]]) {
      below.push_back(c);
      if (names[c].rfind(prefix, 0) == 0) found.push_back(c);
    }
  }
  return found;
}

bool running(pid_t pid) {
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

long rss_mib(pid_t pid) {
  std::istringstream in(read_proc("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

// User plus system CPU time of `pid`, in clock ticks.
long cpu_ticks(pid_t pid) {
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || stat.size() < close + 2) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long total = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) total += std::stol(field);
  }
  return total;
}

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
    ASSERT_TRUE(window.wait_ready(20s));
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
    handle::EngineState up;
    up.connector_id = "conn-1";
    up.status = handle::EngineStatus::Up;
    up.endpoints = {endpoint(id, "hl7")};
    f.app.engine = handle::EngineHandle::create().first;
    f.update(up);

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
    if (timed) EXPECT_LE(detail_ms, limit) << n << " queued";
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

    // Steady state: the polls go on, the web process stays small; once the page is
    // idle both processes are quiet.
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
    std::string animating;
    if (n == 0) {
      const auto [ui, page] = cpu_percent(web.front(), 3s);
      animating = fmt::format(", while animating: window {:.1f}%, web process {:.1f}%", ui, page);
    }
    f.js("window.vorlentIdleAfterMs=300;window.vorlentWake()");
    ASSERT_TRUE(Window::spin_until(
        [&] { return f.js("document.documentElement.classList.contains('idle')") == "true"; }, step_limit()));
    const long rss = rss_mib(web.front());
    // Nothing changed, so nothing goes to the page while the polls go on.
    f.js("(function(){var apply=window.vorlentPatch;window.patches=0;"
         "window.vorlentPatch=function(s){window.patches++;apply(s);};})()");
    const auto [ui_idle, page_idle] = cpu_percent(web.front(), 3s);
    EXPECT_EQ(f.js("window.patches"), "0") << n;
    std::printf("[measure] %zu queued: rows shown in %lld ms, count in %lld ms (slowest page answer %lld ms), "
                "web process RSS %ld MiB, idle CPU: window %.1f%%, web process %.1f%%%s\n",
                n, static_cast<long long>(detail_ms.count()), static_cast<long long>(counted_ms.count()),
                static_cast<long long>(slowest_answer.count()), rss, ui_idle, page_idle, animating.c_str());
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

// Without input the page pauses its animations; input wakes it. Reduced motion
// switches them off.
TEST(DesktopWindow, AnIdleWindowPausesItsAnimationsAndReducedMotionStopsThem) {
  const auto limit = limit_from_env("VORLENT_WINDOW_IDLE_LIMIT_MS", 10s);
  auto f = std::make_unique<Fixture>();
  const std::string state = "getComputedStyle(document.querySelector('.aurora-a')).animationPlayState";
  // The state is read in the same script as the input before it: the page's short idle
  // timer cannot fire in between, however slow the round trips of a loaded machine are.
  EXPECT_EQ(f->js("window.vorlentIdleAfterMs=200;window.vorlentWake();" + state), "\"running\"");
  EXPECT_TRUE(Window::spin_until([&] { return f->js(state) == "\"paused\""; }, limit));
  EXPECT_EQ(f->js("window.dispatchEvent(new Event('pointermove'));" + state), "\"running\"");
  f.reset();

  // A desktop that asks for reduced motion gets a still window.
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-enable-animations", FALSE, nullptr);
  f = std::make_unique<Fixture>();
  const bool reduced = f->js("matchMedia('(prefers-reduced-motion: reduce)').matches") == "true";
  const std::string name = f->js("getComputedStyle(document.querySelector('.aurora-a')).animationName");
  const std::string orb = f->js("getComputedStyle(document.querySelector('.orb-halo')).animationName");
  f.reset();
  g_object_set(settings, "gtk-enable-animations", TRUE, nullptr);
  if (!reduced) GTEST_SKIP() << "this WebKit does not report reduced motion";
  EXPECT_EQ(name, "\"none\"");
  EXPECT_EQ(orb, "\"none\"");
}

// Killing the window by its pid ends its web process too, even one that is stuck
// (here: stopped) and cannot notice by itself.
TEST(DesktopWindow, TheWebProcessEndsWithAKilledWindow) {
  TempDir home;
  auto env = child_env(home.path(), {{"DISPLAY", std::getenv("DISPLAY")},
                                     {"GDK_BACKEND", "x11"},
                                     {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  const std::string desktop = std::filesystem::path(VORLENT_BINARY).parent_path() / "vorlent-desktop";
  ChildProcess window(desktop, {}, env);
  std::vector<pid_t> web;
  ASSERT_TRUE(Window::spin_until(
      [&] {
        web = descendants(window.pid(), "WebKitWebProces");
        return !web.empty();
      },
      30s))
      << window.err();
  // The window tells its watchdog at its next poll.
  std::this_thread::sleep_for(3s);
  for (pid_t p : web) ::kill(p, SIGSTOP);
  window.signal(SIGKILL);
  ASSERT_TRUE(window.wait_exit(10s).has_value());
  const bool ended = Window::spin_until(
      [&] {
        for (pid_t p : web) {
          if (running(p)) return false;
        }
        return true;
      },
      10s);
  for (pid_t p : web) ::kill(p, SIGKILL);  // never leave one behind
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vorlent::test
