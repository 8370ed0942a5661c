// Conversions between analyzer text, Unicode text and UTF-8, and the rendering
// of control characters in log lines.
//
// Analyzer text is a std::string of raw bytes, one character per byte (Latin-1,
// U+0000..U+00FF). Frames, checksums and replies are computed on those bytes.
// Text that leaves the engine for JSON, a log line or the cloud is converted with
// latin1_to_utf8; UTF-8 text from the cloud that goes to an instrument is turned
// into bytes with utf8_to_instrument_bytes.
#pragma once

#include <string>
#include <string_view>

namespace vorlent::protocol::ascii {

// Analyzer text back to the bytes to send or checksum. Analyzer text already is
// one byte per character, so this is the identity; it exists so that send paths
// say what they do.
inline std::string latin1_encode(std::string_view text) { return std::string(text); }

// Unicode text to bytes: every code point up to U+00FF becomes one byte with that
// value, every other code point its UTF-8 encoding (two to four bytes). Nothing
// is replaced or refused; code points that UTF-8 cannot carry (surrogates, values
// above U+10FFFF) are written as U+FFFD.
std::string latin1_encode(std::u32string_view text);

// Latin-1 bytes (analyzer text) to UTF-8: each byte becomes the code point of the
// same value. The result is always valid UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// The length of the leading run of bytes below 0x80 (read a word at a time): text scanners
// step over plain ASCII with it and look at the other bytes one by one.
std::size_t ascii_run(std::string_view bytes);

// Decodes UTF-8 into code points. Each byte that does not start a well-formed
// sequence (stray continuation byte, truncated or overlong sequence, surrogate,
// value above U+10FFFF) becomes U+FFFD and decoding resumes at the next byte.
std::u32string utf8_decode(std::string_view utf8);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as valid UTF-8: well-formed sequences are kept, each byte that does not
// start one becomes U+FFFD (as in utf8_decode).
std::string lossy_utf8(std::string_view bytes);

// UTF-8 text from the cloud to the bytes written to an instrument:
// utf8_decode, then latin1_encode (so "é" becomes the single byte 0xE9 and "€"
// stays E2 82 AC).
std::string utf8_to_instrument_bytes(std::string_view utf8);

// The reverse, for recording what was sent to an instrument: a well-formed UTF-8 sequence
// of a code point above U+00FF (which utf8_to_instrument_bytes leaves as its UTF-8 bytes) is
// kept, every other byte is read as Latin-1. So "é€" sent as E9 E2 82 AC is "é€" again.
std::string instrument_bytes_to_utf8(std::string_view bytes);

// Unicode White_Space (tab to carriage return, space, NEL, no-break space and the
// other Unicode spaces and separators).
bool is_white_space(char32_t c);

// `utf8` without the white space (is_white_space) at its start and end; bytes that
// are not well-formed UTF-8 are kept as they are.
std::string_view trim_white_space(std::string_view utf8);

// Text for a log line from bytes that are either UTF-8 (engine messages) or raw
// analyzer bytes: well-formed UTF-8 is kept, anything else is read as Latin-1.
std::string log_text(std::string_view bytes);

// Name of a control character 0x01..0x1F ("<STX>", "<NACK>", ...); empty for
// every other byte.
std::string_view control_name(unsigned char c);

// Replaces every byte 0x01..0x1F with its name from control_name; every other
// byte (NUL, DEL and bytes >= 0x80 included) is copied unchanged, so Latin-1
// input gives Latin-1 output and UTF-8 input gives UTF-8 output.
std::string formatted_logs(std::string_view text);

}  // namespace vorlent::protocol::ascii
