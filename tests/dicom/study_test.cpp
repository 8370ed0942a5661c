// The study manifest's lines and the tracker that finds complete studies.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "vorlent-dicom/spool/manifest.hpp"
#include "vorlent-dicom/spool/study.hpp"

namespace {

using namespace std::chrono_literals;
using vorlent::test::TempDir;
using vorlent_dicom::spool::Delivery;
using vorlent_dicom::spool::ManifestEntry;
using vorlent_dicom::spool::StudyManifest;
using vorlent_dicom::spool::StudySummary;
using vorlent_dicom::spool::StudyTracker;

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The study folder under studies/ does not exist before the first append, so this checks that
// append creates it. Each entry becomes one JSON line with the fields in a fixed order and the
// delivery state in lower case, and the second append adds a line rather than rewriting the file.
TEST(StudyManifestTest, AppendsOneLinePerEntryCreatingTheStudyFolder) {
  TempDir dir;
  const auto manifest = StudyManifest::in_study_dir(dir / "studies" / "1.2.3");
  ASSERT_TRUE(manifest.append({"1.2.3.4", "1.2.840.10008.5.1.4.1.1.7", "1.2.3.5", "1.2.840.10008.1.2.1", 1234,
                               Delivery::Pending})
                  .has_value());
  ASSERT_TRUE(manifest.append({"1.2.3.6", "1.2.840.10008.5.1.4.1.1.7", "1.2.3.5", "1.2.840.10008.1.2", 0,
                               Delivery::Delivered})
                  .has_value());
  // The manifest is a hidden dot-file inside the study folder, named .manifest.jsonl.
  EXPECT_EQ(manifest.path(), dir / "studies" / "1.2.3" / ".manifest.jsonl");
  EXPECT_EQ(lines_of(manifest.path()),
            (std::vector<std::string>{
                R"({"sop_instance_uid":"1.2.3.4","sop_class_uid":"1.2.840.10008.5.1.4.1.1.7","series_instance_uid":"1.2.3.5","transfer_syntax_uid":"1.2.840.10008.1.2.1","bytes":1234,"delivery":"pending"})",
                R"({"sop_instance_uid":"1.2.3.6","sop_class_uid":"1.2.840.10008.5.1.4.1.1.7","series_instance_uid":"1.2.3.5","transfer_syntax_uid":"1.2.840.10008.1.2","bytes":0,"delivery":"delivered"})",
            }));
}

// Values come from devices: whatever they hold, each line stays one valid JSON
// object with the value intact.
TEST(StudyManifestTest, EveryLineIsValidJsonWhateverTheValues) {
  // Each pair is a raw SOP instance UID and the text expected between its quotes in the line. The
  // third case would split into two lines, the second a forged object, if its newline were written
  // raw. The fourth is built with an explicit length of 6 so the embedded NUL stays in the string
  // instead of ending the literal.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a\"b", R"(a\"b)"},
      {"a\\b", R"(a\\b)"},
      {"1.2\n{\"forged\":1}", R"(1.2\n{\"forged\":1})"},
      {std::string("x\0y\x01\r\t", 6), R"(x\u0000y\u0001\r\t)"},
  };
  for (const auto& [uid, escaped] : cases) {
    ManifestEntry e{uid, "c", "s", "t", 1, Delivery::Failed};
    const std::string line = StudyManifest::format_line(e);
    // The raw text is checked for the escaped form, then the parse checks that the escapes read
    // back to exactly the original bytes.
    EXPECT_NE(line.find("\"sop_instance_uid\":\"" + escaped + "\""), std::string::npos) << line;
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    EXPECT_EQ(parsed.at("sop_instance_uid").as_string(), uid);
    EXPECT_EQ(parsed.at("delivery").as_string(), "failed");
  }
  // Bytes that are not UTF-8 are read as Latin-1, so the line stays UTF-8.
  ManifestEntry latin1{"caf\xe9", "c", "s", "t", 1, Delivery::Pending};
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(StudyManifest::format_line(latin1), ec);
  ASSERT_FALSE(ec);
  // The lone byte 0xE9 is not valid UTF-8. Read as Latin-1 it is U+00E9, which UTF-8 writes as the
  // two bytes C3 A9, so the parsed value is those five bytes.
  EXPECT_EQ(parsed.at("sop_instance_uid").as_string(), "caf\xc3\xa9");
}

