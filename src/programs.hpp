// Where the three programs find one another: `vorlent` (headless, without the DICOM
// services), `vorlent-full` (the same with them) and `vorlent-desktop` (the same with the
// window). In a build tree they sit side by side; installed, `vorlent` is in bin/ and the
// other two, which only `vorlent` starts, are in libexec/vorlent/.
#pragma once

#include <filesystem>
#include <string_view>

namespace vorlent::app {

// The program `name` as seen from the executable `self`: beside it when it is there, else at
// its place in the installed layout. When it is in neither place, where it was looked for
// last (the path an error names): the installed place when that folder exists, else beside.
std::filesystem::path companion_program(const std::filesystem::path& self, std::string_view name);

// The same, seen from this process's own executable.
std::filesystem::path companion_program(std::string_view name);

}  // namespace vorlent::app
