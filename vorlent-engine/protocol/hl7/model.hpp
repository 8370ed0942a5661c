// The positional HL7 v2 model: Segment -> Field -> Repetition -> Component ->
// sub-component text.
//
// A segment keeps its fields, repetitions, components and sub-components in
// one flat table sorted by position (`Entry`): one entry per non-empty text,
// and a marker for a position that is present but holds no text (the field "~",
// the component "&"). A field is read as a view of its run of entries
// (`FieldView`); `Repetition` and `Component` are small values built on request.
// Positions are 32-bit: a number beyond that range is never present.
//
// Text is analyzer text: one byte per character. Parsing splits at the separator
// characters and nothing else (no escape processing in either direction); empty
// positions get no entry and trailing empty positions are not written back.
//
// A message parses into one table for all of its segments, whose texts view its
// own copy of the received bytes (see `Text`), so parsing costs a few
// allocations per message, none per segment or field. The table holds at most
// one entry per separator character plus one per line, and counts against the
// process's parse budget (see `Message::parse`).
#pragma once

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/block_cache.hpp"

namespace vorlent::protocol::hl7 {

// One text of the tree. Either its own bytes, or a view of bytes that outlive it:
// the received bytes a `Message` keeps (texts parsed by `Message::parse`), or a
// string literal (`Text::literal`). A copy of a viewed message text owns its
// bytes, so a field or segment copied out of a message stays valid on its own;
// a move keeps the view.
class Text {
 public:
  Text() noexcept = default;
  Text(std::string_view s) { copy_from(s); }  // NOLINT(google-explicit-constructor): own copy
  Text(const char* s) { copy_from(s); }       // NOLINT(google-explicit-constructor): own copy
  Text(const std::string& s) { copy_from(s); }  // NOLINT(google-explicit-constructor): own copy

  // A view of bytes that stay valid and unchanged for as long as this text and
  // its moved-to successors live.
  static Text borrowed(std::string_view s) noexcept { return Text(s, Kind::Borrowed); }
  // A view of a string literal; copies keep the view.
  static Text literal(std::string_view s) noexcept { return Text(s, Kind::Literal); }
  // A text with the bytes of `t`: the same view when `t` views bytes that
  // outlive it, else a copy.
  static Text alias(const Text& t) { return t.kind() == Kind::Owned ? Text(t) : Text(t.view(), t.kind()); }

  Text(const Text& o) {
    if (o.kind() == Kind::Literal) {
      data_ = o.data_;
      bits_ = o.bits_;
    } else {
      copy_from(o.view());
    }
  }
  Text& operator=(const Text& o) {
    if (this != &o) *this = Text(o);
    return *this;
  }
  Text(Text&& o) noexcept : data_(o.data_), bits_(o.bits_) { o.forget(); }
  Text& operator=(Text&& o) noexcept {
    if (this != &o) {
      release();
      data_ = o.data_;
      bits_ = o.bits_;
      o.forget();
    }
    return *this;
  }
  ~Text() { release(); }

  std::string_view view() const noexcept { return {data_, size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return bits_ >> 2; }
  bool empty() const noexcept { return size() == 0; }
  std::string str() const { return std::string(view()); }

  // Replaces the text by its own copy of `s`.
  void assign(std::string_view s) { *this = Text(s); }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

 private:
  enum class Kind : std::uint8_t { Owned, Borrowed, Literal };
  Text(std::string_view s, Kind kind) noexcept : data_(s.data()), bits_(pack(s.size(), kind)) {}

  // The size and the kind share one word (sizes stay far below 2^62), so a
  // text is two words and a parsed row four.
  static std::size_t pack(std::size_t size, Kind kind) noexcept { return size << 2 | static_cast<std::size_t>(kind); }
  Kind kind() const noexcept { return static_cast<Kind>(bits_ & 3u); }

  void copy_from(std::string_view s) {
    if (s.empty()) return;
    char* p = static_cast<char*>(util::cached_allocate(s.size()));
    std::memcpy(p, s.data(), s.size());
    data_ = p;
    bits_ = pack(s.size(), Kind::Owned);
  }
  void release() noexcept {
    if (kind() == Kind::Owned && size() != 0) util::cached_deallocate(const_cast<char*>(data_), size());
  }
  void forget() noexcept {
    data_ = nullptr;
    bits_ = 0;
  }

  const char* data_ = nullptr;
  std::size_t bits_ = 0;  // size << 2 | kind; Owned with size 0 holds nothing
};

// Ordered map from position number to child, kept as a sorted vector (parsing
// appends in ascending order). The first `Inline` entries live in the object
// itself, so the common one-value field costs no allocation besides its text.
template <class T, std::size_t Inline>
class NumberedMap {
 public:
  using value_type = std::pair<std::uint64_t, T>;
  using storage_type = boost::container::small_vector<value_type, Inline, util::CachingAllocator<value_type>>;
  using iterator = typename storage_type::iterator;
  using const_iterator = typename storage_type::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  void clear() { items_.clear(); }
  void reserve(std::size_t n) { items_.reserve(n); }

