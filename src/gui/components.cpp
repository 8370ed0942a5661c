/*
 * Builds the window's small pieces of markup as Node trees with el, with_text, attr and add, and
 * prepares text for them. utf8_lossy and content_preview both decode to code points and re-encode
 * through append_utf8, so the text they hand to a node is UTF-8. Clicks are wired with on_click,
 * naming an action and a value that App::dispatch receives.
 */
#include "gui/components.hpp"

#include "protocol/ascii.hpp"

namespace vorlent::gui {
namespace {

using handle::EndpointHealth;
using handle::EndpointRunState;
using handle::EngineStatus;

// Encodes one code point as 1 to 4 UTF-8 bytes chosen by its range; example: U+00E9 gives 0xC3
// 0xA9 (0xC0 | 0x03, then 0x80 | 0x29).
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}


}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  // Valid input is returned as it is, with no decode and re-encode.
  if (protocol::ascii::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // The extra room covers some growth, since each replaced byte becomes the three bytes of U+FFFD.
  out.reserve(bytes.size() + 16);
  for (char32_t c : protocol::ascii::utf8_decode(bytes)) append_utf8(out, c);
  return out;
}

std::string_view status_word(EngineStatus status) {
  switch (status) {
    case EngineStatus::Up: return "up";
    case EngineStatus::Down: return "down";
    // Every status other than Up and Down, such as Connecting, shares the "poor" class.
    default: return "poor";
  }
}

std::string_view status_label(EngineStatus status) {
  switch (status) {
    case EngineStatus::Up: return "Up";
    case EngineStatus::Down: return "Down";
    default: return "Connecting";
  }
}

std::string_view transport_word(const handle::EndpointTransport& transport) {
  // The word follows the position of the alternative held in `kind`: index 0, index 1, then any
  // other index; reordering that variant changes the words shown.
  switch (transport.kind.index()) {
    case 0: return "server";
    case 1: return "client";
    default: return "serial";
  }
}

Node status_orb(EngineStatus status) { return status_orb(status, status_label(status)); }

Node status_orb(EngineStatus status, std::string_view label) {
  // The second class word picks the orb's colours; role and aria-label give it a readable name,
  // e.g. "Connector Up".
  Node orb = el("div", "orb " + std::string(status_word(status)));
  attr(orb, "role", "img");
  attr(orb, "aria-label", "Connector " + std::string(label));
  add(orb, el("div", "orb-halo"));
  add(orb, el("div", "orb-ring"));
  Node sphere = el("div", "orb-sphere");
  Node swirl = el("div", "orb-swirl");
  for (int i = 1; i <= 3; ++i) {
    Node field = el("div", "orb-field orb-field-" + std::to_string(i));
    add(field, el("span"));
    add(swirl, std::move(field));
  }
  add(sphere, std::move(swirl));
  add(sphere, el("div", "orb-gloss"));
  add(orb, std::move(sphere));
  return orb;
}

Node counter(std::string_view label, std::string value) {
  Node n = el("div", "counter");
  add(n, with_text("div", "counter-head", std::string(label)));
  add(n, with_text("div", "counter-value", std::move(value)));
  return n;
}

std::string strip_colour(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  // Example: "\x1b[31mred\x1b[0m" gives "red": i jumps to each closing "m" and the loop then steps
  // past it.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      // An ESC that no "m" closes is dropped alone: the rest of the line stays.
      const std::size_t m = line.find('m', i + 1);
      if (m != std::string_view::npos) i = m;
      continue;
    }
    out += line[i];
  }
  return out;
}

Node log_line_row(std::string_view line) { return with_text("div", "log-line", strip_colour(line)); }

Node log_view(const std::vector<std::string>& lines, std::string_view empty) {
  Node n = el("div", "log-view");
  // An empty list shows the caller's placeholder text instead of rows.
  if (lines.empty()) {
    add(n, with_text("div", "muted pad", std::string(empty)));
  } else {
    n.children.reserve(lines.size());
    for (const auto& line : lines) add(n, log_line_row(line));
  }
  return n;
}

Node toggle(std::string_view label, bool value, std::string_view action) {
  Node n = el("div", "toggle");
  add(n, with_text("span", "toggle-label", std::string(label)));
  Node opts = el("div", "toggle-opts");
  // The option matching `value` carries the "active" class; both send `action`, so dispatch gets
  // "true" or "false" as the value.
  Node yes = with_text("button", value ? "opt active" : "opt", "True");
  on_click(yes, std::string(action), "true");
  Node no = with_text("button", value ? "opt" : "opt active", "False");
  on_click(no, std::string(action), "false");
  add(opts, std::move(yes));
  add(opts, std::move(no));
  add(n, std::move(opts));
  return n;
}

Node endpoint_row(const handle::EndpointInfo& endpoint) {
  std::string_view state = "starting";
  std::string_view dot = "warn";
  // Starting and Restarting keep the "warn" dot; only Running looks at health, so a running
  // endpoint whose health is Down shows as disconnected.
  switch (endpoint.run_state) {
    case EndpointRunState::Starting: break;
    case EndpointRunState::Running:
      if (endpoint.health == EndpointHealth::Down) {
        state = "disconnected";
        dot = "bad";
      } else {
        state = "running";
        dot = "ok";
      }
      break;
    case EndpointRunState::Restarting: state = "restarting"; break;
    case EndpointRunState::Stopped:
      state = "stopped";
      dot = "bad";
      break;
  }
  Node row = el("div", "ep-row");
  // A click sends "select" with the endpoint id, which dispatch turns into that endpoint's detail
  // view.
  on_click(row, "select", endpoint.id);
  add(row, el("span", "dot " + std::string(dot)));
  add(row, with_text("span", "ep-fmt", endpoint.format));
  const std::string word(transport_word(endpoint.transport));
  add(row, with_text("span", "ep-tag ep-tag-" + word, word));
  add(row, with_text("span", "ep-target", endpoint.transport.target()));
  add(row, with_text("span", "ep-state", std::string(state)));
  return row;
}

std::string content_preview(std::string_view data) {
  std::u32string chars = protocol::ascii::utf8_decode(data);
  for (char32_t& c : chars) {
    // C0 controls (tabs and line breaks included), DEL and the C1 range become blanks before
    // trimming, so a multi-line record previews as one line.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U' ';
  }
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && protocol::ascii::is_white_space(chars[begin])) ++begin;
  while (end > begin && protocol::ascii::is_white_space(chars[end - 1])) --end;
  // Length is counted in code points after trimming: a record of 100 characters keeps its first
  // 80, then "…".
  const bool cut = end - begin > 80;
  if (cut) end = begin + 80;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) append_utf8(out, chars[i]);
  if (cut) out += "…";
  return out;
}

Node queue_row(std::string format, std::string preview, std::string size) {
  Node row = el("div", "trow");
  add(row, with_text("span", "c-format", std::move(format)));
  add(row, with_text("span", "c-content", std::move(preview)));
  // There is no size cell when `size` is empty, as for the QueuedMessage overload.
  if (!size.empty()) add(row, with_text("span", "c-size", std::move(size)));
  add(row, with_text("span", "c-type", "queued"));
  return row;
}

Node queue_row(const queue::QueuedMessage& message) { return queue_row(message.format, content_preview(message.data)); }

}  // namespace vorlent::gui
