/*
 * Holds the window's state in App and turns it into markup. render only reads the fields, dispatch
 * is the single entry for user actions, and the other methods change state in response. Slow work
 * such as reading log tails, reading the queue or clearing it goes through run_background, and its
 * continuation is skipped once the weak alive_ pointer has expired. engine_generation ties state
 * reports to the engine started last, so reports of a replaced or stopped engine are dropped. The
 * settings file is loaded at construction; a file that cannot be read is kept and moved aside on
 * the next Submit, not overwritten.
 */
#include "gui/mod.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>

#include "gui/components.hpp"
#include "gui/page.hpp"
#include "gui/theme.hpp"
#include "paths.hpp"
#include "protocol/ascii.hpp"
#include "queue.hpp"

namespace vorlent::gui {
namespace {

namespace fs = std::filesystem;
using handle::EngineStatus;


// A button whose click sends `action` with `value` to dispatch.
Node button(std::string cls, std::string label, std::string action, std::string value = {}) {
  Node b = with_text("button", std::move(cls), std::move(label));
  on_click(b, std::move(action), std::move(value));
  return b;
}

Node img(std::string cls, const std::string& src, std::string alt = {}) {
  Node i = el("img", std::move(cls));
  attr(i, "src", src);
  // alt is set only when given; the gear and restart icons get none.
  if (!alt.empty()) attr(i, "alt", std::move(alt));
  return i;
}

// Example: 1 gives "1 message"; 0 and 3 give "0 messages" and "3 messages".
std::string messages_word(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " message" : " messages");
}

Node disabled_unless(Node button, bool enabled) {
  if (!enabled) {
    // The click handler is removed as well as the attribute set, so a disabled button dispatches
    // nothing.
    button.on_click.reset();
    attr(button, "disabled", "disabled");
  }
  return button;
}

// Moves the unreadable settings file aside under the first free name of
// "<file>.unreadable", "<file>.unreadable.1", ...: an earlier copy is never replaced.
std::optional<fs::path> move_aside(const fs::path& file, std::error_code& ec) {
  constexpr int kCopies = 100;
  for (int i = 0; i < kCopies; ++i) {
    fs::path aside = file;
    aside += ".unreadable";
    if (i > 0) aside += "." + std::to_string(i);
    // RENAME_NOREPLACE fails with EEXIST instead of replacing a name already taken, which sends
    // the loop to the next name.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    // EINVAL or ENOSYS means the kernel or file system lacks the flag; the file is then linked
    // under the new name and its old name removed.
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: a link cannot replace either.
      if (::link(file.c_str(), aside.c_str()) == 0) {
        (void)::unlink(file.c_str());
        return aside;
      }
      // link also fails with EEXIST on a taken name, so the next name is tried.
      if (errno == EEXIST) continue;
    }
    // Any other failure ends the search and reports errno from the call that just failed, rename
    // or link.
    ec = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  ec = std::make_error_code(std::errc::file_exists);
  return std::nullopt;
}

// An input field of the dialog: caption, then the control.
Node field(std::string caption, Node control) {
  // The caption and the control share one label element.
  Node label = el("label", "fld");
  add(label, with_text("span", "", std::move(caption)));
  add(label, std::move(control));
  return label;
}

Node text_input(const std::string& value, std::string placeholder, std::string field_name, bool secret = false) {
  Node input = el("input");
  if (secret) attr(input, "type", "password");
  attr(input, "value", value);
  if (!placeholder.empty()) attr(input, "placeholder", std::move(placeholder));
  // Each edit sends "field" with `field_name` as the value and the typed text; the "field" branch
  // of dispatch handles exactly these names.
  on_input(input, "field", std::move(field_name));
  return input;
}

}  // namespace

AppPaths AppPaths::from_user_dirs() {
  // The queue and logs directories sit under the user's data directory; the config directory holds
  // settings.json.
  return AppPaths{paths::config_dir(), paths::data_dir() / "queue", paths::data_dir() / "logs"};
}

