#include <gtest/gtest.h>

#include <cstdlib>

#include "config/runtime.hpp"

namespace {

TEST(AppVersion, EnvironmentOverridesBuiltInUnlessBlank) {
  struct Case { const char* env; const char* expected; };
  const Case cases[] = {
      {nullptr, "v3.0.0-rc1"},
      {"", "v3.0.0-rc1"},
      {"  \t", "v3.0.0-rc1"},
      {" v4.1 ", " v4.1 "},
  };
  for (const auto& c : cases) {
    if (c.env == nullptr) ::unsetenv("APP_VERSION"); else ::setenv("APP_VERSION", c.env, 1);
    EXPECT_EQ(vorlent::config::runtime::app_version(), c.expected) << (c.env ? c.env : "(unset)");
  }
  ::unsetenv("APP_VERSION");
}

}  // namespace
