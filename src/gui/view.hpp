// The window's markup as a tree that C++ builds and the page's renderer turns
// into DOM elements. Texts are always set as text, never parsed as markup, so
// whatever an instrument, a log or the cloud sends is shown as it is.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlent::gui {

// What a click or an input sends back to the window: an action name and a value.
// For an input the value is the element's text at the time.
struct Action {
  std::string name;
  std::string value;
  bool operator==(const Action&) const = default;
};

struct Node {
  std::string tag;   // empty for a text node
  std::string text;  // a text node's text
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<Node> children;
  std::optional<Action> on_click;
  std::optional<Action> on_input;  // value filled in by the page
  bool stop_click = false;         // a click here does not reach the elements around it

  // The element's class attribute ("" when none).
  const std::string& cls() const;
  // The text of this node and everything below it, in order.
  std::string all_text() const;
  // The first element below (or at) this node whose class is exactly `cls`.
  const Node* find(std::string_view cls) const;
  // Every element below (or at) this node whose class is exactly `cls`, in order.
  std::vector<const Node*> find_all(std::string_view cls) const;
  // The first element whose own text children read `text`.
  const Node* find_text(std::string_view text) const;
};

// An element with a class ("" for none).
Node el(std::string tag, std::string cls = {});
Node text(std::string t);
// An element with a class and one text child.
Node with_text(std::string tag, std::string cls, std::string t);

// Builder helpers that return the node for chaining.
Node& attr(Node& n, std::string name, std::string value);
Node& add(Node& parent, Node child);
Node& add_text(Node& parent, std::string t);
Node& on_click(Node& n, std::string action, std::string value = {});
Node& on_input(Node& n, std::string action, std::string field);

// {"t": tag, "a": {attrs}, "c": [children], "click": [name, value], "input": [name, field],
//  "stop": true}; a text node is a JSON string.
boost::json::value to_json(const Node& node);

// What turns the page showing `before` into `after`, as a list of steps the page
// applies in order, each at a path of child indexes from the root:
//   {"p": path, "r": node}       replace the node (the whole root with an empty path);
//   {"p": path, "s": props}      set the element's own attributes and handlers
//                                ({"a", "click", "input", "stop"} as in to_json);
//   {"p": path, "add": [nodes]}  append children;
//   {"p": path, "n": count}      drop the children from `count` on.
// Empty when nothing changed. Elements that stay keep their place in the page (and
// with it their transitions, focus and scroll position).
boost::json::array diff(const Node& before, const Node& after);

}  // namespace vorlent::gui
