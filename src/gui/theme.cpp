/*
 * Builds the window's brand theme. brand_css checks each brand colour and writes CSS custom
 * properties. The artwork constants become base64 data URIs, each encoded once per process.
 * use_brand and use_settings pick the brand at start, and apply_brand follows brands the engine
 * publishes, writing the new slug into both the in-memory settings and the settings file.
 */
#include "gui/theme.hpp"

#include <openssl/evp.h>

#include <array>
#include <fmt/format.h>
#include <vector>

#include "paths.hpp"

namespace vorlent::gui {
namespace {

// The artwork is ours: plain marks drawn for the window. The brand marks use
// currentColor and are made white for the dark toolbar; the icons are white.
constexpr std::string_view kZendriaMark =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 450 450">)"
    R"(<rect x="25" y="25" width="400" height="400" rx="96" fill="none" stroke="currentColor" stroke-width="36"/>)"
    R"(<path d="M130 130h190L150 320h170" fill="none" stroke="currentColor" stroke-width="44" )"
    R"(stroke-linecap="round" stroke-linejoin="round"/></svg>)";

constexpr std::string_view kQuorvaneMark =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">)"
    R"(<circle cx="30" cy="30" r="20" fill="none" stroke="currentColor" stroke-width="7"/>)"
    R"(<path d="M40 40l14 14" stroke="currentColor" stroke-width="7" stroke-linecap="round"/></svg>)";

constexpr std::string_view kGearIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" width="16" height="16">)"
    R"(<g fill="none" stroke="#ffffff" stroke-width="1.4" stroke-linecap="round">)"
    R"(<circle cx="8" cy="8" r="2.4"/><circle cx="8" cy="8" r="5"/>)"
    R"(<path d="M8 1v2M8 13v2M1 8h2M13 8h2M3 3l1.4 1.4M11.6 11.6L13 13M3 13l1.4-1.4M11.6 4.4L13 3"/>)"
    R"(</g></svg>)";

constexpr std::string_view kRestartIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" width="16" height="16">)"
    R"(<g fill="none" stroke="#ffffff" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round">)"
    R"(<path d="M13 8a5 5 0 1 1-1.5-3.6"/><path d="M12 1.8v3h-3"/></g></svg>)";

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL, hence
  // the +1; e.g. 5 bytes need 4*((5+2)/3)+1 = 9.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned count excludes the NUL, so only the encoded text is copied.
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a non-hex character; callers test for a negative result.
  return -1;
}

bool is_rrggbb(std::string_view colour) {
  // Only "#" followed by exactly six hex digits passes; "#abc", "red" or an eight-digit colour are
  // rejected.
  if (colour.size() != 7 || colour[0] != '#') return false;
  for (char c : colour.substr(1)) {
    if (hex_digit(c) < 0) return false;
  }
  return true;
}

}  // namespace

std::uint8_t parse_hex_byte(std::string_view colour, std::size_t index) {
  // Index i reads the characters at 1+2i and 2+2i; e.g. "#3f9d81" with index 1 reads "9d", which
  // is 157.
  const std::size_t at = 1 + 2 * index;
  // An index past 2 or a short text gives 0 instead of reading past the end.
  if (index > 2 || colour.size() < at + 2) return 0;
  const int hi = hex_digit(colour[at]);
  const int lo = hex_digit(colour[at + 1]);
  if (hi < 0 || lo < 0) return 0;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

std::string brand_css(const brand::Brand& brand) {
  // The built-in brand of the same kind supplies the replacement for each rejected colour.
  const brand::Brand fallback = brand::Brand::builtin(brand.kind == brand::BrandKind::Quorvane);
  // Returns a reference to one of its arguments; brand and fallback live for the whole call, so
  // the pointers in pairs stay valid.
  auto safe = [](const std::string& colour, const std::string& builtin) -> const std::string& {
    return is_rrggbb(colour) ? colour : builtin;
  };
  const std::array<std::pair<const char*, const std::string*>, 4> pairs{{
      {"200", &safe(brand.shade_200, fallback.shade_200)},
      {"600", &safe(brand.shade_600, fallback.shade_600)},
      {"700", &safe(brand.shade_700, fallback.shade_700)},
      {"ring", &safe(brand.ring, fallback.ring)},
  }};
  std::string out = ":root {";
  for (const auto& [name, colour] : pairs) out += fmt::format(" --brand-{}: {};", name, *colour);
  // The soft ring is derived from the ring colour after the check; e.g. "#3f9d81" gives rgba(63,
  // 157, 129, 0.15).
  const std::string& ring = *pairs[3].second;
  out += fmt::format(" --brand-ring-soft: rgba({}, {}, {}, 0.15);", parse_hex_byte(ring, 0),
                     parse_hex_byte(ring, 1), parse_hex_byte(ring, 2));
  out += " }";
  return out;
}

std::string icon_data_uri(std::string_view svg) {
  return fmt::format("data:{};base64,{}", "image/svg+xml", base64(svg));
}

std::string svg_data_uri(std::string_view svg) {
  constexpr std::string_view kCurrent = "currentColor";
  std::string white;
  white.reserve(svg.size());
  // Copies the text between matches and writes "#ffffff" in place of each "currentColor"; once no
  // match is left, the rest is copied whole.
  for (std::size_t at = 0;;) {
    const std::size_t found = svg.find(kCurrent, at);
    white.append(svg.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
    if (found == std::string_view::npos) break;
    white += "#ffffff";
    at = found + kCurrent.size();
  }
  return icon_data_uri(white);
}

const std::string& logo_data_uri(brand::BrandKind kind) {
  // Function-local statics are initialized once, thread-safely, on the first call; both marks are
  // encoded then, whichever kind was asked for, and the returned references stay valid for the
  // process.
  static const std::string zendria = svg_data_uri(kZendriaMark);
  static const std::string quorvane = svg_data_uri(kQuorvaneMark);
  return kind == brand::BrandKind::Quorvane ? quorvane : zendria;
}

const std::string& gear_icon_data_uri() {
  static const std::string uri = icon_data_uri(kGearIcon);
  return uri;
}

const std::string& restart_icon_data_uri() {
  static const std::string uri = icon_data_uri(kRestartIcon);
  return uri;
}

std::string_view brand_display_name(brand::BrandKind kind) {
  return kind == brand::BrandKind::Quorvane ? "Quorvane" : "Zendria";
}

brand::Brand use_brand(const config::Settings& settings) {
  // Any other slug, including an empty or differently cased one, selects the other built-in brand.
  return brand::Brand::builtin(settings.brand_slug == "quorvane");
}

config::Settings use_settings() { return config::SettingsStore(paths::config_dir() / "settings.json").load(); }

std::optional<brand::Brand> apply_brand(const handle::EngineState& state, const brand::Brand& current,
                                        config::Settings& settings, const config::SettingsStore& store) {
  if (!state.brand) return std::nullopt;
  const brand::Brand& pushed = *state.brand;
  // An equal brand returns nothing, so republishing the same brand writes nothing to disk.
  if (pushed == current) return std::nullopt;
  const std::string slug(pushed.slug());
  // Only the slug changes on disk: the other values are the saved ones, not
  // the dialog's unsaved edits. A file that exists but cannot be read is left
  // alone rather than replaced by defaults.
  if (auto saved = store.load_if_readable()) {
    saved->brand_slug = slug;
    (void)store.save(*saved);
  }
  settings.brand_slug = slug;
  return pushed;
}

}  // namespace vorlent::gui
