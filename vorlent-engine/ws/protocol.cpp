/*
 * Builds the command frames the connector sends over ActionCable and parses the frames it
 * receives. Every JSON text it produces passes through to_json_text, which repairs bytes that are
 * not valid UTF-8 after serializing. A perform frame can be made from a JSON value
 * (perform_command) or from pieces of text (frame_open, append_frame_text, frame_close, joined by
 * perform_command_text); in both, the data object is carried as an escaped JSON string inside the
 * frame. The helpers in the unnamed namespace do the UTF-8 checks, Unicode trimming and the
 * recursive redaction that redact_for_log uses.
 */
#include "ws/protocol.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "config/json_read.hpp"
#include "protocol/ascii.hpp"
#include "util/json_escape.hpp"

namespace vorlent::ws::protocol {
namespace json = boost::json;

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and those above 0xF4 would
  // exceed U+10FFFF, so they are rejected. Example: 0xC3 0xA9 gives len 2 and cp (0x03 << 6) |
  // 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut short by the end of the text counts as invalid; the loop below never reads past
  // the end.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong three- and four-byte encodings and code points above U+10FFFF.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  // UTF-16 surrogates are not valid in UTF-8.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return len;
}

std::string force_utf8(std::string s) {
  // First pass: skip the valid prefix without copying, so text that is already valid UTF-8 is
  // returned as it came.
  std::size_t i = 0;
  while (i < s.size()) {
    i += ::vorlent::protocol::ascii::ascii_run(std::string_view(s).substr(i));
    if (i == s.size()) break;
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return s;
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s, 0, i);
  while (i < s.size()) {
    const std::size_t n = utf8_sequence(s, i);
    if (n > 0) {
      out.append(s, i, n);
      i += n;
    } else {
      // A byte that starts no valid sequence is taken as a Latin-1 character: a lone 0xE9 becomes
      // 0xC3 0xA9, so the output grows by one byte for each such byte.
      const auto c = static_cast<unsigned char>(s[i++]);
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Trusts `n` to come from utf8_sequence at the same position; it does no checking of its own.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (n == 1) return c;
  std::uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading white space.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8_sequence(s, i);
    // Stops at the first invalid byte as well as at the first non-space.
    if (n == 0 || !is_unicode_space(decode_at(s, i, n))) break;
    i += n;
  }
  s.remove_prefix(i);
  // Trailing white space: step back over continuation bytes to a sequence start.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, the most a valid sequence can have after
    // its lead byte.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t n = utf8_sequence(s, start);
    // The trailing sequence must end exactly at the end of the text; invalid trailing bytes stop
    // the trim.
    if (n == 0 || start + n != s.size() || !is_unicode_space(decode_at(s, start, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::optional<std::string> string_field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // A value of another JSON kind counts as absent, as CableMessage requires.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string{v->get_string()};
}

// Compares byte by byte, ignoring ASCII case, so "License_Key" matches "license_key".
bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool ends_with_icase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ieq(s.substr(s.size() - suffix.size()), suffix);
}

constexpr std::string_view kRedacted = "[redacted]";

void redact(json::value& v);

void redact_object(json::object& o) {
  for (auto& kv : o) {
    const std::string_view key = kv.key();
    json::value& val = kv.value();
    if (ieq(key, "token") || ieq(key, "license_key") || ieq(key, "authorization") ||
        ieq(key, "access_token") || ieq(key, "secret")) {
      // A null stays null, so a frame that carries no secret is logged as such.
      if (!val.is_null()) val = kRedacted;
    } else if (ieq(key, "headers") && val.is_object()) {
      // Header names are kept; only their values are hidden.
      for (auto& h : val.get_object()) h.value() = kRedacted;
    } else if (ends_with_icase(key, "url") && val.is_string()) {
      const std::string_view u = val.get_string();
      const auto q = u.find('?');
      if (q != std::string_view::npos) val = fmt::format("{}?{}", u.substr(0, q), kRedacted);
    } else if (ieq(key, "data") && val.is_string()) {
      // Commands carry their data object as JSON text inside a string.
      json::error_code ec;
      json::value inner = config::json_read::parse_document(val.get_string(), ec);
      // Data text that does not parse, or is not an object, is logged unchanged.
      if (!ec && inner.is_object()) {
        redact(inner);
        val = json::serialize(inner);
      }
    } else {
      // Any other value is searched for nested objects and arrays.
      redact(val);
    }
  }
}

void redact(json::value& v) {
  if (v.is_object()) {
    redact_object(v.get_object());
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) redact(e);
  }
}

}  // namespace

std::string to_json_text(const json::value& v) { return force_utf8(json::serialize(v)); }

std::string subscribe_command(std::string_view channel, const Params& params) {
  json::object id;
  id["channel"] = channel;
  // Parameters follow the channel in their given order; a parameter named "channel" replaces it in
  // place.
  for (const auto& [key, value] : params) id.insert_or_assign(key, value);
  json::object frame;
  frame["command"] = "subscribe";
  // ActionCable expects the identifier as JSON text inside a string, not as an object.
  frame["identifier"] = to_json_text(id);
  return to_json_text(frame);
}

std::string perform_command(std::string_view identifier, std::string_view action,
                            json::value data) {
  json::object obj = data.is_object() ? std::move(data.get_object()) : json::object{};
  obj.insert_or_assign("action", action);
  json::object frame;
  frame["command"] = "message";
  frame["identifier"] = identifier;
  frame["data"] = to_json_text(obj);
  return to_json_text(frame);
}

std::size_t frame_text_size(std::string_view text) { return util::json_escaped_size(text); }

void append_frame_text(std::string& out, std::string_view text) { util::append_json_escaped(out, text); }

std::string frame_open(std::string_view identifier) {
  // Ends inside the data string, just after its opening brace, so everything appended afterwards
  // must be escaped as string content.
  return "{\"command\":\"message\",\"identifier\":" + to_json_text(json::string(identifier)) + ",\"data\":\"{";
}

std::string frame_close(std::string_view action, std::string_view correlation_id, bool after_members) {
  // The comma separates the correlation id from the caller's last member; with no members, it
  // would make the object invalid.
  std::string tail = after_members ? "," : "";
  tail += "\"correlation_id\":" + to_json_text(json::string(correlation_id)) + ",\"action\":" +
          to_json_text(json::string(action)) + "}";
  std::string close;
  close.reserve(frame_text_size(tail) + 2);
  // The tail belongs to the data string, so it is escaped like the members before the string and
  // the frame are closed.
  append_frame_text(close, tail);
  close += "\"}";
  return close;
}

std::string perform_command_text(std::string_view identifier, std::string_view action,
                                 const std::vector<std::string_view>& members, std::string_view correlation_id) {
  const std::string open = frame_open(identifier);
  const std::string close = frame_close(action, correlation_id, !members.empty());
  // The exact size is summed first, so the frame is allocated once and every member is copied
  // once.
  std::size_t size = open.size() + close.size();
  for (const auto member : members) size += frame_text_size(member);
  std::string frame;
  frame.reserve(size);
  frame += open;
  for (const auto member : members) append_frame_text(frame, member);
  frame += close;
  return frame;
}

std::string pong_command() { return R"({"command":"pong"})"; }

std::optional<CableMessage> parse_message(std::string_view text) {
  // Unicode white space around a frame is ignored; a blank frame gives nothing.
  const std::string_view body = trim_unicode(text);
  if (body.empty()) return std::nullopt;
  json::error_code ec;
  json::value v = config::json_read::parse_document(body, ec);
  if (ec) return std::nullopt;
  CableMessage m;
  if (const auto* o = v.if_object()) {
    m.type = string_field(*o, "type");
    m.identifier = string_field(*o, "identifier");
    if (const auto* msg = o->if_contains("message")) m.message = *msg;
    m.sid = string_field(*o, "sid");
    if (const auto* r = o->if_contains("restored"); r != nullptr && r->is_bool())
      m.restored = r->get_bool();
    if (const auto* ids = o->if_contains("restored_ids"); ids != nullptr && ids->is_array()) {
      std::vector<std::string> list;
      for (const auto& e : ids->get_array())
        if (e.is_string()) list.emplace_back(e.get_string());
      m.restored_ids = std::move(list);
    }
    m.stream_id = string_field(*o, "stream_id");
    m.epoch = string_field(*o, "epoch");
    if (const auto* off = o->if_contains("offset")) {
      // Offsets are kept only if they fit a signed 64-bit integer; a larger or fractional number
      // leaves the field absent.
      if (off->is_int64()) {
        m.offset = off->get_int64();
      } else if (off->is_uint64() &&
                 off->get_uint64() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        m.offset = static_cast<std::int64_t>(off->get_uint64());
      }
    }
  }
  // Kept for every frame that parses, including arrays and scalars, whose other fields stay empty.
  m.raw = std::move(v);
  return m;
}

std::string debug_type(const std::optional<std::string>& type) {
  if (!type) return "None";
  std::string out = "Some(\"";
  const std::string& s = *type;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8_sequence(s, i);
    // A byte that starts no valid sequence is rendered by its own value, one byte at a time.
    const std::uint32_t cp = n == 0 ? static_cast<unsigned char>(s[i]) : decode_at(s, i, n);
    if (n == 0) n = 1;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
          out += fmt::format("\\u{{{:x}}}", cp);
        else
          out.append(s, i, n);
    }
    i += n;
  }
  out += "\")";
  // Invalid bytes above 0x9F were copied raw; this re-encodes them as Latin-1 so the result is
  // valid UTF-8.
  return force_utf8(std::move(out));
}

std::string redact_for_log(std::string_view frame) {
  json::error_code ec;
  json::value v = config::json_read::parse_document(frame, ec);
  // Text that does not parse goes into the log unchanged, so it is not redacted at all.
  if (ec) return std::string{frame};
  redact(v);
  return to_json_text(v);
}

}  // namespace vorlent::ws::protocol
