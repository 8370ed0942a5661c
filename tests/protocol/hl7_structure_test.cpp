/*
 * Tests valid_structure_and_cardinality, which matches the segment names after a message's header
 * against the rule table for its type. It also tests the structure helpers that turn those rules
 * into a regular expression. Messages are built as text and go through Message::parse first.
 */
#include <gtest/gtest.h>

#include "protocol/hl7/message.hpp"
#include "protocol/hl7/structure.hpp"

namespace {

using namespace vorlent::protocol::hl7;

// A message of type `type` whose segments after MSH are `names` (blank-separated).
Message message_of(std::string_view type, std::string_view names) {
  // The empty fields 3 to 8 put the type in MSH-9, with the version 2.5.1 in MSH-12.
  std::string text = "MSH|^~\\&|||||||" + std::string(type) + "^X|1|P|2.5.1\r";
  std::size_t pos = 0;
  // Names are split on blanks and empty runs add nothing, so "" gives a header alone. Each name
  // becomes a segment with one field.
  while (pos < names.size()) {
    std::size_t end = names.find(' ', pos);
    if (end == std::string_view::npos) end = names.size();
    if (end > pos) text += std::string(names.substr(pos, end - pos)) + "|1\r";
    pos = end + 1;
  }
  auto m = Message::parse(text);
  EXPECT_TRUE(m.has_value());
  return *m;
}

TEST(Hl7Structure, SegmentSequences) {
  struct Case { const char* type; const char* after_msh; bool valid; };
  const Case cases[] = {
      {"QBP", "QPD RCP", true},
      {"QBP", "QPD", false},
      {"QBP", "QPD RCP RCP", false},
      {"ACK", "MSA", true},
      {"ACK", "MSA ERR ERR", true},
      {"ACK", "ERR MSA", false},
      {"ACK", "", false},
      {"RSP", "MSA QAK QPD", true},
      {"RSP", "MSA QAK ERR ERR QPD", true},
      {"RSP", "MSA ERR QAK QPD", false},
      {"ORL", "MSA", true},
      {"ORL", "MSA SPM SAC ORC ORC SPM SAC ORC", true},
      {"ORL", "MSA SPM ORC", false},
      {"ORL", "MSA SPM SAC", false},
      {"OML", "SPM SAC ORC", true},
      {"OML", "PID PV1 SPM SAC ORC OBR OBX", true},
      {"OML", "", true},
      {"OML", "PID NTE NTE PV1 SPM NTE SAC NTE ORC NTE TQ1 OBR TCD NTE OBX TCD NTE OBX ORC SPM SAC ORC", true},
      {"OML", "SPM ORC", false},
      {"OML", "SPM SAC ORC ZZZ", false},
      {"OUL", "SPM SAC OBR ORC", true},
      {"OUL", "PID PV1 PV1 SPM SAC OBR ORC OBX TCD", true},
      {"OUL", "PID NTE SPM OBX OBX SAC INV OBR ORC NTE TQ1 OBX INV INV NTE OBR ORC SPM SAC OBR ORC", true},
      {"OUL", "SPM SAC OBR", false},
      {"OUL", "NTE SPM SAC OBR ORC", false},  // NTE only after PID
      {"OUL", "", false},
      // Not checked.
      {"ADT", "ZZZ", true},
      {"QB", "ZZZ", true},
      {"qbp", "ZZZ", true},
      {"ORUX", "ZZZ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(c.type, c.after_msh).valid_structure_and_cardinality(), c.valid)
        << c.type << ": " << c.after_msh;
  }
  // A message without a header has no type to look up and passes.
  EXPECT_TRUE(Message{}.valid_structure_and_cardinality());  // no header
}

TEST(Hl7Structure, SegmentNamesCompareExactly) {
  // A CR LF message gets segment names with a leading LF: not MSA.
  auto m = Message::parse("MSH|^~\\&|||||||ACK\r\nMSA|AA|1\r");
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->valid_structure_and_cardinality());
  // Names are compared case-sensitively, so "msa" does not count as MSA.
  auto lower = Message::parse("MSH|^~\\&|||||||ACK\rmsa|AA|1\r");
  EXPECT_FALSE(lower->valid_structure_and_cardinality());
}

TEST(Hl7Structure, LongMessagesAreChecked) {
  std::string many = "MSA";
  // Fifty thousand repeats of a repeatable segment still match, while one MSA after them is
  // refused.
  for (int i = 0; i < 50000; ++i) many += " ERR";
  EXPECT_TRUE(message_of("ACK", many).valid_structure_and_cardinality());
  EXPECT_FALSE(message_of("ACK", many + " MSA").valid_structure_and_cardinality());

  std::string oul = "PID";
  for (int i = 0; i < 2000; ++i) oul += " SPM SAC OBR ORC OBX TCD INV NTE OBX";
  EXPECT_TRUE(message_of("OUL", oul).valid_structure_and_cardinality());
  // The last group may repeat OBX, so one more OBX still fits, but a further PID is refused.
  EXPECT_TRUE(message_of("OUL", oul + " OBX").valid_structure_and_cardinality());  // fits the last group
  EXPECT_FALSE(message_of("OUL", oul + " PID").valid_structure_and_cardinality());
}

TEST(Hl7Structure, Quantifiers) {
  struct Case { const char* usage; std::uint32_t min; std::optional<std::uint32_t> max; const char* q; };
  const Case cases[] = {
      {"R", 0, std::nullopt, "*"}, {"R", 0, 1, "?"},  {"R", 1, std::nullopt, "+"}, {"R", 1, 1, ""},
      {"R", 2, std::nullopt, "{2,}"}, {"R", 0, 0, "{0}"}, {"R", 0, 5, "{0,5}"}, {"R", 1, 3, "{1,3}"},
      {"C", 1, 1, "?"}, {"C", 3, std::nullopt, "*"}, {"M", 0, 1, ""}, {"M", 0, std::nullopt, "+"},
      {"RE", 0, 1, "?"}, {"MC", 0, 1, "?"},
  };
  for (const auto& c : cases) {
    // For usage R the minimum and maximum pick the quantifier: none for exactly one, ?, * or + for
    // the usual ranges, and braces otherwise. C, RE and MC make the segment optional whatever the
    // minimum; C with minimum 1 gives ?, and with minimum 3 and no maximum gives *. M makes it
    // required even at minimum 0.
    structure::Rule r{"X", {}, c.usage, c.min, c.max};
    EXPECT_EQ(structure::quantifier(r), c.q) << c.usage << " " << c.min;
  }
  // The pattern anchors the whole name list with \A and \z and ends each name with a newline, MSH
  // first.
  EXPECT_EQ(structure::pattern(*structure::for_type("ACK")),
            "\\A(?:MSH\\n)(?:MSA\\n)(?:ERR\\n)*\\z");
  // for_type returns no rules for ORU.
  EXPECT_FALSE(structure::for_type("ORU").has_value());
}

}  // namespace
