// The brand theme: the brand block, colour bytes, artwork data URIs, the brand
// chosen at start, and brand changes pushed by the engine written to settings.json.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <string>
#include <vector>

#include "gui/theme.hpp"
#include "support/temp_dir.hpp"

namespace vorlent::test {
namespace {

using brand::Brand;
using brand::BrandKind;

// Turns an SVG data URI back into the SVG text. rfind at position 0 checks that the prefix comes
// first.
std::string decode_base64_uri(const std::string& uri) {
  const std::string prefix = "data:image/svg+xml;base64,";
  EXPECT_EQ(uri.rfind(prefix, 0), 0u);
  const std::string b64 = uri.substr(prefix.size());
  // A buffer as long as the base64 text is always enough, since every 4 characters decode to 3
  // bytes.
  std::vector<unsigned char> out(b64.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  // EVP_DecodeBlock returns -1 on malformed input.
  EXPECT_GE(n, 0);
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (b64.size() >= 2 && b64.ends_with("==")) len -= 2;
  else if (b64.ends_with("=")) len -= 1;
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// Counts matches without overlap, resuming after each one. For example, "aaaa" contains "aa"
// twice.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The soft ring is the ring colour as decimal RGB at 0.15 alpha: #3f9d81 gives 63, 157, 129.
TEST(BrandTheme, BrandBlockOfEachPalette) {
  EXPECT_EQ(gui::brand_css(Brand::builtin(false)),
            ":root { --brand-200: #97e4c8; --brand-600: #1b514c; --brand-700: #153c3c; --brand-ring: #3f9d81; "
            "--brand-ring-soft: rgba(63, 157, 129, 0.15); }");
  EXPECT_NE(gui::brand_css(Brand::builtin(true)).find("--brand-ring-soft: rgba(170, 101, 173, 0.15);"),
            std::string::npos);
}

// parse_hex_byte reads the given two-digit pair after '#', and case does not matter. A missing
// pair or a bad digit zeroes only that byte: "#12" gives 18, 0, 0 and "#zz10ff" gives 0, 16, 255.
TEST(BrandTheme, ColourBytes) {
  struct Case {
    const char* text;
    int r, g, b;
  };
  for (const Case& c : std::vector<Case>{{"#AA65AD", 170, 101, 173},
                                         {"#aa65ad", 170, 101, 173},
                                         {"#12", 18, 0, 0},
                                         {"#zz10ff", 0, 16, 255},
                                         {"", 0, 0, 0}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gui::parse_hex_byte(c.text, 0), c.r);
    EXPECT_EQ(gui::parse_hex_byte(c.text, 1), c.g);
    EXPECT_EQ(gui::parse_hex_byte(c.text, 2), c.b);
  }
}

TEST(BrandTheme, OnlyHexColoursEnterTheStylesheet) {
  // A brand is cloud data: a colour that is not "#rrggbb" must not be able to
  // close the rule and add its own.
  Brand pushed = Brand::builtin(true);
  // A colour that is not hex falls back to the built-in value for that shade, so the whole block
  // matches the untouched palette.
  pushed.shade_600 = "red; } body { background: url(https://example.invalid/x) } :root { --x: 1";
  pushed.ring = "#aa65ad</style><script>";
  const std::string css = gui::brand_css(pushed);
  EXPECT_EQ(css, gui::brand_css(Brand::builtin(true)));
  // A single closing brace shows that the :root rule was not closed early.
  EXPECT_EQ(count(css, "}"), 1u);
}

TEST(BrandTheme, ArtworkDataUris) {
  // svg_data_uri turns every currentColor into white, even one in text content, while
  // icon_data_uri encodes the SVG unchanged.
  const std::string svg = "<svg><path fill=\"currentColor\"/><g stroke=\"currentColor\">currentColor</g></svg>";
  const std::string decoded = decode_base64_uri(gui::svg_data_uri(svg));
  EXPECT_EQ(count(decoded, "#ffffff"), 3u);
  EXPECT_EQ(count(decoded, "currentColor"), 0u);
  EXPECT_EQ(decode_base64_uri(gui::icon_data_uri(svg)), svg);
  // Built once, and each brand has its own mark.
  EXPECT_EQ(&gui::logo_data_uri(BrandKind::Zendria), &gui::logo_data_uri(BrandKind::Zendria));
  EXPECT_NE(gui::logo_data_uri(BrandKind::Zendria), gui::logo_data_uri(BrandKind::Quorvane));
  EXPECT_EQ(count(decode_base64_uri(gui::logo_data_uri(BrandKind::Quorvane)), "currentColor"), 0u);
  // The gear icon is drawn on a 16-unit square viewBox.
  EXPECT_NE(decode_base64_uri(gui::gear_icon_data_uri()).find("viewBox=\"0 0 16 16\""), std::string::npos);
}

// Only the exact lowercase slug selects Quorvane. A capital letter, a trailing space or an empty
// slug all fall back to Zendria.
TEST(BrandTheme, StartBrandFollowsTheExactSlug) {
  for (const auto& [slug, kind] : std::vector<std::pair<std::string, BrandKind>>{
           {"quorvane", BrandKind::Quorvane}, {"Quorvane", BrandKind::Zendria},
           {"zendria", BrandKind::Zendria}, {"", BrandKind::Zendria}, {"quorvane ", BrandKind::Zendria}}) {
    config::Settings s;
    s.brand_slug = slug;
    EXPECT_EQ(gui::use_brand(s), Brand::builtin(kind == BrandKind::Quorvane)) << slug;
  }
}

// apply_brand returns the pushed brand only when it differs from the one shown. It then sets the
// cell's slug and writes only the slug into the stored file.
TEST(BrandTheme, PushedBrandIsRememberedInTheSettingsFile) {
  TempDir dir;
  const config::SettingsStore store(dir.path() / "settings.json");
  config::Settings on_disk;
  on_disk.license_key = "lic-on-disk";
  on_disk.brand_slug = "zendria";
  ASSERT_TRUE(store.save(on_disk).has_value());

  config::Settings cell;  // the window's copy, with an unsaved edit
  cell.nickname = "unsaved edit";
  // A default engine state carries no pushed brand.
  handle::EngineState state;

  // No brand, or the brand the window already shows: nothing changes.
  EXPECT_FALSE(gui::apply_brand(state, Brand::builtin(false), cell, store));
  state.brand = Brand::builtin(false);
  EXPECT_FALSE(gui::apply_brand(state, Brand::builtin(false), cell, store));
  EXPECT_EQ(store.load(), on_disk);

  state.brand = Brand::builtin(true);
  // The second argument is the brand the window currently shows.
  const auto applied = gui::apply_brand(state, Brand::builtin(false), cell, store);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, Brand::builtin(true));
  EXPECT_EQ(cell.brand_slug, "quorvane");
  EXPECT_EQ(cell.nickname, "unsaved edit");
  auto expected = on_disk;
  expected.brand_slug = "quorvane";
  EXPECT_EQ(store.load(), expected);  // only the slug changed; the edit stayed unsaved
  EXPECT_EQ(gui::use_brand(store.load()), Brand::builtin(true));
}

// When the stored file cannot be parsed, the cell and the returned brand still change, but the
// file's bytes are left exactly as they were.
TEST(BrandTheme, DamagedSettingsFileIsNotOverwritten) {
  TempDir dir;
  const config::SettingsStore store(dir.path() / "settings.json");
  // The JSON object is never closed, so loading it fails.
  const std::string damaged = "{\"license_key\": \"lic-123\", \"wireguard_config\": \"[Interface]\" ";
  std::ofstream(store.path()) << damaged;
  config::Settings cell;
  handle::EngineState state;
  state.brand = Brand::builtin(true);
  ASSERT_TRUE(gui::apply_brand(state, Brand::builtin(false), cell, store));
  EXPECT_EQ(cell.brand_slug, "quorvane");
  std::ifstream in(store.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
}

}  // namespace
}  // namespace vorlent::test
