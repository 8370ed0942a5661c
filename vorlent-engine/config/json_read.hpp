// Strict readers for records received as JSON: every field is checked for its
// exact JSON kind (an integer field refuses 2.0 and "2"), records are read by
// key from an object or by position from an array, undeclared keys are ignored,
// and failures carry the reader's fixed texts ("missing field `id`",
// "invalid type: null, expected a string", ...).
#pragma once

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlent::config::json_read {

// Nesting depth accepted in every JSON document the process reads: far above what real
// documents need (DICOM JSON takes three levels per sequence, so about 330 sequence levels),
// low enough that reading, copying and dropping a document stays well within the stack. The
// DICOM toolkit's own reader allows the same.
inline constexpr std::size_t kMaxDocumentDepth = 1000;

// How the bytes of JSON strings are taken.
enum class Utf8 {
  Strict,     // invalid UTF-8 is a syntax error
  AsWritten,  // strings keep whatever bytes they hold (a device's text)
};

// Parses one JSON document with that depth (the library's default of 32 refuses deep but
// sound documents). A syntax error or a deeper document sets `ec`. Every JSON document the
// process reads is parsed here.
boost::json::value parse_document(std::string_view text, boost::system::error_code& ec, Utf8 utf8 = Utf8::Strict);
// The same options, for a parser of our own over a document (a duplicate-key check).
boost::json::parse_options document_options(Utf8 utf8 = Utf8::Strict);

// Why a JSON value could not be read as a record or field.
struct ReadError {
  // Not constructible from a bare string, so that result<std::string,
  // ReadError> is never ambiguous.
  ReadError() = default;
  ReadError(std::in_place_t, std::string text) : message(std::move(text)) {}
  std::string message;
  std::string to_string() const { return message; }
  bool operator==(const ReadError&) const = default;
};

// Lets result<T, ReadError>::value() throw on misuse; callers test has_value().
[[noreturn]] void throw_exception_from_error(const ReadError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, ReadError>;

// How a found value is named in errors: "null", "boolean `true`",
// "integer `-1`", "floating point `2575.0`", "string \"2575\"", "sequence", "map".
std::string describe(const boost::json::value& v);

// "invalid type: <found>, expected <expected>"
ReadError invalid_type(const boost::json::value& found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
ReadError invalid_value(const boost::json::value& found, std::string_view expected);
// "invalid length <len>, expected <expected>"
ReadError invalid_length(std::size_t len, std::string_view expected);
// "missing field `<key>`"
ReadError missing_field(std::string_view key);
// "unknown variant `<found>`, expected one of `a`, `b`, `c`"
ReadError unknown_variant(std::string_view found, std::span<const std::string_view> expected);

// Field kinds. A kind refuses JSON null unless its name says otherwise.

// A JSON string.
Result<std::string> text(const boost::json::value& v);
// A JSON string, or null for absent.
Result<std::optional<std::string>> optional_text(const boost::json::value& v);
// true or false.
Result<bool> flag(const boost::json::value& v);
// An array of JSON strings, in order.
Result<std::vector<std::string>> text_list(const boost::json::value& v);
// An object whose values are all JSON strings.
Result<std::map<std::string, std::string>> text_map(const boost::json::value& v);

// The name of an unsigned width in errors ("u16", "u32", "u64").
template <class U>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(U) == 1) return "u8";
  else if constexpr (sizeof(U) == 2) return "u16";
  else if constexpr (sizeof(U) == 4) return "u32";
  else return "u64";
}

// A JSON integer from 0 to the width's maximum. A fraction or exponent
// (2575.0, 1e3), a string, a negative number or one above the maximum fails.
Result<std::uint64_t> unsigned_integer(const boost::json::value& v, std::uint64_t max, std::string_view name);

template <class U>
Result<U> unsigned_int(const boost::json::value& v) {
  auto r = unsigned_integer(v, std::numeric_limits<U>::max(), unsigned_name<U>());
  if (!r) return r.error();
  return static_cast<U>(*r);
}

// As unsigned_int, with JSON null reading as 0.
template <class U>
Result<U> unsigned_or_zero(const boost::json::value& v) {
  if (v.is_null()) return U{0};
  return unsigned_int<U>(v);
}

// As unsigned_int, with JSON null reading as absent.
template <class U>
Result<std::optional<U>> optional_unsigned(const boost::json::value& v) {
  if (v.is_null()) return std::optional<U>{};
  auto r = unsigned_int<U>(v);
  if (!r) return r.error();
  return std::optional<U>{*r};
}

// Record reading -------------------------------------------------------------

// "struct <name> with <n> elements"
std::string expectation_with_len(std::string_view name, std::size_t n);

template <class R>
struct Field {
  std::string_view key;
  // Converts the value into the record's member; an error fails the record.
  std::optional<ReadError> (*read)(const boost::json::value&, R&);
  bool required = false;
};

namespace detail {
template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using record = C;
};
}  // namespace detail

// The field reader that converts with `Reader` into `Member`:
//   Field<EndpointConfig>{"id", &member<&EndpointConfig::id, &text>, true}
template <auto Member, auto Reader>
std::optional<ReadError> member(const boost::json::value& v,
                                typename detail::member_traits<decltype(Member)>::record& r) {
  auto x = Reader(v);
  if (!x) return x.error();
  r.*Member = std::move(*x);
  return std::nullopt;
}

// Reads a record from an object (by key, in the object's key order, first bad
// value wins; undeclared keys are skipped; then the first missing required
// field fails with "missing field") or from an array (by position in the
// fields' order; a short array leaves the remaining fields at their defaults
// unless one of them is required; a long one fails with "fewer elements in
// array"). Any other JSON kind fails with "invalid type: ..., expected struct
// <name>". Fields not read keep the values of `defaults`.
template <class R, std::size_t N>
Result<R> read_record(const boost::json::value& v, std::string_view name, const std::array<Field<R>, N>& fields,
                      R defaults = R{}) {
  R rec = std::move(defaults);
  if (const auto* obj = v.if_object()) {
    std::array<bool, N> seen{};
    for (const auto& entry : *obj) {
      const std::string_view key = entry.key();
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        if (auto err = fields[i].read(entry.value(), rec)) return std::move(*err);
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) return missing_field(fields[i].key);
    }
    return rec;
  }
  if (const auto* arr = v.if_array()) {
    const std::size_t len = arr->size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= len) {
        for (std::size_t j = i; j < N; ++j) {
          if (fields[j].required) return invalid_length(j, expectation_with_len(name, N));
        }
        break;
      }
      if (auto err = fields[i].read((*arr)[i], rec)) return std::move(*err);
    }
    if (len > N) return invalid_length(len, "fewer elements in array");
    return rec;
  }
  return invalid_type(v, "struct " + std::string{name});
}

}  // namespace vorlent::config::json_read
