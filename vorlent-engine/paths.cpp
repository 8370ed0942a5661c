/*
 * Works out the per-user configuration and data folders from HOME, the user database and, outside
 * macOS, the XDG variables. It also moves files from the legacy folders into them. home_dir feeds
 * the platform base helpers, and those feed both the current and the legacy folder functions.
 * migrate_legacy runs adopt_legacy once per item, and create_private_dirs makes folders with
 * owner-only mode.
 */
#include "paths.hpp"

#include "logging.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace vorlent::paths {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home);
  }
  // No usable HOME: ask the user database.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A passwd record larger than the 16384-byte buffer makes getpwuid_r fail (ERANGE), which ends
  // in nullopt just like a missing record.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

#if !defined(__APPLE__)
// An XDG base folder: the variable when it holds an absolute path (relative
// values are ignored, as the XDG rules ask), else the default under home.
std::optional<fs::path> xdg_dir(const char* var, const char* home_relative) {
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') return fs::path(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / home_relative;
}
#endif

std::optional<fs::path> platform_config_base() {
#if defined(__APPLE__)
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
#else
  return xdg_dir("XDG_CONFIG_HOME", ".config");
#endif
}

std::optional<fs::path> platform_data_base() {
#if defined(__APPLE__)
  // On macOS data and configuration share one base, so data_dir() equals config_dir().
  return platform_config_base();
#else
  return xdg_dir("XDG_DATA_HOME", ".local/share");
#endif
}

}  // namespace

fs::path config_dir() {
  auto base = platform_config_base();
  // Without a home folder the result is relative, so it resolves against the working directory at
  // the time of use.
  return base ? *base / app_folder : fs::path(app_folder);
}

fs::path data_dir() {
  auto base = platform_data_base();
  return base ? *base / app_folder : fs::path(app_folder);
}

std::optional<fs::path> legacy_config_dir() {
  auto base = platform_config_base();
  if (!base) return std::nullopt;
  return *base / legacy_identifier;
}

std::optional<fs::path> legacy_data_dir() {
  auto base = platform_data_base();
  if (!base) return std::nullopt;
  return *base / legacy_identifier;
}

boost::system::result<bool> adopt_legacy(const fs::path& current, const fs::path& legacy) {
  // Component-wise comparison: doubled or trailing separators do not matter.
  if (current.lexically_normal() == legacy.lexically_normal()) return false;
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link at `legacy` counts as present even
  // when it is dangling, and the link itself is moved. Here and below, a status error counts as
  // absent.
  if (!fs::exists(fs::symlink_status(legacy, ec))) return false;
  if (fs::exists(fs::symlink_status(current, ec))) return false;
  if (current.has_parent_path()) {
    fs::create_directories(current.parent_path(), ec);
    if (ec) return {boost::system::in_place_error, boost::system::error_code(ec)};
  }
  // fs::rename acts like rename(2): a move across file systems fails (EXDEV) and is returned as
  // the error; nothing is copied.
  fs::rename(legacy, current, ec);
  if (ec) return {boost::system::in_place_error, boost::system::error_code(ec)};
  return true;
}

void migrate_legacy() {
  auto legacy_config = legacy_config_dir();
  auto legacy_data = legacy_data_dir();
  // Both legacy bases are needed; without a home folder nothing is attempted and nothing is
  // logged.
  if (!legacy_config || !legacy_data) return;
  const fs::path config = config_dir();
  const fs::path data = data_dir();
  struct Item {
    fs::path current;
    fs::path legacy;
  };
  const std::array<Item, 4> items{{
      {config / "settings.json", *legacy_config / "settings.json"},
      {data / "logs", *legacy_data / "logs"},
      {data / "queue", *legacy_data / "queue"},
      {data / "wireguard", *legacy_data / "wireguard"},
  }};
  // Each item is tried on its own: a failure is logged and the remaining items still run. Items
  // with nothing to do are not logged.
  for (const auto& item : items) {
    auto moved = adopt_legacy(item.current, item.legacy);
    if (!moved) {
      logging::warn("vorlent_engine::paths", "could not migrate {} from {}: {}",
                    item.current.string(), item.legacy.string(), moved.error().message());
    } else if (*moved) {
      logging::info("vorlent_engine::paths", "migrated {} from {}", item.current.string(),
                    item.legacy.string());
    }
  }
}

boost::system::error_code create_private_dirs(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // The umask can narrow mode 0700 further. EEXIST also covers a non-folder at `prefix`: a
    // deeper mkdir then fails with ENOTDIR, and for the last component the S_ISDIR test below
    // reports it.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return boost::system::error_code(errno, boost::system::system_category());
    }
  }
  struct stat st{};
  // stat follows symbolic links, so a link to a folder passes. An empty `dir` skips the loop and
  // fails here with ENOENT.
  if (::stat(dir.c_str(), &st) != 0) return boost::system::error_code(errno, boost::system::system_category());
  if (!S_ISDIR(st.st_mode)) return boost::system::errc::make_error_code(boost::system::errc::not_a_directory);
  return {};
}

}  // namespace vorlent::paths
