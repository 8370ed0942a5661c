#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "protocol/hl7/message.hpp"
#include "protocol/parsed_hl7.hpp"

namespace {

using namespace vorlent::protocol::hl7;

using vorlent::test::parsed;

std::vector<std::string> names(const Message& m) {
  std::vector<std::string> out;
  for (const auto& s : m.segments) out.emplace_back(s.name());
  return out;
}

TEST(Hl7Message, NewMessageIsABareHeader) {
  const Message m = Message::create();
  EXPECT_EQ(m.to_hl7(), "MSH|^~\\&\r");
  EXPECT_EQ(m.hl7_version(), "2.5.1");
  EXPECT_EQ(Message{}.to_hl7(), "");
}

TEST(Hl7Message, ParseAndWriteBack) {
  struct Case { const char* text; const char* written; };
  const Case cases[] = {
      {"MSH|^~\\&|A|B\rPID|1|\r", "MSH|^~\\&|A|B\rPID|1\r"},
      {"MSH|^~\\&|A\r\r\rPID|1\r\r", "MSH|^~\\&|A\rPID|1\r"},           // empty lines dropped
      {"MSH|^~\\&|A\rPID|1", "MSH|^~\\&|A\rPID|1\r"},                   // no final CR
      {"PID|1\rMSH|^~\\&|A", "MSH|^~\\&|A\rPID|1\r"},                   // header first
      {"MSH|^~\\&|A\r\nPID|1\r\n", "MSH|^~\\&|A\r\nPID|1\r\n\r"},        // LF is data
      {"FHS|^~\\&\rBHS|^~\\&\rMSH|^~\\&|A\rPID|1\rBTS|1\rFTS|1\r", "MSH|^~\\&|A\rPID|1\r"},
      {"MSH#$%*!#A$1#B\rPID#x$y", "MSH#$%*!#A$1#B\rPID#x$y\r"},        // other separators
      {"MSH", "MSH|\r"},
      // A second message in the same block keeps its header text.
      {"MSH|^~\\&|A|B\rPID|1\rMSH|^~\\&|C|D\rPID|2\r", "MSH|^~\\&|A|B\rPID|1\rMSH|^~\\&|C|D\rPID|2\r"},
      {"MSH|^~\\&|A\rMSH^X|B|C\r", "MSH|^~\\&|A\rMSH^X|B|C\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text).to_hl7(), c.written) << c.text;
}

TEST(Hl7Message, LineFeedsStayInSegmentNames) {
  const Message m = parsed("MSH|^~\\&|A\r\nPID|1\r\n");
  EXPECT_EQ(names(m), (std::vector<std::string>{"MSH", "\nPID", "\n"}));
  EXPECT_EQ(m.segment("PID"), nullptr);
  // Without CR the whole text is one header line.
  const Message lf = parsed("MSH|^~\\&|A\nPID|1\n");
  EXPECT_EQ(lf.segments.size(), 1u);
  EXPECT_EQ(lf.segments[0].field_value(3), "A\nPID");
}

TEST(Hl7Message, MissingHeaderFails) {
  for (const char* text : {"", "PID|1\r", "msh|^~\\&|A\r", "\r\r"}) {
    auto r = Message::parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), Hl7Error::NoMsh);
    auto l = Message::parse_llp(text);
    ASSERT_FALSE(l.has_value()) << text;
    EXPECT_EQ(l.error(), std::string_view(text).empty() ? Hl7Error::InvalidLlp : Hl7Error::NoMsh) << text;
  }
}

TEST(Hl7Message, HeaderPositions) {
  const Message other = parsed("MSH#$%*!#A$1#B");
  EXPECT_EQ(other.separators, (SeparatorChars{'#', '$', '%', '*', '!'}));
  EXPECT_EQ(other.segments[0].fields.find(3)->component_value(2), "1");

  struct Case { const char* header; const char* msh2; const char* msh3; const char* msh4; };
  const Case cases[] = {
      {"MSH|^~\\&|LAB|DEV||X", "^~\\&", "LAB", "DEV"},
      {"MSH|^~\\&#|A|B", "^~\\&#", "A", "B"},  // five encoding characters: A stays MSH-3
      {"MSH|^~\\|A|B", "^~\\", "A", "B"},      // three: MSH-2 ends at the field separator
      {"MSH||A", "", "A", ""},
  };
  for (const auto& c : cases) {
    const Message m = parsed(c.header);
    const Segment& h = m.segments[0];
    EXPECT_EQ(h.field_value(1), "|") << c.header;
    EXPECT_EQ(h.field_value(2), c.msh2) << c.header;
    EXPECT_EQ(h.field_value(3), c.msh3) << c.header;
    EXPECT_EQ(h.field_value(4), c.msh4) << c.header;
    EXPECT_EQ(m.to_hl7(), std::string(c.header) + "\r");
  }
  EXPECT_EQ(parsed("MSH|^~\\&#|A").separators, SeparatorChars{});
  EXPECT_EQ(parsed("MSH|^~\\|A").separators.subcomponent, '&');
}

TEST(Hl7Message, ParseLlpFindsTheFirstBlock) {
  struct Case { std::string text; std::optional<std::string> msh3; };
  const Case cases[] = {
      {"\x0bMSH|^~\\&|A\x1c\r", "A"},
      {"MSH|^~\\&|A", "A"},                                   // bare text
      {"\x0bMSH|^~\\&|A", "A"},                               // start only
      {"MSH|^~\\&|A\x1c\r", "A"},                             // end only
      {"\x0bMSH|^~\\&|A\x1c\r\x0bMSH|^~\\&|B\x1c\r", "A"},    // first of two
      {"junk\x0bMSH|^~\\&|C\x1c\rjunk", "C"},
      {"\x0b\x1c\r", std::nullopt},
      {"", std::nullopt},
      {"\x1c\rMSH|^~\\&|A\x0b", std::nullopt},                // VT after FS CR
  };
  for (const auto& c : cases) {
    auto r = Message::parse_llp(c.text);
    if (c.msh3) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->segments[0].field_value(3), *c.msh3);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), Hl7Error::InvalidLlp);
    }
  }
}

