// Per-user folders of the program and the one-time move of files from the
// folders of the former application identifier.
#pragma once

#include <boost/system/result.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace vorlent::paths {

// The folder word under the platform's per-user folders.
inline constexpr std::string_view app_folder = "vorlent-app";

// The former application identifier; earlier releases kept their files in
// per-user folders named after it.
inline constexpr std::string_view legacy_identifier = "com.ostravine.vorlent";

// The configuration folder (holds settings.json). Linux: $XDG_CONFIG_HOME
// (default ~/.config) joined with "vorlent-app"; macOS:
// ~/Library/Application Support/vorlent-app. The relative path "vorlent-app"
// when no home folder is known. Computes the path only; creates nothing.
std::filesystem::path config_dir();

// The data folder (logs/, queue/, wireguard/, dicom/). Linux: $XDG_DATA_HOME
// (default ~/.local/share) joined with "vorlent-app"; macOS: the same folder as
// config_dir(). Creates nothing.
std::filesystem::path data_dir();

// The configuration and data folders of the former application identifier;
// nothing when no home folder is known.
std::optional<std::filesystem::path> legacy_config_dir();
std::optional<std::filesystem::path> legacy_data_dir();

// Moves one item (file or folder) from `legacy` to `current`. True when it was
// moved; false when there was nothing to do (same path, nothing at `legacy`,
// or something already at `current`, which is never overwritten); the error of
// creating the parent folder or of the rename otherwise.
boost::system::result<bool> adopt_legacy(const std::filesystem::path& current,
                                         const std::filesystem::path& legacy);

// Moves settings.json, logs/, queue/ and wireguard/ from the legacy folders,
// logging each move ("migrated {} from {}") and each failure ("could not
// migrate {} from {}: {}"). Never fails; called once at start-up.
void migrate_legacy();

// Creates `dir` and its missing ancestors, each new folder with mode 0700;
// folders that exist are left as they are. The error when a folder cannot be
// made or `dir` is not a folder.
boost::system::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace vorlent::paths
