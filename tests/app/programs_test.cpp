// How the three programs find one another, in a build tree and in an installed layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "programs.hpp"
#include "support/temp_dir.hpp"

namespace vorlent::test {
namespace {

namespace fs = std::filesystem;

TEST(Programs, FindOneAnotherBesideThemselvesOrInTheInstalledLayout) {
  TempDir root;
  const fs::path build = root / "build";
  const fs::path bin = root / "usr" / "bin";
  const fs::path helpers = root / "usr" / "libexec" / "vorlent";
  const fs::path bare = root / "bare";  // a folder holding only `vorlent`
  for (const auto& dir : {build, bin, helpers, bare}) fs::create_directories(dir);
  for (const char* name : {"vorlent", "vorlent-full", "vorlent-desktop"}) write_bytes(build / name, "");
  write_bytes(bin / "vorlent", "");
  write_bytes(helpers / "vorlent-full", "");
  write_bytes(bare / "vorlent", "");

  struct Case {
    fs::path self;
    const char* name;
    fs::path found;
  };
  const Case cases[] = {
      {build / "vorlent", "vorlent-full", build / "vorlent-full"},
      {build / "vorlent-desktop", "vorlent", build / "vorlent"},
      {bin / "vorlent", "vorlent-full", helpers / "vorlent-full"},
      {helpers / "vorlent-full", "vorlent", bin / "vorlent"},
      // Missing: named where it belongs, for the error that says so.
      {bin / "vorlent", "vorlent-desktop", helpers / "vorlent-desktop"},
      {bare / "vorlent", "vorlent-full", bare / "vorlent-full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::companion_program(c.self, c.name), c.found) << c.self << " " << c.name;
  }
}

}  // namespace
}  // namespace vorlent::test
