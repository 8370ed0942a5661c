/*
 * Tests where the program keeps its files. config_dir and data_dir come from absolute XDG
 * variables, falling back to folders under HOME. adopt_legacy moves one item from an old place
 * only when the new place is free, and migrate_legacy adopts a fixed set of items, carrying on
 * past failures. create_private_dirs makes owner-only folders. The UserFolders fixture gives each
 * test a temporary root with its own HOME, XDG_CONFIG_HOME and XDG_DATA_HOME, so every computed
 * path lands inside it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorlent::test::read_bytes;
namespace paths = vorlent::paths;

// Creates missing parent folders, then writes the text in binary mode so it is stored byte for
// byte.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A temporary home with XDG folders of its own (each test runs in its own
// process, so the environment is the test's).
class UserFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorlent-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path legacy_config() const { return root_ / "cfg" / "com.ostravine.vorlent"; }
  fs::path legacy_data() const { return root_ / "data" / "com.ostravine.vorlent"; }

  fs::path root_;
};

TEST_F(UserFolders, FoldersFollowXdgVariablesThenHome) {
  EXPECT_EQ(paths::config_dir(), root_ / "cfg" / "vorlent-app");
  EXPECT_EQ(paths::data_dir(), root_ / "data" / "vorlent-app");
  EXPECT_EQ(paths::legacy_config_dir(), legacy_config());
  EXPECT_EQ(paths::legacy_data_dir(), legacy_data());

  // Unset or relative XDG values fall back to the defaults under home.
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  // A relative XDG value is treated like an unset one.
  EXPECT_EQ(paths::config_dir(), root_ / "home" / ".config" / "vorlent-app");
  EXPECT_EQ(paths::data_dir(), root_ / "home" / ".local/share" / "vorlent-app");
  // Only paths were computed, so the home folder must still be missing.
  EXPECT_FALSE(fs::exists(root_ / "home")) << "computing the paths creates nothing";
}

TEST_F(UserFolders, AdoptLegacyMovesOnlyWhenTheNewPlaceIsFree) {
  const fs::path legacy = root_ / "old" / "settings.json";
  const fs::path current = root_ / "new" / "sub" / "settings.json";

  // Nothing at the legacy path.
  auto r = paths::adopt_legacy(current, legacy);
  // No value means the move failed; false means nothing needed moving; true means the item was
  // moved.
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);

  // Same path, written differently.
  write(legacy, "old");
  r = paths::adopt_legacy(root_ / "old//settings.json", legacy);
  ASSERT_TRUE(r.has_value());
  // Both names are the same existing file, so nothing moves and the result is false.
  EXPECT_FALSE(*r);

  // Both present: neither is touched.
  write(current, "new");
  r = paths::adopt_legacy(current, legacy);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(read_bytes(current), "new");
  EXPECT_EQ(read_bytes(legacy), "old");

  // New place free: moved, parents created.
  fs::remove_all(root_ / "new");
  // The new place's parent folders were removed, so the move has to create them.
  r = paths::adopt_legacy(current, legacy);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_bytes(current), "old");
  EXPECT_FALSE(fs::exists(legacy));
}

TEST_F(UserFolders, AdoptLegacyReportsAMoveAcrossFileSystems) {
  // /dev/shm is used as a likely separate file system, where a plain rename cannot move the item.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  std::string tmpl = "/dev/shm/vorlent-paths-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path other = tmpl;
  struct stat a{}, b{};
  ::stat(other.c_str(), &a);
  ::stat(root_.c_str(), &b);
  // Equal device numbers mean both are on one file system, where no cross-device failure can be
  // shown, so the test is skipped.
  if (a.st_dev == b.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  write(other / "queue" / "e1.jsonl", "{}\n");
  auto r = paths::adopt_legacy(root_ / "queue", other / "queue");
  // The failed move comes back as no value rather than as false.
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(fs::exists(other / "queue" / "e1.jsonl")) << "a failed move leaves the item in place";
  fs::remove_all(other);
}

TEST_F(UserFolders, MigrationMovesEachItemOnce) {
  write(legacy_config() / "settings.json", "{\"connector_id\":\"c\"}");
  write(legacy_data() / "logs" / "c.2026-01-01", "line\n");
  write(legacy_data() / "queue" / "e1.jsonl", "{}\n");
  write(legacy_data() / "wireguard" / "wg0.conf", "[Interface]\n");
  write(legacy_data() / "dicom" / "incoming" / "x.dcm", "DICM");
  // A new queue already exists: the legacy one is kept untouched.
  write(paths::data_dir() / "queue" / "e2.jsonl", "{}\n");

  // settings.json, logs, queue and wireguard are candidates; the DICOM spool is not.
  paths::migrate_legacy();

  EXPECT_EQ(read_bytes(paths::config_dir() / "settings.json"), "{\"connector_id\":\"c\"}");
  EXPECT_EQ(read_bytes(paths::data_dir() / "logs" / "c.2026-01-01"), "line\n");
  EXPECT_EQ(read_bytes(paths::data_dir() / "wireguard" / "wg0.conf"), "[Interface]\n");
  // The queue already had a new place, so the legacy one stays where it is.
  EXPECT_FALSE(fs::exists(paths::data_dir() / "queue" / "e1.jsonl"));
  EXPECT_TRUE(fs::exists(legacy_data() / "queue" / "e1.jsonl"));
  EXPECT_FALSE(fs::exists(paths::data_dir() / "dicom")) << "the DICOM spool is not migrated";

  // A second start moves nothing and changes nothing.
  paths::migrate_legacy();
  EXPECT_TRUE(fs::exists(legacy_data() / "queue" / "e1.jsonl"));
  EXPECT_EQ(read_bytes(paths::config_dir() / "settings.json"), "{\"connector_id\":\"c\"}");
}

TEST_F(UserFolders, FailedItemDoesNotStopTheOthers) {
  write(legacy_config() / "settings.json", "{}");
  write(legacy_data() / "logs" / "a", "x");
  // The configuration folder is a file, so settings.json cannot be moved.
  write(paths::config_dir(), "not a folder");

  // The failed settings move does not prevent the logs from being adopted.
  paths::migrate_legacy();

  EXPECT_TRUE(fs::exists(legacy_config() / "settings.json"));
  EXPECT_EQ(read_bytes(paths::data_dir() / "logs" / "a"), "x");
}

TEST_F(UserFolders, PrivateFoldersAreCreatedOwnerOnly) {
  const fs::path dir = root_ / "a" / "b";
  // The result is falsy on success and truthy on failure.
  ASSERT_FALSE(paths::create_private_dirs(dir));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ / "a").c_str(), &st), 0);
  // Every folder level that is created gets 0700, not just the last one.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(paths::create_private_dirs(dir)) << "an existing folder is fine";
  write(root_ / "file", "x");
  // A plain file where the folder should be is a failure.
  EXPECT_TRUE(paths::create_private_dirs(root_ / "file"));
}

}  // namespace
