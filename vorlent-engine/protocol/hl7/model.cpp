#include "protocol/hl7/model.hpp"

#include <array>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlent::protocol::hl7 {
namespace {

// Calls f(number, piece) for every non-empty piece of `text` cut at `sep`,
// numbering every piece (empty ones too) from `first`.
template <class F>
void for_each_piece(std::string_view text, char sep, std::uint64_t first, F&& f) {
  std::uint64_t n = first;
  std::size_t pos = 0;
  for (;;) {
    const void* hit = text.size() > pos ? std::memchr(text.data() + pos, sep, text.size() - pos) : nullptr;
    const std::size_t end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    if (end > pos) f(n, text.substr(pos, end - pos));
    if (!hit) return;
    pos = end + 1;
    ++n;
  }
}

// Writes the children of a map from number 1 to the highest number present,
// `sep` before every position but the first.
template <class Map, class Write>
void join(std::string& out, const Map& map, char sep, Write&& write) {
  std::uint64_t n = 1;
  for (const auto& [key, child] : map) {
    if (key == 0) continue;  // lower levels count from 1
    for (; n < key; ++n) {
      if (n > 1) out.push_back(sep);
    }
    if (n > 1) out.push_back(sep);
    write(child);
    ++n;
  }
}

}  // namespace

SeparatorChars SeparatorChars::from_msh(char field, std::string_view encoding_chars) {
  SeparatorChars s;
  s.field = field;
  if (encoding_chars.size() > 0) s.component = encoding_chars[0];
  if (encoding_chars.size() > 1) s.repetition = encoding_chars[1];
  if (encoding_chars.size() > 2) s.escape = encoding_chars[2];
  if (encoding_chars.size() > 3) s.subcomponent = encoding_chars[3];
  return s;
}

// ---- Component and Repetition (values built on request)

namespace {

// How parsed texts hold their bytes: copies, or views of the parsed bytes.
enum class Hold { Copy, View };

Text text_of(std::string_view piece, Hold hold) { return hold == Hold::View ? Text::borrowed(piece) : Text(piece); }

constexpr std::uint64_t kMaxPosition = 0xFFFFFFFFu;

}  // namespace

Component Component::from_value(std::string_view text) {
  Component c;
  c.subcomponents.append(1, Text(text));
  return c;
}

Component Component::parse(std::string_view text, char subcomponent_separator) {
  Component c;
  for_each_piece(text, subcomponent_separator, 1,
                 [&](std::uint64_t n, std::string_view piece) { c.subcomponents.append(n, Text(piece)); });
  return c;
}

void Component::append_hl7(std::string& out, const SeparatorChars& seps) const {
  join(out, subcomponents, seps.subcomponent, [&](const Text& s) { out += s.view(); });
}

std::string Component::to_hl7(const SeparatorChars& seps) const {
  std::string out;
  append_hl7(out, seps);
  return out;
}

Repetition Repetition::parse(std::string_view text, const SeparatorChars& seps) {
  Repetition r;
  for_each_piece(text, seps.component, 1, [&](std::uint64_t n, std::string_view piece) {
    r.components.append(n, Component::parse(piece, seps.subcomponent));
  });
  return r;
}

void Repetition::append_hl7(std::string& out, const SeparatorChars& seps) const {
  join(out, components, seps.component, [&](const Component& c) { c.append_hl7(out, seps); });
}

std::string Repetition::to_hl7(const SeparatorChars& seps) const {
  std::string out;
  append_hl7(out, seps);
  return out;
}

// ---- Reading text into entries
//
// One pass over the bytes: every separator closes the piece of its level and
// of the levels below it. A non-empty sub-component piece becomes an entry; a
// non-empty piece of a higher level that got no entry below it becomes a marker.

namespace {

// Separator classes; when characters coincide the higher level wins.
enum : std::uint8_t { kText = 0, kSub, kComp, kRep, kField, kEnd };

struct Classes {
  std::uint8_t of[256];
  char chars[4];  // the separator characters (one repeated when fields are not split)
};

Classes classes_of(const SeparatorChars& seps, bool split_fields) {
  Classes k{};
  k.of[static_cast<unsigned char>(seps.subcomponent)] = kSub;
  k.of[static_cast<unsigned char>(seps.component)] = kComp;
  k.of[static_cast<unsigned char>(seps.repetition)] = kRep;
  if (split_fields) k.of[static_cast<unsigned char>(seps.field)] = kField;
  k.chars[0] = seps.subcomponent;
  k.chars[1] = seps.component;
  k.chars[2] = seps.repetition;
  k.chars[3] = split_fields ? seps.field : seps.subcomponent;
  return k;
}

// The state of one pass. `at(i, class)` closes the pieces that the separator
// at offset i ends. Bit 0, 1 and 2 of `nonempty` and `has` stand for the open
// component, repetition and field: whether its piece holds a character so far,
// and whether it got an entry.
template <Hold H>
struct Splitter {
  using Piece = std::conditional_t<H == Hold::View, Entry::View, Entry::Copy>;

