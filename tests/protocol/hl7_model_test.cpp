/*
 * Tests the HL7 segment model. Segment::parse splits a line by a SeparatorChars set into numbered
 * fields, repetitions, components and subcomponents, and to_hl7 writes that tree back with any
 * separator set. Numbers start at 1 and parsing stores only entries that hold text. Writing fills
 * inner gaps with empty pieces and drops trailing ones. MSH lines keep MSH-1 and MSH-2 as written.
 */
#include <gtest/gtest.h>

#include "protocol/hl7/model.hpp"

namespace {

using namespace vorlent::protocol::hl7;

// The default separators, equal to what from_msh gives for "|" and "^~" alone.
const SeparatorChars kDefault;

TEST(Hl7Model, SegmentLinesRoundTripPositionally) {
  struct Case { const char* line; const char* written; };
  const Case cases[] = {
      {"PID|1||A^^B&C~D||", "PID|1||A^^B&C~D"},  // trailing empties dropped
      {"PID|1||", "PID|1"},
      {"PID|||X", "PID|||X"},                    // inner empties kept
      {"|A", "|A"},                              // no name
      {"", ""},
      {"OBX|1|ST|^^^&x||\\F\\esc", "OBX|1|ST|^^^&x||\\F\\esc"},  // escapes are plain text
      {"A|~~x^&&y", "A|~~x^&&y"},
      {"A|x^^~", "A|x"},                         // trailing component and repetition dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Segment::parse(c.line, kDefault).to_hl7(kDefault), c.written) << c.line;
  }
}

TEST(Hl7Model, ParseBuildsTheNumberedTree) {
  const Segment s = Segment::parse("PID|1||A^^B&C~D||", kDefault);
  EXPECT_EQ(s.name(), "PID");
  EXPECT_FALSE(s.is_msh);
  // Field 2 is empty, so only 1 and 3 are stored. In "A^^B&C" component 2 is likewise absent,
  // leaving two components keyed 1 and 3.
  EXPECT_EQ(s.field_keys(), (std::vector<std::uint64_t>{1, 3}));
  const auto reps = s.fields.find(3)->repetitions();
  ASSERT_EQ(reps.size(), 2u);
  const Repetition& r1 = *reps.find(1);
  EXPECT_EQ(r1.components.size(), 2u);
  EXPECT_EQ(*r1.components.find(1)->subcomponents.find(1), "A");
  const Component& c3 = *r1.components.find(3);
  EXPECT_EQ(*c3.subcomponents.find(1), "B");
  EXPECT_EQ(*c3.subcomponents.find(2), "C");
  EXPECT_EQ(reps.find(2)->to_hl7(kDefault), "D");
  // field_value reads the first subcomponent of the first component of the first repetition, and
  // gives "" for a field that is not stored.
  EXPECT_EQ(s.field_value(3), "A");
  EXPECT_EQ(s.field_value(2), "");
  EXPECT_EQ(Segment::parse("QPD|Q1|T|||Z", kDefault).field_keys(), (std::vector<std::uint64_t>{1, 2, 5}));
}

TEST(Hl7Model, EmptyTextsGiveElementsWithoutEntries) {
  EXPECT_TRUE(Component::parse("", '&').subcomponents.empty());
  EXPECT_TRUE(Repetition::parse("", kDefault).components.empty());
  EXPECT_TRUE(Field::parse("", kDefault).empty());
  EXPECT_TRUE(Field::parse("", kDefault).repetitions().empty());
  EXPECT_TRUE(Segment::parse("", kDefault).fields.empty());
  EXPECT_EQ(Field{}.to_hl7(kDefault), "");
  // An entry-less field still counts for the highest number.
  Segment s;
  // Key 0 holds the segment name. Field 2 has no entries yet is still written, so the line ends in
  // two bars; a parsed line never stores such trailing empties.
  s.fields.insert_or_assign(0, Field::from_value("X"));
  s.fields.insert_or_assign(2, Field{});
  EXPECT_EQ(s.to_hl7(kDefault), "X||");
}

TEST(Hl7Model, FromValueKeepsSeparatorsAsText) {
  // from_value keeps the text as one value, so its separators are written unchanged and only a
  // later parse splits them.
  const Field f = Field::from_value("a^b");
  EXPECT_EQ(f.to_hl7(kDefault), "a^b");
  EXPECT_EQ(Field::parse(f.to_hl7(kDefault), kDefault).repetitions().find(1)->components.size(), 2u);
  // Unlike Component::parse(""), from_value("") holds one present, empty subcomponent.
  EXPECT_EQ(Component::from_value("").subcomponents.size(), 1u);
}

TEST(Hl7Model, PlainAndSplitFieldsAreTheSameValue) {
  // A plain value and the same value built as a tree compare equal and write alike.
  Field tree;
  Field::Repetitions reps;
  reps[1].components.insert_or_assign(1, Component::from_value("A"));
  tree.set_repetitions(reps);
  EXPECT_EQ(tree, Field::from_value("A"));
  EXPECT_EQ(tree.to_hl7(kDefault), "A");
  EXPECT_NE(Field::from_value("A"), Field::from_value("B"));
  EXPECT_NE(Field::from_value(""), Field{});  // present empty value vs no entries
  Field plain = Field::from_value("A");
  // Setting a component of a plain value turns it into a tree. Component 1 is replaced first, then
  // component 2 is added beside it.
  plain.set_component_value(1, "B");
  EXPECT_EQ(plain.to_hl7(kDefault), "B");
  plain.set_component_value(2, "C");
  EXPECT_EQ(plain.to_hl7(kDefault), "B^C");
  EXPECT_EQ(plain.repetitions().find(1)->components.size(), 2u);
}

TEST(Hl7Model, ComponentValuesAreReadAndReplaced) {
  Field empty;
  // Missing components before the one set are written empty, hence the two leading carets.
  empty.set_component_value(3, "x");
  EXPECT_EQ(empty.to_hl7(kDefault), "^^x");

  Field f = Field::parse("X^a&b^Z", kDefault);
  EXPECT_EQ(f.component_value(2), "a");
  // The whole component is replaced, subcomponents included: "a&b" becomes "c".
  f.set_component_value(2, "c");
  EXPECT_EQ(f.to_hl7(kDefault), "X^c^Z");
  EXPECT_EQ(Field::parse("X", kDefault).component_value(2), "");
  EXPECT_EQ(Field{}.component_value(1), "");
}

TEST(Hl7Model, HeaderSegments) {
  // create upper-cases the name and, for MSH, fills MSH-2 with the default encoding characters.
  const Segment created = Segment::create("msh");
  EXPECT_EQ(created.name(), "MSH");
  EXPECT_TRUE(created.is_msh);
  EXPECT_EQ(created.to_hl7(kDefault), "MSH|^~\\&");

  Segment with5 = Segment::create("MSH");
  with5.fields.insert_or_assign(5, Field::from_value("X"));
  EXPECT_EQ(with5.to_hl7(kDefault), "MSH|^~\\&|||X");

  // Only create upper-cases, so a parsed lower-case "msh" keeps its name and is an ordinary
  // segment.
  const Segment lower = Segment::parse("msh|^~\\&|X", kDefault);
  EXPECT_EQ(lower.name(), "msh");
  EXPECT_FALSE(lower.is_msh);

  EXPECT_EQ(Segment::create("pid").name(), "PID");
  EXPECT_EQ(Segment::create("\xe9t\xdf").name(), "\xc9TSS");  // Latin-1 é, ß
}

// A header line met by the segment parser (a second message in one block, a
// batch) keeps MSH-1 and MSH-2 and writes back unchanged.
TEST(Hl7Model, HeaderLineThroughSegmentParseRoundTrips) {
  const char* lines[] = {
      "MSH|^~\\&|A|B",
      "MSH|^~\\&#|A|B",  // five encoding characters
      "MSH|^~\\|A|B",    // three encoding characters
      "MSH|^~\\&",
      "MSH",
  };
  for (const char* line : lines) {
    const Segment s = Segment::parse(line, kDefault);
    EXPECT_TRUE(s.is_msh) << line;
    EXPECT_EQ(s.to_hl7(kDefault), line);
  }
  // Names that only begin like a header are ordinary segments.
  for (const char* line : {"MSH^X|A|B", "MSH~x|A", "MSHA|B"}) {
    const Segment o = Segment::parse(line, kDefault);
    EXPECT_FALSE(o.is_msh) << line;
    EXPECT_EQ(o.to_hl7(kDefault), line);
  }
  const Segment s = Segment::parse("MSH|^~\\&#|A|B^c", kDefault);
  // MSH-2 comes back verbatim whatever its length, and numbering goes on from 3 after it.
  EXPECT_EQ(s.field_value(2), "^~\\&#");
  EXPECT_EQ(s.field_value(3), "A");
  EXPECT_EQ(s.fields.find(4)->component_value(2), "c");
}

TEST(Hl7Model, SeparatorsFromHeader) {
  EXPECT_EQ(SeparatorChars::from_msh('|', "^~"), kDefault);
  // Missing encoding characters come from the defaults and any beyond four are ignored. The order
  // is field, component, repetition, escape, subcomponent.
  EXPECT_EQ(SeparatorChars::from_msh('#', ""), (SeparatorChars{'#', '^', '~', '\\', '&'}));
  EXPECT_EQ(SeparatorChars::from_msh('|', "abcdef"), (SeparatorChars{'|', 'a', 'b', 'c', 'd'}));
}

TEST(Hl7Model, NonAsciiSeparatorsSplitAndJoin) {
  const SeparatorChars seps{'\xa6', '\xac', '\xb1', '\\', '\xa7'};  // ¦ ¬ ± \ §
  const std::string line = "ZZZ\xa6" "a\xac" "b\xa7" "c\xb1" "d\xa6\xa6" "e";
  const Segment s = Segment::parse(line, seps);
  EXPECT_EQ(s.field_keys(), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(s.fields.find(1)->component_value(2), "b");
  EXPECT_EQ(s.to_hl7(seps), line);
  // Writing the same tree with the default set converts the line to the usual separators.
  EXPECT_EQ(s.to_hl7(kDefault), "ZZZ|a^b&c~d||e");
}

}  // namespace
