// The window's small components: orb, counters, log view, toggles, endpoint,
// queue and log-line rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "gui/components.hpp"

namespace vorlent::test {
namespace {

using namespace vorlent::gui;
using handle::EndpointHealth;
using handle::EndpointRunState;
using handle::EngineStatus;

// Each case pairs a run state and health with the expected label and dot class. A Running endpoint
// with Down health reads "disconnected", while Unknown health renders exactly like Up.
TEST(WindowComponents, EndpointRowShowsStateAndDot) {
  struct Case {
    EndpointRunState run;
    EndpointHealth health;
    const char* state;
    const char* dot;
  };
  const std::vector<Case> cases = {
      {EndpointRunState::Starting, EndpointHealth::Down, "starting", "dot warn"},
      {EndpointRunState::Running, EndpointHealth::Down, "disconnected", "dot bad"},
      {EndpointRunState::Running, EndpointHealth::Unknown, "running", "dot ok"},
      {EndpointRunState::Running, EndpointHealth::Up, "running", "dot ok"},
      {EndpointRunState::Restarting, EndpointHealth::Up, "restarting", "dot warn"},
      {EndpointRunState::Stopped, EndpointHealth::Up, "stopped", "dot bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // A TCP server on port 2575 must show the "server" tag and the address ":2575", with nothing
    // before the colon.
    handle::EndpointInfo ep{"ep-1", "hl7", {handle::EndpointTransport::TcpServer{2575}}, c.health, c.run};
    const Node row = endpoint_row(ep);
    EXPECT_EQ(row.cls(), "ep-row");
    // The whole row is the click target, and it reports a "select" action carrying the endpoint
    // id.
    EXPECT_EQ(row.on_click, (Action{"select", "ep-1"}));
    // Children come in a fixed order: dot, name, transport tag, address, state. ASSERT stops the
    // case before any index below runs past the end.
    ASSERT_EQ(row.children.size(), 5u);
    EXPECT_EQ(row.children[0].cls(), c.dot);
    EXPECT_EQ(row.children[1].all_text(), "hl7");
    EXPECT_EQ(row.children[2].cls(), "ep-tag ep-tag-server");
    EXPECT_EQ(row.children[2].all_text(), "server");
    EXPECT_EQ(row.children[3].all_text(), ":2575");
    EXPECT_EQ(row.children[4].all_text(), c.state);
  }
  // A client with default health and run state is built only to check its tag and that its address
  // carries both host and port.
  handle::EndpointInfo client{"c", "astm", {handle::EndpointTransport::TcpClient{"10.0.0.5", 4000}}, {}, {}};
  EXPECT_EQ(endpoint_row(client).children[2].cls(), "ep-tag ep-tag-client");
  EXPECT_EQ(endpoint_row(client).children[3].all_text(), "10.0.0.5:4000");
}

// content_preview joins lines with single spaces, drops control characters, trims the ends and
// caps the result at 80 characters.
TEST(WindowComponents, QueuePreviewIsOneShortLine) {
  struct Case {
    std::string data;
    std::string preview;
  };
  const std::string eighty(80, 'x');
  // 200 'y' become 80 'y' plus an ellipsis, while exactly 80 'x' pass unchanged, so the
  // 80-character limit is inclusive.
  const std::vector<Case> cases = {
      {"MSH|^~\\&|A\rPID|1\rOBX|1\r", "MSH|^~\\&|A PID|1 OBX|1"},
      {"\x02" "1H|\\^&\x03" "A7\r\n", "1H|\\^& A7"},
      {std::string(200, 'y'), std::string(80, 'y') + "…"},
      {eighty, eighty},
      {"  caf\xc3\xa9\xc2\x85 ", "café"},  // U+0085 is a control character too
  };
  // Streaming the input makes a failing case show which data produced it.
  for (const auto& c : cases) EXPECT_EQ(content_preview(c.data), c.preview) << c.data;
  queue::QueuedMessage m;
  m.format = "hl7";
  m.data = "MSH|x\rPID|1";
  // A queue row's text is the format, then the preview, then a "queued" status. Here
  // "MSH|x\rPID|1" shows as "MSH|x PID|1".
  const Node row = queue_row(m);
  EXPECT_EQ(row.cls(), "trow");
  EXPECT_EQ(row.all_text(), "hl7MSH|x PID|1queued");
}

TEST(WindowComponents, LogViewAndLogLines) {
  // With no lines, log_view shows the placeholder as a single muted child instead of log lines.
  const Node empty = log_view({}, "No supervisor activity yet.");
  EXPECT_EQ(empty.cls(), "log-view");
  ASSERT_EQ(empty.children.size(), 1u);
  EXPECT_EQ(empty.children[0].cls(), "muted pad");
  EXPECT_EQ(empty.all_text(), "No supervisor activity yet.");

  // Colour sequences are removed from each line, but spacing is kept verbatim, including leading,
  // trailing and doubled spaces.
  const Node lines = log_view({"2026-01-01 \x1b[32mINFO\x1b[0m  started", "  kept  as is  "}, "none");
  ASSERT_EQ(lines.children.size(), 2u);
  EXPECT_EQ(lines.children[0].cls(), "log-line");
  EXPECT_EQ(lines.children[0].all_text(), "2026-01-01 INFO  started");
  EXPECT_EQ(lines.children[1].all_text(), "  kept  as is  ");
  // An ESC that no "m" closes takes nothing but itself with it.
  EXPECT_EQ(strip_colour("cut \x1b[3 result 7.2 g/L"), "cut [3 result 7.2 g/L");
  // An unfinished sequence at the very end of the input also loses only the ESC.
  EXPECT_EQ(strip_colour("tail \x1b[1"), "tail [1");
}

// The option that matches the current value gets the "active" class.
TEST(WindowComponents, ToggleAndCounter) {
  const Node on = toggle("Debug Mode", true, "debug_mode");
  const Node* yes = on.find_text("True");
  const Node* no = on.find_text("False");
  ASSERT_TRUE(yes && no);
  EXPECT_EQ(yes->cls(), "opt active");
  EXPECT_EQ(no->cls(), "opt");
  // Clicking the active option still reports its value.
  EXPECT_EQ(yes->on_click, (Action{"debug_mode", "true"}));
  EXPECT_EQ(no->on_click, (Action{"debug_mode", "false"}));
  // With the value false, the "False" option is the active one.
  EXPECT_EQ(toggle("Wireguard", false, "w").find_text("False")->cls(), "opt active");

  // counter puts its label and value in separate children, which the test finds by class.
  const Node c = counter("QUEUED", "3");
  EXPECT_EQ(c.find("counter-head")->all_text(), "QUEUED");
  EXPECT_EQ(c.find("counter-value")->all_text(), "3");
}

TEST(WindowComponents, OrbKeepsItsElementsAcrossStatuses) {
  const Node up = status_orb(EngineStatus::Up);
  const Node down = status_orb(EngineStatus::Down);
  EXPECT_EQ(up.cls(), "orb up");
  EXPECT_EQ(down.cls(), "orb down");
  // Connecting has no class of its own and is shown with the "poor" class.
  EXPECT_EQ(status_orb(EngineStatus::Connecting).cls(), "orb poor");
  // The aria-label is read by position, so this depends on the order in which status_orb adds its
  // attributes.
  EXPECT_EQ(down.attrs[2], (std::pair<std::string, std::string>{"aria-label", "Connector Down"}));
  // Same tree below the orb: a status change only changes the orb's class.
  EXPECT_EQ(boost::json::serialize(to_json(up).at("c")), boost::json::serialize(to_json(down).at("c")));
  // The orb's inner field elements are each unique, so this class matches exactly one node.
  EXPECT_EQ(up.find_all("orb-field orb-field-2").size(), 1u);
  // The orb carries no visible text. Its status is spoken only through the aria-label.
  EXPECT_EQ(up.all_text(), "");
}

}  // namespace
}  // namespace vorlent::test