  EntryVector& out;
  const char* d;
  std::uint32_t field;
  std::uint32_t r = 1, c = 1, s = 1;
  std::size_t sub_start = 0;
  unsigned nonempty = 0, has = 0;

  // Entries are made from copies of the numbers, so that the state itself
  // never has its address taken and stays in registers.
  __attribute__((always_inline)) void text(std::size_t from, std::size_t to) {
    const std::uint32_t f = field, rn = r, cn = c, sn = s;
    out.emplace_back(Piece{}, d + from, to - from, f, rn, cn, sn);
  }
  __attribute__((always_inline)) void marker(std::uint32_t rn, std::uint32_t cn) {
    const std::uint32_t f = field, zero = 0;
    out.emplace_back(f, rn, cn, zero);
  }
  __attribute__((always_inline)) void close_component() {
    if ((nonempty & ~has) & 1u) {
      marker(r, c);
      has |= 6u;
    }
    nonempty &= ~1u;
    has &= ~1u;
    s = 1;
  }
  __attribute__((always_inline)) void close_repetition() {
    if ((nonempty & ~has) & 2u) {
      marker(r, 0);
      has |= 4u;
    }
    nonempty &= ~2u;
    has &= ~2u;
    c = 1;
  }
  __attribute__((always_inline)) void at(std::size_t i, unsigned cls) {
    if (i != sub_start) {
      text(sub_start, i);
      nonempty = has = 7u;
    }
    sub_start = i + 1;
    switch (cls) {
      case kSub:
        ++s;
        nonempty = 7u;  // the separator is a character of the component
        return;
      case kComp:
        close_component();
        ++c;
        nonempty |= 6u;
        return;
      case kRep:
        close_component();
        close_repetition();
        ++r;
        nonempty |= 4u;
        return;
      default:  // field separator or end
        close_component();
        close_repetition();
        if ((nonempty & ~has) & 4u) marker(0, 0);
        nonempty = has = 0;
        r = 1;
        ++field;
        return;
    }
  }
};

// Calls `at(i, class)` for each separator of `k` in `text`, in order. The
// separators are found 64 bytes at a time; only they cost a step of the pass.
// With `Padded`, the last block reads past the end of the text (into the bytes
// that follow, which the caller guarantees) and leaves those out; without it,
// the last block is copied first.
template <bool Padded, class At>
__attribute__((always_inline)) inline void for_each_separator(std::string_view text, const Classes& k, At&& at) {
  const char* const d = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  const __m128i m1 = _mm_set1_epi8(k.chars[0]);
  const __m128i m2 = _mm_set1_epi8(k.chars[1]);
  const __m128i m3 = _mm_set1_epi8(k.chars[2]);
  const __m128i m4 = _mm_set1_epi8(k.chars[3]);
  const auto separators = [&](const char* p) __attribute__((always_inline)) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, m1), _mm_cmpeq_epi8(v, m2)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, m3), _mm_cmpeq_epi8(v, m4)));
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit)));
  };
  const auto block = [&](const char* p) __attribute__((always_inline)) {
    return separators(p) | separators(p + 16) << 16 | separators(p + 32) << 32 | separators(p + 48) << 48;
  };
  for (std::size_t base = 0; base < size; base += 64) {
    std::uint64_t mask;
    if (Padded || base + 64 <= size) {
      mask = block(d + base);
      if (size - base < 64) mask &= (std::uint64_t{1} << (size - base)) - 1;
    } else {
      char tail[64] = {};
      const std::size_t n = size - base;
      std::memcpy(tail, d + base, n);
      mask = block(tail) & ((std::uint64_t{1} << n) - 1);
    }
    while (mask != 0) {
      const std::size_t i = base + static_cast<std::size_t>(__builtin_ctzll(mask));
      mask &= mask - 1;
      at(i, k.of[static_cast<unsigned char>(d[i])]);
    }
  }
#else
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned cls = k.of[static_cast<unsigned char>(d[i])];
    if (cls != kText) at(i, cls);
  }
#endif
}

