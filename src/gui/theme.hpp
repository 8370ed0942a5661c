// The window's brand theme: the CSS custom properties of the brand, the brand
// chosen at start from the saved settings, brand changes pushed by the cloud,
// and the artwork (brand marks and icons) as data URIs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brand.hpp"
#include "config/settings.hpp"
#include "handle.hpp"

namespace vorlent::gui {

// The brand block for the page's second style element, on one line:
// ":root { --brand-200: #97e4c8; ... --brand-ring-soft: rgba(63, 157, 129, 0.15); }".
// Only "#rrggbb" colours enter the stylesheet: any other text (the brand comes
// from the cloud) is replaced by the built-in colour of the brand's kind.
std::string brand_css(const brand::Brand& brand);

// One colour byte (index 0 red, 1 green, 2 blue) of a "#rrggbb" text: the two
// characters after the "#" at that index, read as hexadecimal; 0 when they are
// not hexadecimal or the text is too short.
std::uint8_t parse_hex_byte(std::string_view colour, std::size_t index);

// "data:image/svg+xml;base64,..." of an SVG with every "currentColor" made white.
std::string svg_data_uri(std::string_view svg);
// The same without the white conversion (the icons are white already).
std::string icon_data_uri(std::string_view svg);

// The artwork, encoded once per process on first use.
const std::string& logo_data_uri(brand::BrandKind kind);
const std::string& gear_icon_data_uri();
const std::string& restart_icon_data_uri();
// "Quorvane" or "Zendria".
std::string_view brand_display_name(brand::BrandKind kind);

// The brand the window starts with: Quorvane when the saved brand_slug is
// exactly "quorvane", Zendria otherwise.
brand::Brand use_brand(const config::Settings& settings);

// The settings the window starts with: settings.json in the configuration folder.
config::Settings use_settings();

// Follows a brand the engine publishes. Nothing when the state carries no brand
// or the same brand as `current`. Otherwise the new brand, after its slug was
// written into `settings` and into the settings file at `store` (only that key
// changes on disk; the file is left untouched when it exists but cannot be read,
// so a damaged file never loses its license key; a save error is ignored).
std::optional<brand::Brand> apply_brand(const handle::EngineState& state, const brand::Brand& current,
                                        config::Settings& settings, const config::SettingsStore& store);

}  // namespace vorlent::gui
