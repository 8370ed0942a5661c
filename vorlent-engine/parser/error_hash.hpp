// The error entry that the connection loops put into a bidirectional result.
#pragma once

#include <boost/json/object.hpp>

#include <string_view>

namespace vorlent::parser {

// {"error": {"message": message, "type": type, "caught": true}}, keys in this
// order. Both texts must be UTF-8 (convert analyzer text with latin1_to_utf8).
boost::json::object error_hash(std::string_view type, std::string_view message);

}  // namespace vorlent::parser
