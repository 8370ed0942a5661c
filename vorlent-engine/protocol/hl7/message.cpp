#include "protocol/hl7/message.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "protocol/hl7/mllp.hpp"
#include "util/block_cache.hpp"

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
  // The received bytes and kPadding readable bytes after them.
  static constexpr std::size_t kPadding = 64;
  char* bytes = nullptr;
  std::size_t size = 0;
  // The rows: counted into `table` while a message may need more than its
  // budget allows, else written in place at `rows` (views and literals only,
  // so they are freed without being destroyed).
  EntryVector table;
  Entry* rows = nullptr;
  std::size_t rows_room = 0;
  std::size_t rows_used = 0;
  // `bytes` is what to_hl7() writes for the message as parsed.
  bool as_received = false;

  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  explicit Kept(std::string_view received) : bytes(static_cast<char*>(util::cached_allocate(received.size() + kPadding))), size(received.size()) {
    std::memcpy(bytes, received.data(), size);
    std::memset(bytes + size, 0, kPadding);
  }
  ~Kept() {
    if (rows) util::cached_deallocate(rows, rows_room * sizeof(Entry));
    util::cached_deallocate(bytes, size + kPadding);
  }
  std::string_view text() const noexcept { return {bytes, size}; }
};

boost::system::result<Message, Hl7Error> Message::parse(std::string_view received) {
  // What one kept line costs besides its rows: its place in the line index
  // (room for twice as many while the index grows), its rows' bounds and its
  // segment.
  constexpr std::size_t kLineBytes = 2 * sizeof(std::string_view) + sizeof(Segment::SegmentRows) + sizeof(Segment);
  const std::size_t budget = parse_budget(received.size());
  auto kept = std::allocate_shared<Kept>(util::CachingAllocator<Kept>(), received);
  const std::string_view text = kept->text();
  // Cut at CR; keep the non-empty lines that are not batch envelope lines.
  boost::container::small_vector<std::string_view, 64> lines;
  std::size_t header = std::string_view::npos;
  std::size_t line_bytes = 0;  // the kept lines with their CRs
  const auto keep = [&](std::size_t from, std::size_t to) {
    const std::string_view line = text.substr(from, to - from);
    if (line.empty() || is_batch_envelope(line)) return true;
    if (header == std::string_view::npos && starts_with(line, "MSH")) header = lines.size();
    if ((lines.size() + 1) * kLineBytes > budget) return false;
    lines.push_back(line);
    line_bytes += line.size() + 1;
    return true;
  };
  // The header's separators: those of the first line beginning "MSH".
  const auto declared = [](std::string_view head) {
    const char fs = head.size() > 3 ? head[3] : '|';
    const std::string_view encoding = head.size() > 4 ? head.substr(4, head.find(fs, 4) - 4) : std::string_view();
    return SeparatorChars::from_msh(fs, encoding);
  };
  std::size_t separators = std::string_view::npos;  // bytes that are one of the header's separators
  std::size_t pos = 0;
#if defined(__SSE2__)
  if (starts_with(text, "MSH")) {
    // The header comes first: its separators are counted in the pass that cuts
    // the lines, 64 bytes at a time (the received bytes are followed by room).
    const SeparatorChars seps = declared(text.substr(0, std::min(text.find('\r'), text.size())));
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i m1 = _mm_set1_epi8(seps.subcomponent);
    const __m128i m2 = _mm_set1_epi8(seps.component);
    const __m128i m3 = _mm_set1_epi8(seps.repetition);
    const __m128i m4 = _mm_set1_epi8(seps.field);
    // Each byte lane counts its hits (a hit is -1) for up to 63 blocks of 4,
    // then the lanes are summed.
    separators = 0;
    __m128i lanes = _mm_setzero_si128();
    const auto add_lanes = [&] {
      const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
      separators += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                    static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
      lanes = _mm_setzero_si128();
    };
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (std::size_t base = 0, blocks = 0; base < text.size(); base += 64) {
      std::uint64_t ends = 0;
      for (int part = 0; part < 4; ++part) {
        const std::size_t at = base + 16 * static_cast<std::size_t>(part);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, m1), _mm_cmpeq_epi8(v, m2)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, m3), _mm_cmpeq_epi8(v, m4)));
        __m128i end_hit = _mm_cmpeq_epi8(v, cr);
        if (at + 16 > text.size()) {
          // Lanes at or past the end of the text are not counted.
          const std::size_t left = text.size() > at ? text.size() - at : 0;
          const __m128i inside = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(left)));
          hit = _mm_and_si128(hit, inside);
          end_hit = _mm_and_si128(end_hit, inside);
        }
        lanes = _mm_sub_epi8(lanes, hit);
        ends |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(end_hit))) << (16 * part);
      }
      if (++blocks == 63) {
        add_lanes();
        blocks = 0;
      }
      for (; ends != 0; ends &= ends - 1) {
        const std::size_t end = base + static_cast<std::size_t>(__builtin_ctzll(ends));
        if (!keep(pos, end)) return Hl7Error::TooLarge;
        pos = end + 1;
      }
    }
    add_lanes();
    if (!keep(pos, text.size())) return Hl7Error::TooLarge;
  } else