// Appends the entries of `text`, its first field numbered `field`, to `out`.
template <Hold H>
void split_as(EntryVector& out, std::string_view text, std::uint32_t field, const Classes& k) {
  Splitter<H> sp{out, text.data(), field};
  for_each_separator<false>(text, k, [&sp](std::size_t i, unsigned cls) __attribute__((always_inline)) {
    sp.at(i, cls);
  });
  sp.at(text.size(), kEnd);
}

std::size_t count_separators(std::string_view text, const Classes& k) {
  const char* const d = text.data();
  const std::size_t size = text.size();
  std::size_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i m1 = _mm_set1_epi8(k.chars[0]);
  const __m128i m2 = _mm_set1_epi8(k.chars[1]);
  const __m128i m3 = _mm_set1_epi8(k.chars[2]);
  const __m128i m4 = _mm_set1_epi8(k.chars[3]);
  // Each byte lane counts its hits (a hit is -1) for up to 255 blocks, then
  // the lanes are summed.
  while (i + 16 <= size) {
    __m128i lanes = _mm_setzero_si128();
    for (int blocks = 0; blocks < 255 && i + 16 <= size; ++blocks, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, m1), _mm_cmpeq_epi8(v, m2)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, m3), _mm_cmpeq_epi8(v, m4)));
      lanes = _mm_sub_epi8(lanes, hit);
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; i < size; ++i) n += k.of[static_cast<unsigned char>(d[i])] != kText;
  return n;
}

void split_into(EntryVector& out, std::string_view text, std::uint32_t field, const Classes& k, Hold hold) {
  if (hold == Hold::View) {
    split_as<Hold::View>(out, text, field, k);
  } else {
    split_as<Hold::Copy>(out, text, field, k);
  }
}

// A header line's MSH-2 (the encoding characters) and what follows it, `fs` being
// its field separator; `has_rest` is false when no separator ends MSH-2.
struct HeaderParts {
  std::string_view encoding;
  std::string_view rest;
  bool has_rest = false;
};

HeaderParts header_parts(std::string_view line, char fs) {
  HeaderParts p;
  if (line.size() > 4) {
    const std::size_t end = line.find(fs, 4);
    if (end == std::string_view::npos) {
      p.encoding = line.substr(4);
    } else {
      p.encoding = line.substr(4, end - 4);
      p.rest = line.substr(end + 1);
      p.has_rest = true;
    }
  }
  return p;
}

// The header layout: `line` begins with "MSH", `fs` is its field separator.
// Fields from MSH-3 on are split with `seps`, or with the separators the header
// declares when `seps` is null.
void header_into(EntryVector& out, std::string_view line, char fs, const SeparatorChars* seps,
                 SeparatorChars& declared, Hold hold) {
  const auto [encoding, rest, has_rest] = header_parts(line, fs);
  declared = SeparatorChars::from_msh(fs, encoding);
  const SeparatorChars& split = seps ? *seps : declared;
  out.emplace_back(Text::literal("MSH"), 0u, 1u, 1u, 1u);
  out.emplace_back(line.size() > 3 && line[3] == fs ? text_of(line.substr(3, 1), hold) : Text(std::string_view(&fs, 1)),
                   1u, 1u, 1u, 1u);
  out.emplace_back(text_of(encoding, hold), 2u, 1u, 1u, 1u);
  if (has_rest) split_into(out, rest, 3, classes_of(split, true), hold);
}

void parse_header_as(EntryVector& out, std::string_view line, SeparatorChars& seps_out, Hold hold) {
  const char fs = line.size() > 3 ? line[3] : '|';
  header_into(out, line, fs, nullptr, seps_out, hold);
}

// Gives whether the line is a header.
bool parse_as(EntryVector& out, std::string_view line, const SeparatorChars& seps, const Classes& k, Hold hold) {
  if (line.size() > 3 && line.substr(0, 3) == "MSH" && line[3] == seps.field) {
    SeparatorChars declared;
    header_into(out, line, seps.field, &seps, declared, hold);
    return true;
  }
  split_into(out, line, 0, k, hold);
  // A header line was read above; here only the bare name "MSH" is one. A name
  // whose first component is MSH (MSH^X) is not: the header form would write
  // its fields 1 and 2 as plain values and lose the rest of the line.
  return line == "MSH";
}

// ---- Reading text into rows in place
//
// The pass of `split_as` writing rows through a pointer: `rows` has room for
// every row. With `Count` the same pass
// only counts the rows (`rows` is not touched), so a table can be made of
// exactly the size the writing pass fills.

// Above every separator class: the level before a text or at the start.
constexpr unsigned kTop = kEnd + 1;

