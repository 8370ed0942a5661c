#include "gui/view.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace vorlent::gui {

const std::string& Node::cls() const {
  static const std::string none;
  for (const auto& [name, value] : attrs) {
    if (name == "class") return value;
  }
  return none;
}

std::string Node::all_text() const {
  if (tag.empty()) return text;
  std::string out;
  for (const Node& c : children) out += c.all_text();
  return out;
}

const Node* Node::find(std::string_view wanted) const {
  if (!tag.empty() && cls() == wanted) return this;
  for (const Node& c : children) {
    if (const Node* hit = c.find(wanted)) return hit;
  }
  return nullptr;
}

std::vector<const Node*> Node::find_all(std::string_view wanted) const {
  std::vector<const Node*> out;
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
    if (c.tag.empty()) own += c.text;
  }
  if (own == wanted) return this;
  for (const Node& c : children) {
    if (const Node* hit = c.find_text(wanted)) return hit;
  }
  return nullptr;
}

Node el(std::string tag, std::string cls) {
  Node n;
  n.tag = std::move(tag);
  if (!cls.empty()) n.attrs.emplace_back("class", std::move(cls));
  return n;
}

Node text(std::string t) {
  Node n;
  n.text = std::move(t);
  return n;
}

Node& attr(Node& n, std::string name, std::string value) {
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

boost::json::value to_json(const Node& node) {
  if (node.tag.empty()) return boost::json::value(node.text);
  boost::json::object o;
  o["t"] = node.tag;
  boost::json::object attrs;
  for (const auto& [name, value] : node.attrs) attrs[name] = value;
  o["a"] = std::move(attrs);
  boost::json::array children;
  children.reserve(node.children.size());
  for (const Node& c : node.children) children.push_back(to_json(c));
  o["c"] = std::move(children);
  if (node.on_click) o["click"] = boost::json::array{boost::json::value(node.on_click->name), boost::json::value(node.on_click->value)};
  if (node.on_input) o["input"] = boost::json::array{boost::json::value(node.on_input->name), boost::json::value(node.on_input->value)};
  if (node.stop_click) o["stop"] = true;
  return o;
}

}  // namespace vorlent::gui