App::App(AppPaths paths, AppHooks hooks) : paths_(std::move(paths)), hooks_(std::move(hooks)) {
  // load_if_readable gives no value for a file that cannot be read; the window then starts from
  // default settings and remembers that the file must be kept.
  auto loaded = config::SettingsStore(paths_.config_dir / "settings.json").load_if_readable();
  settings_unreadable_ = !loaded;
  settings = loaded.value_or(config::Settings{});
  brand = use_brand(settings);
  if (settings_unreadable_) {
    notice = "The settings in " + utf8_lossy((paths_.config_dir / "settings.json").string()) +
             " could not be read. The file is kept: Submit moves it aside before it saves new settings.";
  }
}

void App::run_background(std::function<std::function<void()>()> work) {
  // With a hook, the hook decides where `work` and the continuation it returns run; without one
  // both run at once on the calling thread, and an empty continuation is skipped.
  if (hooks_.background) {
    hooks_.background(std::move(work));
    return;
  }
  auto then = work();
  if (then) then();
}

const QueueSnapshot* App::shown_queue() const {
  // A snapshot of an earlier selection is never shown, because the view's endpoint must match the
  // current selection.
  if (!selected_endpoint || !queue_view || queue_view->endpoint_id != *selected_endpoint) return nullptr;
  return &*queue_view;
}

// Each change of selection drops the old queue view, any pending clear confirmation and the queue
// message, and replaces the QueueWatch, so poll results for the old watch no longer apply.
void App::select(std::optional<std::string> id) {
  selected_endpoint = std::move(id);
  queue_view.reset();
  confirm_clear.reset();
  queue_message.clear();
  queue_watch_ = selected_endpoint ? std::make_shared<QueueWatch>(paths_.queue_dir, *selected_endpoint) : nullptr;
  // A poll starts at once so the detail view's logs and queue are read right away.
  if (selected_endpoint) poll_files_once();
}

// Without an engine the status is Down, whatever the last reported state held.
EngineStatus App::effective_status() const { return engine ? engine_state.status : EngineStatus::Down; }

