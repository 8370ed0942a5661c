#include "config/runtime.hpp"

#include <cstdlib>
#include <string_view>

namespace vorlent::config::runtime {

std::string app_version() {
  const char* v = std::getenv("APP_VERSION");
  if (v != nullptr) {
    std::string_view s{v};
    if (s.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) return std::string{s};
  }
  return "v3.0.0-rc1";
}

}  // namespace vorlent::config::runtime
