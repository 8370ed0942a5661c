// Text helpers of the ASTM connection loops.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "parser/error_hash.hpp"

namespace vorlent::parser::astm {

using parser::error_hash;

// Whether `text` holds the byte `c`.
inline bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// Prepares an outgoing ASTM message for transmission. The texts are joined
// without separator and the complete frames cut out of the result: when there is
// at least one, the list ENQ, every frame in order, EOT (anything outside the
// frames, such as an ENQ or EOT the sender already added, is dropped); when there
// is none, `texts` unchanged.
// Texts are analyzer text (bytes); cloud UTF-8 goes through
// ascii::utf8_to_instrument_bytes first.
std::vector<std::string> astm_normalize_send(const std::vector<std::string>& texts);

}  // namespace vorlent::parser::astm
