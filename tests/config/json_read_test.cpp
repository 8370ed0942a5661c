/*
 * Checks each json_read field reader against one table of JSON texts. probe wraps every reader in
 * the common Probe shape, which renders a success as "ok:" plus a printed value and a failure as
 * the error's own text, so a single loop can compare all outcomes as strings. The rows show that
 * integer readers take only JSON integers that fit the target width. Floats, strings, booleans and
 * null are refused unless the reader is the or-zero or optional kind. The list and map readers
 * check every element as a string.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "config/json_read.hpp"

namespace {

namespace jr = vorlent::config::json_read;

// Runs one field kind on a JSON text; "ok:<rendering>" or the error text.
using Probe = std::function<std::string(const boost::json::value&)>;

// show's parameter type comes from dereferencing f's result on a null JSON value inside decltype;
// nothing is called there. So show must take exactly the success type that f yields.
template <class F>
Probe probe(F f, std::function<std::string(const decltype(*f(boost::json::value{}))&)> show) {
  // f and show are captured by value, so the Probe can outlive the call to probe that built it.
  return [f, show](const boost::json::value& v) -> std::string {
    auto r = f(v);
    // A failure returns the bare error text with no prefix. No expected error string can therefore
    // be mistaken for a success row, since those all start with ok:.
    if (!r) return r.error().to_string();
    return "ok:" + show(*r);
  };
}

TEST(JsonRead, FieldKindsAcceptOnlyTheirExactJsonKind) {
  // Each Probe fixes one reader and one way of printing its success value.
  const Probe u16 = probe(&jr::unsigned_int<std::uint16_t>, [](const std::uint16_t& x) { return std::to_string(x); });
  const Probe u16z =
      probe(&jr::unsigned_or_zero<std::uint16_t>, [](const std::uint16_t& x) { return std::to_string(x); });
  // Optional kinds print absent for an empty optional. A null read then shows as ok:absent, which
  // stays distinct from ok: for an empty string.
  const Probe u32opt = probe(&jr::optional_unsigned<std::uint32_t>, [](const std::optional<std::uint32_t>& x) {
    return x ? std::to_string(*x) : std::string{"absent"};
  });
  const Probe u64opt = probe(&jr::optional_unsigned<std::uint64_t>, [](const std::optional<std::uint64_t>& x) {
    return x ? std::to_string(*x) : std::string{"absent"};
  });
  const Probe text = probe(&jr::text, [](const std::string& s) { return s; });
  const Probe otext = probe(&jr::optional_text, [](const std::optional<std::string>& s) {
    return s ? *s : std::string{"absent"};
  });
  const Probe flag = probe(&jr::flag, [](const bool& b) { return std::string{b ? "true" : "false"}; });
  // Elements are bracketed, so an empty list prints ok: while a list holding one empty string
  // would print ok:[]. Element order is kept as read.
  const Probe list = probe(&jr::text_list, [](const std::vector<std::string>& l) {
    std::string out;
    for (const auto& s : l) out += "[" + s + "]";
    return out;
  });
  // std::map iterates in key order, so the rendering does not depend on the key order of the JSON
  // text.
  const Probe map = probe(&jr::text_map, [](const std::map<std::string, std::string>& m) {
    std::string out;
    for (const auto& [k, v] : m) out += k + "=" + v + ";";
    return out;
  });

  struct Case { const Probe* kind; const char* json; std::string expected; };
  // 2.5e3 is refused as floating point even though 2500 fits u16, and the message renders it as
  // 2500.0. 18446744073709551616 is one past the u64 maximum, which the JSON parser keeps as a
  // double. It is therefore reported as a floating-point type error rather than as an out-of-range
  // integer.
  const Case cases[] = {
      {&u16, "2575", "ok:2575"},
      {&u16, "0", "ok:0"},
      {&u16, "65535", "ok:65535"},
      {&u16, "65536", "invalid value: integer `65536`, expected u16"},
      {&u16, "-1", "invalid value: integer `-1`, expected u16"},
      {&u16, "2575.0", "invalid type: floating point `2575.0`, expected u16"},
      {&u16, "2.5e3", "invalid type: floating point `2500.0`, expected u16"},
      {&u16, "\"2575\"", "invalid type: string \"2575\", expected u16"},
      {&u16, "null", "invalid type: null, expected u16"},
      {&u16z, "null", "ok:0"},
      {&u16z, "70000", "invalid value: integer `70000`, expected u16"},
      {&u32opt, "null", "ok:absent"},
      {&u32opt, "4294967295", "ok:4294967295"},
      {&u32opt, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {&u32opt, "16384.0", "invalid type: floating point `16384.0`, expected u32"},
      {&u64opt, "18446744073709551615", "ok:18446744073709551615"},
      {&u64opt, "18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {&u64opt, "true", "invalid type: boolean `true`, expected u64"},
      {&text, "\"x\"", "ok:x"},
      {&text, "null", "invalid type: null, expected a string"},
      {&text, "9600", "invalid type: integer `9600`, expected a string"},
      {&text, "[]", "invalid type: sequence, expected a string"},
      {&text, "{}", "invalid type: map, expected a string"},
      {&otext, "null", "ok:absent"},
      {&otext, "\"\"", "ok:"},
      {&otext, "false", "invalid type: boolean `false`, expected a string"},
      {&flag, "true", "ok:true"},
      {&flag, "null", "invalid type: null, expected a boolean"},
      {&flag, "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {&flag, "1", "invalid type: integer `1`, expected a boolean"},
      {&list, "[\"b\",\"a\"]", "ok:[b][a]"},
      {&list, "[]", "ok:"},
      {&list, "\"a\"", "invalid type: string \"a\", expected a sequence"},
      {&list, "null", "invalid type: null, expected a sequence"},
      {&list, "[\"a\",1]", "invalid type: integer `1`, expected a string"},
      {&map, "{\"A\":\"1\",\"B\":\"2\"}", "ok:A=1;B=2;"},
      {&map, "{\"A\":1}", "invalid type: integer `1`, expected a string"},
      {&map, "null", "invalid type: null, expected a map"},
  };
  // The JSON text is streamed after a failed comparison so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ((*c.kind)(boost::json::parse(c.json)), c.expected) << c.json;
}

}  // namespace
