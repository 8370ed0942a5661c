/*
 * Checks is_safe_id against a table: a UUID, local-5000 and a.b pass, while empty ids, dot-only or
 * double-dot ids, slashes, backslashes, a leading dash and control bytes fail.
 */
#include <gtest/gtest.h>

#include "ids.hpp"

TEST(SafeId, AcceptsPlainIdsOnly) {
  struct Case { std::string_view id; bool safe; };
  const Case cases[] = {
      {"3f2b9c1e-8d4a-4b7e-9a0c-1d2e3f4a5b6c", true},
      {"local-5000", true},
      {"a.b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {"a/b", false},
      {"/etc", false},
      {"a\\b", false},
      {"-rf", false},
      {std::string_view("a\0b", 3), false},
      {"a\nb", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vorlent::ids::is_safe_id(c.id), c.safe) << c.id;
}
