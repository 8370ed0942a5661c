// Version banner of the executable.
#include "version.hpp"

#include "config/runtime.hpp"

namespace vorlent::app {

std::string version_line() { return "vorlent " + config::runtime::app_version(); }

}  // namespace vorlent::app
