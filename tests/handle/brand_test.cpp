/*
 * Checks the two built-in palettes and how Brand::from_payload reads a JSON payload. A slug of
 * exactly "quorvane" or "zendria" picks the base palette, and a palette object then overrides
 * colours key by key. Any other slug, a slug that is not a string or is missing, or a payload that
 * is not an object gives built-in Zendria with the palette unread.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "brand.hpp"

namespace {

using vorlent::brand::Brand;
using vorlent::brand::BrandKind;

TEST(Brand, BuiltinPalettes) {
  // Colours in constructor order: the 200, 600 and 700 shades, then ring, matching the palette
  // keys read below.
  const Brand zendria{BrandKind::Zendria, "#97e4c8", "#1b514c", "#153c3c", "#3f9d81"};
  const Brand quorvane{BrandKind::Quorvane, "#d9bada", "#741565", "#440047", "#aa65ad"};
  EXPECT_EQ(Brand::builtin(false), zendria);
  EXPECT_EQ(Brand::builtin(true), quorvane);
  EXPECT_EQ(zendria.slug(), "zendria");
  EXPECT_EQ(quorvane.slug(), "quorvane");
}

TEST(Brand, FromPayload) {
  auto zendria = Brand::builtin(false);
  auto quorvane = Brand::builtin(true);
  auto with_ring = [](Brand b, std::string ring) {
    b.ring = std::move(ring);
    return b;
  };
  const std::string full_palette =
      R"("palette":{"200":"#000001","600":"#000002","700":"#000003","ring":"#000004"})";
  struct Case {
    std::string json;
    Brand expected;
  };
  // Accepted colours are '#' and six hex digits, and "#ABCDEF" comes back lowercased. Three
  // digits, no '#', a non-hex digit, a trailing space or seven digits each leave that key's
  // default.
  const Case cases[] = {
      {R"({"slug":"quorvane"})", quorvane},
      {R"({"slug":"quorvane","palette":null})", quorvane},
      {R"({"slug":"zendria","palette":{"ring":"#ABCDEF"}})", with_ring(zendria, "#abcdef")},
      {R"({"slug":"quorvane",)" + full_palette + "}",
       Brand{BrandKind::Quorvane, "#000001", "#000002", "#000003", "#000004"}},
      // Unknown slug, other case, wrong kind, missing: built-in Zendria, palette unread.
      {R"({"slug":"acme",)" + full_palette + "}", zendria},
      {R"({"slug":"Quorvane",)" + full_palette + "}", zendria},
      {R"({"slug":1,)" + full_palette + "}", zendria},
      {"{" + full_palette + "}", zendria},
      // Bad colours are ignored key by key; other keys ignored.
      {R"({"slug":"quorvane","palette":{"200":"#abc","600":"1234567","700":"#12345g","ring":123,"x":"#000000"}})",
       quorvane},
      {R"({"slug":"zendria","palette":{"ring":"#00000a ","600":"#1b514c0"}})", zendria},
      {R"({"slug":"zendria","palette":["#000000"]})", zendria},
      // Not an object.
      {R"(["quorvane"])", zendria},
      {R"("quorvane")", zendria},
      {"null", zendria},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Brand::from_payload(boost::json::parse(c.json)), c.expected) << c.json;
  }
}

}  // namespace