Node App::render() const {
  const EngineStatus status = effective_status();
  const handle::EndpointInfo* selected = nullptr;
  // The selected endpoint may be absent from the reported list; `selected` then stays null and the
  // footer shows the connector instead.
  if (selected_endpoint) {
    for (const auto& ep : engine_state.endpoints) {
      if (ep.id == *selected_endpoint) {
        selected = &ep;
        break;
      }
    }
  }
  const QueueSnapshot* queued = shown_queue();
  // The count comes with the second read of a newly selected queue (its first rows
  // show before that).
  const bool counted = queued && queued->total;
  const std::size_t queued_total = counted ? *queued->total : 0;

  Node root = el("div", "app-root");
  add(root, with_text("style", "", std::string(stylesheet())));
  add(root, with_text("style", "", brand_css(brand)));

  Node layout = el("div", "page-layout");
  Node ambient = el("div", "ambient");
  attr(ambient, "aria-hidden", "true");
  for (const char* c : {"aurora aurora-a", "aurora aurora-b", "aurora aurora-c", "dot-grid"}) add(ambient, el("div", c));
  add(layout, std::move(ambient));

  const std::string display_name(brand_display_name(brand.kind));
  Node toolbar = el("header", "toolbar");
  Node brand_box = el("div", "brand");
  add(brand_box, img("brand-logo", logo_data_uri(brand.kind), display_name));
  add(brand_box, with_text("span", "brand-name", "Vorlent"));
  add(toolbar, std::move(brand_box));
  Node gear_button = el("button", "settings-btn");
  on_click(gear_button, "open-settings");
  add(gear_button, img("gear", gear_icon_data_uri()));
  add(gear_button, with_text("span", "", "Settings"));
  add(toolbar, std::move(gear_button));
  add(layout, std::move(toolbar));
  if (!notice.empty()) {
    Node bar = el("div", "notice-bar");
    attr(bar, "role", "alert");
    add(bar, with_text("span", "notice-text", notice));
    add(bar, button("notice-close", "✕", "dismiss-notice"));
    add(layout, std::move(bar));
  }

  Node content = el("main", "content");
  Node status_panel = el("section", "status-panel");
  // Closing: the connector is told to stop and has not reported Down yet.
  const bool stopping = closing && engine && engine_state.status != EngineStatus::Down;
  const std::string label = stopping ? "Stopping" : std::string(status_label(status));
  // A stopping engine is drawn in Connecting colours under the label "Stopping".
  const EngineStatus shown_status = stopping ? EngineStatus::Connecting : status;
  add(status_panel, with_text("div", "status-heading " + std::string(status_word(shown_status)), label));
  Node orb_stack = el("div", "orb-stack");
  add(orb_stack, status_orb(shown_status, label));
  add(status_panel, std::move(orb_stack));
  Node footer = el("div", "status-footer");
  if (!settings.nickname.empty()) add(footer, with_text("div", "foot-strong", settings.nickname));
  if (selected) {
    add(footer, with_text("div", "foot-strong", selected->format + " endpoint"));
    add(footer, with_text("div", "foot-dim",
                          std::string(transport_word(selected->transport)) + " · " + selected->transport.target()));
  } else {
    // Only the first 8 characters of the connector id are shown, and an empty id shows "—".
    std::string id = engine_state.connector_id.substr(0, 8);
    add(footer, with_text("div", "foot-dim", "Connector " + (id.empty() ? std::string("—") : id)));
  }
  Node actions = el("div", "status-actions");
  if (closing) {
    // The window closes once the connector stopped: nothing to press meanwhile.
  } else if (engine) {
    Node reconnect = el("button", "icon-btn");
    attr(reconnect, "title", "Reconnect");
    on_click(reconnect, "reconnect");
    add(reconnect, img("restart", restart_icon_data_uri()));
    add(actions, std::move(reconnect));
    add(actions, button("disconnect-btn", "Disconnect", "disconnect"));
  } else {
    add(actions, button("connect-btn", "Connect", "connect"));
  }
  add(footer, std::move(actions));
  add(status_panel, std::move(footer));
  add(content, std::move(status_panel));

  Node main_panel = el("section", "main-panel");
  Node bar = el("div", "panel-bar");
  Node counters = el("div", "counters");
  // PROCESSED and FAILED always show "0"; only QUEUED follows the queue.
  add(counters, counter("PROCESSED", "0"));
  add(counters, counter("FAILED", "0"));
  // While the first read of a newly selected queue runs, its count is not known yet.
  add(counters, counter("QUEUED", !selected_endpoint ? "0" : counted ? std::to_string(queued_total) : "…"));
  add(bar, std::move(counters));
  Node panel_actions = el("div", "panel-actions");
  add(panel_actions, button(show_activity ? "ghost-btn active" : "ghost-btn", "Activity Log", "toggle-activity"));
  if (selected_endpoint) {
    // Every button keeps its place whether or not messages are queued, so a click
    // meant for Restart never lands on Clear; the queue buttons are only disabled.
    add(panel_actions, button("secondary-btn", "Restart", "restart"));
    // Process Queue sends the same "restart" action as Restart; both queue buttons are disabled
    // while the queue is uncounted or counted empty, since queued_total is then 0.
    add(panel_actions, disabled_unless(button("primary-btn", "Process Queue", "restart"), queued_total > 0));
    add(panel_actions, disabled_unless(button("danger-btn", "Clear", "clear"), queued_total > 0));
  }
  add(bar, std::move(panel_actions));
  add(main_panel, std::move(bar));

  Node body = el("div", "panel-body");
  // The body shows one of four views, tested in this order: the activity log, the endpoint list, a
  // waiting or not-connected message, or the selected endpoint's detail.
  if (show_activity) {
    add(body, log_view(activity_lines, "No supervisor activity yet."));
  } else if (!selected_endpoint && !engine_state.endpoints.empty()) {
    for (const auto& ep : engine_state.endpoints) add(body, endpoint_row(ep));
  } else if (!selected_endpoint) {
    add(body, with_text("div", "muted pad",
                        engine ? "Waiting for endpoints…" : "Not connected. Open Settings to configure, then Connect."));
  } else {
    Node detail = el("div", "detail");
    add(detail, button("back-link", "← All endpoints", "back"));
    Node table = el("div", "table");
    Node head = el("div", "trow thead");
    add(head, with_text("span", "c-format", "FORMAT"));
    add(head, with_text("span", "c-content", "CONTENT"));
    add(head, with_text("span", "c-type", "TYPE"));
    add(table, std::move(head));
    // The outcome of the last clear appears above the table.
    if (!queue_message.empty()) add(detail, with_text("div", "queue-message", queue_message));
    if (!queued) {
      add(table, with_text("div", "muted pad", "Reading the queue…"));
    } else {
      table.children.reserve(queued->rows.size() + 2);
      for (const auto& row : queued->rows) add(table, queue_row(row.format, row.content, row.size));
      // Example: a counted total of 120 with 50 rows shown adds "… and 70 more"; before the count
      // arrives, kPreviewRows rows or more say the rest is being counted.
      if (counted && queued_total > queued->rows.size()) {
        add(table, with_text("div", "trow more", "… and " + std::to_string(queued_total - queued->rows.size()) + " more"));
      } else if (!counted && queued->rows.size() >= kPreviewRows) {
        add(table, with_text("div", "trow more", "… counting the rest"));
      }
      if (counted && queued_total == 0) add(table, with_text("div", "muted pad", "No queued messages."));
      // An uncounted, empty first read still says the queue is being read rather than that it is
      // empty.
      if (!counted && queued->rows.empty()) add(table, with_text("div", "muted pad", "Reading the queue…"));
    }
    add(detail, std::move(table));
    add(detail, with_text("div", "ep-log-title", "Endpoint log"));
    add(detail, log_view(endpoint_lines, "No messages for this endpoint yet."));
    add(body, std::move(detail));
  }
  add(main_panel, std::move(body));
  add(content, std::move(main_panel));
  add(layout, std::move(content));

  Node foot = el("footer", "foot-bar");
  add(foot, with_text("span", "vendor", display_name));
  add(layout, std::move(foot));
  if (show_settings) add(layout, settings_modal());
  // clear_dialog dereferences selected_endpoint, hence the second test.
  if (confirm_clear && selected_endpoint) add(layout, clear_dialog());
  add(root, std::move(layout));
  return root;
}

