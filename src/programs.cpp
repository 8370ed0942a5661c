#include "programs.hpp"

#include <system_error>

// The installed layout's folders relative to one another (the build sets them from the
// install directories).
#ifndef VORLENT_HELPERS_FROM_BIN
#define VORLENT_HELPERS_FROM_BIN "../libexec/vorlent"
#endif
#ifndef VORLENT_BIN_FROM_HELPERS
#define VORLENT_BIN_FROM_HELPERS "../../bin"
#endif

namespace vorlent::app {

std::filesystem::path companion_program(const std::filesystem::path& self, std::string_view name) {
  const auto folder = self.parent_path();
  const auto beside = folder / name;
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside;
  // `vorlent` is in bin/; every other program is one of its helpers.
  const auto installed_folder =
      (folder / (name == "vorlent" ? VORLENT_BIN_FROM_HELPERS : VORLENT_HELPERS_FROM_BIN)).lexically_normal();
  const auto installed = installed_folder / name;
  if (std::filesystem::exists(installed, ec) || std::filesystem::is_directory(installed_folder, ec)) return installed;
  return beside;
}

std::filesystem::path companion_program(std::string_view name) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::path(name);
  return companion_program(self, name);
}

}  // namespace vorlent::app