TEST(Hl7Message, ExtractFirstLlpSegment) {
  const std::string text = "x\x0b\x1c\rA\x1c\ry";
  EXPECT_EQ(Message::extract_first_llp_segment(text, true), "\x1c\rA");  // shortest non-empty run
  EXPECT_EQ(Message::extract_first_llp_segment(text, false), "\x0b\x1c\rA\x1c\r");
  EXPECT_EQ(Message::extract_first_llp_segment("\x0b\x1c\r", true), std::nullopt);
  EXPECT_EQ(Message::extract_first_llp_segment("\x0bZ\x1c\r", true), "Z");
}

TEST(Hl7Message, SegmentLookup) {
  Message m = parsed("MSH|^~\\&|A\rMSA|AA|1\rpid|1\r");
  ASSERT_NE(m.segment("msa"), nullptr);
  EXPECT_EQ(m.segment("msa")->field_value(2), "1");
  EXPECT_EQ(m.segment("pid"), nullptr);  // stored names compare as they are
  Segment& z = m.segment_mut_or_add("zzz");
  EXPECT_EQ(z.name(), "ZZZ");
  EXPECT_EQ(m.segments.size(), 4u);
  EXPECT_EQ(&m.segment_mut_or_add("MSA"), m.segment("MSA"));
}

