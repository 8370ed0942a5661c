/*
 * Builds the entry in a boost::json object, which keeps insertion order, so message precedes type
 * and caught.
 */
#include "parser/error_hash.hpp"

namespace vorlent::parser {

boost::json::object error_hash(std::string_view type, std::string_view message) {
  boost::json::object inner;
  inner["message"] = message;
  inner["type"] = type;
  inner["caught"] = true;
  boost::json::object out;
  out["error"] = std::move(inner);
  return out;
}

}  // namespace vorlent::parser
