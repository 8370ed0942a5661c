// Ids that become parts of file names or child command lines.
#pragma once

#include <string_view>

namespace vorlent::ids {

// True when `id` is non-empty, is not ".", contains no "..", no '/' or '\\' and no
// control character (bytes below 0x20 and 0x7F), and does not begin with '-': safe as one
// file-name component and as the value of a child's command-line option.
bool is_safe_id(std::string_view id);

}  // namespace vorlent::ids
