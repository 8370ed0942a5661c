#include "protocol/hl7/model.hpp"

#include <cstring>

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

std::size_t count_of(std::string_view text, char c) {
  std::size_t n = 0;
  for (char x : text) n += (x == c);
  return n;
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

// ---- Parsing
//
// A field is read in one pass over its bytes: a plain value (no repetition,
// component or sub-component separator) becomes the field's one text; otherwise
// every non-empty piece at each level gets its entry, numbered by position.

namespace {

// How parsed texts hold their bytes: copies, or views of the parsed bytes.
enum class Hold { Copy, View };

Text text_of(std::string_view piece, Hold hold) { return hold == Hold::View ? Text::borrowed(piece) : Text(piece); }

void parse_component_into(Component& c, std::string_view text, char sep, Hold hold) {
  for_each_piece(text, sep, 1, [&](std::uint64_t n, std::string_view piece) { c.subcomponents.emplace_new(n) = text_of(piece, hold); });
}

void parse_repetition_into(Repetition& r, std::string_view text, const SeparatorChars& seps, Hold hold) {
  for_each_piece(text, seps.component, 1, [&](std::uint64_t n, std::string_view piece) {
    parse_component_into(r.components.emplace_new(n), piece, seps.subcomponent, hold);
  });
}

}  // namespace

Component Component::from_value(std::string_view text) {
  Component c;
  c.subcomponents.append(1, Text(text));
  return c;
}

namespace {

Component component_of(const Text& text) {
  Component c;
  c.subcomponents.append(1, text);
  return c;
}

}  // namespace

Component Component::parse(std::string_view text, char subcomponent_separator) {
  Component c;
  parse_component_into(c, text, subcomponent_separator, Hold::Copy);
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

// ---- Repetition

Repetition Repetition::parse(std::string_view text, const SeparatorChars& seps) {
  Repetition r;
  parse_repetition_into(r, text, seps, Hold::Copy);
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

struct FieldParser {
  // Reads the field text `text`; `split_at` is the position of its first
  // repetition, component or sub-component separator (npos for a plain value).
  static void parse_into(Field& f, std::string_view text, std::size_t split_at, const SeparatorChars& seps,
                         Hold hold) {
    if (split_at == std::string_view::npos) {
      if (!text.empty()) {
        f.kind_ = Field::Kind::Value;
        f.value_ = text_of(text, hold);
      }
      return;
    }
    f.kind_ = Field::Kind::Tree;
    // Entries are made as the pass goes: a repetition or component once a
    // non-empty piece inside it (or the non-empty piece itself) is seen.
    Field::Tree& tree = f.tree_;
    std::uint64_t rep_n = 1, comp_n = 1, sub_n = 1;
    Repetition* rep = nullptr;
    Component* comp = nullptr;
    std::size_t rep_start = 0, comp_start = 0, sub_start = 0;
    const char rs = seps.repetition, cs = seps.component, ss = seps.subcomponent;
    const std::size_t size = text.size();
    // Room for every repetition, and for the components of each one as it is
    // made, so that no entry moves while the field is read.
    const auto open_repetition = [&]() -> Repetition& {
      Repetition& r = tree.emplace_new(rep_n);
      std::size_t comps = 1;
      for (std::size_t k = rep_start; k < size && text[k] != rs; ++k) comps += text[k] == cs;
      if (comps > 1) r.components.reserve(comps);
      return r;
    };
    {
      std::size_t reps = 1;
      for (std::size_t k = split_at; k < size; ++k) reps += text[k] == rs;
      tree.reserve(reps);
    }
    for (std::size_t i = split_at;; ++i) {
      const bool end = i == size;
      const char c = end ? '\0' : text[i];
      if (!end && c != rs && c != cs && c != ss) continue;
      // Close the sub-component [sub_start, i).
      if (i > sub_start) {
        if (!rep) rep = &open_repetition();
        if (!comp) comp = &rep->components.emplace_new(comp_n);
        comp->subcomponents.emplace_new(sub_n) = text_of(text.substr(sub_start, i - sub_start), hold);
      }
      sub_start = i + 1;
      if (!end && c == ss && c != cs && c != rs) {
        ++sub_n;
        continue;
      }
      // Close the component [comp_start, i).
      if (i > comp_start && !comp) {
        if (!rep) rep = &open_repetition();
        rep->components.emplace_new(comp_n);
      }
      comp = nullptr;
      comp_start = i + 1;
      sub_n = 1;
      if (!end && c == cs && c != rs) {
        ++comp_n;
        continue;
      }
      // Close the repetition [rep_start, i).
      if (i > rep_start && !rep) tree.emplace_new(rep_n);
      rep = nullptr;
      rep_start = i + 1;
      comp_n = 1;
      if (end) return;
      ++rep_n;
    }
  }
};

namespace {

// Calls f(number, field text, split_at) for every non-empty field of `line`
// cut at `seps.field`, numbering every field (empty ones too) from `first`, in
// one pass: `split_at` is the offset of the field's first repetition, component
// or sub-component separator, npos when there is none.
template <class F>
void for_each_field(std::string_view line, const SeparatorChars& seps, std::uint64_t first, F&& f) {
  bool is_sep[256] = {};
  is_sep[static_cast<unsigned char>(seps.repetition)] = true;
  is_sep[static_cast<unsigned char>(seps.component)] = true;
  is_sep[static_cast<unsigned char>(seps.subcomponent)] = true;
  const char fs = seps.field;
  is_sep[static_cast<unsigned char>(fs)] = true;
  const char* const data = line.data();
  const std::size_t size = line.size();
  std::uint64_t n = first;
  std::size_t start = 0;
  std::size_t split_at = std::string_view::npos;
  for (std::size_t i = 0;; ++i) {
    if (i < size) {
      const char c = data[i];
      if (!is_sep[static_cast<unsigned char>(c)]) continue;
      if (c != fs) {
        if (split_at == std::string_view::npos) split_at = i - start;
        continue;
      }
    }
    if (i > start) f(n, std::string_view(data + start, i - start), split_at);
    if (i >= size) return;
    start = i + 1;
    split_at = std::string_view::npos;
    ++n;
  }
}

std::size_t first_split(std::string_view text, const SeparatorChars& seps) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == seps.repetition || c == seps.component || c == seps.subcomponent) return i;
  }
  return std::string_view::npos;
}

void parse_field_into(Field& f, std::string_view text, const SeparatorChars& seps, Hold hold) {
  FieldParser::parse_into(f, text, first_split(text, seps), seps, hold);
}

}  // namespace

