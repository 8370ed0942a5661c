// The window's page: the stylesheet, and the HTML document with the small
// renderer that applies the changes of the markup tree (gui/view.hpp) to its DOM
// elements and posts clicks and inputs back to the window.
#pragma once

#include <string_view>

namespace vorlent::gui {

// The whole constant stylesheet (the first style element of the window).
std::string_view stylesheet();
// The document loaded into the web view (anew when its web process ended); changes arrive through
// `vorlentPatch(steps)` (the steps of `diff`, the first one replacing the empty
// root) and events leave through the "vorlent" message handler as
// {"a": action, "v": value, "t": text}.
std::string_view page_html();

}  // namespace vorlent::gui
