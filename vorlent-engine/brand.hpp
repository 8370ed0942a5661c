// The brand the connector shows: one of the two built-in brands and its four palette colours.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlent::brand {

enum class BrandKind : std::uint8_t { Zendria = 0, Quorvane = 1 };

// Colours are "#" and six lower-case hexadecimal digits.
struct Brand {
  BrandKind kind = BrandKind::Zendria;
  std::string shade_200;  // palette key "200"
  std::string shade_600;  // palette key "600"
  std::string shade_700;  // palette key "700"
  std::string ring;       // palette key "ring"

  // The built-in brand: Quorvane when `quorvane` is true, else Zendria.
  static Brand builtin(bool quorvane);

  // Reads the brand object the cloud sends ({"slug": ..., "palette": {...}}); never fails.
  // An unknown or missing slug gives the Zendria built-in brand, palette unread; palette
  // entries that are not "#" and six hexadecimal digits keep the built-in colour.
  static Brand from_payload(const boost::json::value& payload);

  // "zendria" or "quorvane".
  std::string_view slug() const;

  bool operator==(const Brand&) const = default;
};

}  // namespace vorlent::brand
