#include "gui/window.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "blocking.hpp"
#include "config/json_read.hpp"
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

// One thread beside GTK's main loop for the window's file work (queue reads, log
// tails, Clear): what comes back runs on the main loop.
class BackgroundThread {
 public:
  using Work = std::function<std::function<void()>()>;

  explicit BackgroundThread(std::function<void(std::function<void()>)> deliver)
      : deliver_(std::move(deliver)), thread_([this] { run(); }) {}
  ~BackgroundThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;

  void submit(Work work) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      Work work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        work = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (auto then = work()) deliver_(std::move(then));
    }
  }

  std::function<void(std::function<void()>)> deliver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// ---- the web process ends with the window -------------------------------------
//
// WebKit's web process ends by itself when the window's process closes its
// connection, but only once it gets to read it: one that is busy (a large render)
// or stopped outlives a window killed by its pid. A small watchdog process, forked
// before anything else starts, is told the pids of the window's WebKit processes
// and kills those that still run once the window's process is gone (its end of a
// pipe closes, however the window ended).

struct ProcessId {
  pid_t pid = 0;
  unsigned long long start = 0;  // start time in clock ticks: a reused pid does not match
};

// The start time of `pid` (field 22 of /proc/<pid>/stat), 0 when gone. Only
// async-signal-safe calls: the watchdog runs it after a fork.
unsigned long long start_time_of(pid_t pid, pid_t* parent = nullptr, char* comm = nullptr, std::size_t comm_size = 0) {
  char path[64];
  {
    // "/proc/<pid>/stat" without snprintf.
    char digits[24];
    int n = 0;
    for (auto v = static_cast<unsigned long>(pid); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t at = 0;
    for (const char* p = "/proc/"; *p; ++p) path[at++] = *p;
    while (n > 0) path[at++] = digits[--n];
    for (const char* p = "/stat"; *p; ++p) path[at++] = *p;
    path[at] = '\0';
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  const ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return 0;
  buf[got] = '\0';
  // "pid (comm) state ppid ...": comm may hold anything, so read from the last ')'.
  char* close = nullptr;
  for (char* p = buf; *p; ++p) {
    if (*p == ')') close = p;
  }
  if (close == nullptr) return 0;
  if (comm != nullptr && comm_size > 0) {
    char* open = buf;
    while (*open && *open != '(') ++open;
    std::size_t i = 0;
    for (char* p = open + 1; p < close && i + 1 < comm_size; ++p) comm[i++] = *p;
    comm[i] = '\0';
  }
  int field = 2;  // the one just closed
  unsigned long long value = 0;
  bool in_value = false;
  for (char* p = close + 1; *p; ++p) {
    if (*p == ' ') {
      if (in_value) {
        if (field == 4 && parent != nullptr) *parent = static_cast<pid_t>(value);
        if (field == 22) return value;
        in_value = false;
      }
      continue;
    }
    if (!in_value) {
      in_value = true;
      ++field;
      value = 0;
    }
    value = value * 10 + static_cast<unsigned long long>(*p >= '0' && *p <= '9' ? *p - '0' : 0);
  }
  return 0;
}

[[noreturn]] void watchdog_main(int from_window) {
  // Signals meant for the window's terminal or session are not for the watchdog:
  // it ends after the window, when the pipe closes.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kMax = 64;
  ProcessId watched[kMax];
  int count = 0;
  char line[64];
  std::size_t used = 0;
  for (;;) {
    char c;
    const ssize_t n = ::read(from_window, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c != '\n') {
      if (used + 1 < sizeof line) line[used++] = c;
      continue;
    }
    line[used] = '\0';
    used = 0;
    pid_t pid = 0;
    unsigned long long start = 0;
    const char* p = line;
    while (*p >= '0' && *p <= '9') pid = pid * 10 + (*p++ - '0');
    if (*p == ' ') ++p;
    while (*p >= '0' && *p <= '9') start = start * 10 + static_cast<unsigned long long>(*p++ - '0');
    if (pid <= 1 || start == 0) continue;
    int slot = -1;
    for (int i = 0; i < count && slot < 0; ++i) {
      if (start_time_of(watched[i].pid) != watched[i].start) slot = i;  // gone: its place is free
    }
    if (slot < 0) slot = count < kMax ? count++ : kMax - 1;
    watched[slot] = ProcessId{pid, start};
  }
  for (int i = 0; i < count; ++i) {
    if (start_time_of(watched[i].pid) == watched[i].start) ::kill(watched[i].pid, SIGKILL);
  }
  ::_exit(0);
}

// The write end of the watchdog's pipe; -1 when there is no watchdog.
int g_watchdog_fd = -1;
std::set<pid_t> g_reported;

void start_watchdog() {
  if (g_watchdog_fd >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (child == 0) {
    ::close(fds[1]);
    watchdog_main(fds[0]);
  }
  ::close(fds[0]);
  g_watchdog_fd = fds[1];
}

// Tells the watchdog about WebKit processes below this one it has not heard of.
void report_web_processes() {
  if (g_watchdog_fd < 0) return;
  const pid_t self = ::getpid();
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::pair<unsigned long long, std::string>> info;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    pid_t parent = 0;
    char comm[32];
    const auto start = start_time_of(pid, &parent, comm, sizeof comm);
    if (start == 0) continue;
    children[parent].push_back(pid);
    info[pid] = {start, comm};
  }
  std::vector<pid_t> below{self};
  std::string lines;
  for (std::size_t i = 0; i < below.size(); ++i) {
    for (pid_t child : children[below[i]]) {
      below.push_back(child);
      const auto& [start, comm] = info[child];
      if (comm.rfind("WebKit", 0) == 0 && g_reported.insert(child).second) {
        lines += std::to_string(child) + " " + std::to_string(start) + "\n";
      }
    }
  }
  if (!lines.empty()) (void)!::write(g_watchdog_fd, lines.data(), lines.size());
}

}  // namespace

bool init_gtk(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

void start_web_process_watchdog() { start_watchdog(); }

struct Window::Impl {
  App& app;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Shown instead of the page once it stopped too often to be loaded again.
  GtkWidget* page_error = nullptr;
  GtkWidget* page_error_label = nullptr;
  bool page_ready = false;
  bool rendered = false;
  std::optional<Node> last_tree;  // what the page shows
  guint poll_source = 0;
  guint close_source = 0;  // waits for the connector's stop before closing
  Clock::time_point close_deadline;
  unsigned poll_ticks = 0;
  std::uint64_t handled = 0;  // messages from the page, in this page load
  // Continuations of background work that arrive after the window is gone do nothing.
  std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);
  std::unique_ptr<BackgroundThread> background;
  // When the page's web process ended lately (a crash, the OOM killer): it is loaded
  // again at most `reload_limit` times within `reload_period`.
  std::deque<Clock::time_point> page_losses;
  std::size_t reload_limit = kPageReloadLimit;
  std::chrono::seconds reload_period = kPageReloadPeriod;

  explicit Impl(App& a) : app(a) {}

  void load_page() {
    page_ready = false;
    rendered = false;
    last_tree.reset();
    const std::string html(page_html());
    webkit_web_view_load_html(view, html.c_str(), "about:blank");
  }

  // The web process that drew the page is gone: what the page shows is frozen from
  // then on. A new process gets the page, which shows the live state at once; a page
  // that keeps dying is shown as an error instead of being loaded over and over.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory"
                      : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API    ? "it was ended"
                                                                           : "it crashed or was killed";
    self->page_ready = false;
    self->rendered = false;
    self->last_tree.reset();
    const auto now = Clock::now();
    while (!self->page_losses.empty() && now - self->page_losses.front() >= self->reload_period) {
      self->page_losses.pop_front();
    }
    if (self->page_losses.size() < self->reload_limit) {
      self->page_losses.push_back(now);
      logging::warn("gui", "the window's page stopped ({}); loading it again", why);
      self->load_page();
      return;
    }
    logging::error("gui", "the window's page stopped ({}) {} times within {} s; it is not loaded again", why,
                   self->page_losses.size() + 1, self->reload_period.count());
    const std::string text = "The window's page stopped " + std::to_string(self->page_losses.size() + 1) +
                             " times within " + std::to_string(self->reload_period.count() / 60) +
                             " minutes (the last time " + why +
                             ") and is not loaded again by itself. The connector is not affected. Press Reload "
                             "to show the window again.";
    gtk_label_set_text(GTK_LABEL(self->page_error_label), text.c_str());
    gtk_widget_hide(GTK_WIDGET(self->view));
    gtk_widget_show(self->page_error);
  }

  void reload_page() {
    page_losses.clear();
    gtk_widget_hide(page_error);
    gtk_widget_show(GTK_WIDGET(view));
    load_page();
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    ++self->handled;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string json(text ? text : "");
    g_free(text);
    boost::system::error_code ec;
    const auto parsed = vorlent::config::json_read::parse_document(json, ec);
    if (ec || !parsed.is_object()) return;
    const auto& o = parsed.as_object();
    auto field = [&](const char* key) -> std::string {
      const auto* v = o.if_contains(key);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    const std::string action = field("a");
    if (action == "ready") {
      self->handled = 1;
      self->page_ready = true;
      self->last_tree.reset();
      report_web_processes();
    } else {
      self->app.dispatch(action, field("v"), field("t"));
    }
    self->render();
  }

  // Sends the page only what changed since the last render.
  void render() {
    if (!page_ready) return;
    Node tree = app.render();
    boost::json::array steps;
    if (last_tree) {
      steps = diff(*last_tree, tree);
      if (steps.empty()) return;
    } else {
      steps.push_back(boost::json::object{{"p", boost::json::array{}}, {"r", to_json(tree)}});
    }
    last_tree = std::move(tree);
    const std::string script = "window.vorlentPatch(" + boost::json::serialize(steps) + ");";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    rendered = true;
  }
};

Window::Window(App& app) : impl_(std::make_unique<Impl>(app)) {
  auto* self = impl_.get();
  // The App's file work runs on the window's own background thread; what comes
  // back is applied on the main loop and rendered.
  std::weak_ptr<Impl*> alive = self->alive;
  self->background = std::make_unique<BackgroundThread>([alive](std::function<void()> then) {
    Window::post_to_main([alive, then = std::move(then)] {
      auto impl = alive.lock();
      if (!impl) return;
      then();
      (*impl)->render();
    });
  });
  app.set_background([self](BackgroundThread::Work work) { self->background->submit(std::move(work)); });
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
  // The page is drawn without compositing: on a PC without a GPU the compositor runs
  // in software and costs the web process a third of a core for every stretch of
  // pointer movement; a still page painted directly costs a tenth of that.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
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
  self->page_error = gtk_info_bar_new_with_buttons("_Reload", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_info_bar_set_message_type(GTK_INFO_BAR(self->page_error), GTK_MESSAGE_ERROR);
  self->page_error_label = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(self->page_error_label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(self->page_error_label), 0);
  gtk_widget_show(self->page_error_label);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(self->page_error))),
                    self->page_error_label);
  g_signal_connect(self->page_error, "response", G_CALLBACK(+[](GtkInfoBar*, gint, gpointer data) {
                     static_cast<Impl*>(data)->reload_page();
                   }),
                   self);
  gtk_widget_set_no_show_all(self->page_error, TRUE);
  gtk_box_pack_start(GTK_BOX(box), self->page_error, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(self->view), TRUE, TRUE, 0);
  g_signal_connect(self->view, "web-process-terminated", G_CALLBACK(Impl::on_web_process_terminated), self);
  gtk_container_add(GTK_CONTAINER(self->window), box);
  g_signal_connect(self->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->window = nullptr;
                     impl->page_ready = false;
                   }),
                   self);
  self->load_page();
}