template <bool Count>
struct InPlace {
  Entry* rows;
  const char* d;
  std::uint32_t field;
  std::size_t n = 0;
  std::uint32_t r = 1, c = 1, s = 1;
  std::size_t sub_start = 0;
  unsigned nonempty = 0, has = 0;
  // The level of the last separator of the run since the last text, and
  // whether a run rose in level: writing the rows back drops the lower
  // separators of such a run (a line that ends in separators, a position
  // holding only separators of lower levels), and only those.
  unsigned run = kTop;
  bool rises = false;

  __attribute__((always_inline)) void marker(std::uint32_t rn, std::uint32_t cn) {
    const std::uint32_t f = field, zero = 0;
    if constexpr (!Count) new (rows + n) Entry(f, rn, cn, zero);
    ++n;
  }
  // The marker of the lowest level among `closing` that holds only separators
  // (one at most: the levels above then hold it).
  __attribute__((always_inline)) void close_empty(unsigned closing) {
    const unsigned pending = nonempty & ~has & closing;
    if (pending & 1u) {
      marker(r, c);
      has |= 6u;
    } else if (pending & 2u) {
      marker(r, 0);
      has |= 4u;
    } else if (pending & 4u) {
      marker(0, 0);
    }
  }
  __attribute__((always_inline)) void at(std::size_t i, unsigned cls) {
    if (i != sub_start) {
      const std::uint32_t f = field, rn = r, cn = c, sn = s;
      if constexpr (!Count) new (rows + n) Entry(Entry::View{}, d + sub_start, i - sub_start, f, rn, cn, sn);
      ++n;
      nonempty = has = 7u;
      run = kTop;
    }
    rises |= cls > run;
    run = cls;
    sub_start = i + 1;
    if (cls >= kField) {
      if ((nonempty & ~has) & 7u) [[unlikely]] close_empty(7u);
      nonempty = has = 0;
      r = c = s = 1;
      ++field;
    } else if (cls == kComp) {
      if ((nonempty & ~has) & 1u) [[unlikely]] close_empty(1u);
      nonempty = (nonempty & ~1u) | 6u;
      has &= ~1u;
      s = 1;
      ++c;
    } else if (cls == kRep) {
      if ((nonempty & ~has) & 3u) [[unlikely]] close_empty(3u);
      nonempty = (nonempty & ~3u) | 4u;
      has &= ~3u;
      c = s = 1;
      ++r;
    } else {
      ++s;
      nonempty = 7u;  // the separator is a character of the component
    }
  }
};

// Writes the rows of `text`, its first field numbered `field`, at `rows`; gives
// how many, and clears `as_written` when a run of separators rises in level.
template <bool Count = false>
std::size_t split_in_place(Entry* rows, std::string_view text, std::uint32_t field, const Classes& k,
                           bool& as_written) {
  InPlace<Count> sp{rows, text.data(), field};
  // The caller guarantees readable bytes after the text for the last block.
  for_each_separator<true>(text, k, [&sp](std::size_t i, unsigned cls) __attribute__((always_inline)) {
    sp.at(i, cls);
  });
  sp.at(text.size(), kEnd);
  if (sp.rises) as_written = false;
  return sp.n;
}

// One character as a text that needs no copy.
Text char_literal(char ch) {
  static constexpr auto chars = [] {
    std::array<char, 256> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i);
    return a;
  }();
  return Text::literal(std::string_view(&chars[static_cast<unsigned char>(ch)], 1));
}

// `header_into` writing in place (with `Count`, counting only).
template <bool Count = false>
std::size_t header_in_place(Entry* rows, std::string_view line, char fs, const SeparatorChars* seps,
                            SeparatorChars& declared, bool& as_written) {
  const auto [encoding, rest, has_rest] = header_parts(line, fs);
  declared = SeparatorChars::from_msh(fs, encoding);
  const SeparatorChars& split = seps ? *seps : declared;
  if constexpr (!Count) {
    new (rows) Entry(Text::literal("MSH"), 0u, 1u, 1u, 1u);
    if (line.size() > 3 && line[3] == fs) {
      new (rows + 1) Entry(Entry::View{}, line.data() + 3, 1, 1u, 1u, 1u, 1u);
    } else {
      new (rows + 1) Entry(char_literal(fs), 1u, 1u, 1u, 1u);
      as_written = false;  // the bare name is written with a field separator
    }
    new (rows + 2) Entry(Entry::View{}, encoding.data(), encoding.size(), 2u, 1u, 1u, 1u);
  }
  if (!has_rest) return 3;
  if (rest.empty()) as_written = false;  // a separator after MSH-2 alone is not written back
  return 3 + split_in_place<Count>(Count ? rows : rows + 3, rest, 3, classes_of(split, true), as_written);
}

