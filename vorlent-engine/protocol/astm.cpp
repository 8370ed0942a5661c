#include "protocol/astm.hpp"

#include <utility>

namespace vorlent::protocol::astm {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_terminator(char c) { return c == ETX || c == ETB; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space trimmed from the front of a record: tab, LF, VT, FF, CR, blank,
// NEL (0x85) and no-break space (0xA0).
bool is_space(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 0x09 && b <= 0x0d) || b == 0x20 || b == 0x85 || b == 0xa0;
}

// Position of the first ETX/ETB at or after `from` that is followed by two
// hexadecimal digits (and CR LF when `need_crlf`), or npos.
std::size_t find_trailer(std::string_view text, std::size_t from, bool need_crlf) {
  const std::size_t tail = need_crlf ? 5 : 3;
  if (text.size() < tail) return npos;
  const std::size_t last = text.size() - tail;
  for (std::size_t t = from; t <= last; ++t) {
    if (!is_terminator(text[t])) continue;
    if (!is_hex_digit(text[t + 1]) || !is_hex_digit(text[t + 2])) continue;
    if (need_crlf && (text[t + 3] != CR || text[t + 4] != LF)) continue;
    return t;
  }
  return npos;
}

// Position of the first ETX/ETB at or after `from`, or npos.
std::size_t find_terminator(std::string_view text, std::size_t from) {
  for (std::size_t t = from; t < text.size(); ++t) {
    if (is_terminator(text[t])) return t;
  }
  return npos;
}

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character
};

// The first "ENQ, at least one character, EOT" of `text`. Only the first ENQ can
// start one: an EOT that follows a later ENQ also follows the first ENQ.
std::optional<Span> find_transmission(std::string_view text) {
  const std::size_t s = text.find(ENQ);
  if (s == npos || s + 2 > text.size()) return std::nullopt;
  const std::size_t t = text.find(EOT, s + 2);
  if (t == npos) return std::nullopt;
  return Span{s, t + 1};
}

}  // namespace

std::string sum_mod_256_hex(std::string_view bytes) {
  unsigned sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {kHex[(sum >> 4) & 0xF], kHex[sum & 0xF]};
}

std::optional<FrameSpan> next_complete_frame(std::string_view text, std::size_t from) {
  // Only the first STX from `from` can start a frame: a trailer after a later STX also lies
  // after this one.
  const std::size_t s = text.find(STX, from);
  if (s == npos) return std::nullopt;
  const std::size_t t = find_trailer(text, s + 2, true);
  if (t == npos) return std::nullopt;
  return FrameSpan{s, t + 5 - s};
}

std::vector<std::string> extract_complete_frames(std::string_view text) {
  std::vector<std::string> frames;
  std::size_t pos = 0;
  while (const auto frame = next_complete_frame(text, pos)) {
    frames.emplace_back(text.substr(frame->begin, frame->size));
    pos = frame->begin + frame->size;
  }
  return frames;
}

std::optional<ChecksumCheck> validate_frame_checksum(std::string_view frame, bool include_stx,
                                                     bool include_etx) {
  const std::size_t s = frame.find(STX);
  if (s == npos) return std::nullopt;
  const std::size_t t = find_trailer(frame, s + 2, false);
  if (t == npos) return std::nullopt;

  // STX through the terminator; STX and terminator counted only when switched on.
  const std::string_view fields = frame.substr(s, t + 1 - s);
  const std::size_t start = include_stx ? 0 : 1;
  const std::size_t end = include_etx ? fields.size() : fields.size() - 1;
  const std::string_view counted = end > start ? fields.substr(start, end - start) : std::string_view{};

  ChecksumCheck check;
  check.computed = sum_mod_256_hex(counted);
  check.received = std::string(frame.substr(t + 1, 2));
  auto upper = [](char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; };
  check.valid = upper(check.received[0]) == check.computed[0] && upper(check.received[1]) == check.computed[1];
  return check;
}

std::optional<std::uint32_t> extract_frame_sequence(std::string_view frame) {
  if (frame.size() < 2 || frame[0] != STX) return std::nullopt;
  return is_digit(frame[1]) ? static_cast<std::uint32_t>(frame[1] - '0') : 0u;
}

std::optional<std::string> extract_first_llp_segment(std::string_view text, bool inner) {
  const auto span = find_transmission(text);
  if (!span) return std::nullopt;
  if (inner) return std::string(text.substr(span->begin + 1, span->end - span->begin - 2));
  return std::string(text.substr(span->begin, span->end - span->begin));
}