  // Highest number present; 0 when empty.
  std::uint64_t max_key() const { return items_.empty() ? 0 : items_.back().first; }

  const T* find(std::uint64_t n) const {
    auto it = lower(n);
    return it != items_.end() && it->first == n ? &it->second : nullptr;
  }
  T* find(std::uint64_t n) {
    auto it = lower(n);
    return it != items_.end() && it->first == n ? &it->second : nullptr;
  }
  bool contains(std::uint64_t n) const { return find(n) != nullptr; }

  // The entry for `n`, added empty when absent.
  T& operator[](std::uint64_t n) {
    auto it = lower(n);
    if (it == items_.end() || it->first != n) it = items_.emplace(it, n, T{});
    return it->second;
  }

  void insert_or_assign(std::uint64_t n, T value) { (*this)[n] = std::move(value); }

  // Adds an entry; cheap when `n` is above every present number (the parsers' case).
  void append(std::uint64_t n, T value) {
    if (items_.empty() || items_.back().first < n) {
      items_.emplace_back(n, std::move(value));
    } else {
      insert_or_assign(n, std::move(value));
    }
  }

  // A new empty entry for `n`, built in place; cheap when `n` is above every
  // present number. An existing entry for `n` is emptied.
  T& emplace_new(std::uint64_t n) {
    if (items_.empty() || items_.back().first < n) {
      items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(n), std::forward_as_tuple());
      return items_.back().second;
    }
    T& slot = (*this)[n];
    slot = T{};
    return slot;
  }

  bool erase(std::uint64_t n) {
    auto it = lower(n);
    if (it == items_.end() || it->first != n) return false;
    items_.erase(it);
    return true;
  }

  friend bool operator==(const NumberedMap& a, const NumberedMap& b) { return a.items_ == b.items_; }

 private:
  iterator lower(std::uint64_t n) {
    return std::lower_bound(items_.begin(), items_.end(), n,
                            [](const value_type& e, std::uint64_t k) { return e.first < k; });
  }
  const_iterator lower(std::uint64_t n) const {
    return std::lower_bound(items_.begin(), items_.end(), n,
                            [](const value_type& e, std::uint64_t k) { return e.first < k; });
  }

  storage_type items_;
};

// The five delimiter characters of a message.
struct SeparatorChars {
  char field = '|';
  char component = '^';
  char repetition = '~';
  char escape = '\\';
  char subcomponent = '&';

  // The field separator as given; the encoding characters in order as component,
  // repetition, escape and sub-component, missing ones taking their default and
  // characters after the fourth ignored.
  static SeparatorChars from_msh(char field, std::string_view encoding_chars);

  friend bool operator==(const SeparatorChars&, const SeparatorChars&) = default;
};

struct Component {
  NumberedMap<Text, 1> subcomponents;

  // Sub-component 1 = `text`, also when empty.
  static Component from_value(std::string_view text);
  static Component parse(std::string_view text, char subcomponent_separator);
  std::string to_hl7(const SeparatorChars& seps) const;
  void append_hl7(std::string& out, const SeparatorChars& seps) const;

