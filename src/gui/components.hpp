// The window's small components and row renderers: each a pure function of its
// properties that returns its markup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gui/view.hpp"
#include "handle.hpp"
#include "queue.hpp"

namespace vorlent::gui {

// The effective status's class word and label: "poor"/"Connecting", "up"/"Up", "down"/"Down".
std::string_view status_word(handle::EngineStatus status);
std::string_view status_label(handle::EngineStatus status);
// "server", "client" or "serial".
std::string_view transport_word(const handle::EndpointTransport& transport);

Node status_orb(handle::EngineStatus status);
// The orb in the colours of `status`, named with another label ("Stopping").
Node status_orb(handle::EngineStatus status, std::string_view label);
Node counter(std::string_view label, std::string value);
Node log_view(const std::vector<std::string>& lines, std::string_view empty);
// `action` is sent with "true" or "false" when an option is clicked.
Node toggle(std::string_view label, bool value, std::string_view action);
Node endpoint_row(const handle::EndpointInfo& endpoint);
Node queue_row(const queue::QueuedMessage& message);
// A queue row from its format and its content preview; a long record's size (`size`, not
// empty) has a cell of its own beside the preview, which the cell's ellipsis cannot hide.
Node queue_row(std::string format, std::string preview, std::string size = {});
Node log_line_row(std::string_view line);

// UTF-8 text with every invalid byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A log line without its terminal colour sequences (ESC up to and including the
// next "m"; an ESC with no "m" after it goes alone).
std::string strip_colour(std::string_view line);
// One line of at most 80 characters (then "…") of a queued message's data:
// control characters become blanks, white space is trimmed at both ends.
std::string content_preview(std::string_view data);

}  // namespace vorlent::gui
