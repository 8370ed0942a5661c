#pragma once

#include <string>

namespace vorlent::app {

// "vorlent <version>", as printed by --version.
std::string version_line();

}  // namespace vorlent::app
