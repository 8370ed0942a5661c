#include "protocol/hl7/message.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstring>

#include "protocol/hl7/mllp.hpp"

namespace vorlent::protocol::hl7 {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_batch_envelope(std::string_view line) {
  const std::string_view head = line.substr(0, 3);
  return head == "FHS" || head == "BHS" || head == "BTS" || head == "FTS";
}

}  // namespace

Message Message::create() {
  Message m;
  m.segments.push_back(Segment::create("MSH"));
  return m;
}

struct Message::Kept {
  std::string bytes;
  EntryVector table;
};

boost::system::result<Message, Hl7Error> Message::parse(std::string_view received) {
  // What one kept line costs besides its rows: its place in the line index
  // (room for twice as many while the index grows), its rows' bounds and its
  // segment.
  constexpr std::size_t kLineBytes = 2 * sizeof(std::string_view) + sizeof(Segment::SegmentRows) + sizeof(Segment);
  const std::size_t budget = parse_budget(received.size());
  auto kept = std::make_shared<Kept>();
  kept->bytes.assign(received);
  const std::string_view text = kept->bytes;
  // Cut at CR; keep the non-empty lines that are not batch envelope lines.
  boost::container::small_vector<std::string_view, 64> lines;
  std::size_t header = std::string_view::npos;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const void* hit = pos < text.size() ? std::memchr(text.data() + pos, '\r', text.size() - pos) : nullptr;
    const std::size_t end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && !is_batch_envelope(line)) {
      if (header == std::string_view::npos && starts_with(line, "MSH")) header = lines.size();
      if ((lines.size() + 1) * kLineBytes > budget) return Hl7Error::TooLarge;
      lines.push_back(line);
    }
    if (!hit) break;
    pos = end + 1;
  }
  if (header == std::string_view::npos) return Hl7Error::NoMsh;

  // One table for every segment: the header's rows first, then the others'.
  // It gets room at once for the most rows the lines can give (`row_bound`:
  // one per separator and line, with the separators the header declares, and
  // the header's first three), within what the budget leaves for rows, and
  // does not grow beyond that: a message that needs more rows is refused.
  const std::size_t max_rows = (budget - lines.size() * kLineBytes) / sizeof(Entry);
  Message m;
  EntryVector& table = kept->table;
  const std::string_view head = lines[header];
  const char fs = head.size() > 3 ? head[3] : '|';
  const std::string_view encoding = head.size() > 4 ? head.substr(4, head.find(fs, 4) - 4) : std::string_view();
  table.reserve(std::min(max_rows, row_bound(text, SeparatorChars::from_msh(fs, encoding), lines.size()) + 3));
  if (!Segment::parse_header_into(table, head, m.separators, max_rows)) return Hl7Error::TooLarge;
  const std::size_t header_end = table.size();
  boost::container::small_vector<Segment::SegmentRows, 64> rows(lines.size());
  const std::span<const std::string_view> all(lines.data(), lines.size());
  const std::span<Segment::SegmentRows> all_rows(rows.data(), rows.size());
  if (!Segment::parse_lines_into(table, all.first(header), m.separators, all_rows.first(header), max_rows) ||
      !Segment::parse_lines_into(table, all.subspan(header + 1), m.separators, all_rows.subspan(header + 1),
                                 max_rows)) {
    return Hl7Error::TooLarge;
  }

  const auto segment_of = [&](std::size_t begin, std::size_t end, bool is_msh) {
    Segment s;
    s.fields = FieldTable::borrowed(std::span<const Entry>(table.data() + begin, end - begin));
    s.is_msh = is_msh;
    return s;
  };
  m.segments.reserve(lines.size());
  m.segments.push_back(segment_of(0, header_end, true));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != header) m.segments.push_back(segment_of(rows[i].begin, rows[i].end, rows[i].is_msh));
  }
  m.kept_ = std::move(kept);
  return m;
}

std::optional<std::string_view> Message::extract_first_llp_segment(std::string_view text, bool content_only) {
  const auto block = mllp::find_block(text);
  if (!block) return std::nullopt;
  if (content_only) return text.substr(block->start + 1, block->end - block->start - 1);
  return text.substr(block->start, block->end + 2 - block->start);
}

boost::system::result<Message, Hl7Error> Message::parse_llp(std::string_view text) {
  const bool has_start = text.find(mllp::kStart) != std::string_view::npos;
  const bool has_end = text.find(mllp::kEnd) != std::string_view::npos;
  std::optional<std::string_view> content;
  std::string framed;
  if (has_start && has_end) {
    content = extract_first_llp_segment(text, true);
  } else {
    framed.reserve(text.size() + 3);
    if (!has_start) framed.push_back(mllp::kStart);
    framed.append(text);
    if (!has_end) framed.append(mllp::kEnd);
    content = extract_first_llp_segment(framed, true);
  }
  if (!content) return Hl7Error::InvalidLlp;
  return parse(*content);
}

std::string Message::to_hl7() const {
  std::string out;
  std::size_t estimate = 0;
  for (const Segment& s : segments) {
    for (const Entry& e : s.fields.entries()) estimate += e.text.size() + 1;
    estimate += segment_terminator.size();
  }
  out.reserve(estimate + estimate / 8);
  for (const Segment& s : segments) {
    s.append_hl7(out, separators);
    out += segment_terminator;
  }
  return out;
}

const Segment* Message::segment(std::string_view name) const {
  const std::string upper = upper_latin1(name);
  for (const Segment& s : segments) {
    if (s.name() == upper) return &s;
  }
  return nullptr;
}

Segment* Message::segment(std::string_view name) {
  return const_cast<Segment*>(static_cast<const Message*>(this)->segment(name));
}

Segment& Message::segment_mut_or_add(std::string_view name) {
  if (Segment* s = segment(name)) return *s;
  segments.push_back(Segment::create(name));
  return segments.back();
}

std::string Message::hl7_version() const {
  const Segment* msh = segment("MSH");
  const std::string_view v = msh ? msh->field_value(12) : std::string_view();
  return v.empty() ? std::string("2.5.1") : std::string(v);
}

bool Message::is_ack() const {
  const Segment* msh = segment("MSH");
  return msh && msh->field_value(9) == "ACK";
}

bool Message::bidirectional_enabled() const {
  const Segment* msh = segment("MSH");
  return msh && msh->field_value(9) == "QBP";
}

bool Message::has_error() const {
  if (segment("ERR")) return true;
  if (const Segment* msa = segment("MSA")) {
    const std::string_view code = msa->field_value(1);
    return code != "AA" && code != "CA";
  }
  return false;
}

std::optional<std::string> Message::error_message() const {
  if (!has_error()) return std::nullopt;
  const Segment* s = segment("ERR");
  if (!s) s = segment("MSA");
  return s->to_hl7(separators);
}

}  // namespace vorlent::protocol::hl7