Window::~Window() {
  impl_->app.set_background(nullptr);
  impl_->background.reset();  // joins the thread: no work of this window runs after it
  impl_->alive.reset();
  if (impl_->poll_source) g_source_remove(impl_->poll_source);
  if (impl_->close_source) g_source_remove(impl_->close_source);
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void Window::show() { gtk_widget_show_all(impl_->window); }

void Window::set_page_reload_limit(std::size_t reloads, std::chrono::seconds period) {
  impl_->reload_limit = reloads;
  impl_->reload_period = period;
}

std::string Window::page_error() const {
  if (!gtk_widget_get_visible(impl_->page_error)) return {};
  return gtk_label_get_text(GTK_LABEL(impl_->page_error_label));
}

void Window::reload_page() { gtk_info_bar_response(GTK_INFO_BAR(impl_->page_error), GTK_RESPONSE_ACCEPT); }

void Window::render() { impl_->render(); }

void Window::close_when_stopped(std::chrono::milliseconds limit) {
  auto* self = impl_.get();
  if (self->close_source || !self->window) return;
  self->app.close_requested();
  self->render();
  self->close_deadline = Clock::now() + limit;
  auto check = [](gpointer data) -> gboolean {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->app.ready_to_close() && Clock::now() < impl->close_deadline) return G_SOURCE_CONTINUE;
    if (!impl->app.ready_to_close()) logging::warn("gui", "the connector did not report its stop in time; closing");
    impl->close_source = 0;
    if (impl->window) gtk_widget_destroy(impl->window);
    return G_SOURCE_REMOVE;
  };
  // At once when nothing runs; otherwise once the connector reports Down.
  if (check(self) == G_SOURCE_CONTINUE) self->close_source = g_timeout_add(50, check, self);
}

