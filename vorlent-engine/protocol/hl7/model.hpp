// The positional HL7 v2 tree: Segment -> Field -> Repetition -> Component ->
// sub-component text, each level a map from position number to child.
//
// Text is analyzer text: one byte per character. Parsing splits at the separator
// characters and nothing else (no escape processing in either direction); empty
// positions get no entry and trailing empty positions are not written back.
//
// A message parses into views of its own copy of the received bytes (see
// `Text`), so parsing costs no allocation per field.
#pragma once

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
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

  Text(const Text& o) {
    if (o.kind_ == Kind::Literal) {
      data_ = o.data_;
      size_ = o.size_;
      kind_ = Kind::Literal;
    } else {
      copy_from(o.view());
    }
  }
  Text& operator=(const Text& o) {
    if (this != &o) *this = Text(o);
    return *this;
  }
  Text(Text&& o) noexcept : data_(o.data_), size_(o.size_), kind_(o.kind_) { o.forget(); }
  Text& operator=(Text&& o) noexcept {
    if (this != &o) {
      release();
      data_ = o.data_;
      size_ = o.size_;
      kind_ = o.kind_;
      o.forget();
    }
    return *this;
  }
  ~Text() { release(); }

  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string str() const { return std::string(view()); }

  // Replaces the text by its own copy of `s`.
  void assign(std::string_view s) { *this = Text(s); }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

 private:
  enum class Kind : std::uint8_t { Owned, Borrowed, Literal };
  Text(std::string_view s, Kind kind) noexcept : data_(s.data()), size_(s.size()), kind_(kind) {}

  void copy_from(std::string_view s) {
    if (s.empty()) return;
    char* p = static_cast<char*>(util::cached_allocate(s.size()));
    std::memcpy(p, s.data(), s.size());
    data_ = p;
    size_ = s.size();
    kind_ = Kind::Owned;
  }
  void release() noexcept {
    if (kind_ == Kind::Owned && size_ != 0) util::cached_deallocate(const_cast<char*>(data_), size_);
  }
  void forget() noexcept {
    data_ = nullptr;
    size_ = 0;
    kind_ = Kind::Owned;
  }

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  Kind kind_ = Kind::Owned;  // Owned with size 0 holds nothing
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

// A field's repetitions by number. Most fields hold one plain value (no
// repetition, component or sub-component separator in their text); those are
// stored as that text alone and read as repetition 1 / component 1 /
// sub-component 1, so a parsed segment costs one string per field.
class Field {
 public:
  using Repetitions = NumberedMap<Repetition, 1>;

  // One value, not split: repetition 1, component 1, sub-component 1 = `text`.
  static Field from_value(std::string_view text);
  // The same, keeping `text` as it is (a literal stays a view of the literal).
  static Field from_text(Text text);
  static Field parse(std::string_view text, const SeparatorChars& seps);
  std::string to_hl7(const SeparatorChars& seps) const;
  void append_hl7(std::string& out, const SeparatorChars& seps) const;

  // The repetitions as a map (a copy).
  Repetitions repetitions() const;
  // Replaces all repetitions.
  void set_repetitions(Repetitions reps);
  // No repetitions at all (an empty position that is present).
  bool empty() const { return kind_ == Kind::Empty; }

  // Sub-component 1 of component `n` of repetition 1; empty when absent.
  std::string_view component_value(std::uint64_t n) const;
  // Replaces component `n` of repetition 1 (added when absent) by one value.
  void set_component_value(std::uint64_t n, std::string_view text);

  friend bool operator==(const Field& a, const Field& b);

 private:
  friend struct FieldParser;
  using Tree = NumberedMap<Repetition, 0>;
  Tree& tree();  // converts to the tree form

  enum class Kind : std::uint8_t { Empty, Value, Tree };
  Kind kind_ = Kind::Empty;
  Text value_;  // Kind::Value
  Tree tree_;          // Kind::Tree
};

struct Segment {
  // Field 0 is the segment's name. For a header (MSH) field 1 holds the field
  // separator and field 2 the encoding characters, each as one plain value, so
  // MSH-n is field n.
  NumberedMap<Field, 1> fields;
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
  // moved into) lives. `Message::parse` reads its own copy of the bytes this way.
  static Segment parse_borrowed(std::string_view line, const SeparatorChars& seps);
  static Segment parse_header_borrowed(std::string_view line, SeparatorChars& seps_out);

  std::string_view name() const { return field_value(0); }
  // Sub-component 1 of component 1 of repetition 1 of field `n`; empty when absent.
  std::string_view field_value(std::uint64_t n) const;
  // Numbers of the present fields, ascending, without 0.
  std::vector<std::uint64_t> field_keys() const;

  std::string to_hl7(const SeparatorChars& seps) const;
  void append_hl7(std::string& out, const SeparatorChars& seps) const;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// Upper-cases a Latin-1 text (ASCII and the accented letters; ß becomes SS).
std::string upper_latin1(std::string_view text);

}  // namespace vorlent::protocol::hl7
