#include "logging.hpp"

#include <spdlog/spdlog.h>

namespace vorlent::logging {

void event(Level level, std::string_view target, std::string_view message) {
  spdlog::level::level_enum l = spdlog::level::info;
  switch (level) {
    case Level::Trace: l = spdlog::level::trace; break;
    case Level::Debug: l = spdlog::level::debug; break;
    case Level::Info: l = spdlog::level::info; break;
    case Level::Warn: l = spdlog::level::warn; break;
    case Level::Error: l = spdlog::level::err; break;
  }
  spdlog::log(l, "{}: {}", target, message);
}

}  // namespace vorlent::logging