// There are two failure paths. A parent that is a regular file makes creating the study folder
// fail, and the error names that folder. A folder without write permission makes creating the
// manifest fail, and that error names the manifest file.
TEST(StudyManifestTest, FailuresNameThePath) {
  TempDir dir;
  vorlent::test::write_bytes(dir / "file", "x");
  const auto under_file = StudyManifest::in_study_dir(dir / "file" / "study");
  auto r = under_file.append({"1", "2", "3", "4", 5, Delivery::Pending});
  ASSERT_FALSE(r.has_value());
  // rfind(prefix, 0) == 0 is a starts-with test. Only the prefix is fixed, because the system's
  // reason after ": " varies.
  EXPECT_EQ(r.error().to_string().rfind("spool I/O at " + (dir / "file" / "study").string() + ": ", 0), 0u)
      << r.error().to_string();

  std::filesystem::create_directories(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0500);
  if (::geteuid() != 0) {  // root writes anyway
    // Mode 0500 gives the owner read and search but no write, so the folder exists but the file in
    // it cannot be created, and the error carries the system's text.
    auto ro = StudyManifest::in_study_dir(dir / "ro").append({"1", "2", "3", "4", 5, Delivery::Pending});
    ASSERT_FALSE(ro.has_value());
    EXPECT_EQ(ro.error().to_string(),
              "spool I/O at " + (dir / "ro" / ".manifest.jsonl").string() + ": Permission denied");
  }
}

// The tracker asks the lambda for the time on each call, so tests move time by changing `now`
// instead of sleeping. The clock starts one hour past its epoch, and 30s is the quiet period after
// which a study counts as complete.
class StudyTrackerTest : public ::testing::Test {
 protected:
  StudyTracker::Clock::time_point now{std::chrono::hours(1)};
  StudyTracker tracker{30s, [this] { return now; }};
};

// Worked summary: 2 series (se1, se2), 4 distinct instances (i1 to i4), and 100 + 10 + 1 + 1 = 112
// bytes. The 999 from the repeated i1 is not added.
TEST_F(StudyTrackerTest, CountsDistinctSeriesInstancesAndBytes) {
  tracker.record("st", "se1", "i1", 100);
  tracker.record("st", "se1", "i1", 999);  // the same instance again: counted once, first size kept
  tracker.record("st", "se1", "i2", 10);
  tracker.record("st", "se2", "i3", 1);
  tracker.record("st", "se2", "i4", 1);
  now += 30s;
  EXPECT_EQ(tracker.take_complete(), (std::vector<StudySummary>{{"st", 2, 4, 112}}));
}

TEST_F(StudyTrackerTest, QuietPeriodBoundary) {
  tracker.record("st", "se", "i1", 1);
  // 29.9 s after the last record is too early. The further 100 ms reaches exactly 30 s, and that
  // completes the study, so the boundary is inclusive.
  now += 29900ms;
  EXPECT_TRUE(tracker.take_complete().empty());
  now += 100ms;
  EXPECT_EQ(tracker.take_complete().size(), 1u);
}

TEST_F(StudyTrackerTest, ClockBeforeLastSeenCountsAsNoTime) {
  tracker.record("st", "se", "i1", 1);
  // With the clock an hour behind the last record, the elapsed time would be negative. It counts
  // as zero, so nothing completes.
  now -= 1h;
  EXPECT_TRUE(tracker.take_complete().empty());
}

TEST_F(StudyTrackerTest, ExpectedCountCompletesWithoutWaiting) {
  // The fifth argument is the expected instance count. With it set to 3, the third distinct
  // instance completes the study while the clock stands still.
  tracker.record("st", "se", "i1", 1, 3);
  tracker.record("st", "se", "i2", 1);  // an earlier expected count stays
  EXPECT_TRUE(tracker.take_complete().empty());
  tracker.record("st", "se", "i3", 1);
  EXPECT_EQ(tracker.take_complete(), (std::vector<StudySummary>{{"st", 1, 3, 3}}));
}

// A study handed out by take_complete stays in the tracker as reported. Later instances join that
// entry, but it is not handed out again, even 60 s later.
TEST_F(StudyTrackerTest, HandedOutOncePerEntry) {
  tracker.record("st", "se", "i1", 5);
  now += 30s;
  ASSERT_EQ(tracker.take_complete().size(), 1u);
  tracker.record("st", "se", "i2", 5);  // still the reported entry
  now += 60s;
  EXPECT_TRUE(tracker.take_complete().empty());

  // remove_reported drops the entry. The next record starts a new one that holds only i2 with its
  // 7 bytes, and its quiet period counts from that record, so 29 s is not enough and 30 s is.
  tracker.remove_reported();
  EXPECT_EQ(tracker.size(), 0u);
  tracker.record("st", "se", "i2", 7);  // a fresh entry with only this instance
  now += 29s;
  EXPECT_TRUE(tracker.take_complete().empty());
  now += 1s;
  EXPECT_EQ(tracker.take_complete(), (std::vector<StudySummary>{{"st", 1, 1, 7}}));
}

}  // namespace