void Window::quit_on_close() {
  g_signal_connect(impl_->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
}

void Window::start_log_poll() {
  if (impl_->poll_source) return;
  auto tick = [](gpointer data) -> gboolean {
    auto* self = static_cast<Impl*>(data);
    self->app.poll_files_once();
    // The watchdog hears of every web process: a page loaded again after its process
    // ended runs in a new one (reported when it is ready, and here again).
    if (g_reported.empty() || ++self->poll_ticks % 8 == 0) report_web_processes();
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

bool Window::settle(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto posted = eval("window.vorlentPosted", limit);
  if (!posted) return false;
  const std::uint64_t count = std::strtoull(posted->c_str(), nullptr, 10);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return spin_until([&] { return impl_->handled >= count; }, std::max(left, std::chrono::milliseconds(0)));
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
  // Before any thread of the window starts: the watchdog is a plain fork.
  start_watchdog();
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
  const std::size_t workers = vorlent::rt::usable_cores();
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([&runtime] { runtime.run(); });

  auto context = std::make_shared<DesktopContext>();
  context->runtime = runtime.get_executor();
  auto starter = [start_engine, executor = context->runtime](config::RuntimeConfig cfg, std::string id) {
    return start_engine(executor, std::move(cfg), std::move(id));
  };
  // SIGINT (Ctrl-C in the terminal) and SIGTERM close the window in order: the
  // connector is stopped first, its children with it, while the window says so; then
  // the window closes and the process ends as when the window is closed. Further
  // signals meanwhile are taken here too (the connector's own stop hurries on them).
  boost::asio::signal_set signals(runtime);
  {
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    signals.add(SIGTERM, ec);
  }
  {
    App app(AppPaths::from_user_dirs(), desktop_hooks(context, starter));
    Window window(app);
    context->app = &app;
    context->window = &window;
    window.quit_on_close();
    signals.async_wait([context](const boost::system::error_code& error, int) {
      if (error) return;
      Window::post_to_main([context] {
        if (context->app && context->window) context->window->close_when_stopped(kCloseLimit);
      });
    });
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
  {
    boost::system::error_code ignored;
    signals.cancel(ignored);
  }
  work.reset();
  runtime.stop();
  for (auto& t : threads) t.join();
  blocking::join();
  return 0;
}

}  // namespace vorlent::gui
