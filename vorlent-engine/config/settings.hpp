// The desktop settings file settings.json: what the user enters in the settings
// dialog.
#pragma once

#include <boost/system/result.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorlent::config {

// The nine settings, in file order.
struct Settings {
  std::string ostravine_url;
  std::string license_key;
  std::string connector_id;
  std::string pelkin_url;
  std::string nickname;
  bool debug_mode = false;
  bool wireguard_enabled = false;
  std::string wireguard_config;
  std::string brand_slug;

  bool operator==(const Settings&) const = default;
};

// Reads the text of settings.json: one JSON object (keys in any order, missing
// keys take their defaults, unknown keys are skipped) or an array of at most
// nine values in key order. Nothing for unreadable content: a key given twice,
// a text that is not a JSON string, a switch that is not true/false, anything
// after the value but white space, or a syntax error.
std::optional<Settings> parse_settings(std::string_view text);

// The written form: "{", one indented line per key in file order, "}", with no
// final newline.
std::string serialize_settings(const Settings& settings);

// Loads and saves settings.json at one path.
class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path path) : path_(std::move(path)) {}

  // The store for config_dir()/settings.json.
  static SettingsStore for_config_dir();

  const std::filesystem::path& path() const { return path_; }

  // The saved settings; the default Settings when the file is missing,
  // unreadable, not UTF-8 or not readable as settings. Never fails.
  Settings load() const;
  // The same, but nothing when the file exists and cannot be read as settings:
  // a caller that writes the file back must not replace a damaged file (and
  // the license key in it) with defaults.
  std::optional<Settings> load_if_readable() const;

  // Writes the settings: missing folders are created (0700), the text goes to
  // a temporary file (0600) in the same folder, which is fsynced and renamed
  // over settings.json, then the folder is fsynced. The error of the failed
  // step otherwise; the previous file is then left as it was.
  boost::system::result<void> save(const Settings& settings) const;

 private:
  std::filesystem::path path_;
};

}  // namespace vorlent::config