  friend bool operator==(const Component&, const Component&) = default;
};

struct Repetition {
  NumberedMap<Component, 1> components;

  static Repetition parse(std::string_view text, const SeparatorChars& seps);
  std::string to_hl7(const SeparatorChars& seps) const;
  void append_hl7(std::string& out, const SeparatorChars& seps) const;

  friend bool operator==(const Repetition&, const Repetition&) = default;
};

// One row of a table: a position and its text. Positions below the field count
// from 1; a 0 marks a row that stands for the level above it as present without
// anything in it: (f,0,0,0) a field without repetitions, (f,r,0,0) a repetition
// without components, (f,r,c,0) a component without sub-components. Such a
// marker exists only while nothing else is at that position. 32 bytes.
struct Entry {
  Text text;
  std::uint32_t field = 0;
  std::uint32_t repetition = 0;
  std::uint32_t component = 0;
  std::uint32_t subcomponent = 0;

  Entry() noexcept = default;
  Entry(Text t, std::uint32_t f, std::uint32_t r, std::uint32_t c, std::uint32_t s) noexcept
      : text(std::move(t)), field(f), repetition(r), component(c), subcomponent(s) {}
  // A marker (no text), built in place.
  Entry(std::uint32_t f, std::uint32_t r, std::uint32_t c, std::uint32_t s) noexcept
      : field(f), repetition(r), component(c), subcomponent(s) {}
  // A view of `n` bytes at `p` (or its own copy of them), built in place.
  struct View {};
  struct Copy {};
  Entry(View, const char* p, std::size_t n, std::uint32_t f, std::uint32_t r, std::uint32_t c, std::uint32_t s) noexcept
      : text(Text::borrowed(std::string_view(p, n))), field(f), repetition(r), component(c), subcomponent(s) {}
  Entry(Copy, const char* p, std::size_t n, std::uint32_t f, std::uint32_t r, std::uint32_t c, std::uint32_t s)
      : text(std::string_view(p, n)), field(f), repetition(r), component(c), subcomponent(s) {}

  bool same_position(const Entry& o) const noexcept {
    return field == o.field && repetition == o.repetition && component == o.component &&
           subcomponent == o.subcomponent;
  }
};
static_assert(sizeof(Text) == 2 * sizeof(void*));

using EntryVector = std::vector<Entry, util::CachingAllocator<Entry>>;

// A field read in place: its run of entries in a table (the field numbers of
// the entries are not looked at). Valid while the table is unchanged.
class FieldView {
 public:
  using Repetitions = NumberedMap<Repetition, 1>;

  FieldView() noexcept = default;
  explicit FieldView(std::span<const Entry> entries) noexcept : entries_(entries) {}

  std::span<const Entry> entries() const noexcept { return entries_; }
  // No repetitions at all (an empty position that is present).
  bool empty() const noexcept;
  // Sub-component 1 of component `n` of repetition 1; empty when absent.
  std::string_view component_value(std::uint64_t n) const noexcept;
  // The same as the stored text; null when absent.
  const Text* component_text(std::uint64_t n) const noexcept;
  std::string to_hl7(const SeparatorChars& seps) const;
  void append_hl7(std::string& out, const SeparatorChars& seps) const;
  // The repetitions as a tree (a copy).
  Repetitions repetitions() const;

  friend bool operator==(FieldView a, FieldView b) noexcept;

 private:
  std::span<const Entry> entries_;
};

// A field as a value of its own: its entries (field number 0), copies of the
// texts it was made from unless said otherwise.
class Field {
 public:
  using Repetitions = FieldView::Repetitions;

  Field() = default;
  // A copy of a field read in place.
  Field(FieldView view);  // NOLINT(google-explicit-constructor): a copy, like the other levels

  // One value, not split: repetition 1, component 1, sub-component 1 = `text`.
  static Field from_value(std::string_view text);
  // The same, keeping `text` as it is (a literal stays a view of the literal).
  static Field from_text(Text text);
  static Field parse(std::string_view text, const SeparatorChars& seps);