TEST(Hl7Message, Questions) {
  struct Case { const char* text; const char* version; bool ack; bool bidi; bool error; std::optional<std::string> msg; };
  const Case cases[] = {
      {"MSH|^~\\&|||||||ORU^R01|1|P|2.3^x", "2.3", false, false, false, std::nullopt},
      {"MSH|^~\\&|||||||QBP^Q11|1|P|", "2.5.1", false, true, false, std::nullopt},
      {"MSH|^~\\&|||||||qbp", "2.5.1", false, false, false, std::nullopt},
      {"MSH|^~\\&|||||||ACK\rMSA|AA|1", "2.5.1", true, false, false, std::nullopt},
      {"MSH|^~\\&|||||||ACK\rMSA|CA|1", "2.5.1", true, false, false, std::nullopt},
      {"MSH|^~\\&|||||||ACK\rMSA|AE|1", "2.5.1", true, false, true, "MSA|AE|1"},
      {"MSH|^~\\&|||||||ACK\rMSA|AR", "2.5.1", true, false, true, "MSA|AR"},
      {"MSH|^~\\&|||||||ACK\rMSA||1", "2.5.1", true, false, true, "MSA||1"},
      {"MSH|^~\\&\rMSA|AE|1\rERR|||207", "2.5.1", false, false, true, "ERR|||207"},
      {"MSH|^~\\&\rMSA|AA|1\rERR|x", "2.5.1", false, false, true, "ERR|x"},
  };
  for (const auto& c : cases) {
    const Message m = parsed(c.text);
    EXPECT_EQ(m.hl7_version(), c.version) << c.text;
    EXPECT_EQ(m.is_ack(), c.ack) << c.text;
    EXPECT_EQ(m.bidirectional_enabled(), c.bidi) << c.text;
    EXPECT_EQ(m.has_error(), c.error) << c.text;
    EXPECT_EQ(m.error_message(), c.msg) << c.text;
  }
  const Message none;  // no segments at all
  EXPECT_FALSE(none.is_ack());
  EXPECT_FALSE(none.bidirectional_enabled());
  EXPECT_FALSE(none.has_error());
  EXPECT_EQ(none.hl7_version(), "2.5.1");
}

// A parsed message views its own copy of the received bytes: the caller's
// buffer may change or go, and segments, fields and messages copied out of it
// stay valid after the message is gone.
TEST(Hl7Message, ParsedTextsOutliveTheReceivedBytesAndTheMessage) {
  std::optional<Segment> segment;
  std::optional<Field> field;
  std::optional<Message> copy;
  {
    std::string bytes = "MSH|^~\\&|LAB\rPID|1||12^^^H~34||DOE^JO&X\r";
    auto m = Message::parse(bytes);
    ASSERT_TRUE(m.has_value());
    bytes.assign(bytes.size(), 'Z');
    EXPECT_EQ(m->segment("PID")->fields.find(5)->component_value(1), "DOE");
    segment = *m->segment("PID");
    field = *m->segments[0].fields.find(3);
    copy = *m;
    const Message moved = std::move(*m);
    EXPECT_EQ(moved.to_hl7(), "MSH|^~\\&|LAB\rPID|1||12^^^H~34||DOE^JO&X\r");
  }
  EXPECT_EQ(segment->to_hl7(SeparatorChars{}), "PID|1||12^^^H~34||DOE^JO&X");
  EXPECT_EQ(field->component_value(1), "LAB");
  EXPECT_EQ(copy->to_hl7(), "MSH|^~\\&|LAB\rPID|1||12^^^H~34||DOE^JO&X\r");
}

// The one-pass field reader gives the tree that splitting level by level gives
// (repetitions, then components with Repetition::parse), also when separators
// coincide or pieces are empty at every level.
TEST(Hl7Message, FieldsReadInOnePassEqualFieldsSplitLevelByLevel) {
  const char* lines[] = {
      "OBX|1|NM|718-7^Hemoglobin^LN||13.5|g/dL|12-16|N|||F",
      "ZZZ|^|~|&|^~&|a~^b|&a^&~|x&&y^^z~~w|~a|a~|||",
      "ZZZ||~~^^&&a|&|^&",
  };
  const SeparatorChars seps_list[] = {SeparatorChars{}, SeparatorChars{'|', '^', '^', '\\', '^'},
                                      SeparatorChars{'|', '&', '~', '\\', '&'}};
  auto split = [](std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (std::size_t pos = 0;;) {
      const std::size_t end = text.find(sep, pos);
      out.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
      if (end == std::string_view::npos) return out;
      pos = end + 1;
    }
  };
  for (const auto& seps : seps_list) {
    for (const char* line : lines) {
      std::string header = "MSH|";
      header += seps.component;
      header += seps.repetition;
      header += seps.escape;
      header += seps.subcomponent;
      const Message m = parsed(header + "\r" + line + "\r");
      ASSERT_EQ(m.separators, seps);
      const Segment& seg = m.segments.at(1);
      EXPECT_EQ(seg, Segment::parse(line, seps)) << line;
      const auto fields = split(line, '|');
      for (std::uint64_t n = 1; n < fields.size(); ++n) {
        const auto f = seg.fields.find(n);
        ASSERT_EQ(f != nullptr, !fields[n].empty()) << line << " field " << n;
        if (!f) continue;
        Field::Repetitions expected;
        const auto reps = split(fields[n], seps.repetition);
        for (std::uint64_t r = 0; r < reps.size(); ++r) {
          if (!reps[r].empty()) expected.append(r + 1, Repetition::parse(reps[r], seps));
        }
        EXPECT_EQ(f->repetitions(), expected) << line << " field " << n;
      }
      EXPECT_EQ(seg.to_hl7(seps), Segment::parse(line, seps).to_hl7(seps)) << line;
    }
  }
}

