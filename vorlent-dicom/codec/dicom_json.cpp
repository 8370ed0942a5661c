/*
 * Turns DICOM JSON text into a toolkit data set in two passes. A boost::json parser feeds
 * TreeBuilder, which builds a JsonNode tree and keeps every number and string as the exact text it
 * was written as; repeated keys in an object are merged. Reader then walks that tree one member at
 * a time, checks the tag, the VR and the choice of Value or InlineBinary, and makes and inserts
 * one toolkit element for each member, going into sequence items recursively with a depth count.
 * dataset_from_json chains the two passes, and put_binary_value is shared with callers that
 * already hold raw bytes.
 */
#include "vorlent-dicom/codec/dicom_json.hpp"

#include "config/json_read.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcvrsv.h>
#include <dcmtk/dcmdata/dcvruv.h>
#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

namespace vorlent_dicom::codec {
namespace {

using Kind = JsonNode::Kind;
namespace json = boost::json;

// ---------------------------------------------------------------------------
// JSON text -> JsonNode

// A repeated key keeps its last value, at the place of the first.
void dedupe_members(std::vector<JsonMember>& members) {
  // With fewer than two members no key can repeat.
  if (members.size() < 2) return;
  // first and last map each key to the index of its first and last occurrence; they hold views of
  // the members' keys, so they stay valid only until those keys are moved.
  std::unordered_map<std::string_view, std::size_t> first, last;
  first.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    first.try_emplace(members[i].key, i);
    last[members[i].key] = i;
  }
  // Every key is distinct, so the members stay as they are.
  if (first.size() == members.size()) return;
  // Where each kept member takes its value from, decided before anything moves.
  std::vector<std::pair<std::size_t, std::size_t>> plan;  // (key index, value index)
  plan.reserve(first.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Example: members a=1, b=2, a=3 give the plan (0,2),(1,1), so the result is a=3, b=2.
    if (first.at(members[i].key) == i) plan.emplace_back(i, last.at(members[i].key));
  }
  // The maps hold views of keys that the moves below empty, so they are dropped before any key
  // moves.
  first.clear();
  last.clear();
  std::vector<JsonMember> kept;
  kept.reserve(plan.size());
  for (auto [k, v] : plan) kept.push_back(JsonMember{std::move(members[k].key), std::move(members[v].value)});
  members = std::move(kept);
}

// A boost::json basic_parser handler. Open objects and arrays sit on a stack until they end and
// are then added to their parent; object keys wait on their own stack until their value arrives.
class TreeBuilder {
 public:
  // Set to the widest size_t so the handler caps no object, array, key or string; only the parser
  // options passed in parse_json bound the input.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  JsonNode take_root() { return std::move(root_); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return open(Kind::Object); }
  bool on_object_end(std::size_t, json::error_code&) {
    // Merging happens when the object is complete, because a repeated key may come after its first
    // value has been fully built.
    dedupe_members(open_.back().members);
    return close();
  }
  bool on_array_begin(json::error_code&) { return open(Kind::Array); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  // Keys, strings and numbers can arrive in pieces. part_ gathers them until the final call adds
  // the last piece.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    keys_.push_back(std::move(part_));
    part_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) { return scalar(Kind::String, s); }
  bool on_number_part(json::string_view s, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The parsed value is dropped and the number's own text is kept, so each VR can read it later in
  // its own way (for example, IS keeps digits exactly as written).
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) { return scalar(Kind::Number, s); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return scalar(Kind::Number, s); }
  bool on_double(double, json::string_view s, json::error_code&) { return scalar(Kind::Number, s); }
  bool on_bool(bool b, json::error_code&) {
    JsonNode n;
    n.kind = Kind::Bool;
    n.boolean = b;
    return add(std::move(n));
  }
  // A default JsonNode stands for null.
  bool on_null(json::error_code&) { return add(JsonNode{}); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool open(Kind kind) {
    JsonNode n;
    n.kind = kind;
    open_.push_back(std::move(n));
    return true;
  }
  bool close() {
    JsonNode done = std::move(open_.back());
    open_.pop_back();
    return add(std::move(done));
  }
  bool scalar(Kind kind, json::string_view last) {
    JsonNode n;
    n.kind = kind;
    part_.append(last.data(), last.size());
    n.text = std::move(part_);
    part_.clear();
    return add(std::move(n));
  }
  // In an object, the value pairs with the most recent pending key. A nested container's own keys
  // are pushed and popped before it closes, so keys_.back() is again the outer key by then.
  bool add(JsonNode n) {
    if (open_.empty()) {
      root_ = std::move(n);
    } else if (JsonNode& parent = open_.back(); parent.kind == Kind::Array) {
      parent.items.push_back(std::move(n));
    } else {
      parent.members.push_back(JsonMember{std::move(keys_.back()), std::move(n)});
      keys_.pop_back();
    }
    return true;
  }

  JsonNode root_;
  std::vector<JsonNode> open_;
  std::vector<std::string> keys_;
  std::string part_;
};

std::string at_position(std::string_view what, std::string_view text, std::size_t pos) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", what, line, column);
}

// ---------------------------------------------------------------------------
// JsonNode -> data set

struct VrInfo {
  const char* code;
  DcmEVR evr;
};

// Looked up by standard_vr with a case-sensitive match of the two-letter code.
constexpr VrInfo kVrs[] = {
    {"AE", EVR_AE}, {"AS", EVR_AS}, {"AT", EVR_AT}, {"CS", EVR_CS}, {"DA", EVR_DA}, {"DS", EVR_DS},
    {"DT", EVR_DT}, {"FL", EVR_FL}, {"FD", EVR_FD}, {"IS", EVR_IS}, {"LO", EVR_LO}, {"LT", EVR_LT},
    {"OB", EVR_OB}, {"OD", EVR_OD}, {"OF", EVR_OF}, {"OL", EVR_OL}, {"OV", EVR_OV}, {"OW", EVR_OW},
    {"PN", EVR_PN}, {"SH", EVR_SH}, {"SL", EVR_SL}, {"SQ", EVR_SQ}, {"SS", EVR_SS}, {"ST", EVR_ST},
    {"SV", EVR_SV}, {"TM", EVR_TM}, {"UC", EVR_UC}, {"UI", EVR_UI}, {"UL", EVR_UL}, {"UN", EVR_UN},
    {"UR", EVR_UR}, {"US", EVR_US}, {"UT", EVR_UT}, {"UV", EVR_UV},
};

// Texts that hold one value, in which a backslash is an ordinary character.
bool is_single_text(DcmEVR vr) { return vr == EVR_LT || vr == EVR_ST || vr == EVR_UT || vr == EVR_UR; }

// Takes exactly four hex digits in either case; any other length or character gives nullopt.
std::optional<std::uint16_t> hex16(std::string_view s) {
  if (s.size() != 4) return std::nullopt;
  std::uint16_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = static_cast<std::uint16_t>(v * 16 + d);
  }
  return v;
}