  FieldView view() const noexcept { return FieldView(entries_); }
  operator FieldView() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  const EntryVector& entries() const noexcept { return entries_; }

  std::string to_hl7(const SeparatorChars& seps) const { return view().to_hl7(seps); }
  void append_hl7(std::string& out, const SeparatorChars& seps) const { view().append_hl7(out, seps); }
  Repetitions repetitions() const { return view().repetitions(); }
  // Replaces all repetitions.
  void set_repetitions(const Repetitions& reps);
  bool empty() const noexcept { return view().empty(); }

  std::string_view component_value(std::uint64_t n) const noexcept { return view().component_value(n); }
  // Replaces component `n` (from 1) of repetition 1 (added when absent) by one value.
  void set_component_value(std::uint64_t n, std::string_view text) { set_component_text(n, Text(text)); }
  // The same, keeping `text` as it is.
  void set_component_text(std::uint64_t n, Text text);

  friend bool operator==(const Field& a, const Field& b) noexcept { return a.view() == b.view(); }

 private:
  friend class FieldTable;
  EntryVector entries_;
};

// What `FieldTable::find` gives: a field read in place, or nothing.
class FieldRef {
 public:
  FieldRef() noexcept = default;
  explicit FieldRef(FieldView view) noexcept : view_(view), present_(true) {}
  explicit operator bool() const noexcept { return present_; }
  const FieldView* operator->() const noexcept { return &view_; }
  const FieldView& operator*() const noexcept { return view_; }
  friend bool operator==(const FieldRef& r, std::nullptr_t) noexcept { return !r.present_; }

 private:
  FieldView view_;
  bool present_ = false;
};

// A segment's fields: one table of entries sorted by position. It either owns
// its entries or reads them in a table that outlives it (a parsed message's);
// the first change makes it own them, keeping its texts' views. A copy owns its
// entries and its texts.
class FieldTable {
 public:
  FieldTable() = default;
  FieldTable(const FieldTable& o);
  FieldTable& operator=(const FieldTable& o);
  FieldTable(FieldTable&& o) noexcept;
  FieldTable& operator=(FieldTable&& o) noexcept;
  ~FieldTable() = default;

  // Entries that stay valid and unchanged while the table and whatever it is
  // moved into live.
  static FieldTable borrowed(std::span<const Entry> entries) noexcept;
  // Takes `entries`, sorted by position.
  static FieldTable owning(EntryVector entries) noexcept;

  std::span<const Entry> entries() const noexcept {
    return borrowed_ ? std::span<const Entry>(borrowed_, borrowed_size_) : std::span<const Entry>(own_);
  }
  bool empty() const noexcept { return entries().empty(); }
  // Highest field number present; 0 when empty.
  std::uint64_t max_key() const noexcept { return empty() ? 0 : entries().back().field; }

  FieldRef find(std::uint64_t n) const noexcept;
  bool contains(std::uint64_t n) const noexcept { return static_cast<bool>(find(n)); }

  // Replaces field `n` by a copy of `field` (a copy of its texts).
  void insert_or_assign(std::uint64_t n, FieldView field);
  // Replaces field `n` by `field`, whose texts are kept as they are.
  void insert_or_assign(std::uint64_t n, Field&& field);
  // Replaces field `n` by `field`, keeping views of bytes that outlive it
  // (`Text::alias`): for a field of a table whose bytes this one keeps alive.
  void insert_alias(std::uint64_t n, FieldView field);
  // Replaces field `n` by one plain value.
  void set_value(std::uint64_t n, Text text);
  // Field `n` present without repetitions.
  void set_empty(std::uint64_t n);
  bool erase(std::uint64_t n);
  void reserve(std::size_t entries);

  friend bool operator==(const FieldTable& a, const FieldTable& b) noexcept;

 private:
  EntryVector& own();
  // Makes room for field `n`: removes its entries and returns where new ones go.
  EntryVector::iterator clear_field(std::uint32_t n);
  // Replaces field `n` by the rows of `field`, their texts copied or (`alias`) viewed.
  void place_rows(std::uint64_t n, FieldView field, bool alias);

