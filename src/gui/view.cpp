/*
 * Builds and compares the window's markup trees. The builder helpers assemble Nodes, and the
 * finders search them by class or by text. to_json serializes a whole subtree for the page. diff
 * walks two trees in step and emits replace, set-props, append or truncate steps, each with its
 * path of child indexes. Children are matched by position only, so an insert in the middle shows
 * up as changes at every later position plus an append.
 */
#include "gui/view.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>

namespace vorlent::gui {

const std::string& Node::cls() const {
  // A reference is returned, so a static empty string stands for a missing class; with several
  // class attributes, the first one wins.
  static const std::string none;
  for (const auto& [name, value] : attrs) {
    if (name == "class") return value;
  }
  return none;
}

std::string Node::all_text() const {
  // A text node gives its own text; an element joins its descendants' texts and ignores its own
  // text field.
  if (tag.empty()) return text;
  std::string out;
  for (const Node& c : children) out += c.all_text();
  return out;
}

const Node* Node::find(std::string_view wanted) const {
  // Depth-first, the node before its children. Text nodes never match, while find("") matches the
  // first element without a class.
  if (!tag.empty() && cls() == wanted) return this;
  for (const Node& c : children) {
    if (const Node* hit = c.find(wanted)) return hit;
  }
  return nullptr;
}

std::vector<const Node*> Node::find_all(std::string_view wanted) const {
  std::vector<const Node*> out;
  // Same order as find: the node itself, then each child subtree in turn.
  if (!tag.empty() && cls() == wanted) out.push_back(this);
  for (const Node& c : children) {
    auto below = c.find_all(wanted);
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

const Node* Node::find_text(std::string_view wanted) const {
  if (tag.empty()) return nullptr;
  std::string own;
  for (const Node& c : children) {
    // Only direct text children count, joined: children "a", <b>x</b>, "b" read "ab", and the "x"
    // belongs to the <b>.
    if (c.tag.empty()) own += c.text;
  }
  if (own == wanted) return this;
  for (const Node& c : children) {
    if (const Node* hit = c.find_text(wanted)) return hit;
  }
  return nullptr;
}

Node with_text(std::string tag, std::string cls, std::string t) {
  Node n = el(std::move(tag), std::move(cls));
  add_text(n, std::move(t));
  return n;
}

Node el(std::string tag, std::string cls) {
  Node n;
  n.tag = std::move(tag);
  // An empty class adds no attribute, so cls() of such a node reads "".
  if (!cls.empty()) n.attrs.emplace_back("class", std::move(cls));
  return n;
}

Node text(std::string t) {
  Node n;
  n.text = std::move(t);
  return n;
}

Node& attr(Node& n, std::string name, std::string value) {
  // Appends even when the name is already there; cls() keeps reading the first class.
  n.attrs.emplace_back(std::move(name), std::move(value));
  return n;
}

Node& add(Node& parent, Node child) {
  parent.children.push_back(std::move(child));
  return parent;
}

Node& add_text(Node& parent, std::string t) { return add(parent, text(std::move(t))); }

Node& on_click(Node& n, std::string action, std::string value) {
  n.on_click = Action{std::move(action), std::move(value)};
  return n;
}

Node& on_input(Node& n, std::string action, std::string field) {
  n.on_input = Action{std::move(action), std::move(field)};
  return n;
}

namespace {

// The element's own attributes and handlers (everything but its tag and children).
boost::json::object own_props(const Node& node) {
  boost::json::object o;
  boost::json::object attrs;
  // Attributes become a JSON object, so a repeated name keeps only its last value.
  for (const auto& [name, value] : node.attrs) attrs[name] = value;
  o["a"] = std::move(attrs);
  // Handlers travel as [name, value] pairs and are left out when absent; stop is left out when
  // false.
  if (node.on_click) o["click"] = boost::json::array{boost::json::value(node.on_click->name), boost::json::value(node.on_click->value)};
  if (node.on_input) o["input"] = boost::json::array{boost::json::value(node.on_input->name), boost::json::value(node.on_input->value)};
  if (node.stop_click) o["stop"] = true;
  return o;
}

bool same_props(const Node& a, const Node& b) {
  // Compares exactly what own_props sends, so an unchanged element yields no set step.
  return a.attrs == b.attrs && a.on_click == b.on_click && a.on_input == b.on_input && a.stop_click == b.stop_click;
}

boost::json::array path_json(const std::vector<std::size_t>& path) {
  boost::json::array p;
  p.reserve(path.size());
  for (std::size_t i : path) p.push_back(static_cast<std::uint64_t>(i));
  return p;
}

void diff_into(const Node& before, const Node& after, std::vector<std::size_t>& path, boost::json::array& ops) {
  // A different tag, or different text between two text nodes, replaces the whole subtree; a
  // change between text and element counts as a tag change.
  if (before.tag != after.tag || (after.tag.empty() && before.text != after.text)) {
    ops.push_back(boost::json::object{{"p", path_json(path)}, {"r", to_json(after)}});
    return;
  }
  // Equal text nodes have nothing more to compare.
  if (after.tag.empty()) return;
  if (!same_props(before, after)) ops.push_back(boost::json::object{{"p", path_json(path)}, {"s", own_props(after)}});
  // Children are paired by index up to the shorter list. E.g. 3 before and 5 after: indexes 0 to 2
  // are diffed, then one add step brings children 3 and 4. With 5 before and 3 after, one step
  // with n 3 drops children 3 and 4.
  const std::size_t common = std::min(before.children.size(), after.children.size());
  for (std::size_t i = 0; i < common; ++i) {
    // The one path vector serves every depth: it is extended for the child and restored after it.
    path.push_back(i);
    diff_into(before.children[i], after.children[i], path, ops);
    path.pop_back();
  }
  // Adding and dropping exclude each other, and this step follows the children's own steps.
  if (after.children.size() > common) {
    boost::json::array added;
    added.reserve(after.children.size() - common);
    for (std::size_t i = common; i < after.children.size(); ++i) added.push_back(to_json(after.children[i]));
    ops.push_back(boost::json::object{{"p", path_json(path)}, {"add", std::move(added)}});
  } else if (before.children.size() > common) {
    ops.push_back(boost::json::object{{"p", path_json(path)}, {"n", static_cast<std::uint64_t>(common)}});
  }
}

}  // namespace

boost::json::value to_json(const Node& node) {
  if (node.tag.empty()) return boost::json::value(node.text);
  boost::json::object o = own_props(node);
  o["t"] = node.tag;
  boost::json::array children;
  children.reserve(node.children.size());
  for (const Node& c : node.children) children.push_back(to_json(c));
  o["c"] = std::move(children);
  return o;
}

boost::json::array diff(const Node& before, const Node& after) {
  boost::json::array ops;
  std::vector<std::size_t> path;
  // The path starts empty, so a replaced root gets the step with p [].
  diff_into(before, after, path, ops);
  return ops;
}

}  // namespace vorlent::gui