void RecordText::add_body(std::string_view body) {
  // As to_astm: records split at CR, empty ones dropped, leading white space removed, joined
  // with CR.
  out_.reserve(out_.size() + body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c == CR) {
      at_start_ = true;
      leading_ = false;
      ++i;
      continue;
    }
    if (at_start_) {
      if (!first_) out_.push_back(CR);
      first_ = false;
      at_start_ = false;
      leading_ = true;
    }
    if (leading_) {
      if (is_space(c)) {
        ++i;
        continue;
      }
      leading_ = false;
    }
    // The rest of the record up to the next CR, at once.
    std::size_t end = body.find(CR, i);
    if (end == npos) end = body.size();
    out_.append(body.substr(i, end - i));
    i = end;
  }
}

void RecordText::add_frame(std::string_view frame) {
  const std::size_t s = frame.find(STX);
  if (s == npos) return;
  std::size_t body = s + 1;
  if (body < frame.size() && is_digit(frame[body])) ++body;
  std::size_t t = find_terminator(frame, body);
  if (t == npos) t = frame.size();
  add_body(frame.substr(body, t - body));
}

void RecordText::add_frames_in(std::string_view text) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t s = text.find(STX, pos);
    if (s == npos) break;
    std::size_t body = s + 1;
    if (body < text.size() && is_digit(text[body])) ++body;
    const std::size_t t = find_terminator(text, body);
    if (t == npos) break;
    add_body(text.substr(body, t - body));
    pos = t + 1;
  }
}

std::string RecordText::take() {
  std::string out = std::move(out_);
  out_ = std::string();
  at_start_ = true;
  leading_ = false;
  first_ = true;
  return out;
}

void RecordText::back_to(const Mark& mark) {
  out_.resize(mark.size);
  at_start_ = mark.at_start;
  leading_ = mark.leading;
  first_ = mark.first;
}

FrameBody frame_body(std::string_view frame) {
  const std::size_t s = frame.find(STX);
  if (s == npos) return {};
  std::size_t body = s + 1;
  if (body < frame.size() && is_digit(frame[body])) ++body;
  const std::size_t t = find_terminator(frame, body);
  if (t == npos) return FrameBody{frame.substr(body), false};
  return FrameBody{frame.substr(body, t - body), frame[t] == ETX};
}

std::optional<std::size_t> MessageEnds::next_end(std::string_view body, std::size_t from, bool last) {
  for (std::size_t i = from; i < body.size(); ++i) {
    const char c = body[i];
    if (c == CR) {
      at_record_start_ = true;
      if (std::exchange(in_terminator_, false)) return i + 1;
    } else if (at_record_start_ && !is_space(c)) {
      in_terminator_ = c == 'L';
      at_record_start_ = false;
    }
  }
  if (last && in_terminator_) {
    // The terminator record ends with the message's last frame.
    in_terminator_ = false;
    at_record_start_ = true;
    return body.size();
  }
  return std::nullopt;
}

std::string to_astm(std::string_view text) {
  const auto span = find_transmission(text);
  if (!span) return {};
  const std::string_view inside = text.substr(span->begin + 1, span->end - span->begin - 2);

  // Frame bodies: STX, an optional frame digit, then everything up to the first
  // ETB or ETX. A record split over an ETB frame and the next frame joins again.
  std::string bodies;
  std::size_t pos = 0;
  while (true) {
    const std::size_t s = inside.find(STX, pos);
    if (s == npos) break;
    std::size_t body = s + 1;
    if (body < inside.size() && is_digit(inside[body])) ++body;
    const std::size_t t = find_terminator(inside, body);
    if (t == npos) break;
    bodies.append(inside.substr(body, t - body));
    pos = t + 1;
  }

  // Records: split at CR, drop empty pieces, trim leading white space.
  std::string out;
  out.reserve(bodies.size());
  bool first = true;
  std::size_t begin = 0;
  while (begin <= bodies.size()) {
    std::size_t end = bodies.find(CR, begin);
    if (end == npos) end = bodies.size();
    if (end > begin) {
      std::size_t b = begin;
      while (b < end && is_space(bodies[b])) ++b;
      if (!first) out.push_back(CR);
      out.append(bodies, b, end - b);
      first = false;
    }
    begin = end + 1;
  }
  return out;
}

}  // namespace vorlent::protocol::astm