// ---- Field

Field Field::from_value(std::string_view text) { return from_text(Text(text)); }

Field Field::from_text(Text text) {
  Field f;
  f.kind_ = Kind::Value;
  f.value_ = std::move(text);
  return f;
}

Field Field::parse(std::string_view text, const SeparatorChars& seps) {
  Field f;
  parse_field_into(f, text, seps, Hold::Copy);
  return f;
}

namespace {

Repetition repetition_of_value(const Text& value) {
  Repetition r;
  r.components.append(1, component_of(value));
  return r;
}

}  // namespace

Field::Tree& Field::tree() {
  if (kind_ == Kind::Value) {
    tree_.clear();
    tree_.append(1, repetition_of_value(value_));
    value_ = Text();
  }
  kind_ = Kind::Tree;
  return tree_;
}

Field::Repetitions Field::repetitions() const {
  Repetitions out;
  if (kind_ == Kind::Value) {
    out.append(1, repetition_of_value(value_));
  } else if (kind_ == Kind::Tree) {
    out.reserve(tree_.size());
    for (const auto& [n, r] : tree_) out.append(n, r);
  }
  return out;
}

void Field::set_repetitions(Repetitions reps) {
  value_ = Text();
  tree_.clear();
  kind_ = reps.empty() ? Kind::Empty : Kind::Tree;
  tree_.reserve(reps.size());
  for (auto& [n, r] : reps) tree_.append(n, std::move(r));
}

void Field::append_hl7(std::string& out, const SeparatorChars& seps) const {
  if (kind_ == Kind::Value) {
    out += value_.view();
  } else if (kind_ == Kind::Tree) {
    join(out, tree_, seps.repetition, [&](const Repetition& r) { r.append_hl7(out, seps); });
  }
}

std::string Field::to_hl7(const SeparatorChars& seps) const {
  std::string out;
  append_hl7(out, seps);
  return out;
}

std::string_view Field::component_value(std::uint64_t n) const {
  if (kind_ == Kind::Value) return n == 1 ? value_.view() : std::string_view();
  if (kind_ == Kind::Empty) return {};
  const Repetition* r = tree_.find(1);
  if (!r) return {};
  const Component* c = r->components.find(n);
  if (!c) return {};
  const Text* s = c->subcomponents.find(1);
  return s ? s->view() : std::string_view();
}

void Field::set_component_value(std::uint64_t n, std::string_view text) {
  if (n == 1 && kind_ != Kind::Tree) {
    kind_ = Kind::Value;
    value_.assign(text);
    return;
  }
  tree()[1].components.insert_or_assign(n, Component::from_value(text));
}

bool operator==(const Field& a, const Field& b) {
  if (a.kind_ != b.kind_) return a.repetitions() == b.repetitions();
  switch (a.kind_) {
    case Field::Kind::Empty: return true;
    case Field::Kind::Value: return a.value_ == b.value_;
    case Field::Kind::Tree: return a.tree_ == b.tree_;
  }
  return false;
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
  s.fields.append(0, Field::from_value(upper));
  if (s.is_msh) {
    s.fields.append(1, Field::from_value("|"));
    s.fields.append(2, Field::from_value("^~\\&"));
  }
  return s;
}

