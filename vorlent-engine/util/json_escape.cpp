#include "util/json_escape.hpp"

#include <cstdint>
#include <cstring>

namespace vorlent::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// True when one of the eight bytes read at text[i] must be escaped (a byte below 0x20, '"' or
// '\\'): the plain bytes of a line are stepped over a word at a time.
bool word_needs_escape(std::string_view text, std::size_t i) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, text.data() + i, 8);
  const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

}  // namespace

std::size_t json_escaped_width(unsigned char c) {
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
  return c < 0x20 ? 6 : 1;
}

std::size_t json_escaped_size(std::string_view text) {
  std::size_t n = text.size();
  for (std::size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size() && !word_needs_escape(text, i)) {
      i += 8;
      continue;
    }
    n += json_escaped_width(static_cast<unsigned char>(text[i++])) - 1;
  }
  return n;
}

void append_json_escaped(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size() && !word_needs_escape(text, i)) i += 8;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

}  // namespace vorlent::util
