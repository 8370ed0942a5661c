// The real window under Xvfb: the page renders the App's markup, clicks and
// inputs come back to it, elements survive a status change, texts from outside
// stay text, and each main view paints something.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <set>
#include <string>

#include "gui/mod.hpp"
#include "gui/window.hpp"
#include "queue.hpp"
#include "support/child_process.hpp"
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
  void click(const std::string& selector) {
    js("document.querySelector('" + selector + "').click()");
    // The click's message reaches the App on the main loop; the render follows.
    Window::spin_until([] { return false; }, 150ms);
  }
  void update(const handle::EngineState& state) {
    app.engine_state_changed(app.engine_generation, state);
    window.render();
    Window::spin_until([] { return false; }, 100ms);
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
  Window::spin_until([] { return false; }, 150ms);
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
    Window::spin_until([] { return false; }, 150ms);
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

}  // namespace
}  // namespace vorlent::test
