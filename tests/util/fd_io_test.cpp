// Writing a file whole or not at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <string>

#include "support/temp_dir.hpp"
#include "util/fd_io.hpp"

namespace {

using vorlent::test::TempDir;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A writer that gives up, or that throws (memory ran out halfway), leaves the
// file as it was, no temporary file beside it and no descriptor open.
TEST(FdIoTest, AWriteGivenUpOrThrownLeavesTheFileAsItWas) {
  TempDir dir;
  const auto target = dir / "object.bulk";
  vorlent::test::write_bytes(target, "old");
  const std::size_t before = open_descriptors();

  EXPECT_FALSE(vorlent::util::write_file_whole(target, [](int fd) {
    (void)vorlent::util::write_all(fd, "half");
    return false;
  }));
  EXPECT_THROW(vorlent::util::write_file_whole(target,
                                               [](int fd) -> bool {
                                                 (void)vorlent::util::write_all(fd, "half");
                                                 throw std::bad_alloc();
                                               }),
               std::bad_alloc);

  EXPECT_EQ(vorlent::test::read_bytes(target), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "object.bulk.tmp"));
  EXPECT_EQ(open_descriptors(), before);

  ASSERT_TRUE(vorlent::util::write_file_whole(target, std::string_view("new")));
  EXPECT_EQ(vorlent::test::read_bytes(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "object.bulk.tmp"));
}

}  // namespace