Node App::clear_dialog() const {
  // The count comes from the identity recorded when Clear was pressed, not from the live snapshot,
  // so the dialog names exactly what clear_if will check.
  const std::size_t n = confirm_clear->records;
  Node overlay = el("div", "modal-overlay");
  // A click on the overlay cancels; stop_click on the modal keeps clicks inside it from reaching
  // the overlay.
  on_click(overlay, "clear-cancel");
  Node modal = el("div", "modal confirm");
  attr(modal, "role", "alertdialog");
  modal.stop_click = true;
  add(modal, with_text("div", "modal-title", "Delete queued messages?"));
  add(modal, with_text("p", "confirm-text",
                       messages_word(n) + " of endpoint " + *selected_endpoint +
                           (n == 1 ? " has" : " have") +
                           " not reached Ostravine yet. Deleting them cannot be undone."));
  Node foot = el("div", "modal-foot");
  add(foot, button("secondary-btn", "Cancel", "clear-cancel"));
  // The count travels as the click value, but clear_confirmed acts on the stored identity alone.
  add(foot, button("danger-btn", "Delete " + messages_word(n), "clear-confirm", std::to_string(n)));
  add(modal, std::move(foot));
  add(overlay, std::move(modal));
  return overlay;
}

Node App::settings_modal() const {
  Node overlay = el("div", "modal-overlay");
  // Same overlay pattern as clear_dialog: a click outside closes it, and the modal stops its own
  // clicks.
  on_click(overlay, "close-settings");
  Node modal = el("div", "modal");
  modal.stop_click = true;

  Node head = el("div", "modal-head");
  Node title = el("div", "modal-title");
  add(title, img("gear", gear_icon_data_uri()));
  add(title, with_text("span", "", "Settings"));
  add(head, std::move(title));
  add(head, button("modal-close", "✕", "close-settings"));
  add(modal, std::move(head));
  if (!settings_error.empty()) add(modal, with_text("div", "modal-error", settings_error));
  if (!notice.empty()) add(modal, with_text("div", "modal-notice", notice));

  Node grid = el("div", "form-grid");
  Node left = el("div", "form-col");
  add(left, field("Vorlent Nickname", text_input(settings.nickname, "Vorlent Nickname", "nickname")));
  add(left, field("Ostravine URL", text_input(settings.ostravine_url, "ws://cloud.example.com:3000/cable", "ostravine_url")));
  Node secret = el("div", "secret");
  // The key stays a password field until revealed; each toggle re-renders it with the other type.
  add(secret, text_input(settings.license_key, "License Key", "license_key", !reveal_license_key));
  Node reveal = button("reveal-btn", reveal_license_key ? "Hide" : "Show", "reveal-license-key");
  attr(reveal, "type", "button");
  attr(reveal, "aria-label", reveal_license_key ? "Hide the license key" : "Show the license key");
  add(secret, std::move(reveal));
  add(left, field("License Key", std::move(secret)));
  add(left, field("Connector ID", text_input(settings.connector_id, "Connector ID", "connector_id")));
  add(grid, std::move(left));

  Node right = el("div", "form-col");
  Node version = el("input", "readonly");
  // Shows kVersionText read-only, with no input handler, so dispatch never changes it.
  attr(version, "value", std::string(kVersionText));
  attr(version, "readonly", "readonly");
  add(right, field("Version", std::move(version)));
  add(right, toggle("Debug Mode", settings.debug_mode, "debug_mode"));
  add(right, with_text("div", "hint",
                       "Mirrors the debug level of VORLENT_LOG. Debug mode shows verbose logs and streams them to "
                       "the backend log page. Applies on Submit (endpoints restart)."));
  add(right, toggle("Wireguard", settings.wireguard_enabled, "wireguard_enabled"));
  // The config area exists only while Wireguard is on; its text stays in settings when the toggle
  // is turned off.
  if (settings.wireguard_enabled) {
    Node area = el("textarea", "config-area");
    attr(area, "rows", "6");
    attr(area, "value", settings.wireguard_config);
    attr(area, "placeholder",
         "[Interface]\nPrivateKey = …\nAddress = …\n\n[Peer]\nPublicKey = …\nEndpoint = vpn.example.com:51820");
    on_input(area, "field", "wireguard_config");
    add(right, field("Wireguard Config", std::move(area)));
    add(right, with_text("div", "hint", "Brought up with wg-quick on Submit (needs wireguard-tools + privileges)."));
  }
  add(grid, std::move(right));
  add(modal, std::move(grid));

  Node foot = el("div", "modal-foot");
  add(foot, button("primary-btn wide", "Submit", "submit"));
  add(modal, std::move(foot));
  add(overlay, std::move(modal));
  return overlay;
}