// The eight hex digits of a JSON element key, for example "7FE00010", become group 0x7FE0 and
// element 0x0010.
std::optional<DcmTagKey> parse_tag(std::string_view key) {
  if (key.size() != 8) return std::nullopt;
  auto g = hex16(key.substr(0, 4));
  auto e = hex16(key.substr(4, 4));
  if (!g || !e) return std::nullopt;
  return DcmTagKey(*g, *e);
}

// Takes only text whose length is a multiple of four. '=' is taken only as one or two pad
// characters at the very end; anywhere else it fails the sextet lookup. Empty text decodes to no
// bytes.
std::optional<std::string> decode_base64(std::string_view in) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  // Each quad packs four sextets into 24 bits and yields three bytes. In the last quad, one pad
  // drops the third byte and two pads drop the second as well.
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=' && last && k >= 4 - static_cast<int>(pad)) {
        v[k] = 0;
        continue;
      }
      v[k] = sextet(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t w = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                            std::uint32_t(v[3]);
    out.push_back(static_cast<char>(w >> 16));
    if (!(last && pad >= 2)) out.push_back(static_cast<char>((w >> 8) & 0xFF));
    if (!(last && pad >= 1)) out.push_back(static_cast<char>(w & 0xFF));
  }
  return out;
}

template <typename T>
std::optional<T> parse_integer(const JsonNode& n) {
  if (!n.is(Kind::Number) && !n.is(Kind::String)) return std::nullopt;
  std::string_view s = n.text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && end == s.data() + s.size()) return v;
  // A number written with a fraction or exponent is accepted when it is whole.
  double d{};
  auto [dend, dec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (dec != std::errc() || dend != s.data() + s.size() || std::trunc(d) != d) return std::nullopt;
  if (d < static_cast<double>(std::numeric_limits<T>::min()) || d > static_cast<double>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(d);
}

std::optional<double> parse_float(const JsonNode& n) {
  // Only these spellings of NaN and infinity are special. Any other string is read as number text,
  // so "1.5" in quotes is accepted.
  if (n.is(Kind::String)) {
    if (n.text == "NaN" || n.text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (n.text == "Infinity" || n.text == "inf") return std::numeric_limits<double>::infinity();
    if (n.text == "-Infinity" || n.text == "-inf") return -std::numeric_limits<double>::infinity();
  } else if (!n.is(Kind::Number)) {
    return std::nullopt;
  }
  std::string_view s = n.text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Text must be fully consumed, and a value out of double's range is rejected, not clamped.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc()) return std::nullopt;
  return d;
}

// Overloads let integers<T> choose the toolkit's put for each element type.
OFCondition put_array(DcmElement& e, const Sint16* v, unsigned long n) { return e.putSint16Array(v, n); }
OFCondition put_array(DcmElement& e, const Uint16* v, unsigned long n) { return e.putUint16Array(v, n); }
OFCondition put_array(DcmElement& e, const Sint32* v, unsigned long n) { return e.putSint32Array(v, n); }
OFCondition put_array(DcmElement& e, const Uint32* v, unsigned long n) { return e.putUint32Array(v, n); }
// The 64-bit puts are reached through a cast to the 64-bit element classes; any other element
// gives EC_IllegalCall.
OFCondition put_array(DcmElement& e, const Sint64* v, unsigned long n) {
  auto* sv = dynamic_cast<DcmSigned64bitVeryLong*>(&e);
  return sv ? sv->putSint64Array(v, n) : EC_IllegalCall;
}
OFCondition put_array(DcmElement& e, const Uint64* v, unsigned long n) {
  auto* uv = dynamic_cast<DcmUnsigned64bitVeryLong*>(&e);
  return uv ? uv->putUint64Array(v, n) : EC_IllegalCall;
}

// A Person Name value from its object form: the three groups joined by "=",
// empty trailing groups left out.
std::optional<std::string> person_name(const JsonNode& n) {
  if (n.is(Kind::Null)) return std::string();
  if (n.is(Kind::String)) return n.text;
  if (!n.is(Kind::Object)) return std::nullopt;
  std::string groups[3];
  const char* names[3] = {"Alphabetic", "Ideographic", "Phonetic"};
  for (int i = 0; i < 3; ++i) {
    if (const JsonNode* g = n.find(names[i])) {
      if (g->is(Kind::String)) groups[i] = g->text;
      else if (!g->is(Kind::Null)) return std::nullopt;
    }
  }
  std::string out = groups[0];
  int last = 2;
  while (last > 0 && groups[last].empty()) --last;
  for (int i = 1; i <= last; ++i) {
    out += '=';
    out += groups[i];
  }
  return out;
}

class Reader {
 public:
  // Members are applied in the tree's order, and the first failure stops the walk; elements
  // inserted before it stay in `into`.
  boost::system::result<void, std::string> item(const JsonNode& object, DcmItem& into, std::size_t depth) {
    if (!object.is(Kind::Object)) return std::string("a data set must be a JSON object");
    // depth follows JSON nesting, which the parser also limits through kMaxJsonDepth.
    if (depth > kMaxJsonDepth) return std::string("sequences nested too deeply");
    for (const auto& [key, node] : object.members) {
      auto r = element(key, node, into, depth);
      if (!r) return r;
    }
    return {};
  }

 private:
  using Result = boost::system::result<void, std::string>;

  static std::string fault(std::string_view key, std::string_view what) { return fmt::format("{}: {}", key, what); }

  Result element(const std::string& key, const JsonNode& node, DcmItem& into, std::size_t depth) {
    auto tag_key = parse_tag(key);
    if (!tag_key) return fmt::format("{} is not an element tag", key);
    if (!node.is(Kind::Object)) return fault(key, "an element must be a JSON object");
    const JsonNode* vr_node = node.find("vr");
    if (vr_node == nullptr || !vr_node->is(Kind::String)) return fault(key, "element has no vr");
    auto vr = standard_vr(vr_node->text);
    if (!vr) return fault(key, fmt::format("unknown vr \"{}\"", vr_node->text));
    const JsonNode* value = node.find("Value");
    const JsonNode* inline_binary = node.find("InlineBinary");
    if (node.find("BulkDataURI") != nullptr) return fault(key, "a BulkDataURI cannot be resolved here");
    if (value != nullptr && inline_binary != nullptr) return fault(key, "element has both Value and InlineBinary");
    // A null Value is then handled like a missing one, so the element is inserted with no value.
    if (value != nullptr && value->is(Kind::Null)) value = nullptr;  // written by some as "no value"

    DcmTag tag(*tag_key, DcmVR(*vr));
    DcmElement* raw = nullptr;
    if (DcmItem::newDicomElementWithVR(raw, tag).bad() || raw == nullptr) {
      return fault(key, "the toolkit cannot make this element");
    }
    // The element stays owned here until insert succeeds, so any failing path frees it.
    std::unique_ptr<DcmElement> elem(raw);

    // A default result is success, so an element with neither Value nor InlineBinary is inserted
    // empty.
    Result filled;
    if (inline_binary != nullptr) {
      filled = binary(key, *vr, *inline_binary, *elem);
    } else if (value != nullptr) {
      if (!value->is(Kind::Array)) return fault(key, "Value must be an array");
      filled = values(key, *vr, *value, *elem, depth);
    }
    if (!filled) return filled;
    // OFTrue replaces an element of the same tag already in the item; ownership passes to the item
    // only on success.
    if (into.insert(elem.get(), OFTrue).bad()) return fault(key, "the element cannot be added to the data set");
    elem.release();
    return {};
  }

  Result binary(const std::string& key, DcmEVR vr, const JsonNode& node, DcmElement& elem) {
    if (!is_binary_vr(vr)) return fault(key, fmt::format("InlineBinary is not allowed for VR {}", DcmVR(vr).getVRName()));
    if (!node.is(Kind::String)) return fault(key, "InlineBinary must be a text");
    auto bytes = decode_base64(node.text);
    if (!bytes) return fault(key, "InlineBinary is not base64");
    return put_binary_value(key, vr, *bytes, elem);
  }

 private:
  Result values(const std::string& key, DcmEVR vr, const JsonNode& array, DcmElement& elem, std::size_t depth) {
    const auto& items = array.items;
    // An empty Value array leaves the element empty, even for binary VRs.
    if (items.empty()) return {};
    if (is_binary_vr(vr)) return fault(key, fmt::format("VR {} takes InlineBinary, not Value", DcmVR(vr).getVRName()));
    switch (vr) {
      case EVR_SQ: return sequence(key, items, static_cast<DcmSequenceOfItems&>(elem), depth);
      case EVR_PN: {
        std::string joined;
        for (std::size_t i = 0; i < items.size(); ++i) {
          auto name = person_name(items[i]);
          if (!name) return fault(key, "a PN value must be an object of name groups");
          // Values of a multi-valued text are joined with backslashes, the DICOM value separator.
          if (i) joined += '\\';
          joined += *name;
        }
        return put_text(key, joined, elem);
      }
      case EVR_AT: {
        std::size_t pos = 0;
        for (const auto& n : items) {
          auto t = n.is(Kind::String) ? parse_tag(n.text) : std::nullopt;
          if (!t) return fault(key, "an AT value must be eight hexadecimal digits");
          // Each tag is stored at the next value position, starting from 0.
          if (elem.putTagVal(*t, pos++).bad()) return fault(key, "the toolkit refused the value");
        }
        return {};
      }
      case EVR_FL: return floats<Float32>(key, items, elem);
      case EVR_FD: return floats<Float64>(key, items, elem);
      case EVR_SS: return integers<Sint16>(key, items, elem);
      case EVR_US: return integers<Uint16>(key, items, elem);
      case EVR_SL: return integers<Sint32>(key, items, elem);
      case EVR_UL: return integers<Uint32>(key, items, elem);
      case EVR_SV: return integers<Sint64>(key, items, elem);
      case EVR_UV: return integers<Uint64>(key, items, elem);
      default: return texts(key, vr, items, elem);
    }
  }

  Result texts(const std::string& key, DcmEVR vr, const std::vector<JsonNode>& items, DcmElement& elem) {
    // These VRs hold one value, so their backslashes cannot separate values and a second item is
    // refused.
    if (is_single_text(vr) && items.size() > 1) {
      return fault(key, fmt::format("VR {} holds one value", DcmVR(vr).getVRName()));
    }
    const bool numeric = vr == EVR_DS || vr == EVR_IS;
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const JsonNode& n = items[i];
      if (i) joined += '\\';
      // A null item leaves an empty value: ["A", null, "B"] gives A, two backslashes, then B.
      if (n.is(Kind::Null)) continue;
      if (numeric && vr == EVR_IS && n.is(Kind::Number)) {
        auto v = parse_integer<std::int64_t>(n);
        if (!v) return fault(key, "an IS value must be a whole number");
        // An IS number with a fraction or exponent is rewritten as a whole number, for example
        // 1.0e2 becomes "100". Other number text is kept verbatim.
        joined += n.text.find_first_of(".eE") == std::string::npos ? n.text : std::to_string(*v);
      } else if (n.is(Kind::String) || (numeric && n.is(Kind::Number))) {
        joined += n.text;
      } else {
        return fault(key, fmt::format("a {} value must be a text", DcmVR(vr).getVRName()));
      }
    }
    return put_text(key, joined, elem);
  }

  static Result put_text(std::string_view key, const std::string& text, DcmElement& elem) {
    // Value lengths are 32-bit, and 0xFFFFFFFF is reserved by DICOM for undefined length.
    if (text.size() > 0xFFFFFFFEu) return fault(key, "value longer than a data set can hold");
    if (elem.putString(text.data(), static_cast<Uint32>(text.size())).bad()) {
      return fault(key, "the toolkit refused the value");
    }
    return {};
  }

  template <typename T>
  Result floats(const std::string& key, const std::vector<JsonNode>& items, DcmElement& elem) {
    std::vector<T> v;
    v.reserve(items.size());
    for (const auto& n : items) {
      auto d = parse_float(n);
      if (!d) return fault(key, "a floating point value must be a number");
      // FL values are narrowed from double by a plain cast.
      v.push_back(static_cast<T>(*d));
    }
    OFCondition c;
    if constexpr (std::is_same_v<T, Float32>) c = elem.putFloat32Array(v.data(), v.size());
    else c = elem.putFloat64Array(v.data(), v.size());
    if (c.bad()) return fault(key, "the toolkit refused the value");
    return {};
  }

  template <typename T>
  Result integers(const std::string& key, const std::vector<JsonNode>& items, DcmElement& elem) {
    std::vector<T> v;
    v.reserve(items.size());
    for (const auto& n : items) {
      auto i = parse_integer<T>(n);
      // The message quotes the offending text, or "null" for a null item.
      if (!i) return fault(key, fmt::format("{} is not a {} value", n.is(Kind::Null) ? "null" : n.text,
                                            DcmVR(elem.getTag().getEVR()).getVRName()));
      v.push_back(*i);
    }
    if (put_array(elem, v.data(), v.size()).bad()) return fault(key, "the toolkit refused the value");
    return {};
  }

  Result sequence(const std::string& key, const std::vector<JsonNode>& items, DcmSequenceOfItems& seq,
                  std::size_t depth) {
    for (const auto& n : items) {
      auto item = std::make_unique<DcmItem>();
      // A null item is inserted as an empty item.
      if (!n.is(Kind::Null)) {
        if (!n.is(Kind::Object)) return fault(key, "a sequence item must be a JSON object");
        // Each sequence level adds three JSON levels (element object, Value array, item object),
        // so depth keeps tracking the real nesting.
        auto r = this->item(n, *item, depth + 3);
        if (!r) return fault(key, r.error());
      }
      if (seq.insert(item.get()).bad()) return fault(key, "the toolkit refused a sequence item");
      item.release();
    }
    return {};
  }
};

}  // namespace

