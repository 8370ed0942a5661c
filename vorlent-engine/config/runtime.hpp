// Process-wide runtime configuration.
#pragma once

#include <string>

namespace vorlent::config::runtime {

// APP_VERSION when set to something other than blanks, else the built-in version.
std::string app_version();

}  // namespace vorlent::config::runtime