#endif
  {
    while (pos <= text.size()) {
      const void* hit = pos < text.size() ? std::memchr(text.data() + pos, '\r', text.size() - pos) : nullptr;
      const std::size_t end =
          hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
      if (!keep(pos, end)) return Hl7Error::TooLarge;
      if (!hit) break;
      pos = end + 1;
    }
  }
  if (header == std::string_view::npos) return Hl7Error::NoMsh;

  // One table for every segment: the header's rows first, then the others'.
  // `row_bound` gives the most rows the lines can give (one per separator,
  // with the separators the header declares, and two per line). When that
  // fits what the budget leaves for rows, the rows are written in place
  // without counting; otherwise they are counted into a table that never
  // grows beyond the budget, and a message that needs more is refused.
  const std::size_t max_rows = (budget - lines.size() * kLineBytes) / sizeof(Entry);
  Message m;
  const std::string_view head = lines[header];
  const std::size_t bound = (separators != std::string_view::npos ? separators + 2 * lines.size()
                                                                  : row_bound(text, declared(head), lines.size())) +
                            3;
  boost::container::small_vector<Segment::SegmentRows, 64> rows(lines.size());
  const std::span<const std::string_view> all(lines.data(), lines.size());
  const std::span<Segment::SegmentRows> all_rows(rows.data(), rows.size());
  const Entry* table = nullptr;
  std::size_t header_end = 0;
  if (bound < max_rows) {
    kept->rows_room = bound + 1;
    kept->rows = static_cast<Entry*>(util::cached_allocate(kept->rows_room * sizeof(Entry)));
    // Written back, the segments give the received bytes when the header comes
    // first, every line ends in CR, none was dropped and each reads back as it is.
    bool as_written = header == 0 && line_bytes == text.size() && !text.empty() && text.back() == '\r';
    std::size_t n = Segment::parse_header_in_place(kept->rows, head, m.separators, as_written);
    header_end = n;
    n = Segment::parse_lines_in_place(kept->rows, n, all.first(header), m.separators, all_rows.first(header),
                                      as_written);
    kept->rows_used = Segment::parse_lines_in_place(kept->rows, n, all.subspan(header + 1), m.separators,
                                                    all_rows.subspan(header + 1), as_written);
    kept->as_received = as_written;
    table = kept->rows;
  } else {
    EntryVector& counted = kept->table;
    counted.reserve(std::min(max_rows, bound));
    if (!Segment::parse_header_into(counted, head, m.separators, max_rows)) return Hl7Error::TooLarge;
    header_end = counted.size();
    if (!Segment::parse_lines_into(counted, all.first(header), m.separators, all_rows.first(header), max_rows) ||
        !Segment::parse_lines_into(counted, all.subspan(header + 1), m.separators, all_rows.subspan(header + 1),
                                   max_rows)) {
      return Hl7Error::TooLarge;
    }
    table = counted.data();
  }

  // Each segment is made in its place in the list.
  const auto add_segment = [&](std::size_t begin, std::size_t end, bool is_msh) {
    Segment& s = m.segments.emplace_back();
    s.fields = FieldTable::borrowed(std::span<const Entry>(table + begin, end - begin));
    s.is_msh = is_msh;
  };
  m.segments.reserve(lines.size());
  add_segment(0, header_end, true);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != header) add_segment(rows[i].begin, rows[i].end, rows[i].is_msh);
  }
  m.kept_ = std::move(kept);
  return m;
}

std::optional<std::string_view> Message::received_hl7() const {
  if (!kept_ || !kept_->as_received || segment_terminator != "\r" || segments.empty()) return std::nullopt;
  // Unchanged: the segments still read the whole table in order (a changed
  // segment owns its rows, a reply built from this message its own header).
  const Entry* next = kept_->rows;
  for (const Segment& s : segments) {
    const auto rows = s.fields.entries();
    if (rows.data() != next) return std::nullopt;
    next += rows.size();
  }
  if (next != kept_->rows + kept_->rows_used) return std::nullopt;
  const Segment& head = segments.front();
  if (!head.is_msh || head.field_value(1).size() != 1 || separators.field != head.field_value(1)[0] ||
      !(SeparatorChars::from_msh(separators.field, head.field_value(2)) == separators)) {
    return std::nullopt;
  }
  return kept_->text();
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
  append_hl7(out);
  return out;
}

void Message::append_hl7(std::string& out) const {
  std::size_t estimate = 0;
  for (const Segment& s : segments) {
    for (const Entry& e : s.fields.entries()) estimate += e.text.size() + 1;
    estimate += segment_terminator.size();
  }
  out.reserve(out.size() + estimate + estimate / 8);
  for (const Segment& s : segments) {
    s.append_hl7(out, separators);
    out += segment_terminator;
  }
}

const Segment* Message::segment(std::string_view name) const {
  // Names asked for are mostly upper case ASCII already.
  const bool upper = std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return !(c >= 'a' && c <= 'z') && c < 0xDF;
  });
  std::string upper_copy;
  if (!upper) upper_copy = upper_latin1(name);
  const std::string_view key = upper ? name : std::string_view(upper_copy);
  for (const Segment& s : segments) {
    if (s.name() == key) return &s;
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
