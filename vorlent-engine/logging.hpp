// The process-wide diagnostic log: structured events with a level and a target.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace vorlent::logging {

enum class Level { Trace, Debug, Info, Warn, Error };

// Records one event under `target` (a short name such as "ws", "queue", "bidi",
// or a module path), subject to the process's log filter.
void event(Level level, std::string_view target, std::string_view message);

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vorlent::logging
