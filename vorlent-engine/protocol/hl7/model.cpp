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

// ---- Component

Component Component::from_value(std::string_view text) {
  Component c;
  c.subcomponents.append(1, std::string(text));
  return c;
}

namespace {

void parse_component_into(Component& c, std::string_view text, char sep) {
  const std::size_t seps = count_of(text, sep);
  if (seps == 0) {
    if (!text.empty()) c.subcomponents.emplace_new(1).assign(text);
    return;
  }
  c.subcomponents.reserve(seps + 1);
  for_each_piece(text, sep, 1, [&](std::uint64_t n, std::string_view piece) { c.subcomponents.emplace_new(n).assign(piece); });
}

void parse_repetition_into(Repetition& r, std::string_view text, const SeparatorChars& seps) {
  const std::size_t count = count_of(text, seps.component);
  if (count > 0) r.components.reserve(count + 1);
  for_each_piece(text, seps.component, 1, [&](std::uint64_t n, std::string_view piece) {
    parse_component_into(r.components.emplace_new(n), piece, seps.subcomponent);
  });
}

}  // namespace

struct FieldParser {
  static void parse_into(Field& f, std::string_view text, const SeparatorChars& seps) {
    std::size_t reps = 0;
    bool plain = true;
    for (char c : text) {
      if (c == seps.repetition) {
        ++reps;
        plain = false;
      } else if (c == seps.component || c == seps.subcomponent) {
        plain = false;
      }
    }
    if (plain) {
      if (!text.empty()) {
        f.kind_ = Field::Kind::Value;
        f.value_.assign(text);
      }
      return;
    }
    f.kind_ = Field::Kind::Tree;
    Field::Tree& tree = f.tree_;
    tree.reserve(reps + 1);
    for_each_piece(text, seps.repetition, 1, [&](std::uint64_t n, std::string_view piece) {
      parse_repetition_into(tree.emplace_new(n), piece, seps);
    });
  }
};

namespace {
void parse_field_into(Field& f, std::string_view text, const SeparatorChars& seps) {
  FieldParser::parse_into(f, text, seps);
}
}  // namespace

Component Component::parse(std::string_view text, char subcomponent_separator) {
  Component c;
  parse_component_into(c, text, subcomponent_separator);
  return c;
}

void Component::append_hl7(std::string& out, const SeparatorChars& seps) const {
  join(out, subcomponents, seps.subcomponent, [&](const std::string& s) { out += s; });
}

std::string Component::to_hl7(const SeparatorChars& seps) const {
  std::string out;
  append_hl7(out, seps);
  return out;
}

// ---- Repetition

Repetition Repetition::parse(std::string_view text, const SeparatorChars& seps) {
  Repetition r;
  parse_repetition_into(r, text, seps);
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

// ---- Field

Field Field::from_value(std::string_view text) {
  Field f;
  f.kind_ = Kind::Value;
  f.value_.assign(text);
  return f;
}

Field Field::parse(std::string_view text, const SeparatorChars& seps) {
  Field f;
  parse_field_into(f, text, seps);
  return f;
}

namespace {

Repetition repetition_of_value(const std::string& value) {
  Repetition r;
  r.components.append(1, Component::from_value(value));
  return r;
}

}  // namespace

Field::Tree& Field::tree() {
  if (kind_ == Kind::Value) {
    tree_.clear();
    tree_.append(1, repetition_of_value(value_));
    value_.clear();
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
  value_.clear();
  tree_.clear();
  kind_ = reps.empty() ? Kind::Empty : Kind::Tree;
  tree_.reserve(reps.size());
  for (auto& [n, r] : reps) tree_.append(n, std::move(r));
}

void Field::append_hl7(std::string& out, const SeparatorChars& seps) const {
  if (kind_ == Kind::Value) {
    out += value_;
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
  if (kind_ == Kind::Value) return n == 1 ? std::string_view(value_) : std::string_view();
  if (kind_ == Kind::Empty) return {};
  const Repetition* r = tree_.find(1);
  if (!r) return {};
  const Component* c = r->components.find(n);
  if (!c) return {};
  const std::string* s = c->subcomponents.find(1);
  return s ? std::string_view(*s) : std::string_view();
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
Segment read_header(std::string_view line, char fs, const SeparatorChars* seps, SeparatorChars& declared) {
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
  s.fields.append(0, Field::from_value("MSH"));
  s.fields.append(1, Field::from_value(std::string_view(&fs, 1)));
  s.fields.append(2, Field::from_value(encoding));
  if (has_rest) {
    for_each_piece(rest, split.field, 3,
                   [&](std::uint64_t n, std::string_view piece) { parse_field_into(s.fields.emplace_new(n), piece, split); });
  }
  return s;
}

}  // namespace

Segment Segment::parse_header(std::string_view line, SeparatorChars& seps_out) {
  const char fs = line.size() > 3 ? line[3] : '|';
  return read_header(line, fs, nullptr, seps_out);
}

Segment Segment::parse(std::string_view line, const SeparatorChars& seps) {
  if (line.size() > 3 && line.substr(0, 3) == "MSH" && line[3] == seps.field) {
    SeparatorChars declared;
    return read_header(line, seps.field, &seps, declared);
  }
  Segment s;
  s.fields.reserve(count_of(line, seps.field) + 1);
  for_each_piece(line, seps.field, 0,
                 [&](std::uint64_t n, std::string_view piece) { parse_field_into(s.fields.emplace_new(n), piece, seps); });
  // A header line was read above; here only the bare name "MSH" is one. A name
  // whose first component is MSH (MSH^X) is not: the header form would write
  // its fields 1 and 2 as plain values and lose the rest of the line.
  s.is_msh = line == "MSH";
  return s;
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
