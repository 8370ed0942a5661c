/*
 * Builds a Brand either from one of two fixed palettes or from a cloud JSON object, where a
 * recognised slug picks the built-in palette and valid palette entries override its colours.
 * read_colour validates each entry and lowers its hex letters, so accepted colours match the
 * built-in format and operator== compares them consistently.
 */
#include "brand.hpp"

#include <boost/json/value.hpp>

#include <array>

namespace vorlent::brand {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A palette colour from the cloud: "#" and exactly six hexadecimal digits, letters lowered.
bool read_colour(const boost::json::value* v, std::string& out) {
  if (v == nullptr || !v->is_string()) return false;
  const auto& s = v->get_string();
  // Exactly seven characters, so short forms like "#abc" and eight-digit forms with alpha are both
  // rejected.
  if (s.size() != 7 || s[0] != '#') return false;
  for (std::size_t i = 1; i < 7; ++i) {
    if (!is_hex_digit(s[i])) return false;
  }
  // Written only after every digit passed, so a rejected entry leaves the built-in colour in `out`
  // untouched.
  out.assign(s.data(), s.size());
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return true;
}

}  // namespace

Brand Brand::builtin(bool quorvane) {
  if (quorvane) return Brand{BrandKind::Quorvane, "#d9bada", "#741565", "#440047", "#aa65ad"};
  return Brand{BrandKind::Zendria, "#97e4c8", "#1b514c", "#153c3c", "#3f9d81"};
}

Brand Brand::from_payload(const boost::json::value& payload) {
  const auto* object = payload.if_object();
  if (object == nullptr) return builtin(false);
  const auto* slug = object->if_contains("slug");
  if (slug == nullptr || !slug->is_string()) return builtin(false);
  Brand brand;
  if (slug->get_string() == "quorvane") {
    brand = builtin(true);
  } else if (slug->get_string() == "zendria") {
    brand = builtin(false);
  } else {
    // An unrecognised slug returns before the palette is read, so {"slug":"other","palette":{...}}
    // still gives plain Zendria colours.
    return builtin(false);
  }
  const auto* palette_value = object->if_contains("palette");
  if (palette_value == nullptr || !palette_value->is_object()) return brand;
  const auto& palette = palette_value->get_object();
  const std::array<std::pair<std::string_view, std::string*>, 4> keys{{
      {"200", &brand.shade_200},
      {"600", &brand.shade_600},
      {"700", &brand.shade_700},
      {"ring", &brand.ring},
  }};
  // The result of read_colour is ignored, so each key stands alone: a bad "600" still lets a valid
  // "700" apply.
  for (const auto& [key, colour] : keys) read_colour(palette.if_contains(key), *colour);
  return brand;
}

std::string_view Brand::slug() const {
  return kind == BrandKind::Quorvane ? "quorvane" : "zendria";
}

}  // namespace vorlent::brand
