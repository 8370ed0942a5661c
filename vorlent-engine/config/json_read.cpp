/*
 * Builds the reader's error texts and the field readers for strings, booleans, string lists,
 * string maps and bounded unsigned integers, each returning a Result that holds either the value
 * or a ReadError. Every error passes through describe(), which names the offending JSON value, so
 * messages read like "invalid type: string \"2575\", expected u16". Document parsing also lives
 * here, so every document gets the same depth limit and UTF-8 rule.
 */
#include "config/json_read.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <stdexcept>

#include "error.hpp"

namespace vorlent::config::json_read {

boost::json::parse_options document_options(Utf8 utf8) {
  boost::json::parse_options options;
  options.max_depth = kMaxDocumentDepth;
  // Only AsWritten lets strings carry invalid UTF-8 bytes; Strict leaves the library's check on,
  // so a bad byte becomes a syntax error.
  options.allow_invalid_utf8 = utf8 == Utf8::AsWritten;
  return options;
}

boost::json::value parse_document(std::string_view text, boost::system::error_code& ec, Utf8 utf8) {
  const boost::json::parse_options options = document_options(utf8);
  // The empty storage argument makes the document use the default memory resource; callers must
  // test `ec` before using the returned value.
  return boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, options);
}


namespace bj = boost::json;

// Boost's result calls this when value() is taken from an error. The source location is ignored
// and the reader's text becomes the exception message.
void throw_exception_from_error(const ReadError& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

namespace {

// A double as the reader names it: shortest round-trip form, with ".0"
// appended when it would otherwise read as an integer.
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // Example: 2575.0 formats as "2575" and gains ".0", giving "2575.0". 1e300 keeps its exponent,
  // and "inf" and "nan" both hold an n, so none of these gets the suffix.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    case bj::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case bj::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case bj::kind::double_: return fmt::format("floating point `{}`", float_text(v.get_double()));
    case bj::kind::string: return "string " + debug_quoted(v.get_string());
    case bj::kind::array: return "sequence";
    case bj::kind::object: return "map";
  }
  // Reached only if the kind is none of the eight handled above.
  return "value";
}

ReadError invalid_type(const bj::value& found, std::string_view expected) {
  return ReadError{std::in_place, fmt::format("invalid type: {}, expected {}", describe(found), expected)};
}

ReadError invalid_value(const bj::value& found, std::string_view expected) {
  return ReadError{std::in_place, fmt::format("invalid value: {}, expected {}", describe(found), expected)};
}

ReadError invalid_length(std::size_t len, std::string_view expected) {
  return ReadError{std::in_place, fmt::format("invalid length {}, expected {}", len, expected)};
}

ReadError missing_field(std::string_view key) { return ReadError{std::in_place, fmt::format("missing field `{}`", key)}; }

ReadError unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
  // Example with three variants a, b, c: "one of `a`, `b`, `c`"; two give "`a` or `b`", and one
  // gives "`a`".
  std::string list;
  if (expected.empty()) {
    list = "there are no variants";
  } else if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) list += ", ";
      list += fmt::format("`{}`", expected[i]);
    }
  }
  return ReadError{std::in_place, fmt::format("unknown variant `{}`, expected {}", found, list)};
}

std::string expectation_with_len(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} elements", name, n);
}

Result<std::string> text(const bj::value& v) {
  if (const auto* s = v.if_string()) return std::string{*s};
  return invalid_type(v, "a string");
}

Result<std::optional<std::string>> optional_text(const bj::value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (const auto* s = v.if_string()) return std::optional<std::string>{std::string{*s}};
  return invalid_type(v, "a string");
}

Result<bool> flag(const bj::value& v) {
  if (const auto* b = v.if_bool()) return *b;
  return invalid_type(v, "a boolean");
}

Result<std::vector<std::string>> text_list(const bj::value& v) {
  const auto* arr = v.if_array();
  if (arr == nullptr) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    const auto* s = e.if_string();
    // The first non-string element fails the whole list and is the value named in the error.
    if (s == nullptr) return invalid_type(e, "a string");
    out.emplace_back(*s);
  }
  return out;
}

Result<std::map<std::string, std::string>> text_map(const bj::value& v) {
  const auto* obj = v.if_object();
  if (obj == nullptr) return invalid_type(v, "a map");
  std::map<std::string, std::string> out;
  for (const auto& e : *obj) {
    const auto* s = e.value().if_string();
    if (s == nullptr) return invalid_type(e.value(), "a string");
    // insert_or_assign keeps the later value if a key repeats.
    out.insert_or_assign(std::string{e.key()}, std::string{*s});
  }
  return out;
}

Result<std::uint64_t> unsigned_integer(const bj::value& v, std::uint64_t max, std::string_view name) {
  switch (v.kind()) {
    // Boost.JSON stores integers that fit in int64 as int64, so most non-negative numbers arrive
    // here rather than in the uint64 branch. For u16, both -1 and 70000 give "invalid value:
    // integer `...`, expected u16".
    case bj::kind::int64: {
      const std::int64_t i = v.get_int64();
      if (i < 0 || static_cast<std::uint64_t>(i) > max) return invalid_value(v, name);
      return static_cast<std::uint64_t>(i);
    }
    case bj::kind::uint64: {
      const std::uint64_t u = v.get_uint64();
      if (u > max) return invalid_value(v, name);
      return u;
    }
    // Doubles, strings, null and containers are the wrong kind: 2575.0 gives "invalid type:
    // floating point `2575.0`, expected u16".
    default: return invalid_type(v, name);
  }
}

}  // namespace vorlent::config::json_read