void App::dispatch(const std::string& action, const std::string& value, const std::string& text) {
  if (action == "open-settings") {
    show_settings = true;
  } else if (action == "close-settings") {
    show_settings = false;
  } else if (action == "connect" || action == "reconnect" || action == "submit") {
    bump_run_trigger();
  } else if (action == "disconnect") {
    // Ignored while closing, which has already cancelled the engine and waits for it to report
    // Down.
    if (!closing) stop_engine();
  } else if (action == "toggle-activity") {
    show_activity = !show_activity;
  } else if (action == "select") {
    // The old endpoint's log lines are dropped first so they never show under the new selection.
    endpoint_lines.clear();
    select(value);
  } else if (action == "back") {
    select(std::nullopt);
  } else if (action == "restart") {
    restart_selected_endpoint();
  } else if (action == "clear") {
    // Nothing is deleted before the user confirmed the count shown.
    if (const QueueSnapshot* shown = shown_queue(); shown && shown->total.value_or(0) > 0) {
      confirm_clear = shown->identity;
    }
  } else if (action == "clear-cancel") {
    confirm_clear.reset();
  } else if (action == "clear-confirm") {
    clear_confirmed();
  } else if (action == "dismiss-notice") {
    notice.clear();
  } else if (action == "reveal-license-key") {
    reveal_license_key = !reveal_license_key;
  } else if (action == "field") {
    // An unknown field name changes nothing.
    if (value == "nickname") settings.nickname = text;
    else if (value == "ostravine_url") settings.ostravine_url = text;
    else if (value == "license_key") settings.license_key = text;
    else if (value == "connector_id") settings.connector_id = text;
    else if (value == "wireguard_config") settings.wireguard_config = text;
  } else if (action == "debug_mode" || action == "wireguard_enabled") {
    (action == "debug_mode" ? settings.debug_mode : settings.wireguard_enabled) = value == "true";
  }
}

