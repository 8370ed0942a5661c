#include "gui/window.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <thread>
#include <vector>

#include "blocking.hpp"
#include "gui/page.hpp"
#include "gui/tasks.hpp"
#include "logging.hpp"
#include "rt/channel.hpp"

extern "C" {
extern const unsigned char vorlent_icon_png[];
extern const unsigned int vorlent_icon_png_len;
}

namespace vorlent::gui {
namespace {

using Clock = std::chrono::steady_clock;

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
  (*f)();
  return G_SOURCE_REMOVE;
}

GdkPixbuf* icon_pixbuf() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, vorlent_icon_png, vorlent_icon_png_len, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

bool init_gtk(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

struct Window::Impl {
  App& app;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool page_ready = false;
  bool rendered = false;
  std::string last_tree;
  guint poll_source = 0;

  explicit Impl(App& a) : app(a) {}

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string json(text ? text : "");
    g_free(text);
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(json, ec);
    if (ec || !parsed.is_object()) return;
    const auto& o = parsed.as_object();
    auto field = [&](const char* key) -> std::string {
      const auto* v = o.if_contains(key);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    const std::string action = field("a");
    if (action == "ready") {
      self->page_ready = true;
      self->last_tree.clear();
    } else {
      self->app.dispatch(action, field("v"), field("t"));
    }
    self->render();
  }

  void render() {
    if (!page_ready) return;
    std::string tree = boost::json::serialize(to_json(app.render()));
    if (tree == last_tree) return;
    last_tree = tree;
    const std::string script = "window.vorlentRender(" + tree + ");";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    rendered = true;
  }
};

Window::Window(App& app) : impl_(std::make_unique<Impl>(app)) {
  auto* self = impl_.get();
  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(self->window), "Vorlent");
  gtk_window_set_default_size(GTK_WINDOW(self->window), 900, 480);
  GdkGeometry min{};
  min.min_width = 780;
  min.min_height = 440;
  gtk_window_set_geometry_hints(GTK_WINDOW(self->window), nullptr, &min, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = icon_pixbuf()) {
    gtk_window_set_icon(GTK_WINDOW(self->window), icon);
    g_object_unref(icon);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::vorlent", G_CALLBACK(Impl::on_message), self);
  webkit_user_content_manager_register_script_message_handler(content, "vorlent");
  self->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(self->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // The shell's menus: the window and the usual editing commands for the
  // settings fields.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* bar = gtk_menu_bar_new();
  auto add_menu = [bar](const char* title) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(title);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    return menu;
  };
  auto add_item = [](GtkWidget* menu, const char* label, GCallback on_activate, gpointer data) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
    g_signal_connect(item, "activate", on_activate, data);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  };
  GtkWidget* window_menu = add_menu("_Window");
  add_item(window_menu, "_Close", G_CALLBACK(+[](GtkMenuItem*, gpointer w) { gtk_window_close(GTK_WINDOW(w)); }),
           self->window);
  GtkWidget* edit_menu = add_menu("_Edit");
  for (const char* command : {WEBKIT_EDITING_COMMAND_CUT, WEBKIT_EDITING_COMMAND_COPY, WEBKIT_EDITING_COMMAND_PASTE,
                              WEBKIT_EDITING_COMMAND_SELECT_ALL}) {
    const char* label = command == std::string_view(WEBKIT_EDITING_COMMAND_CUT)     ? "Cu_t"
                        : command == std::string_view(WEBKIT_EDITING_COMMAND_COPY)  ? "_Copy"
                        : command == std::string_view(WEBKIT_EDITING_COMMAND_PASTE) ? "_Paste"
                                                                                    : "Select _All";
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
    g_object_set_data(G_OBJECT(item), "vorlent-command", const_cast<char*>(command));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer view) {
                       webkit_web_view_execute_editing_command(
                           WEBKIT_WEB_VIEW(view), static_cast<const char*>(g_object_get_data(G_OBJECT(it), "vorlent-command")));
                     }),
                     self->view);
    gtk_menu_shell_append(GTK_MENU_SHELL(edit_menu), item);
  }
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(self->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(self->window), box);
  g_signal_connect(self->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->window = nullptr;
                     impl->page_ready = false;
                   }),
                   self);
  const std::string_view html = page_html();
  webkit_web_view_load_html(self->view, std::string(html).c_str(), "about:blank");
}