namespace {

// The header layout shared by Segment::parse and Segment::parse_header: `line`
// begins with "MSH", `fs` is its field separator. Fields from MSH-3 on are split
// with `seps`, or with the separators the header declares when `seps` is null.
Segment read_header(std::string_view line, char fs, const SeparatorChars* seps, SeparatorChars& declared,
                    Hold hold) {
  std::string_view encoding;
  std::string_view rest;
  bool has_rest = false;
  if (line.size() > 4) {
    const std::size_t end = line.find(fs, 4);
    if (end == std::string_view::npos) {
      encoding = line.substr(4);
    } else {
      encoding = line.substr(4, end - 4);
      rest = line.substr(end + 1);
      has_rest = true;
    }
  }
  declared = SeparatorChars::from_msh(fs, encoding);
  const SeparatorChars& split = seps ? *seps : declared;

  Segment s;
  s.is_msh = true;
  s.fields.reserve(has_rest ? count_of(rest, split.field) + 4 : 3);
  s.fields.append(0, Field::from_text(Text::literal("MSH")));
  s.fields.append(1, Field::from_text(line.size() > 3 && line[3] == fs ? text_of(line.substr(3, 1), hold)
                                                                        : Text(std::string_view(&fs, 1))));
  s.fields.append(2, Field::from_text(text_of(encoding, hold)));
  if (has_rest) {
    for_each_field(rest, split, 3, [&](std::uint64_t n, std::string_view piece, std::size_t split_at) {
      FieldParser::parse_into(s.fields.emplace_new(n), piece, split_at, split, hold);
    });
  }
  return s;
}

Segment parse_header_as(std::string_view line, SeparatorChars& seps_out, Hold hold) {
  const char fs = line.size() > 3 ? line[3] : '|';
  return read_header(line, fs, nullptr, seps_out, hold);
}

Segment parse_as(std::string_view line, const SeparatorChars& seps, Hold hold) {
  if (line.size() > 3 && line.substr(0, 3) == "MSH" && line[3] == seps.field) {
    SeparatorChars declared;
    return read_header(line, seps.field, &seps, declared, hold);
  }
  Segment s;
  s.fields.reserve(count_of(line, seps.field) + 1);
  for_each_field(line, seps, 0, [&](std::uint64_t n, std::string_view piece, std::size_t split_at) {
    FieldParser::parse_into(s.fields.emplace_new(n), piece, split_at, seps, hold);
  });
  // A header line was read above; here only the bare name "MSH" is one. A name
  // whose first component is MSH (MSH^X) is not: the header form would write
  // its fields 1 and 2 as plain values and lose the rest of the line.
  s.is_msh = line == "MSH";
  return s;
}

}  // namespace

Segment Segment::parse_header(std::string_view line, SeparatorChars& seps_out) {
  return parse_header_as(line, seps_out, Hold::Copy);
}

Segment Segment::parse(std::string_view line, const SeparatorChars& seps) { return parse_as(line, seps, Hold::Copy); }

Segment Segment::parse_header_borrowed(std::string_view line, SeparatorChars& seps_out) {
  return parse_header_as(line, seps_out, Hold::View);
}

Segment Segment::parse_borrowed(std::string_view line, const SeparatorChars& seps) {
  return parse_as(line, seps, Hold::View);
}

std::string_view Segment::field_value(std::uint64_t n) const {
  const Field* f = fields.find(n);
  return f ? f->component_value(1) : std::string_view();
}

std::vector<std::uint64_t> Segment::field_keys() const {
  std::vector<std::uint64_t> keys;
  keys.reserve(fields.size());
  for (const auto& [n, f] : fields) {
    if (n != 0) keys.push_back(n);
  }
  return keys;
}

void Segment::append_hl7(std::string& out, const SeparatorChars& seps) const {
  if (fields.empty()) return;
  std::uint64_t first = 1;
  if (is_msh) {
    out += field_value(0);
    out += field_value(1);
    out += field_value(2);
    if (fields.max_key() <= 2) return;
    out.push_back(seps.field);
    first = 3;
  } else if (const Field* name = fields.find(0)) {
    name->append_hl7(out, seps);
  }
  // Ordinary segments write a separator before every field from 1; a header's
  // rest starts at MSH-3 with no separator in front (it was written above).
  std::uint64_t n = first;
  for (const auto& [key, field] : fields) {
    if (key < first) continue;
    for (; n < key; ++n) {
      if (n > first || !is_msh) out.push_back(seps.field);
    }
    if (n > first || !is_msh) out.push_back(seps.field);
    field.append_hl7(out, seps);
    ++n;
  }
}

std::string Segment::to_hl7(const SeparatorChars& seps) const {
  std::string out;
  append_hl7(out, seps);
  return out;
}

}  // namespace vorlent::protocol::hl7