// Linear scan that returns the first match; after dedupe_members each key occurs once.
const JsonNode* JsonNode::find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Removes only the first member with this key and reports whether one was found.
bool JsonNode::erase(std::string_view key) {
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->key == key) {
      members.erase(it);
      return true;
    }
  }
  return false;
}

boost::system::result<JsonNode, std::string> parse_json(std::string_view text) {
  // The process's one set of JSON options; strings are taken as the bytes they
  // hold, as the toolkit's writer gives them (it does not re-encode a data
  // set's character set).
  static_assert(vorlent::config::json_read::kMaxDocumentDepth == kMaxJsonDepth);
  json::basic_parser<TreeBuilder> parser(
      vorlent::config::json_read::document_options(vorlent::config::json_read::Utf8::AsWritten));
  json::error_code ec;
  // With more set to false the whole text is one complete document; n is how many bytes the parser
  // consumed, and it places any error.
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return at_position(ec.message(), text, n);
  // The parser stops where the document ends, so trailing whitespace is allowed and anything else
  // is reported where it starts.
  for (std::size_t i = n; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return at_position("extra data", text, i);
  }
  if (!parser.done()) return at_position("incomplete JSON", text, text.size());
  // Moves the built tree out of the parser's handler.
  return const_cast<TreeBuilder&>(parser.handler()).take_root();
}

