/*
 * Checks an id byte by byte against the rules of a single file-name component.
 */
#include "ids.hpp"

namespace vorlent::ids {

bool is_safe_id(std::string_view id) {
  if (id.empty() || id.find("..") != std::string_view::npos) return false;
  if (id == "." || id.front() == '-') return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace vorlent::ids