void App::clear_confirmed() {
  if (!confirm_clear || !selected_endpoint) return;
  // Taking the identity out closes the dialog and makes a repeated confirm do nothing.
  const queue::OfflineQueue::Identity expected = *std::exchange(confirm_clear, std::nullopt);
  queue_message.clear();
  std::weak_ptr<int> alive = alive_;
  // The folder and id are captured by value, so the work reads no App field; `this` is used only
  // in the continuation, after `alive` shows the App still exists.
  run_background([this, alive, expected, folder = paths_.queue_dir, id = *selected_endpoint]() -> std::function<void()> {
    auto q = queue::OfflineQueue::in_folder(folder, id);
    std::string outcome;
    if (!q) {
      outcome = "The queue could not be cleared: " + q.error().to_string();
    } else if (auto cleared = q->clear_if(expected); !cleared) {
      outcome = "The queue could not be cleared: " + cleared.error().message();
    } else if (!*cleared) {
      outcome = "Nothing was deleted: the queue changed after you confirmed. Press Clear again to see what it holds now.";
    }
    return [this, alive, id, outcome = std::move(outcome)] {
      // Skipped when the App is gone or another endpoint is selected by now; an empty outcome, the
      // success case, clears the message, and a poll shows the queue as it stands after the clear.
      if (alive.expired() || selected_endpoint != id) return;
      queue_message = outcome;
      poll_files_once();
    };
  });
}

void App::bump_run_trigger() {
  // Nothing restarts while the window is closing.
  if (closing) return;
  ++run_trigger;
  // The start effect: it follows run_trigger only.
  if (run_trigger != 0) submit_settings();
}

void App::restart_selected_endpoint() {
  // Does nothing without a selection or an engine; the result of the send is discarded.
  if (!selected_endpoint || !engine) return;
  (void)engine->command_tx.send(handle::EngineCommand{handle::RestartEndpoint{*selected_endpoint}});
}

