/*
 * Turns a checksum mode's JSON into a Checksum. checksum_from_text compares the text exactly with
 * each enum value's to_string. read_checksum accepts that text either as a string or as the single
 * key of an object, and reports failures through json_read with the list of known names.
 */
#include "config/checksum.hpp"

#include <boost/json.hpp>

#include <array>

namespace vorlent::config {

namespace bj = boost::json;
namespace jr = json_read;

namespace {

// The names listed in unknown-variant errors, in enum order.
constexpr std::array<std::string_view, 3> kNames = {"none", "sum_mod_256", "hllp"};

jr::Result<Checksum> variant_named(std::string_view name) {
  if (auto c = checksum_from_text(name)) return *c;
  return jr::unknown_variant(name, kNames);
}

}  // namespace

std::optional<Checksum> checksum_from_text(std::string_view text) {
  for (const Checksum c : {Checksum::None, Checksum::SumMod256, Checksum::Hllp}) {
    if (to_string(c) == text) return c;
  }
  return std::nullopt;
}

jr::Result<Checksum> read_checksum(const bj::value& v) {
  if (const auto* s = v.if_string()) return variant_named(*s);
  if (const auto* obj = v.if_object()) {
    if (obj->size() != 1) return jr::invalid_value(v, "map with a single key");
    const auto& entry = *obj->begin();
    auto c = variant_named(entry.key());
    if (!c) return c;
    // The modes carry no data: the entry's value must be null.
    if (!entry.value().is_null()) return jr::invalid_type(entry.value(), "unit");
    return c;
  }
  return jr::invalid_type(v, "string or map");
}

}  // namespace vorlent::config
