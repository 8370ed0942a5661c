/*
 * Tests the backend that works without a cloud. Each message it takes gets a fresh lowercase UUID
 * v4 as its id and is captured with its bytes unchanged. Health checks, field updates and
 * bidirectional results are recorded in call order, not sent or printed. Each list is bounded by
 * entry count and by bytes, oldest dropped first. health_marker_line builds one newline-ended line
 * short enough for a single pipe write.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <climits>
#include <cstdlib>
#include <set>

#include "log_writer.hpp"
#include "backend.hpp"
#include "protocol/ascii.hpp"
#include "support/co_run.hpp"

namespace {

using vorlent::backend::Backend;
using vorlent::backend::LocalBackend;
using vorlent::test::co_run;

// Accepts only the canonical lowercase form: 36 characters, dashes at 8, 13, 18 and 23, the
// version digit '4' at index 14, and a lowercase hex digit everywhere else.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The ternary binds the whole "not hex or upper case" test to non-dash positions; the casts to
    // unsigned char keep isxdigit and isupper defined for bytes above 0x7F.
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])) || std::isupper(static_cast<unsigned char>(s[i])))
      return false;
  }
  return true;
}

TEST(LocalBackend, KeepsEveryMessageAndGivesFreshLocalIds) {
  auto local = std::make_shared<LocalBackend>();
  Backend backend(local);
  std::set<std::string> ids;
  // Both calls pass the same request id, so two distinct ids in the set show each id is new per
  // call and not derived from the request.
  for (int i = 0; i < 2; ++i) {
    // 0xE9 alone is not valid UTF-8; the capture below must still hold that byte as given.
    auto record = co_run(backend.create_message("ep-1", "MSH|\xE9", "hl7", "req", "sess", std::nullopt));
    ASSERT_TRUE(record.has_value());
    const auto& r = **record;
    EXPECT_TRUE(is_uuid_v4(r.message_id)) << r.message_id;
    EXPECT_EQ(r.request_id, "req");
    EXPECT_EQ(r.session_id, "sess");
    EXPECT_FALSE(r.bidirectional);
    EXPECT_FALSE(r.status().has_value());
    ids.insert(r.message_id);
  }
  EXPECT_EQ(ids.size(), 2u);
  const auto captured = local->captured();
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[1].data, "MSH|\xE9");  // kept as received
  EXPECT_EQ(captured[1].format, "hl7");
  EXPECT_FALSE(captured[1].filename || captured[1].blob_signed_id || captured[1].move_action_run_id);

  // A bidirectional local backend lets the bidirectional loops run without a cloud.
  LocalBackend bidirectional(true);
  EXPECT_TRUE(bidirectional.create_message({"ep", "d", "hl7", "r", "s", {}, {}, {}})->bidirectional);
}

TEST(LocalBackend, RecordsReportsWithoutSendingOrPrinting) {
  ::setenv("VORLENT_HEALTH_MARKERS", "", 1);
  auto local = std::make_shared<LocalBackend>();
  Backend backend(local);
  testing::internal::CaptureStdout();
  backend.report_healthcheck("ep-1", false, std::nullopt);
  backend.report_healthcheck("ep-1", true, std::string("odd"));
  // The log is flushed first so that any buffered line lands in the capture before it is read.
  const auto printed = (vorlent::logging::flush(), testing::internal::GetCapturedStdout());
  ::unsetenv("VORLENT_HEALTH_MARKERS");
  EXPECT_EQ(printed, "");
  backend.update_endpoint_field("ep-1", "enq_last_nacked_at", "2026-01-01T00:00:00+00:00");
  backend.send_bidirectional_result(std::nullopt, {boost::json::parse(R"({"a":1})")});
  backend.send_bidirectional_result(std::string("run-1"), {});

  using Check = std::pair<bool, std::optional<std::string>>;
  EXPECT_EQ(local->healthchecks(), (std::vector<Check>{{false, std::nullopt}, {true, "odd"}}));
  EXPECT_EQ(local->field_updates(),
            (std::vector<std::pair<std::string, std::string>>{{"enq_last_nacked_at", "2026-01-01T00:00:00+00:00"}}));
  const auto results = local->results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].action_run_id, std::nullopt);
  EXPECT_EQ(results[0].result.size(), 1u);
  EXPECT_EQ(results[1].action_run_id, "run-1");
  // Both the backend and a second Backend wrapping the same LocalBackend return the one hub the
  // LocalBackend holds.
  EXPECT_EQ(backend.bidi_hub(), local->hub());
  EXPECT_EQ(Backend(local).bidi_hub(), backend.bidi_hub());
}

// A local endpoint serves for weeks: each list keeps only the most recent
// entries, oldest dropped first, and stays readable in call order.
TEST(LocalBackend, KeepsOnlyTheMostRecentEntriesOfEachList) {
  EXPECT_EQ(vorlent::backend::kLocalRecordLimit, 1000u);
  // With a limit of 3 and five calls of each kind, only calls 2, 3 and 4 survive; their health
  // flags follow i % 2 == 0, giving true, false, true.
  auto local = std::make_shared<LocalBackend>(false, 3);
  Backend backend(local);
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(co_run(backend.create_message("ep-1", "msg " + n, "hl7", "req", "sess", std::nullopt)).has_value());
    backend.report_healthcheck("ep-1", i % 2 == 0, "check " + n);
    backend.update_endpoint_field("ep-1", "field", n);
    backend.send_bidirectional_result("run-" + n, {});
  }
  std::vector<std::string> kept;
  for (const auto& m : local->captured()) kept.push_back(m.data);
  EXPECT_EQ(kept, (std::vector<std::string>{"msg 2", "msg 3", "msg 4"}));
  using Check = std::pair<bool, std::optional<std::string>>;
  EXPECT_EQ(local->healthchecks(), (std::vector<Check>{{true, "check 2"}, {false, "check 3"}, {true, "check 4"}}));
  using Update = std::pair<std::string, std::string>;
  EXPECT_EQ(local->field_updates(), (std::vector<Update>{{"field", "2"}, {"field", "3"}, {"field", "4"}}));
  const auto results = local->results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results.front().action_run_id, "run-2");
  EXPECT_EQ(results.back().action_run_id, "run-4");
}

// Large messages are not kept by the thousand: the data kept stays within its
// bound, and the newest message is kept whatever its size.
TEST(LocalBackend, KeepsLargeMessagesWithinItsByteBound) {
  auto local = std::make_shared<LocalBackend>();
  Backend backend(local);
  // A third of the byte bound plus one: two such messages fit, three do not, so after a, b, c and
  // d only c and d remain.
  const std::size_t large = vorlent::backend::kLocalRecordBytes / 3 + 1;
  for (char c : std::string("abcd")) {
    ASSERT_TRUE(co_run(backend.create_message("ep-1", std::string(large, c), "hl7", "req", "sess", std::nullopt)));
  }
  std::string kept;
  // Each message is filled with one letter, so its first byte names it.
  for (const auto& m : local->captured()) kept += m.data.front();
  EXPECT_EQ(kept, "cd");
  // A message larger than the whole bound drops every older one but is itself kept, alone.
  ASSERT_TRUE(co_run(backend.create_message("ep-1", std::string(vorlent::backend::kLocalRecordBytes + 1, 'e'), "hl7",
                                            "req", "sess", std::nullopt)));
  ASSERT_EQ(local->captured().size(), 1u);
  EXPECT_EQ(local->captured().front().data.front(), 'e');
}

TEST(HealthMarker, StaysOneLineThatOneWriteDelivers) {
  using vorlent::backend::health_marker_line;
  struct Case {
    bool success;
    std::optional<std::string> error;
    std::string line;
  };
  // Success ignores any error text; failure without one reads "disconnected"; CR and LF each
  // become a space, while a tab is kept.
  const Case cases[] = {
      {true, std::nullopt, "\x01VORLENT_HEALTH up\n"},
      {true, std::string("ignored"), "\x01VORLENT_HEALTH up\n"},
      {false, std::nullopt, "\x01VORLENT_HEALTH down\tdisconnected\n"},
      {false, std::string("bind failed:\r\nport 2575\tin use"), "\x01VORLENT_HEALTH down\tbind failed:  port 2575\tin use\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(health_marker_line(c.success, c.error), c.line);

  // 10000 bytes plus a newline must be cut to fit PIPE_BUF, and the trailing newline in the error
  // must not yield a second line.
  const auto long_line = health_marker_line(false, std::string(10000, 'x') + "\n");
  EXPECT_LE(long_line.size(), static_cast<std::size_t>(PIPE_BUF));
  EXPECT_EQ(std::count(long_line.begin(), long_line.end(), '\n'), 1);
  EXPECT_EQ(long_line.back(), '\n');
  // A cut never splits a UTF-8 character.
  std::string accented;
  // 3000 two-byte characters make 6000 bytes, so the cut must fall on a character boundary.
  for (int i = 0; i < 3000; ++i) accented += "\xC3\xA9";
  const auto cut = health_marker_line(false, accented);
  EXPECT_LE(cut.size(), static_cast<std::size_t>(PIPE_BUF));
  EXPECT_TRUE(vorlent::protocol::ascii::is_valid_utf8(cut));
}

}  // namespace
