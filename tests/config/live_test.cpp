/*
 * Exercises LiveConfig, a holder of one endpoint's EndpointConfig that readers snapshot with
 * current() and writers replace with apply() or apply_json(). apply yields true when the pushed
 * config differs and is stored, false when it equals the stored one, and an error when its id
 * differs. Each store changes generation(), while snapshots taken earlier keep their contents.
 * Copies of a LiveConfig share one cell, and concurrent readers see only whole configurations.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/live.hpp"

namespace {

using vorlent::config::ConfigUpdateError;
using vorlent::config::DicomConfig;
using vorlent::config::EndpointConfig;
using vorlent::config::LiveConfig;

// Baseline with id A and a dicom block. Every ApplyOutcomes case edits a fresh copy of it, so each
// case starts from the same stored state.
EndpointConfig base() {
  EndpointConfig c;
  c.id = "A";
  c.name = "Analyzer";
  c.receiving_tcp_server_port = 2575;
  c.dicom = DicomConfig{};
  c.dicom->accepted_sop_classes = {"1.1", "1.2"};
  return c;
}

TEST(LiveConfig, ApplyOutcomes) {
  struct Case {
    const char* what;
    std::function<void(EndpointConfig&)> change;
    std::string outcome;  // "true", "false" or the error text
  };
  // Equality is exact, field by field. An empty account_id differs from an absent one, list order
  // counts, and the id check is case sensitive, so a lower-case a is another endpoint.
  const Case cases[] = {
      {"equal", [](EndpointConfig&) {}, "false"},
      {"one text", [](EndpointConfig& c) { c.name = "Renamed"; }, "true"},
      {"absent versus empty optional", [](EndpointConfig& c) { c.account_id = ""; }, "true"},
      {"dicom list order", [](EndpointConfig& c) { c.dicom->accepted_sop_classes = {"1.2", "1.1"}; }, "true"},
      {"dicom block removed", [](EndpointConfig& c) { c.dicom.reset(); }, "true"},
      {"a timeout", [](EndpointConfig& c) { c.timeout_seconds = 5; }, "true"},
      {"the port", [](EndpointConfig& c) { c.receiving_tcp_server_port = 2576; }, "true"},
      {"the last switch", [](EndpointConfig& c) { c.include_etx_checksum = false; }, "true"},
      {"other endpoint", [](EndpointConfig& c) { c.id = "B"; }, "config is for endpoint B, not A"},
      {"other endpoint, otherwise equal case", [](EndpointConfig& c) { c.id = "a"; },
       "config is for endpoint a, not A"},
  };
  for (const auto& c : cases) {
    // A new LiveConfig per case, so neither the generation nor the stored contents carry over
    // between cases.
    const LiveConfig live{base()};
    const auto generation = live.generation();
    const auto before = live.current();
    EndpointConfig pushed = base();
    c.change(pushed);
    // Copied before the move, so the expected stored value is still available after apply consumes
    // pushed.
    const EndpointConfig expected_after = pushed;

    auto r = live.apply(std::move(pushed));
    // Folds the three outcomes into one string: true (stored), false (equal, not stored) or the
    // error text.
    const std::string outcome = r.has_value() ? (*r ? "true" : "false") : r.error().to_string();
    EXPECT_EQ(outcome, c.outcome) << c.what;
    EXPECT_EQ(live.generation() != generation, outcome == "true") << c.what << ": the generation counts stores";

    const auto after = live.current();
    if (outcome == "true") {
      EXPECT_EQ(*after, expected_after) << c.what;
      // before was taken prior to apply and must still show base(). This proves a store swaps the
      // snapshot rather than writing into the object earlier readers hold.
      EXPECT_EQ(*before, base()) << c.what << ": an earlier snapshot keeps its contents";
    } else {
      // Pointer identity, not just equality: a refused or unchanged push must leave the very same
      // snapshot in place.
      EXPECT_EQ(after.get(), before.get()) << c.what << ": nothing stored";
    }
  }
}

TEST(LiveConfig, CopiesShareOneCell) {
  const LiveConfig a{base()};
  // b is a copy of a. A store made through b must be visible through a, so copying shares the cell
  // instead of cloning the configuration.
  const LiveConfig b = a;
  EndpointConfig pushed = base();
  pushed.name = "New";
  ASSERT_TRUE(b.apply(pushed).has_value());
  EXPECT_EQ(a.current()->name, "New");
}

TEST(LiveConfig, UnreadablePushLeavesTheCellAlone) {
  const LiveConfig live{base()};
  const auto before = live.current();
  struct Case { const char* json; const char* error; };
  // Decoding errors carry the unreadable endpoint config prefix. An id mismatch found after
  // decoding uses the same text as apply. The third row decodes with only id present, so every
  // other field can be left out and takes its default.
  const Case cases[] = {
      {R"({"name":"x"})", "unreadable endpoint config: missing field `id`"},
      {R"({"id":"A","receiving_tcp_server_port":2575.0})",
       "unreadable endpoint config: invalid type: floating point `2575.0`, expected u16"},
      {R"({"id":"B"})", "config is for endpoint B, not A"},
  };
  for (const auto& c : cases) {
    auto r = live.apply_json(boost::json::parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().to_string(), c.error);
    // After each failure the cell must still hold the exact snapshot taken before the loop.
    EXPECT_EQ(live.current().get(), before.get());
  }
  auto ok = live.apply_json(boost::json::parse(R"({"id":"A","name":"Pushed"})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  EXPECT_EQ(live.current()->name, "Pushed");
}

TEST(LiveConfig, ReadersAlwaysSeeAWholeConfiguration) {
  // Each stored configuration has name == "n<port>"; a reader that saw a
  // mixture of two configurations would find them apart.
  auto make = [](std::uint16_t port) {
    EndpointConfig c;
    c.id = "A";
    c.receiving_tcp_server_port = port;
    c.name = "n" + std::to_string(port);
    return c;
  };
  const LiveConfig live{make(0)};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // Readers spin until done. Any snapshot whose name and port came from different stores is
    // counted as torn.
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto snap = live.current();
        if (snap->name != "n" + std::to_string(snap->receiving_tcp_server_port)) ++torn;
      }
    });
  }
  // Each apply carries a new port, so each must report true. The final port is checked only after
  // the readers have stopped.
  for (std::uint16_t p = 1; p <= 2000; ++p) {
    auto r = live.apply(make(p));
    ASSERT_TRUE(r.has_value() && *r);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(live.current()->receiving_tcp_server_port, 2000);
}

}  // namespace