Window::~Window() {
  if (impl_->poll_source) g_source_remove(impl_->poll_source);
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void Window::show() { gtk_widget_show_all(impl_->window); }

void Window::render() { impl_->render(); }

void Window::quit_on_close() {
  g_signal_connect(impl_->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
}

void Window::start_log_poll() {
  if (impl_->poll_source) return;
  auto tick = [](gpointer data) -> gboolean {
    auto* self = static_cast<Impl*>(data);
    self->app.poll_logs_once();
    self->render();
    return G_SOURCE_CONTINUE;
  };
  impl_->poll_source = g_timeout_add(800, tick, impl_.get());
}

void Window::post_to_main(std::function<void()> f) {
  g_main_context_invoke(nullptr, run_posted, new std::function<void()>(std::move(f)));
}

bool Window::spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

bool Window::wait_ready(std::chrono::milliseconds limit) {
  return spin_until([this] { return impl_->rendered; }, limit);
}

std::optional<std::string> Window::eval(const std::string& script, std::chrono::milliseconds limit) {
  struct Wait {
    bool done = false;
    std::optional<std::string> result;
  } wait;
  auto finished = [](GObject* source, GAsyncResult* res, gpointer data) {
    auto* w = static_cast<Wait*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
    if (value) {
      char* json = jsc_value_to_json(value, 0);
      w->result = json ? std::string(json) : std::string("null");
      g_free(json);
      g_object_unref(value);
    }
    if (error) g_error_free(error);
    w->done = true;
  };
  webkit_web_view_evaluate_javascript(impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, finished, &wait);
  if (!spin_until([&] { return wait.done; }, limit)) {
    // The callback still holds a pointer to `wait`: keep spinning until it ran.
    spin_until([&] { return wait.done; }, std::chrono::seconds(30));
    return std::nullopt;
  }
  return wait.result;
}

bool Window::snapshot_png(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  struct Wait {
    bool done = false;
    bool ok = false;
    std::string path;
  } wait;
  wait.path = path.string();
  auto finished = [](GObject* source, GAsyncResult* res, gpointer data) {
    auto* w = static_cast<Wait*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
    if (surface) {
      w->ok = cairo_surface_write_to_png(surface, w->path.c_str()) == CAIRO_STATUS_SUCCESS;
      cairo_surface_destroy(surface);
    }
    if (error) g_error_free(error);
    w->done = true;
  };
  webkit_web_view_get_snapshot(impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               finished, &wait);
  if (!spin_until([&] { return wait.done; }, limit)) {
    spin_until([&] { return wait.done; }, std::chrono::seconds(30));
    return false;
  }
  return wait.ok;
}

AppHooks desktop_hooks(std::shared_ptr<DesktopContext> context, decltype(AppHooks::start_engine) start_engine) {
  AppHooks hooks;
  hooks.start_engine = std::move(start_engine);
  hooks.watch_engine = [context](handle::EngineHandle engine, std::uint64_t generation) {
    // Each state goes to the App on the main loop; the answer (stale or not)
    // comes back to the watcher.
    auto deliver_to_app = [context](std::uint64_t g, handle::EngineState state) -> boost::asio::awaitable<bool> {
      auto [tx, rx] = rt::oneshot<bool>();
      auto shared_tx = std::make_shared<rt::OneshotSender<bool>>(std::move(tx));
      Window::post_to_main([context, g, state = std::move(state), shared_tx]() mutable {
        bool current = false;
        if (context->app) {
          current = context->app->engine_state_changed(g, std::move(state));
          if (context->window) context->window->render();
        }
        shared_tx->send(current);
      });
      auto waiting = rx.wait();
      auto answer = co_await std::move(waiting);
      co_return answer.value_or(false);
    };
    boost::asio::co_spawn(context->runtime, watch_engine_state(std::move(engine), generation, deliver_to_app),
                          boost::asio::detached);
  };
  hooks.restart_tunnel = [context](std::string config) {
    boost::asio::co_spawn(context->runtime, restart_tunnel(std::move(config)), boost::asio::detached);
  };
  hooks.stop_tunnel = [context] { boost::asio::co_spawn(context->runtime, stop_tunnel(), boost::asio::detached); };
  hooks.set_debug = [](bool debug) { logging::reload_filter(debug); };
  return hooks;
}

int run_window(int argc, char** argv,
               std::function<std::pair<handle::EngineHandle, rt::CancellationToken>(
                   boost::asio::any_io_executor, config::RuntimeConfig, std::string)>
                   start_engine) {
  if (!init_gtk(&argc, &argv)) {
    const std::string text =
        "Error: the window needs a graphical session (no display could be opened) — run `serve` for headless "
        "mode\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  // The async runtime's workers run beside GTK's main loop for the life of the window.
  boost::asio::io_context runtime;
  auto work = boost::asio::make_work_guard(runtime);
  const unsigned workers = std::max(2U, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&runtime] { runtime.run(); });

  auto context = std::make_shared<DesktopContext>();
  context->runtime = runtime.get_executor();
  auto starter = [start_engine, executor = context->runtime](config::RuntimeConfig cfg, std::string id) {
    return start_engine(executor, std::move(cfg), std::move(id));
  };
  {
    App app(AppPaths::from_user_dirs(), desktop_hooks(context, starter));
    Window window(app);
    context->app = &app;
    context->window = &window;
    window.quit_on_close();
    window.show();
    window.start_log_poll();
    gtk_main();
    // The window is gone: the engine that runs stops its children before the process
    // ends (it publishes Down once they are stopped; its own limit is 10 s).
    context->app = nullptr;
    context->window = nullptr;
    if (app.engine_token && app.engine) {
      app.engine_token->cancel();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
      while (app.engine->state().status != handle::EngineStatus::Down &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  work.reset();
  runtime.stop();
  for (auto& t : threads) t.join();
  blocking::pool().join();
  return 0;
}

}  // namespace vorlent::gui
