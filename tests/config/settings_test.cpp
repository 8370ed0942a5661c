/*
 * Tests SettingsStore, which saves a Settings record as a JSON file and loads it back. save
 * creates missing folders as owner-only and writes the file as 0600, and replacing a file leaves
 * no extra file behind. It refuses text that is not valid UTF-8 and keeps the old file, and it
 * writes a fixed key order with a two-space indent. load yields defaults for a missing file and
 * ignores unknown keys, but any parse or type problem yields a fully default Settings rather than
 * a partial one. The SettingsFile fixture gives each test its own temporary folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/settings.hpp"
#include "paths.hpp"

namespace {

namespace fs = std::filesystem;
using vorlent::config::Settings;
using vorlent::config::SettingsStore;

// A fresh folder per test, removed afterwards.
class SettingsFile : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place and creates a uniquely named folder, so tmpl's
  // buffer must be writable. A failed ASSERT in SetUp stops the test before it runs.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorlent-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Always the same file name in root_, so each call overwrites the previous text. ReadableContent
  // and UnreadableContentLosesEveryKey rely on this to reuse one file for every case.
  fs::path write(const std::string& text) {
    fs::path p = root_ / "settings.json";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
};

// Values stress escaping and encoding: quotes, a backslash, a newline and a tab in the key,
// multi-byte UTF-8 in the nickname, and an empty string that must survive the round trip.
Settings sample() {
  Settings s;
  s.ostravine_url = "wss://192.0.2.10/cable";
  s.license_key = "key \"with\" quotes \\ and\nbreaks\t";
  s.connector_id = "c-1";
  s.pelkin_url = "";
  s.nickname = "Labor M\xc3\xbcnchen \xe2\x82\xac";
  s.debug_mode = true;
  s.wireguard_enabled = true;
  s.wireguard_config = "[Interface]\nPrivateKey = abc=\n";
  s.brand_slug = "quorvane";
  return s;
}

TEST_F(SettingsFile, SaveThenLoadGivesTheSameRecordInFreshPrivateFolder) {
  // Two missing folder levels that save has to create.
  fs::path p = root_ / "new" / "deeper" / "settings.json";
  SettingsStore store(p);
  auto saved = store.save(sample());
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(store.load(), sample());

  // The file holds the license key and the WireGuard key: owner only.
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Saving again replaces the file and leaves no temporary file behind.
  Settings other;
  other.connector_id = "c-2";
  ASSERT_TRUE(store.save(other).has_value());
  EXPECT_EQ(store.load(), other);
  // Exactly one entry remains after the second save, so any temporary file used for the
  // replacement has been removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);
}

// The existing file is made 0644 first; save must leave it at 0600 whatever the earlier mode was.
TEST_F(SettingsFile, SaveReplacesAWorldReadableFileWithAPrivateOne) {
  fs::path p = write("{}");
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_TRUE(SettingsStore(p).save(sample()).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The default record uses keys in a fixed order, a two-space indent and bare booleans, with no
// newline after the closing brace.
TEST_F(SettingsFile, DefaultRecordIsWrittenAsElevenLinesWithoutFinalNewline) {
  fs::path p = root_ / "settings.json";
  ASSERT_TRUE(SettingsStore(p).save(Settings{}).has_value());
  EXPECT_EQ(read(p),
            "{\n"
            "  \"ostravine_url\": \"\",\n"
            "  \"license_key\": \"\",\n"
            "  \"connector_id\": \"\",\n"
            "  \"pelkin_url\": \"\",\n"
            "  \"nickname\": \"\",\n"
            "  \"debug_mode\": false,\n"
            "  \"wireguard_enabled\": false,\n"
            "  \"wireguard_config\": \"\",\n"
            "  \"brand_slug\": \"\"\n"
            "}");
}

// save must fail, and load must still see the earlier file content.
TEST_F(SettingsFile, TextThatIsNotUtf8IsRefusedAndTheOldFileKept) {
  fs::path p = write("{\"connector_id\":\"keep\"}");
  Settings bad;
  bad.nickname = "caf\xe9";
  auto r = SettingsStore(p).save(bad);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(SettingsStore(p).load().connector_id, "keep");
}

// The intended parent path is an existing regular file, so creating the folder fails and save has
// to report that as an error value.
TEST_F(SettingsFile, SaveFailsWhenTheFolderIsAFile) {
  write("x");
  auto r = SettingsStore(root_ / "settings.json" / "settings.json").save(Settings{});
  EXPECT_FALSE(r.has_value());
}

TEST_F(SettingsFile, MissingFileLoadsDefaults) {
  EXPECT_EQ(SettingsStore(root_ / "absent.json").load(), Settings{});
}

TEST_F(SettingsFile, ReadableContent) {
  struct Case {
    const char* text;
    Settings expected;
  };
  Settings only_id;
  only_id.connector_id = "abc";
  Settings three;
  three.ostravine_url = "u";
  three.license_key = "k";
  three.connector_id = "c";
  Settings flags;
  flags.debug_mode = true;
  flags.brand_slug = "zendria";
  const Case cases[] = {
      {R"({"connector_id":"abc"})", only_id},
      {R"({"zzz":{"a":[1,2,{"b":null}]},"connector_id":"abc","other":null})", only_id},
      {"{\"connector_id\":\"abc\"}\n\n  \r\n\t", only_id},
      {R"(["u","k","c"])", three},
      {R"({"brand_slug":"zendria","debug_mode":true,"wireguard_enabled":false})", flags},
      {R"({"connector_id":"\u0061bc"})", only_id},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SettingsStore(write(c.text)).load(), c.expected) << c.text;
  }
}

TEST_F(SettingsFile, UnreadableContentLosesEveryKey) {
  // Each of these yields a fully default record even when connector_id is fine. The texts hold
  // duplicate keys (also when equal only after escape decoding, and for unknown keys), wrong types
  // including null for a string, or a second JSON value. Others start with a byte order mark, end
  // with a trailing comma, or contain invalid UTF-8. The rest are a non-object top level, an array
  // of ten elements for nine fields, an array with a wrongly typed element, and empty text.
  const char* cases[] = {
      R"({"connector_id":"abc","connector_id":"abc"})",
      R"({"connector_id":"abc","connector_\u0069d":"x"})",
      R"({"connector_id":"abc","extra":1,"extra":2})",
      R"({"connector_id":"abc","debug_mode":"true"})",
      R"({"connector_id":"abc","nickname":null})",
      R"({"connector_id":"abc","debug_mode":1})",
      R"({"connector_id":"abc","nickname":{}})",
      R"({"connector_id":"abc"}{"nickname":"x"})",
      "\xef\xbb\xbf{\"connector_id\":\"abc\"}",
      R"({"connector_id":"abc",})",
      "{\"connector_id\":\"caf\xe9\"}",
      "null",
      "\"abc\"",
      "42",
      R"(["u","k","c","p","n",false,false,"w","b","tenth"])",
      R"(["u",true])",
      "",
  };
  for (const char* text : cases) {
    EXPECT_EQ(SettingsStore(write(text)).load(), Settings{}) << text;
  }
}

// for_config_dir takes its base folder from XDG_CONFIG_HOME when that is set, placing the store in
// the vorlent-app folder beneath it.
TEST_F(SettingsFile, DefaultStoreLivesInTheConfigurationFolder) {
  ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  EXPECT_EQ(SettingsStore::for_config_dir().path(), root_ / "vorlent-app" / "settings.json");
}

}  // namespace