boost::system::result<void, std::string> put_binary_value(std::string_view key, DcmEVR vr, std::string_view bytes,
                                                          DcmElement& elem) {
  auto fault = [](std::string_view k, std::string_view what) { return fmt::format("{}: {}", k, what); };
  // Bytes per value: OW 2, OF and OL 4, OD and OV 8, and 1 for OB and UN. For example, 6 bytes
  // given for OF fail the check below.
  const std::size_t width = vr == EVR_OW ? 2 : (vr == EVR_OF || vr == EVR_OL) ? 4 : (vr == EVR_OD || vr == EVR_OV) ? 8 : 1;
  if (bytes.size() % width != 0) {
    return fault(key, fmt::format("{} bytes are not a whole number of {}-byte values", bytes.size(), width));
  }
  if (bytes.size() > 0xFFFFFFFEu) return fault(key, "value longer than a data set can hold");
  const auto count = static_cast<unsigned long>(bytes.size() / width);
  OFCondition cond;
  // No bytes: the toolkit is asked to clear the value, and a refusal still counts as success with
  // the element left empty.
  if (bytes.empty()) {
    cond = elem.putUint8Array(nullptr, 0);
    if (cond.bad()) cond = EC_Normal;  // an element that takes no bytes is left empty
  } else if (width == 1) {
    cond = elem.putUint8Array(reinterpret_cast<const Uint8*>(bytes.data()), count);
  } else {
    // The toolkit keeps values in host order, which is little-endian here.
    static_assert(std::endian::native == std::endian::little);
    // OW is first handed over as raw bytes; if the toolkit refuses that, the words are built one
    // by one below.
    if (vr == EVR_OW && elem.putUint8Array(reinterpret_cast<const Uint8*>(bytes.data()), bytes.size()).good()) {
      // Taken as they are: little-endian bytes are the host's words.
    } else if (vr == EVR_OW) {
      std::vector<Uint16> w(count);
      for (std::size_t i = 0; i < count; ++i) {
        // Little-endian pairs: bytes 0x34, 0x12 make the word 0x1234.
        w[i] = static_cast<Uint16>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
      }
      cond = elem.putUint16Array(w.data(), count);
    } else if (vr == EVR_OL) {
      std::vector<Uint32> w(count);
      // Copied into a typed vector so each value is correctly aligned before the put.
      std::memcpy(w.data(), bytes.data(), bytes.size());
      cond = elem.putUint32Array(w.data(), count);
    } else if (vr == EVR_OF) {
      std::vector<Float32> w(count);
      std::memcpy(w.data(), bytes.data(), bytes.size());
      cond = elem.putFloat32Array(w.data(), count);
    } else if (vr == EVR_OD) {
      std::vector<Float64> w(count);
      std::memcpy(w.data(), bytes.data(), bytes.size());
      cond = elem.putFloat64Array(w.data(), count);
    } else {  // OV
      std::vector<Uint64> w(count);
      std::memcpy(w.data(), bytes.data(), bytes.size());
      // The put_array overload reaches the 64-bit put, so a non-64-bit element fails here.
      cond = put_array(elem, w.data(), count);
    }
  }
  if (cond.bad()) return fault(key, fmt::format("the toolkit refused the value: {}", cond.text()));
  return {};
}

std::optional<DcmEVR> standard_vr(std::string_view code) {
  for (const auto& v : kVrs) {
    if (code == v.code) return v.evr;
  }
  return std::nullopt;
}

bool is_binary_vr(DcmEVR vr) {
  switch (vr) {
    case EVR_OB: case EVR_OD: case EVR_OF: case EVR_OL: case EVR_OV: case EVR_OW: case EVR_UN:
      return true;
    default:
      return false;
  }
}

boost::system::result<void, std::string> read_dicom_json(const JsonNode& object, DcmItem& item) {
  Reader reader;
  // The data set object is JSON depth 1, the same count the parser uses.
  return reader.item(object, item, 1);
}

boost::system::result<std::unique_ptr<DcmDataset>, std::string> dataset_from_json(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return doc.error();
  // On failure the partly filled data set is freed with its unique_ptr; callers get only the
  // message.
  auto ds = std::make_unique<DcmDataset>();
  auto r = read_dicom_json(*doc, *ds);
  if (!r) return r.error();
  return ds;
}

}  // namespace vorlent_dicom::codec