// The segments of a parsed message read rows of one shared table; changing one
// segment gives it rows of its own and leaves the others and the texts alone,
// also when a field is copied from the same segment.
TEST(Hl7Message, EditingParsedSegments) {
  Message m = parsed("MSH|^~\\&|LAB\rPID|1||12^^^H~34||DOE^JO&X\rOBX|1|NM|a^b\r");
  Segment& pid = m.segments.at(1);
  pid.fields.insert_or_assign(7, *pid.fields.find(3));  // copies a field of the same table
  pid.fields.insert_or_assign(2, *pid.fields.find(5));
  EXPECT_TRUE(pid.fields.erase(1));
  EXPECT_FALSE(pid.fields.erase(4));
  pid.fields.set_empty(9);
  Field f = *pid.fields.find(5);
  f.set_component_value(2, "JAN");
  f.set_component_value(4, "Z");
  pid.fields.insert_or_assign(5, std::move(f));
  EXPECT_EQ(m.to_hl7(),
            "MSH|^~\\&|LAB\rPID||DOE^JO&X|12^^^H~34||DOE^JAN^^Z||12^^^H~34||\rOBX|1|NM|a^b\r");
  m.segment_mut_or_add("MSH").fields.set_value(4, Text("HOSP"));
  EXPECT_EQ(m.segments[0].to_hl7(m.separators), "MSH|^~\\&|LAB|HOSP");
  EXPECT_EQ(m.segments[2].field_value(3), "a");
}

// A hostile message gets at most one row per received byte plus one per
// line, whatever its shape, and writes back no longer than it came.
TEST(Hl7Message, RowsStayWithinTheInputSize) {
  const std::size_t n = 20000;
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string bodies[] = {
      repeat("^", n) + "x", repeat("~", n) + "x", repeat("&", n) + "x", repeat("|", n) + "x",
      repeat("a^", n),      repeat("a~", n),      repeat("a&", n),      repeat("~^&a", n),
      repeat("^&", n) + "x", repeat("~^", n) + "x", repeat("|~", n) + "x", repeat("a", n),
  };
  for (const std::string& body : bodies) {
    const std::string text = "MSH|^~\\&\rZZZ|" + body + "\r";
    const Message m = parsed(text);
    std::size_t rows = 0;
    for (const Segment& s : m.segments) rows += s.fields.entries().size();
    EXPECT_LE(rows, text.size() + 2) << body.substr(0, 8);
    const std::string written = m.to_hl7();
    EXPECT_EQ(written, parsed(written).to_hl7()) << body.substr(0, 8);
    EXPECT_LE(written.size(), text.size()) << body.substr(0, 8);
  }
  // Many positions read back by number.
  const Message wide = parsed("MSH|^~\\&\rZZZ|" + repeat("a^", n) + "b|" + repeat("~", n) + "c\r");
  EXPECT_EQ(wide.segments[1].fields.find(1)->component_value(n + 1), "b");
  EXPECT_EQ(wide.segments[1].fields.find(2)->repetitions().find(n + 1)->to_hl7(SeparatorChars{}), "c");
}