// `Segment::parse_lines_in_place` (with `Count`, counting only).
template <bool Count>
std::size_t lines_in_place(Entry* rows, std::size_t n, std::span<const std::string_view> lines,
                           const SeparatorChars& seps, Segment::SegmentRows* rows_out, bool& as_written) {
  const Classes k = classes_of(seps, true);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if constexpr (!Count) rows_out[i].begin = n;
    // As `parse_as`: a line "MSH" + field separator has the header layout.
    if (line.size() > 3 && line.substr(0, 3) == "MSH" && line[3] == seps.field) {
      SeparatorChars declared;
      n += header_in_place<Count>(Count ? rows : rows + n, line, seps.field, &seps, declared, as_written);
      if constexpr (!Count) rows_out[i].is_msh = true;
    } else {
      const std::size_t begin = n;
      n += split_in_place<Count>(Count ? rows : rows + n, line, 0, k, as_written);
      if constexpr (!Count) {
        rows_out[i].is_msh = line == "MSH";
        // A bare "MSH" is written in the header layout: its name alone when
        // that is what its row holds (none of its letters is a separator).
        if (rows_out[i].is_msh && !(n == begin + 1 && rows[begin].field == 0 && rows[begin].text == "MSH")) {
          as_written = false;
        }
      }
    }
    if constexpr (!Count) rows_out[i].end = n;
  }
  return n;
}

// ---- Writing entries

// Writes `rows` from field `f` on (rows of lower fields are passed over): a
// separator for every step to the next position at each level.
void write_rows(std::string& out, std::span<const Entry> rows, std::uint32_t f, const SeparatorChars& seps) {
  std::uint32_t r = 1, c = 1, s = 1;
  for (const Entry& e : rows) {
    if (e.field != f) {
      if (e.field < f) continue;
      out.append(e.field - f, seps.field);
      f = e.field;
      r = c = s = 1;
    }
    if (e.repetition == 0) continue;
    if (e.repetition != r) {
      out.append(e.repetition - r, seps.repetition);
      r = e.repetition;
      c = s = 1;
    }
    if (e.component == 0) continue;
    if (e.component != c) {
      out.append(e.component - c, seps.component);
      c = e.component;
      s = 1;
    }
    if (e.subcomponent == 0) continue;
    if (e.subcomponent != s) {
      out.append(e.subcomponent - s, seps.subcomponent);
      s = e.subcomponent;
    }
    out.append(e.text.data(), e.text.size());
  }
}

bool position_less(const Entry& a, const Entry& b) noexcept {
  if (a.field != b.field) return a.field < b.field;
  if (a.repetition != b.repetition) return a.repetition < b.repetition;
  if (a.component != b.component) return a.component < b.component;
  return a.subcomponent < b.subcomponent;
}

Entry key_of(std::uint32_t f, std::uint32_t r, std::uint32_t c, std::uint32_t s) { return Entry{Text(), f, r, c, s}; }

}  // namespace

std::size_t row_bound(std::string_view text, const SeparatorChars& seps, std::size_t lines) {
  return count_separators(text, classes_of(seps, true)) + 2 * lines;
}

// ---- FieldView

bool FieldView::empty() const noexcept {
  for (const Entry& e : entries_) {
    if (e.repetition != 0) return false;
  }
  return true;
}

const Text* FieldView::component_text(std::uint64_t n) const noexcept {
  if (n == 0 || n > kMaxPosition) return nullptr;
  for (const Entry& e : entries_) {
    if (e.repetition == 0) continue;
    if (e.repetition != 1 || e.component > n) return nullptr;
    if (e.component == n) return e.subcomponent == 1 ? &e.text : nullptr;
  }
  return nullptr;
}

std::string_view FieldView::component_value(std::uint64_t n) const noexcept {
  const Text* t = component_text(n);
  return t ? t->view() : std::string_view();
}

void FieldView::append_hl7(std::string& out, const SeparatorChars& seps) const {
  if (!entries_.empty()) write_rows(out, entries_, entries_.front().field, seps);
}

std::string FieldView::to_hl7(const SeparatorChars& seps) const {
  std::string out;
  append_hl7(out, seps);
  return out;
}

FieldView::Repetitions FieldView::repetitions() const {
  Repetitions out;
  for (const Entry& e : entries_) {
    if (e.repetition == 0) continue;
    Repetition& r = out[e.repetition];
    if (e.component == 0) continue;
    Component& c = r.components[e.component];
    if (e.subcomponent == 0) continue;
    c.subcomponents.insert_or_assign(e.subcomponent, e.text);
  }
  return out;
}