void App::submit_settings() {
  // The field checks, the save and the engine start all use this one copy.
  const config::Settings copy = settings;
  // The nickname is optional; the URL, the license key and the connector id are required.
  if (copy.ostravine_url.empty() || copy.license_key.empty() || copy.connector_id.empty()) {
    settings_error = std::string(kRequiredFieldsError);
    show_settings = true;
    return;
  }
  settings_error.clear();
  const config::SettingsStore store(paths_.config_dir / "settings.json");
  if (settings_unreadable_) {
    // The file the window could not read may still hold a license key or a tunnel
    // key: it is kept beside the new one, never overwritten, and neither is a copy
    // an earlier damaged file left. It is moved, not copied: a file this user may
    // not read (left by another account) moves all the same.
    std::error_code ec;
    const std::string shown_path = utf8_lossy(store.path().string());
    if (auto aside = move_aside(store.path(), ec)) {
      // The moved copy is narrowed to owner read and write; a failure here is not reported.
      fs::permissions(*aside, fs::perms::owner_read | fs::perms::owner_write, ec);
      settings_unreadable_ = false;
      notice = "The settings in " + shown_path + " could not be read. The unreadable file was kept as " +
               utf8_lossy(aside->string()) + ".";
    } else if (std::error_code gone; fs::symlink_status(store.path(), gone).type() == fs::file_type::not_found) {
      settings_unreadable_ = false;  // removed meanwhile: nothing left to keep
      notice.clear();
    } else {
      notice = "The settings in " + shown_path + " could not be read, and the file could not be moved aside (" +
               ec.message() + "): it is left as it is, and these settings apply to this run only.";
    }
  }
  // While the old file could not be moved aside it stays as it is: the settings apply
  // to this run only (the notice says so). Otherwise they are saved before anything
  // uses them: settings that could not be saved start nothing, and the dialog says why.
  if (!settings_unreadable_) {
    if (auto saved = store.save(copy); !saved) {
      settings_error = "The settings could not be saved to " + utf8_lossy(store.path().string()) + " (" +
                       saved.error().message() + "). Nothing was started or changed.";
      show_settings = true;
      return;
    }
  }
  if (hooks_.set_debug) hooks_.set_debug(copy.debug_mode);
  // The tunnel is restarted only for an enabled, non-blank config; turning Wireguard off does not
  // stop it here.
  if (copy.wireguard_enabled && !protocol::ascii::trim_white_space(copy.wireguard_config).empty() &&
      hooks_.restart_tunnel) {
    hooks_.restart_tunnel(copy.wireguard_config);
  }
  // The generation rises before the new engine starts, so engine_state_changed drops any report
  // still carrying the old one.
  const std::uint64_t generation = ++engine_generation;
  // The old engine's token is cancelled before the new engine starts.
  if (auto old = std::exchange(engine_token, std::nullopt)) old->cancel();
  auto [started, token] = hooks_.start_engine(config::RuntimeConfig::from_settings(copy), copy.connector_id);
  engine_token = token;
  // The watcher gets the new engine and its generation before `engine` is replaced.
  if (hooks_.watch_engine) hooks_.watch_engine(started, generation);
  engine = std::move(started);
  show_settings = false;
}

void App::stop_engine() {
  // Raising the generation drops reports that the cancelled engine may still send.
  ++engine_generation;
  if (auto old = std::exchange(engine_token, std::nullopt)) old->cancel();
  if (hooks_.stop_tunnel) hooks_.stop_tunnel();
  engine.reset();
  engine_state = handle::EngineState{};
  // Clearing the selection also drops the queue watch and the queue view.
  select(std::nullopt);
}

void App::close_requested() {
  closing = true;
  show_settings = false;
  confirm_clear.reset();
  // The engine is kept: ready_to_close waits until it reports Down.
  if (engine_token) engine_token->cancel();
}

// True at once when no engine runs.
bool App::ready_to_close() const { return closing && (!engine || engine->state().status == EngineStatus::Down); }

bool App::engine_state_changed(std::uint64_t generation, handle::EngineState state) {
  // A report from an older engine is dropped, and false tells the caller so.
  if (generation != engine_generation) return false;
  engine_state = std::move(state);
  // The brand effect follows every change of the engine state.
  const config::SettingsStore store(paths_.config_dir / "settings.json");
  // apply_brand receives the settings store, and the brand is replaced only when it yields a new
  // one.
  if (auto pushed = apply_brand(engine_state, brand, settings, store)) brand = std::move(*pushed);
  return true;
}