// The received text stands for the written one exactly when writing the
// message back gives it: not when the text ends in separators at any level,
// holds a position of lower separators only, drops lines or reorders them.
TEST(Hl7Message, ReceivedTextStandsForTheWrittenOneOnlyWhenEqual) {
  const std::string head = "MSH|^~\\&|LAB||||20240101||ORU^R01|1|P|2.5.1\r";
  const struct {
    std::string text;
    bool as_received;
  } cases[] = {
      {head + "PID|1||12^^^H~34||DOE^JO&X\rOBX|1|NM|a^b|||^x|~y|&z\r", true},
      {"MSH|\r", true},
      {"MSH|^~\\&\rMSH|^~\\&|X\r", true},
      {head + "PID|1\rMSH\r", true},
      {head + "PID|1", false},              // no CR at the end
      {head + "PID|1\r\r", false},          // an empty line
      {"\r" + head, false},                 // an empty line first
      {"PID|1\r" + head, false},            // the header comes first when written
      {head + "BHS|1\rPID|1\r", false},     // a batch line
      {"MSH\r", false},                     // a bare header is written with "|"
      {"MSH|^~\\&|\r", false},
      {head + "PID|1|\r", false},
      {head + "PID|1^\r", false},
      {head + "PID|1&|2\r", false},
      {head + "PID|a^|2\r", false},
      {head + "PID|a~|2\r", false},
      {head + "PID|1|~|2\r", false},       // a field of one empty repetition
      {head + "PID|1|^&|2\r", false},
      {head + "PID|1|~^~a\r", false},
      {"MSH|M^~\\&\rMSH\r", false},  // a bare MSH whose letters are separators
  };
  for (const auto& c : cases) {
    const Message m = parsed(c.text);
    const auto received = m.received_hl7();
    EXPECT_EQ(received.has_value(), c.as_received) << c.text;
    EXPECT_EQ(m.to_hl7() == c.text, c.as_received) << c.text;
    if (received) EXPECT_EQ(*received, m.to_hl7());
  }

  // A changed message, a copy and a reply are written anew.
  Message m = parsed(cases[0].text);
  ASSERT_TRUE(m.received_hl7());
  EXPECT_FALSE(Message::build_ack(m, "AA", std::nullopt).received_hl7());
  EXPECT_EQ(Message(m).to_hl7(), cases[0].text);
  m.segments[1].fields.set_value(1, Text("2"));
  EXPECT_FALSE(m.received_hl7());
  Message other = parsed(cases[0].text);
  other.separators.component = '#';
  EXPECT_FALSE(other.received_hl7());
  other = parsed(cases[0].text);
  other.segments.pop_back();
  EXPECT_FALSE(other.received_hl7());

  // Random texts of separators, letters and line ends: the received text is
  // given exactly when it is what writing back gives, and the rows equal
  // those that reading each line alone gives.
  std::mt19937 rng(7);
  const std::string_view alphabet = "ab|^~&\\\r";
  for (int round = 0; round < 20000; ++round) {
    std::string text = round % 3 == 0 ? "MSH|^~\\&|" : "MSH|^~\\&\r";
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    if (round % 2 == 0) text += '\r';
    const Message r = parsed(text);
    EXPECT_EQ(r.received_hl7().has_value(), r.to_hl7() == text) << text;
    // The row scanners read whole blocks: the lines are views into a copy with the spare
    // bytes a received block has after it.
    const std::string padded = text + std::string(64, '\0');
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t end = std::min(text.find('\r', pos), text.size());
      if (end > pos) lines.push_back(std::string_view(padded).substr(pos, end - pos));
      pos = end + 1;
    }
    ASSERT_EQ(r.segments.size(), lines.size()) << text;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(r.segments[i], Segment::parse(lines[i], r.separators)) << text;
    }
    // Counting the rows gives exactly what reading them writes (a table of
    // that size is all a large message gets).
    std::size_t rows = 0;
    for (const auto& s : r.segments) rows += s.fields.entries().size();
    EXPECT_EQ(Segment::count_header_rows(lines[0]) +
                  Segment::count_line_rows(std::span(lines).subspan(1), r.separators),
              rows)
        << text;
  }
}