bool operator==(FieldView a, FieldView b) noexcept {
  auto i = a.entries_.begin(), j = b.entries_.begin();
  for (;;) {
    while (i != a.entries_.end() && i->repetition == 0) ++i;
    while (j != b.entries_.end() && j->repetition == 0) ++j;
    if (i == a.entries_.end() || j == b.entries_.end()) return i == a.entries_.end() && j == b.entries_.end();
    if (i->repetition != j->repetition || i->component != j->component || i->subcomponent != j->subcomponent ||
        i->text != j->text) {
      return false;
    }
    ++i;
    ++j;
  }
}

// ---- Field

Field::Field(FieldView view) {
  entries_.reserve(view.entries().size());
  for (const Entry& e : view.entries()) {
    if (e.repetition != 0) entries_.emplace_back(e.text, 0u, e.repetition, e.component, e.subcomponent);
  }
}

Field Field::from_value(std::string_view text) { return from_text(Text(text)); }

Field Field::from_text(Text text) {
  Field f;
  f.entries_.emplace_back(std::move(text), 0u, 1u, 1u, 1u);
  return f;
}

Field Field::parse(std::string_view text, const SeparatorChars& seps) {
  Field f;
  split_into(f.entries_, text, 0, classes_of(seps, false), Hold::Copy);
  // A field on its own has no marker for itself.
  if (f.entries_.size() == 1 && f.entries_.front().repetition == 0) f.entries_.clear();
  return f;
}

void Field::set_repetitions(const Repetitions& reps) {
  entries_.clear();
  for (const auto& [rn, rep] : reps) {
    if (rn == 0 || rn > kMaxPosition) continue;
    const auto r = static_cast<std::uint32_t>(rn);
    const std::size_t rep_begin = entries_.size();
    for (const auto& [cn, comp] : rep.components) {
      if (cn == 0 || cn > kMaxPosition) continue;
      const auto c = static_cast<std::uint32_t>(cn);
      const std::size_t comp_begin = entries_.size();
      for (const auto& [sn, text] : comp.subcomponents) {
        if (sn == 0 || sn > kMaxPosition) continue;
        entries_.emplace_back(text, 0u, r, c, static_cast<std::uint32_t>(sn));
      }
      if (entries_.size() == comp_begin) entries_.emplace_back(Text(), 0u, r, c, 0u);
    }
    if (entries_.size() == rep_begin) entries_.emplace_back(Text(), 0u, r, 0u, 0u);
  }
}

void Field::set_component_text(std::uint64_t n, Text text) {
  if (n == 0 || n > kMaxPosition) return;
  const auto c = static_cast<std::uint32_t>(n);
  // Repetition 1 gets an entry: its marker goes.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key_of(0, 1, 0, 0), position_less);
  if (it != entries_.end() && it->repetition == 1 && it->component == 0) entries_.erase(it);
  it = std::lower_bound(entries_.begin(), entries_.end(), key_of(0, 1, c, 0), position_less);
  auto end = it;
  while (end != entries_.end() && end->repetition == 1 && end->component == c) ++end;
  if (it == end) {
    entries_.emplace(it, std::move(text), 0u, 1u, c, 1u);
  } else {
    *it = Entry{std::move(text), 0u, 1u, c, 1u};
    entries_.erase(it + 1, end);
  }
}

// ---- FieldTable

FieldTable::FieldTable(const FieldTable& o) {
  const auto rows = o.entries();
  own_.reserve(rows.size());
  own_.insert(own_.end(), rows.begin(), rows.end());
}

FieldTable& FieldTable::operator=(const FieldTable& o) {
  if (this != &o) *this = FieldTable(o);
  return *this;
}

FieldTable::FieldTable(FieldTable&& o) noexcept
    : own_(std::move(o.own_)), borrowed_(o.borrowed_), borrowed_size_(o.borrowed_size_) {
  o.own_.clear();
  o.borrowed_ = nullptr;
  o.borrowed_size_ = 0;
}

FieldTable& FieldTable::operator=(FieldTable&& o) noexcept {
  if (this != &o) {
    own_ = std::move(o.own_);
    borrowed_ = o.borrowed_;
    borrowed_size_ = o.borrowed_size_;
    o.own_.clear();
    o.borrowed_ = nullptr;
    o.borrowed_size_ = 0;
  }
  return *this;
}

FieldTable FieldTable::borrowed(std::span<const Entry> entries) noexcept {
  FieldTable t;
  if (!entries.empty()) {
    t.borrowed_ = entries.data();
    t.borrowed_size_ = entries.size();
  }
  return t;
}

