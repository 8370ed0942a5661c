/*
 * Checks that read_checksum accepts a Checksum written either as its exact lowercase mode name in
 * a string or as a one-key object whose key is such a name and whose value is null, and that every
 * other JSON shape fails with one fixed error text.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "config/checksum.hpp"

namespace {

using vorlent::config::Checksum;
using vorlent::config::read_checksum;

TEST(ChecksumJson, ReadsTheThreeModesAsTextOrSingleKeyMap) {
  struct Case { const char* json; Checksum expected; };
  const Case cases[] = {
      {R"("none")", Checksum::None},
      {R"("sum_mod_256")", Checksum::SumMod256},
      {R"("hllp")", Checksum::Hllp},
      {R"({"hllp": null})", Checksum::Hllp},
      {R"({"sum_mod_256": null})", Checksum::SumMod256},
  };
  for (const auto& c : cases) {
    auto r = read_checksum(boost::json::parse(c.json));
    // ASSERT ends the case before r is dereferenced, and the streamed message prints the reader's
    // own error so a refused input shows the reason.
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

TEST(ChecksumJson, RefusesOtherValuesWithTheReaderTexts) {
  struct Case { const char* json; const char* error; };
  const Case cases[] = {
      {R"("HLLP")", "unknown variant `HLLP`, expected one of `none`, `sum_mod_256`, `hllp`"},
      {R"("")", "unknown variant ``, expected one of `none`, `sum_mod_256`, `hllp`"},
      {"null", "invalid type: null, expected string or map"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {R"(["hllp"])", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"hllp": null, "none": null})", "invalid value: map, expected map with a single key"},
      {R"({"hllp": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"Hllp": null})", "unknown variant `Hllp`, expected one of `none`, `sum_mod_256`, `hllp`"},
  };
  for (const auto& c : cases) {
    auto r = read_checksum(boost::json::parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    // The full rendered text is compared, so matching is case-sensitive: "HLLP" as a string and
    // "Hllp" as a map key both fail as unknown variants.
    EXPECT_EQ(r.error().to_string(), c.error) << c.json;
  }
}

}  // namespace