// The parse budget set for one test, and the one before it restored after.
class BudgetOf {
 public:
  explicit BudgetOf(std::size_t bytes) : before_(set_parse_budget(bytes)) { reset_parse_memory_peak(); }
  ~BudgetOf() { set_parse_budget(before_); }

 private:
  std::size_t before_;
};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Lines of `line` (its "#" replaced by a counter) after a header, up to `bytes`.
std::string message_of(std::string_view line, std::size_t bytes) {
  std::string text = "MSH|^~\\&|A|B|C|D|20240101||ORU^R01|1|P|2.5.1\rPID|1||123456^^^HOSP^MR||DOE^JANE\r";
  const std::size_t at = line.find('#');
  for (std::size_t i = 1; text.size() < bytes; ++i) {
    text.append(line.substr(0, at));
    text += std::to_string(i % 1000);
    text.append(line.substr(at + 1));
    text += '\r';
  }
  return text;
}

// Messages of the shapes analyzers send are read whole within the process's
// budget, also when their lines are short or dense with components, and the
// received text is what they forward.
TEST(Hl7Message, RealisticLargeMessagesAreRead) {
  const std::string shapes[] = {
      message_of("OBX|#|NM|X||1", 8 << 20),
      message_of("NTE|1", 4 << 20),
      message_of("OBX|#|CE|A^B^C^D^E^F^G^H^I^J^K^L^M^N^O^P~A^B^C^D^E^F^G^H", 8 << 20),
  };
  reset_parse_memory_peak();
  for (const std::string& text : shapes) {
    const auto m = Message::parse(text);
    ASSERT_TRUE(m.has_value()) << text.substr(90, 80) << ": " << to_string(m.error());
    ASSERT_TRUE(m->received_hl7());
    EXPECT_EQ(*m->received_hl7(), text);
    EXPECT_EQ(m->to_hl7(), text);
    EXPECT_GT(parse_memory_in_use(), text.size());
  }
  EXPECT_EQ(parse_memory_in_use(), 0u);
  EXPECT_LE(parse_memory_peak(), parse_budget());
}

// A message that needs more than the whole budget is refused before it takes
// it, whatever makes it large: rows from separators (in the header or a
// segment, with texts or as bare markers) or empty-looking lines. Real
// segments of the same size stay within it and read back unchanged.
TEST(Hl7Message, AMessageBeyondTheWholeParseBudgetIsRefused) {
  const BudgetOf budget(std::size_t{96} << 20);
  const std::size_t n = 6000000;  // 12 MB of separators
  const std::string head = "MSH|^~\\&|A|B|C|D|20240101||ORU^R01|1|P|2.5.1\r";
  const std::string refused[] = {
      head + "OBX|" + repeat("a|", n) + "\r",
      head + "OBX|" + repeat("^|", n) + "\r",
      head + "OBX|" + repeat("a&", n) + "\r",
      "MSH|^~\\&|" + repeat("a|", n) + "\r",
      head + repeat("a\r", n),
  };
  for (const std::string& text : refused) {
    const auto r = Message::parse(text);
    ASSERT_FALSE(r.has_value()) << text.substr(0, 60);
    EXPECT_EQ(r.error(), Hl7Error::TooLarge);
    EXPECT_EQ(to_string(r.error()),
              "Message holds too many segments, fields or separators to read within its memory budget");
    EXPECT_FALSE(Message::parse_llp("\x0b" + text + "\x1c\r").has_value());
    EXPECT_EQ(parse_memory_in_use(), 0u);
  }
  EXPECT_LE(parse_memory_peak(), parse_budget());

  const std::string oru =
      message_of("OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL|12.0-16.0|N|||F|||20240101120000", 8 << 20);
  const auto m = Message::parse(oru);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->to_hl7(), oru);
  EXPECT_EQ(m->segments.back().fields.find(5)->component_value(1), "13.5");
  // Separators in a few long fields are not what the budget counts: rows are.
  const std::string sparse = head + "OBX|1|ST|X||" + repeat("~", 2 * n) + "x\r";
  const auto s = Message::parse(sparse);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->to_hl7() == sparse);
}