FieldTable FieldTable::owning(EntryVector entries) noexcept {
  FieldTable t;
  t.own_ = std::move(entries);
  return t;
}

EntryVector& FieldTable::own() {
  if (borrowed_) {
    EntryVector rows;
    rows.reserve(borrowed_size_ + 4);
    for (std::size_t i = 0; i < borrowed_size_; ++i) {
      const Entry& e = borrowed_[i];
      rows.emplace_back(Text::alias(e.text), e.field, e.repetition, e.component, e.subcomponent);
    }
    own_ = std::move(rows);
    borrowed_ = nullptr;
    borrowed_size_ = 0;
  }
  return own_;
}

FieldRef FieldTable::find(std::uint64_t n) const noexcept {
  if (n > kMaxPosition) return {};
  const auto rows = entries();
  const auto f = static_cast<std::uint32_t>(n);
  auto it = std::partition_point(rows.begin(), rows.end(), [f](const Entry& e) { return e.field < f; });
  if (it == rows.end() || it->field != f) return {};
  auto end = it;
  while (end != rows.end() && end->field == f) ++end;
  return FieldRef(FieldView(std::span<const Entry>(&*it, static_cast<std::size_t>(end - it))));
}

EntryVector::iterator FieldTable::clear_field(std::uint32_t n) {
  EntryVector& rows = own();
  if (rows.empty() || rows.back().field < n) return rows.end();
  auto it = std::partition_point(rows.begin(), rows.end(), [n](const Entry& e) { return e.field < n; });
  auto end = it;
  while (end != rows.end() && end->field == n) ++end;
  return rows.erase(it, end);
}

void FieldTable::insert_or_assign(std::uint64_t n, FieldView field) { place_rows(n, field, false); }

void FieldTable::insert_or_assign(std::uint64_t n, Field&& field) {
  if (n > kMaxPosition) return;
  const auto f = static_cast<std::uint32_t>(n);
  const auto at = clear_field(f);
  if (field.entries_.empty()) {
    own_.emplace(at, Text(), f, 0u, 0u, 0u);
    return;
  }
  for (Entry& e : field.entries_) e.field = f;
  own_.insert(at, std::make_move_iterator(field.entries_.begin()), std::make_move_iterator(field.entries_.end()));
}

void FieldTable::insert_alias(std::uint64_t n, FieldView field) { place_rows(n, field, true); }

void FieldTable::place_rows(std::uint64_t n, FieldView field, bool alias) {
  const auto rows = field.entries();
  if (!rows.empty() && !own_.empty() && rows.data() >= own_.data() && rows.data() < own_.data() + own_.size()) {
    insert_or_assign(n, Field(field));  // a field of this table: copied before the table changes
    return;
  }
  if (n > kMaxPosition) return;
  const auto f = static_cast<std::uint32_t>(n);
  // clear_field may replace own_ (a borrowed table gets rows of its own):
  // its begin is read after.
  const auto cleared = clear_field(f);
  auto at = cleared - own_.begin();
  bool any = false;
  for (const Entry& e : rows) {
    if (e.repetition == 0) continue;
    own_.emplace(own_.begin() + at++, alias ? Text::alias(e.text) : Text(e.text), f, e.repetition, e.component,
                 e.subcomponent);
    any = true;
  }
  if (!any) own_.emplace(own_.begin() + at, Text(), f, 0u, 0u, 0u);
}

void FieldTable::set_value(std::uint64_t n, Text text) {
  if (n > kMaxPosition) return;
  const auto f = static_cast<std::uint32_t>(n);
  const auto at = clear_field(f);
  own_.emplace(at, std::move(text), f, 1u, 1u, 1u);
}

void FieldTable::set_empty(std::uint64_t n) {
  if (n > kMaxPosition) return;
  const auto f = static_cast<std::uint32_t>(n);
  const auto at = clear_field(f);
  own_.emplace(at, Text(), f, 0u, 0u, 0u);
}

bool FieldTable::erase(std::uint64_t n) {
  if (!find(n)) return false;
  clear_field(static_cast<std::uint32_t>(n));
  return true;
}

void FieldTable::reserve(std::size_t entries) { own().reserve(entries); }

bool operator==(const FieldTable& a, const FieldTable& b) noexcept {
  const auto x = a.entries();
  const auto y = b.entries();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!x[i].same_position(y[i]) || x[i].text != y[i].text) return false;
  }
  return true;
}

// ---- Segment

