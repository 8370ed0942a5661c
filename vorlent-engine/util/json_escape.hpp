// The contents of a JSON string written by hand: '"', '\\' and the bytes below 0x20 escaped
// (the short forms where JSON has one, \u00XX for the rest), every other byte copied. Plain
// runs are stepped over eight bytes at a time, so a long value costs little more than its copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlent::util {

// The bytes one byte takes escaped: two for the short escapes, six for the other bytes below
// 0x20, one for every other byte.
std::size_t json_escaped_width(unsigned char c);
// The bytes `text` takes escaped.
std::size_t json_escaped_size(std::string_view text);
// Appends `text` escaped to `out`.
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace vorlent::util
