// Whole writes to a file descriptor.
#pragma once

#include <string_view>

namespace vorlent::util {

// Writes every byte of `bytes` to `fd`, retrying short writes and EINTR; false on
// any other error (errno says which).
bool write_all(int fd, std::string_view bytes);

}  // namespace vorlent::util