std::string upper_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 0x20));
    } else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
      out.push_back(static_cast<char>(c - 0x20));
    } else if (c == 0xDF) {
      out += "SS";
    } else {
      // µ and ÿ have upper-case forms outside Latin-1; they stay as they are.
      out.push_back(ch);
    }
  }
  return out;
}

Segment Segment::create(std::string_view name) {
  Segment s;
  std::string upper = upper_latin1(name);
  s.is_msh = upper == "MSH";
  EntryVector rows;
  rows.reserve(s.is_msh ? 3 : 1);
  rows.emplace_back(s.is_msh ? Text::literal("MSH") : Text(upper), 0u, 1u, 1u, 1u);
  if (s.is_msh) {
    rows.emplace_back(Text::literal("|"), 1u, 1u, 1u, 1u);
    rows.emplace_back(Text::literal("^~\\&"), 2u, 1u, 1u, 1u);
  }
  s.fields = FieldTable::owning(std::move(rows));
  return s;
}

Segment Segment::parse_header(std::string_view line, SeparatorChars& seps_out) {
  EntryVector rows;
  parse_header_as(rows, line, seps_out, Hold::Copy);
  Segment s;
  s.fields = FieldTable::owning(std::move(rows));
  s.is_msh = true;
  return s;
}

Segment Segment::parse(std::string_view line, const SeparatorChars& seps) {
  EntryVector rows;
  Segment s;
  s.is_msh = parse_as(rows, line, seps, classes_of(seps, true), Hold::Copy);
  s.fields = FieldTable::owning(std::move(rows));
  return s;
}

Segment Segment::parse_header_borrowed(std::string_view line, SeparatorChars& seps_out) {
  EntryVector rows;
  parse_header_as(rows, line, seps_out, Hold::View);
  Segment s;
  s.fields = FieldTable::owning(std::move(rows));
  s.is_msh = true;
  return s;
}

Segment Segment::parse_borrowed(std::string_view line, const SeparatorChars& seps) {
  EntryVector rows;
  Segment s;
  s.is_msh = parse_as(rows, line, seps, classes_of(seps, true), Hold::View);
  s.fields = FieldTable::owning(std::move(rows));
  return s;
}

std::size_t Segment::parse_header_in_place(Entry* rows, std::string_view line, SeparatorChars& seps_out,
                                           bool& as_written) {
  const char fs = line.size() > 3 ? line[3] : '|';
  return header_in_place(rows, line, fs, nullptr, seps_out, as_written);
}

std::size_t Segment::parse_lines_in_place(Entry* rows, std::size_t n, std::span<const std::string_view> lines,
                                          const SeparatorChars& seps, std::span<SegmentRows> rows_out,
                                          bool& as_written) {
  return lines_in_place<false>(rows, n, lines, seps, rows_out.data(), as_written);
}

std::size_t Segment::count_header_rows(std::string_view line) {
  SeparatorChars declared;
  bool as_written = true;
  return header_in_place<true>(nullptr, line, line.size() > 3 ? line[3] : '|', nullptr, declared, as_written);
}

std::size_t Segment::count_line_rows(std::span<const std::string_view> lines, const SeparatorChars& seps) {
  bool as_written = true;
  return lines_in_place<true>(nullptr, 0, lines, seps, nullptr, as_written);
}

std::string_view Segment::field_value(std::uint64_t n) const noexcept {
  const auto rows = fields.entries();
  // The name is the first entry of a named segment.
  if (n == 0 && !rows.empty() && rows.front().field == 0) return FieldView(rows.first(1)).component_value(1);
  const FieldRef f = fields.find(n);
  return f ? f->component_value(1) : std::string_view();
}

std::vector<std::uint64_t> Segment::field_keys() const {
  std::vector<std::uint64_t> keys;
  std::uint64_t last = 0;
  for (const Entry& e : fields.entries()) {
    if (e.field != 0 && e.field != last) {
      keys.push_back(e.field);
      last = e.field;
    }
  }
  return keys;
}

void Segment::append_hl7(std::string& out, const SeparatorChars& seps) const {
  const auto rows = fields.entries();
  if (rows.empty()) return;
  if (!is_msh) {
    write_rows(out, rows, 0, seps);
    return;
  }
  out += field_value(0);
  out += field_value(1);
  out += field_value(2);
  if (fields.max_key() <= 2) return;
  out.push_back(seps.field);
  // The rest starts at MSH-3 with no separator in front (it was written above).
  write_rows(out, rows, 3, seps);
}

std::string Segment::to_hl7(const SeparatorChars& seps) const {
  std::string out;
  append_hl7(out, seps);
  return out;
}

}  // namespace vorlent::protocol::hl7