// The budget is one for all messages: what a message holds is taken until it
// and everything built from it are gone, and a message that does not fit what
// is left is refused as Busy with what it needs, then read once that is free.
TEST(Hl7Message, MessagesShareOneParseBudget) {
  const std::string text =
      message_of("OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL|12.0-16.0|N|||F|||20240101120000", 4 << 20);
  auto first = Message::parse(text);
  ASSERT_TRUE(first.has_value());
  const std::size_t one = parse_memory_in_use();
  EXPECT_GT(one, text.size());
  first = Message::create();
  EXPECT_EQ(parse_memory_in_use(), 0u);

  const BudgetOf budget(one + one / 2);
  auto held = Message::parse(text);
  ASSERT_TRUE(held.has_value());
  std::optional<Message> ack = Message::build_ack(*held, "AA", std::nullopt);  // views the request's bytes
  held = Message::create();
  EXPECT_EQ(parse_memory_in_use(), one);
  std::size_t need = 0;
  const auto waiting = Message::parse(text, &need);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error(), Hl7Error::Busy);
  EXPECT_GT(need, parse_budget() - parse_memory_in_use());
  EXPECT_LE(need, parse_budget());
  ack.reset();
  EXPECT_EQ(parse_memory_in_use(), 0u);
  EXPECT_TRUE(Message::parse(text).has_value());
  EXPECT_LE(parse_memory_peak(), parse_budget());
}

// A message that the whole budget takes is never refused as TooLarge while
// other messages hold part of it, whichever step finds too little left (the
// copy, the index of its many short lines, the rows): it is Busy, needing no
// more than the whole budget.
TEST(Hl7Message, AMessageThatFitsTheWholeBudgetIsOnlyBusy) {
  const std::string text = message_of("NTE|1", 1 << 20);
  reset_parse_memory_peak();
  ASSERT_TRUE(Message::parse(text).has_value());
  const BudgetOf budget(parse_memory_peak());
  ASSERT_TRUE(Message::parse(text).has_value());
  const std::string head = "MSH|^~\\&|A|B|C|D|20240101||ORU^R01|1|P|2.5.1\rOBX|1|ED|";
  for (int percent = 5; percent < 100; percent += 5) {
    // Another message holding about `percent` of the budget.
    const auto other =
        Message::parse(head + std::string(parse_budget() / 100 * static_cast<std::size_t>(percent) - 40000, 'x'));
    ASSERT_TRUE(other.has_value()) << percent;
    std::size_t need = 0;
    const auto r = Message::parse(text, &need);
    if (r.has_value()) continue;
    EXPECT_EQ(r.error(), Hl7Error::Busy) << percent << "%: " << debug_string(r.error());
    EXPECT_LE(need, parse_budget()) << percent;
    EXPECT_GT(need, parse_budget() - parse_memory_in_use()) << percent;
  }
  EXPECT_EQ(parse_memory_in_use(), 0u);
}

// What an answer needs of a message that cannot be read whole: its header.
TEST(Hl7Message, HeaderOfAMessage) {
  const Message m = Message::header_of("\rPID|1\rMSH#$%*!#A$1#B#C#D#T##ORU$R01#CTL9#P#2.3\rOBX#1\r");
  ASSERT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segments[0].field_value(10), "CTL9");
  EXPECT_EQ(m.segments[0].fields.find(3)->component_value(2), "1");
  EXPECT_EQ(m.hl7_version(), "2.3");
  EXPECT_EQ(Message::header_of("PID|1\rOBX|1").to_hl7(), Message::create().to_hl7());
  // A header longer than anything real is read as far as its first 8 KiB.
  const Message long_header = Message::header_of("MSH|^~\\&|A|B|" + std::string(1 << 20, 'x') + "\r");
  EXPECT_EQ(long_header.segments[0].field_value(4), "B");
  EXPECT_EQ(long_header.segments[0].field_value(5).size(), Message::kHeaderBytes - 13);
}

}  // namespace