  EntryVector own_;
  const Entry* borrowed_ = nullptr;
  std::size_t borrowed_size_ = 0;
};

struct Segment {
  // Field 0 is the segment's name. For a header (MSH) field 1 holds the field
  // separator and field 2 the encoding characters, each as one plain value, so
  // MSH-n is field n.
  FieldTable fields;
  bool is_msh = false;

  // A segment named `name` upper-cased; a header also gets MSH-1 "|" and MSH-2 "^~\&".
  static Segment create(std::string_view name);

  // One segment line without its terminator. A line named exactly "MSH" is read
  // as a header: MSH-1 is the field separator and MSH-2 the encoding characters
  // up to the next field separator, so the line serialises back unchanged. Any
  // other line is an ordinary segment.
  static Segment parse(std::string_view line, const SeparatorChars& seps);

  // Reads a header line by position: the 4th character is the field separator
  // ("|" when the line is shorter), MSH-2 runs from the 5th character to the next
  // field separator, fields follow from MSH-3. `seps_out` gets the separators the
  // header declares; the fields are split with them.
  static Segment parse_header(std::string_view line, SeparatorChars& seps_out);

  // The same two readings, with texts that view `line` instead of copying it:
  // its bytes must stay valid and unchanged while the segment (or whatever it is
  // moved into) lives.
  static Segment parse_borrowed(std::string_view line, const SeparatorChars& seps);
  static Segment parse_header_borrowed(std::string_view line, SeparatorChars& seps_out);

  // Where a segment's entries lie in a table, and whether it is a header.
  struct SegmentRows {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool is_msh = false;
  };
  // The borrowed readings (`parse_header_borrowed` of one line,
  // `parse_borrowed` of each of `lines` with `rows_out[i]` telling where line i
  // went) writing the rows in place: `rows` has room for every row the lines
  // can give (`row_bound`) and one more, and the 63 bytes after every line can
  // be read (the separators are looked for 64 bytes at a time).
  // `parse_lines_in_place` writes from `rows[used]` on (`rows_out` counts from
  // `rows`). They give the number of rows in use after them, and clear
  // `as_written` when writing the rows back (`append_hl7`) would not give the
  // line's bytes: a line that ends in separators, or a position that holds only
  // separators of the levels below it. Texts view the lines; the rows hold no
  // copies, so they need no destruction.
  static std::size_t parse_header_in_place(Entry* rows, std::string_view line, SeparatorChars& seps_out,
                                           bool& as_written);
  static std::size_t parse_lines_in_place(Entry* rows, std::size_t used, std::span<const std::string_view> lines,
                                          const SeparatorChars& seps, std::span<SegmentRows> rows_out,
                                          bool& as_written);

  // The exact number of rows `parse_header_in_place` of `line` and
  // `parse_lines_in_place` of `lines` write, found by the same pass without
  // writing them (it reads the lines as they do): room for that many and one
  // more is enough for them.
  static std::size_t count_header_rows(std::string_view line);
  static std::size_t count_line_rows(std::span<const std::string_view> lines, const SeparatorChars& seps);

  std::string_view name() const noexcept { return field_value(0); }
  // Sub-component 1 of component 1 of repetition 1 of field `n`; empty when absent.
  std::string_view field_value(std::uint64_t n) const noexcept;
  // Numbers of the present fields, ascending, without 0.
  std::vector<std::uint64_t> field_keys() const;

  std::string to_hl7(const SeparatorChars& seps) const;
  void append_hl7(std::string& out, const SeparatorChars& seps) const;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// The most rows that reading the lines of `text` with `seps` adds to a table:
// one per separator character and two per line (`lines`; a header line gives
// three rows before its separators).
std::size_t row_bound(std::string_view text, const SeparatorChars& seps, std::size_t lines);

// Upper-cases a Latin-1 text (ASCII and the accented letters; ß becomes SS).
std::string upper_latin1(std::string_view text);

}  // namespace vorlent::protocol::hl7