void App::poll_files_once() {
  // Only one poll runs at a time; calls made meanwhile fold into a single rerun once it finishes.
  if (poll_running_) {
    poll_again_ = true;
    return;
  }
  poll_running_ = true;
  std::weak_ptr<int> alive = alive_;
  // Paths, ids and the watch are captured by value, so the work sees the state at this call even
  // if the selection changes while it runs.
  run_background([this, alive, logs = paths_.logs_dir, connector = engine_state.connector_id,
                  selected = selected_endpoint, watch = queue_watch_]() -> std::function<void()> {
    std::optional<std::vector<std::string>> activity;
    std::optional<std::vector<std::string>> endpoint;
    std::optional<QueueSnapshot> snapshot;
    // A log is read only for a known connector or a selected endpoint; an empty optional leaves
    // the lines already shown unchanged.
    if (!connector.empty()) activity = load_log_tail(logs, connector);
    if (selected) endpoint = load_log_tail(logs, *selected);
    if (watch) snapshot = watch->refresh();
    return [this, alive, selected, watch, activity = std::move(activity), endpoint = std::move(endpoint),
            snapshot = std::move(snapshot)]() mutable {
      // Once the App is gone nothing is touched, poll_running_ included.
      if (alive.expired()) return;
      poll_running_ = false;
      if (activity) activity_lines = std::move(*activity);
      // Endpoint lines are applied only while the selection is still the one that was read; with
      // nothing selected, leftover lines are cleared.
      if (selected_endpoint && selected_endpoint == selected) {
        if (endpoint) endpoint_lines = std::move(*endpoint);
      } else if (!selected_endpoint && !endpoint_lines.empty()) {
        endpoint_lines.clear();
      }
      // A snapshot from a watch that select has since replaced is dropped.
      if (snapshot && watch == queue_watch_) {
        if (!snapshot->total) poll_again_ = true;  // the first rows are in: now the count
        queue_view = std::move(*snapshot);
      }
      // The flag is reset before the rerun, so a request made during that rerun sets it again.
      if (std::exchange(poll_again_, false)) poll_files_once();
    };
  });
}

std::optional<std::vector<std::string>> load_log_tail(const fs::path& logs_dir, std::string_view prefix) {
  constexpr std::size_t kTail = 65536;
  constexpr std::size_t kMaxLines = 500;
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return std::nullopt;
  // The trailing dot keeps prefix "ep1" from matching "ep10.x".
  const std::string wanted = std::string(prefix) + ".";
  std::optional<std::string> newest;
  for (const auto& entry : it) {
    const std::string name = utf8_lossy(entry.path().filename().string());
    if (name.rfind(wanted, 0) != 0) continue;
    // The name that sorts last wins: of "ep1.a" and "ep1.b", "ep1.b" is read.
    if (!newest || name > *newest) newest = entry.path().filename().string();
  }
  if (!newest) return std::nullopt;

  // Only the tail is read: a day's file can be large and the poll runs every 800 ms.
  const int fd = ::open((logs_dir / *newest).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // Files over 64 KiB are read from offset size - 65536; smaller files are read whole.
  const bool cut = size > kTail;
  const std::size_t want = cut ? kTail : size;
  std::string bytes(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    // pread reads at an explicit offset, so a retry after EINTR continues where it stopped; 0
    // means the file ended early, e.g. it shrank, and the bytes read so far are kept.
    const ssize_t n = ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(size - want + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);

  // A tail can begin inside a multi-byte character, and utf8_lossy makes that readable.
  const std::string text = utf8_lossy(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // A CRLF line loses its carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (nl == std::string::npos) {
      // A final fragment without a newline is kept only when it is non-empty, so a trailing
      // newline adds no empty line.
      if (!line.empty()) lines.push_back(std::move(line));
      break;
    }
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  // The first line of a cut tail may be partial, so it is dropped.
  if (cut && !lines.empty()) lines.erase(lines.begin());
  // Only the last 500 lines are kept.
  if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.end() - kMaxLines);
  return lines;
}

}  // namespace vorlent::gui
