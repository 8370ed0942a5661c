/*
 * Converts between analyzer bytes (one Latin-1 character each), code points and UTF-8. decode_one
 * validates one UTF-8 sequence and append_utf8 writes one code point; the public converters loop
 * over their input with these two. ascii_run lets the scanners copy or skip plain ASCII eight
 * bytes at a time. kControlNames, indexed by byte value, serves both control_name and
 * formatted_logs.
 */
#include "protocol/ascii.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace vorlent::protocol::ascii {

namespace {

constexpr std::array<std::string_view, 32> kControlNames = {
    "",      "<SOH>", "<STX>", "<ETX>",  "<EOT>", "<ENQ>", "<ACK>", "<BEL>",
    "<BS>",  "<TAB>", "<LF>",  "<VT>",   "<FF>",  "<CR>",  "<SO>",  "<SI>",
    "<DLE>", "<DC1>", "<DC2>", "<DC3>",  "<DC4>", "<NACK>", "<DLX>", "<ETB>",
    "<CAN>", "<EM>",  "<SUB>", "<ESC>",  "<FS>",  "<GS>",  "<RS>",  "<US>",
};

// Example: U+00E9 gives 0xC0|(0xE9>>6) = C3 and 0x80|(0xE9&0x3F) = A9. Every caller here passes a
// value up to U+10FFFF that is not a surrogate; the last branch takes everything from U+10000.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, or 0 when
// the bytes there are not well-formed.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // Lead bytes C0, C1 and F5..FF are refused outright, since they can only start overlong or
  // out-of-range sequences.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of input counts as malformed, so utf8_decode emits one U+FFFD
  // per remaining byte.
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 builds 0, which is below 0x800. Surrogates
  // D800..DFFF and values past 10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string latin1_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp <= 0xFF) {
      out.push_back(static_cast<char>(static_cast<unsigned char>(cp)));
    } else {
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
      append_utf8(out, cp);
    }
  }
  return out;
}

std::size_t ascii_run(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once. A word with any byte >= 0x80 stops
    // the fast loop, and the byte loop then finds the exact position.
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t run = ascii_run(bytes.substr(i));
    out.append(bytes.data() + i, run);
    i += run;
    // Each byte >= 0x80 becomes two bytes (E9 becomes C3 A9), so the output can be up to twice the
    // input; the reserve covers only the all-ASCII case.
    if (i < bytes.size()) append_utf8(out, static_cast<unsigned char>(bytes[i++]));
  }
  return out;
}

std::u32string utf8_decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_one(utf8, i, cp);
    if (n == 0) {
      out.push_back(kReplacement);
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_one(bytes, i, cp);
    if (n == 0) {
      append_utf8(out, kReplacement);
      ++i;
    } else {
      // Valid sequences are copied as their original bytes, not re-encoded.
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    i += ascii_run(bytes.substr(i));
    if (i == bytes.size()) break;
    char32_t cp = 0;
    const std::size_t n = decode_one(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view utf8) {
  // Leading: step over whole white-space characters.
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_one(utf8, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // Trailing: find the start of the last character and test it.
  std::size_t end = utf8.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes to the lead byte. The character counts only
    // when decode_one consumes exactly up to `end`, so a malformed or truncated tail stops the
    // trimming.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const std::size_t n = decode_one(utf8, start, cp);
    if (n != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::string utf8_to_instrument_bytes(std::string_view utf8) {
  return latin1_encode(utf8_decode(utf8));
}

std::string instrument_bytes_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_one(bytes, i, cp);
    // Only multi-byte sequences above U+00FF are kept. C3 A9 decodes to U+00E9, so it is not kept
    // and becomes two Latin-1 characters. For E9 E2 82 AC, E9 gives C3 A9 because E9 E2 is not
    // well-formed, and E2 82 AC is then kept.
    if (n > 1 && cp > 0xFF) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      append_utf8(out, static_cast<unsigned char>(bytes[i]));
      ++i;
    }
  }
  return out;
}

std::string log_text(std::string_view bytes) {
  // Valid input is copied unchanged. Otherwise every byte >= 0x80 is read as Latin-1, even the
  // bytes that were part of valid sequences.
  return is_valid_utf8(bytes) ? std::string(bytes) : latin1_to_utf8(bytes);
}

std::string_view control_name(unsigned char c) {
  return c < kControlNames.size() ? kControlNames[c] : std::string_view{};
}

std::string formatted_logs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x01 && b <= 0x1F) {
      out.append(kControlNames[b]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vorlent::protocol::ascii
