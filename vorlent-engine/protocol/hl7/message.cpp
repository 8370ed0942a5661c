#include "protocol/hl7/message.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <atomic>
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

namespace {

std::atomic<std::size_t> g_parse_budget{kDefaultParseBudget};
std::atomic<std::size_t> g_parse_in_use{0};
std::atomic<std::size_t> g_parse_peak{0};

// Takes `bytes` of the budget when they fit what is left of it.
bool take_parse_memory(std::size_t bytes) noexcept {
  const std::size_t budget = g_parse_budget.load(std::memory_order_relaxed);
  std::size_t now = g_parse_in_use.load(std::memory_order_relaxed);
  do {
    if (bytes > budget || now > budget - bytes) return false;
  } while (!g_parse_in_use.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  const std::size_t held = now + bytes;
  std::size_t peak = g_parse_peak.load(std::memory_order_relaxed);
  while (peak < held && !g_parse_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
  return true;
}

void give_back_parse_memory(std::size_t bytes) noexcept {
  g_parse_in_use.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace

std::size_t set_parse_budget(std::size_t bytes) { return g_parse_budget.exchange(bytes); }
std::size_t parse_budget() { return g_parse_budget.load(); }
std::size_t parse_memory_in_use() { return g_parse_in_use.load(); }
std::size_t parse_memory_peak() { return g_parse_peak.load(); }
void reset_parse_memory_peak() { g_parse_peak.store(g_parse_in_use.load()); }

struct Message::Kept {
  // The received bytes and kPadding readable bytes after them.
  static constexpr std::size_t kPadding = 64;
  // What the copy costs of the parse budget (with the record and its control block).
  static constexpr std::size_t share_of_copy(std::size_t bytes) noexcept { return bytes + kPadding + 256; }
  char* bytes = nullptr;
  std::size_t size = 0;
  // The rows, written in place (views and literals only, so they are freed
  // without being destroyed).
  Entry* rows = nullptr;
  std::size_t rows_room = 0;
  std::size_t rows_used = 0;
  // `bytes` is what to_hl7() writes for the message as parsed.
  bool as_received = false;
  // The part of the parse budget held; the copy's share is taken before.
  std::size_t share = 0;

  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  Kept(std::string_view received, std::size_t copy_share)
      : bytes(static_cast<char*>(util::cached_allocate(received.size() + kPadding))),
        size(received.size()),
        share(copy_share) {
    std::memcpy(bytes, received.data(), size);
    std::memset(bytes + size, 0, kPadding);
  }
  ~Kept() {
    if (rows) util::cached_deallocate(rows, rows_room * sizeof(Entry));
    util::cached_deallocate(bytes, size + kPadding);
    give_back_parse_memory(share);
  }
  bool take(std::size_t more) noexcept {
    if (!take_parse_memory(more)) return false;
    share += more;
    return true;
  }
  // Takes `more` in place of `less` (given back), or changes nothing when
  // `more` does not fit.
  bool take_instead(std::size_t more, std::size_t less) noexcept {
    if (more <= less) {
      give_back(less - more);
      return true;
    }
    return take(more - less);
  }
  void give_back(std::size_t less) noexcept {
    share -= less;
    give_back_parse_memory(less);
  }
  std::string_view text() const noexcept { return {bytes, size}; }
};

boost::system::result<Message, Hl7Error> Message::parse(std::string_view received, std::size_t* need) {
  // What one kept line costs besides its rows: its place in the line index
  // (room for up to three while the index grows), its rows' bounds, both freed
  // when the parse ends, and its segment.
  constexpr std::size_t kTransientLineBytes = 3 * sizeof(std::string_view) + sizeof(Segment::SegmentRows);
  constexpr std::size_t kLineBytes = kTransientLineBytes + sizeof(Segment);
  // Lines are taken from the budget in steps: room for this many first.
  constexpr std::size_t kFirstLines = 256;
  // Lines whose index and bounds the parse keeps in its own frame.
  constexpr std::size_t kInlineLines = 64;
  // Rows are written in place, with room for as many as the separators can
  // give, while that room stays below this; above it they are counted first.
  constexpr std::size_t kMaxRoomInPlace = std::size_t{16} << 20;
  const std::size_t budget = parse_budget();
  // A refusal: TooLarge when `bytes` are more than the whole budget.
  const auto refuse = [&](std::size_t bytes) {
    if (bytes > budget) return Hl7Error::TooLarge;
    if (need) *need = bytes;
    return Hl7Error::Busy;
  };

  const std::size_t copy_share = Kept::share_of_copy(received.size()) + kFirstLines * kLineBytes;
  if (!take_parse_memory(copy_share)) return refuse(copy_share);
  auto kept = std::allocate_shared<Kept>(util::CachingAllocator<Kept>(), received, copy_share);
  // Gives back the part of the share that the parse's own buffers held, once
  // they are freed (it is declared before them).
  struct Transient {
    Kept* kept = nullptr;
    std::size_t bytes = 0;
    ~Transient() {
      if (kept) kept->give_back(bytes);
    }
  } transient;
  const std::string_view text = kept->text();
  // Cut at CR; keep the non-empty lines that are not batch envelope lines.
  boost::container::small_vector<std::string_view, kInlineLines> lines;
  std::size_t header = std::string_view::npos;
  std::size_t line_bytes = 0;  // the kept lines with their CRs
  std::size_t line_room = kFirstLines;
  // When a step of lines is refused: what the message would hold with the
  // smallest step, the least it needs of the budget, alone or not.
  std::size_t short_of = 0;
  const auto keep = [&](std::size_t from, std::size_t to) {
    const std::string_view line = text.substr(from, to - from);
    if (line.empty() || is_batch_envelope(line)) return true;
    if (lines.size() == line_room) [[unlikely]] {
      // Twice the room, or as much again as the first step when that does not fit.
      std::size_t more = line_room;
      if (!kept->take(more * kLineBytes)) {
        more = kFirstLines;
        if (!kept->take(more * kLineBytes)) {
          short_of = kept->share + more * kLineBytes;
          return false;
        }
      }
      line_room += more;
    }
    if (header == std::string_view::npos && starts_with(line, "MSH")) header = lines.size();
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
        if (!keep(pos, end)) return refuse(short_of);
        pos = end + 1;
      }
    }
    add_lanes();
    if (!keep(pos, text.size())) return refuse(short_of);
  } else
#endif
  {
    while (pos <= text.size()) {
      const void* hit = pos < text.size() ? std::memchr(text.data() + pos, '\r', text.size() - pos) : nullptr;
      const std::size_t end =
          hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
      if (!keep(pos, end)) return refuse(short_of);
      if (!hit) break;
      pos = end + 1;
    }
  }
  if (header == std::string_view::npos) return Hl7Error::NoMsh;

  // The lines' bookkeeping holds more of the budget than the lines need; and
  // up to kInlineLines its buffers live in the parse's own frame. That part
  // goes back as the rows take theirs.
  const bool inline_lines = lines.size() <= kInlineLines;
  const std::size_t unneeded =
      (line_room - lines.size()) * kLineBytes + (inline_lines ? lines.size() * kTransientLineBytes : 0);

  // One table for every segment: the header's rows first, then the others'.
  // `row_bound` gives the most rows the lines can give (one per separator,
  // with the separators the header declares, and two per line). When room for
  // that many is small and fits the budget, it is taken; otherwise the rows
  // are counted first by the pass that writes them, and room for exactly that
  // many is taken, or the message is refused. The rows are then written in
  // place.
  Message m;
  const std::string_view head = lines[header];
  const std::size_t bound = (separators != std::string_view::npos ? separators + 2 * lines.size()
                                                                  : row_bound(text, declared(head), lines.size())) +
                            3;
  boost::container::small_vector<Segment::SegmentRows, kInlineLines> rows(lines.size());
  const std::span<const std::string_view> all(lines.data(), lines.size());
  const std::span<Segment::SegmentRows> all_rows(rows.data(), rows.size());
  std::size_t room = bound + 1;
  if (room * sizeof(Entry) > kMaxRoomInPlace || !kept->take_instead(room * sizeof(Entry), unneeded)) {
    kept->give_back(unneeded);
    const SeparatorChars seps = declared(head);
    room = Segment::count_header_rows(head) + Segment::count_line_rows(all.first(header), seps) +
           Segment::count_line_rows(all.subspan(header + 1), seps) + 1;
    if (!kept->take(room * sizeof(Entry))) return refuse(kept->share + room * sizeof(Entry));
  }
  kept->rows_room = room;
  kept->rows = static_cast<Entry*>(util::cached_allocate(kept->rows_room * sizeof(Entry)));
  // Written back, the segments give the received bytes when the header comes
  // first, every line ends in CR, none was dropped and each reads back as it is.
  bool as_written = header == 0 && line_bytes == text.size() && !text.empty() && text.back() == '\r';
  std::size_t n = Segment::parse_header_in_place(kept->rows, head, m.separators, as_written);
  const std::size_t header_end = n;
  n = Segment::parse_lines_in_place(kept->rows, n, all.first(header), m.separators, all_rows.first(header),
                                    as_written);
  kept->rows_used = Segment::parse_lines_in_place(kept->rows, n, all.subspan(header + 1), m.separators,
                                                  all_rows.subspan(header + 1), as_written);
  kept->as_received = as_written;
  const Entry* const table = kept->rows;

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
  transient.kept = kept.get();
  transient.bytes = inline_lines ? 0 : lines.size() * kTransientLineBytes;
  m.kept_ = std::move(kept);
  return m;
}

Message Message::header_of(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\r', pos), text.size());
    if (starts_with(text.substr(pos, end - pos), "MSH")) {
      Message m;
      m.segments.push_back(
          Segment::parse_header(text.substr(pos, std::min(end - pos, kHeaderBytes)), m.separators));
      return m;
    }
    pos = end + 1;
  }
  return create();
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
