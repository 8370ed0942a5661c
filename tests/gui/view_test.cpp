// The changes the window sends the page: applied to what the page shows, they give
// the new markup, and they are small when little changed.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "gui/view.hpp"

namespace vorlent::test {
namespace {

using namespace vorlent::gui;
namespace json = boost::json;

// The page's side, in C++: the markup tree as JSON, changed step by step.
json::value* node_at(json::value& root, const json::array& path) {
  // Each path entry indexes the "c" children of the node reached so far: an empty path gives the
  // root, and [2, 0] gives the first child of the root's third child.
  json::value* at = &root;
  for (const auto& i : path) at = &at->as_object()["c"].as_array()[static_cast<std::size_t>(i.to_number<std::uint64_t>())];
  return at;
}

// Steps apply in order to a copy of the page; each names a node by its path "p" and holds "r"
// (replace it), "s" (new properties), "add" (append children) or else "n" (keep only the first n
// children).
json::value apply(json::value page, const json::array& steps) {
  for (const auto& step : steps) {
    const auto& o = step.as_object();
    json::value* at = node_at(page, o.at("p").as_array());
    if (const auto* r = o.if_contains("r")) {
      *at = *r;
    } else if (const auto* props = o.if_contains("s")) {
      // Children and tag are taken from the old node, so a property step keeps the subtree and
      // cannot change the element itself; that needs a replacement.
      json::array children = at->as_object()["c"].as_array();
      json::object replaced = props->as_object();
      replaced["t"] = at->as_object()["t"];
      replaced["c"] = std::move(children);
      *at = std::move(replaced);
    } else if (const auto* added = o.if_contains("add")) {
      for (const auto& c : added->as_array()) at->as_object()["c"].as_array().push_back(c);
    } else {
      at->as_object()["c"].as_array().resize(static_cast<std::size_t>(o.at("n").to_number<std::uint64_t>()));
    }
  }
  return page;
}

Node list(std::vector<std::string> lines, std::string cls = "log-view") {
  Node n = el("div", std::move(cls));
  for (auto& line : lines) {
    Node row = el("div", "log-line");
    add_text(row, std::move(line));
    add(n, std::move(row));
  }
  return n;
}

// Stylesheet, button, then body: the body always sits at path [2].
Node page_with(Node body, bool button_enabled = true) {
  Node root = el("div", "app-root");
  Node style = el("style");
  add_text(style, std::string(4000, 'x'));  // the stylesheet: large and never resent
  add(root, std::move(style));
  Node b = el("button", "danger-btn");
  add_text(b, "Clear");
  // Passing false swaps the click handler for a disabled attribute, so that case changes the
  // button as well as the list.
  if (button_enabled) on_click(b, "clear");
  else attr(b, "disabled", "disabled");
  add(root, std::move(b));
  add(root, std::move(body));
  return root;
}

TEST(WindowView, ChangesAppliedToThePageGiveTheNewMarkup) {
  struct Case {
    const char* what;
    Node before;
    Node after;
  };
  Node input_before = el("input");
  attr(input_before, "value", "AUDIT");
  on_input(input_before, "field", "wireguard_config");
  // A copy that differs only in its first attribute's value.
  Node input_after = input_before;
  input_after.attrs[0].second = "AUDITPRIVATE";
  const std::vector<Case> cases = {
      {"nothing changed", page_with(list({"a", "b"})), page_with(list({"a", "b"}))},
      {"a line appended", page_with(list({"a", "b"})), page_with(list({"a", "b", "c"}))},
      {"lines dropped", page_with(list({"a", "b", "c"})), page_with(list({"a"}))},
      {"a text changed", page_with(list({"a", "b"})), page_with(list({"a", "B"}))},
      {"a class and a handler changed", page_with(list({"a"})), page_with(list({"a"}, "log-view wide"), false)},
      {"an element became another", page_with(list({"a"})), page_with(el("span", "muted"))},
      {"a field's value", page_with(input_before), page_with(input_after)},
      {"from nothing", Node{}, page_with(list({"a"}))},
  };
  // Each case passes when the steps, applied to before's JSON, serialize the same as after's JSON;
  // from an empty Node{} they must build the whole page.
  for (const auto& c : cases) {
    const json::array steps = diff(c.before, c.after);
    EXPECT_EQ(json::serialize(apply(to_json(c.before), steps)), json::serialize(to_json(c.after))) << c.what;
  }
  // Identical trees must give no steps at all, not steps that change nothing.
  EXPECT_TRUE(diff(cases[0].before, cases[0].after).empty());
}

// A new log line or a keystroke sends a few bytes, not the page again.
TEST(WindowView, SmallChangesSendSmallSteps) {
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) lines.push_back("line " + std::to_string(i));
  const Node before = page_with(list(lines));
  lines.push_back("one more");
  const Node after = page_with(list(lines));
  const std::string steps = json::serialize(diff(before, after));
  // Under 200 bytes beside a 4000-character stylesheet: only the appended row may be sent, not the
  // page or the 500 rows already there.
  EXPECT_LT(steps.size(), 200u) << steps;
  EXPECT_NE(steps.find("one more"), std::string::npos);
}

}  // namespace
}  // namespace vorlent::test
