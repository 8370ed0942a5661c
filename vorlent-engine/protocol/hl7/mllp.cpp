/*
 * Frames and unframes MLLP blocks in three checksum modes; `frame` writes VT, the payload with its
 * mode's trailer, and FS CR. `unframe` takes the content between VT and FS CR, checks its trailer
 * and returns a view of the payload, reporting mismatches through `mismatch`. `find_block` locates
 * that content in received text. The HLLP header's version digits come from the payload's MSH
 * line.
 */
#include "protocol/hl7/mllp.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace vorlent::protocol::hl7::mllp {
namespace {

using config::Checksum;

bool is_hex_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Received bytes as shown in an error: as text when all are hexadecimal digits,
// otherwise as "0x.." per byte separated by blanks.
std::string render_received(std::string_view bytes) {
  // Empty input counts as all hexadecimal and renders as an empty string.
  bool all_hex = true;
  for (char c : bytes) all_hex = all_hex && is_hex_digit(static_cast<unsigned char>(c));
  if (all_hex) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += fmt::format("0x{:02X}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

unsigned byte_sum(std::string_view bytes) {
  unsigned sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  // Only the low eight bits are kept, so bytes 0x80 and 0x90 sum to 0x10, written "10".
  return sum & 0xFF;
}

unsigned xor_from_start(std::string_view bytes) {
  // The XOR starts from VT, so the start byte is part of the check; the result stays within 0..255
  // and fits three decimal digits.
  unsigned x = static_cast<unsigned char>(kStart);
  for (char c : bytes) x ^= static_cast<unsigned char>(c);
  return x;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first two ASCII digits of the 12th "|"-piece of the payload's first line
// (MSH-12, the version), or "25".
std::string hllp_version_digits(std::string_view payload) {
  // Skipping eleven bars reaches the twelfth piece, MSH-12, since MSH-1 is the bar itself; "2.5.1"
  // gives "25", and a piece with fewer than two digits gives "25".
  std::string_view line = payload.substr(0, payload.find('\r'));
  for (int i = 0; i < 11; ++i) {
    const std::size_t bar = line.find('|');
    if (bar == std::string_view::npos) return "25";
    line.remove_prefix(bar + 1);
  }
  const std::string_view piece = line.substr(0, line.find('|'));
  std::string digits;
  for (char c : piece) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (digits.size() == 2) return digits;
    }
  }
  return "25";
}

UnframeError mismatch(UnframeError::Kind kind, std::string expected, std::string_view received) {
  UnframeError e;
  e.kind = kind;
  e.expected = std::move(expected);
  e.received = render_received(received);
  return e;
}

}  // namespace

boost::system::result<std::string, FrameError> frame(std::string_view payload, Checksum mode) {
  std::string block;
  switch (mode) {
    case Checksum::None:
      block.reserve(payload.size() + 3);
      block.push_back(kStart);
      block.append(payload);
      break;
    case Checksum::SumMod256:
      block.reserve(payload.size() + 5);
      block.push_back(kStart);
      block.append(payload);
      block += fmt::format("{:02X}", byte_sum(payload));
      break;
    case Checksum::Hllp: {
      // The length is payload size plus five, which `unframe` checks as content size minus seven;
      // a 10-byte payload writes 00015 in a 22-byte content.
      const std::uint64_t len = 1 + 4 + static_cast<std::uint64_t>(payload.size());
      if (len > kHllpMaxLength) return FrameError{len, kHllpMaxLength};
      const std::string header = "D" + hllp_version_digits(payload) + "\r";
      unsigned check = xor_from_start(header);
      for (char c : payload) check ^= static_cast<unsigned char>(c);
      block.reserve(payload.size() + 15);
      block.push_back(kStart);
      block += header;
      block.append(payload);
      block += fmt::format("{:05}{:03}", len, check);
      break;
    }
  }
  block.append(kEnd);
  return block;
}

boost::system::result<std::string_view, UnframeError> unframe(std::string_view content, Checksum mode) {
  switch (mode) {
    case Checksum::None:
      return content;
    case Checksum::SumMod256: {
      // Too short to hold the two hexadecimal digits: a default-valued error.
      if (content.size() < 2) return UnframeError{};
      const std::string_view payload = content.substr(0, content.size() - 2);
      const std::string_view received = content.substr(content.size() - 2);
      std::string expected = fmt::format("{:02X}", byte_sum(payload));
      // Compared without case, so lower-case digits from the peer are accepted.
      if (!equal_ignoring_ascii_case(expected, received)) {
        return mismatch(UnframeError::Kind::ChecksumMismatch, std::move(expected), received);
      }
      return payload;
    }
    case Checksum::Hllp: {
      // Twelve bytes are the least for the four-byte header, the five-digit length and the
      // three-digit check; the header must begin with D and end in CR.
      if (content.size() < 12 || content[0] != 'D' || content[3] != '\r') return UnframeError{};
      const std::string_view length_field = content.substr(content.size() - 8, 5);
      std::string expected_len = fmt::format("{:05}", content.size() - 7);
      if (length_field != expected_len) {
        return mismatch(UnframeError::Kind::LengthMismatch, std::move(expected_len), length_field);
      }
      const std::string_view check_field = content.substr(content.size() - 3);
      // A check field of "999" skips the checksum test; the length is still tested.
      if (check_field != "999") {
        // The checksum covers the header and payload only, not the length field that begins eight
        // bytes from the end.
        std::string expected = fmt::format("{:03}", xor_from_start(content.substr(0, content.size() - 8)));
        if (check_field != expected) {
          return mismatch(UnframeError::Kind::ChecksumMismatch, std::move(expected), check_field);
        }
      }
      return content.substr(4, content.size() - 12);
    }
  }
  // Reached only for a mode value that none of the cases handles.
  return UnframeError{};
}

std::optional<BlockPos> find_block(std::string_view text) {
  const std::size_t start = text.find(kStart);
  if (start == std::string_view::npos) return std::nullopt;
  // Searching from two bytes past VT leaves at least one byte of content.
  const std::size_t end = text.find(kEnd, start + 2);
  if (end == std::string_view::npos) return std::nullopt;
  return BlockPos{start, end};
}

}  // namespace vorlent::protocol::hl7::mllp
