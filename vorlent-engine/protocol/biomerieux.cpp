#include "protocol/biomerieux.hpp"

namespace vorlent::protocol::biomerieux {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Position of the first GS at or after `from` followed by two hexadecimal digits.
std::size_t find_trailer(std::string_view text, std::size_t from) {
  if (text.size() < 3) return npos;
  for (std::size_t t = from; t + 2 < text.size(); ++t) {
    if (text[t] == GS && astm::is_hex_digit(text[t + 1]) && astm::is_hex_digit(text[t + 2])) return t;
  }
  return npos;
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool is_rs232(std::string_view text) { return text.find(RS) != npos && text.find(GS) != npos; }

std::vector<std::string> extract_complete_frames(std::string_view text) {
  std::vector<std::string> frames;
  std::size_t pos = 0;
  while (true) {
    // Only the first RS from `pos` can start a frame (see the ASTM scanner).
    const std::size_t s = text.find(RS, pos);
    if (s == npos) break;
    const std::size_t t = find_trailer(text, s + 2);
    if (t == npos) break;
    frames.emplace_back(text.substr(s, t + 3 - s));
    pos = t + 3;
  }
  return frames;
}

std::optional<ChecksumCheck> validate_frame_checksum(std::string_view frame) {
  const std::size_t s = frame.find(RS);
  if (s == npos) return std::nullopt;
  const std::size_t t = find_trailer(frame, s + 2);
  if (t == npos) return std::nullopt;
  ChecksumCheck check;
  check.computed = astm::sum_mod_256_hex(frame.substr(s, t + 1 - s));
  check.received = {to_upper(frame[t + 1]), to_upper(frame[t + 2])};
  check.valid = check.computed == check.received;
  return check;
}

std::string scrub(std::string_view text) {
  // Frame trailers: ETB, GS or ETX followed by two ASCII letters or digits.
  std::string untrailed;
  untrailed.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if ((c == astm::ETB || c == GS || c == astm::ETX) && i + 2 < text.size() && is_alnum(text[i + 1]) &&
        is_alnum(text[i + 2])) {
      i += 3;
      continue;
    }
    untrailed.push_back(c);
    ++i;
  }

  // Frame starts (STX and at most one digit), then every byte outside blank..tilde.
  std::string out;
  out.reserve(untrailed.size());
  for (std::size_t i = 0; i < untrailed.size(); ++i) {
    const char c = untrailed[i];
    if (c == astm::STX) {
      if (i + 1 < untrailed.size() && untrailed[i + 1] >= '0' && untrailed[i + 1] <= '9') ++i;
      continue;
    }
    if (c >= ' ' && c <= '~') out.push_back(c);
  }
  return out;
}

}  // namespace vorlent::protocol::biomerieux
