// A stored object rendered for the cloud (sorted DICOM JSON with bulk split
// off), the bulk file's checksum, and the checks made before a bulk PUT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include "dicom/query.hpp"
#include "dicom/upload.hpp"
#include "dicom_report/report_support.hpp"
#include "support/dicom_images.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace json = boost::json;
namespace upload = vorlent::dicom::upload;
using vorlent::test::TempDir;
using vorlent::test::report::base_dataset;
using vorlent::test::report::kExplicitLe;
using vorlent::test::report::store_dataset;

std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

TEST(RenderObjectTest, BulkValuesBecomeReferencesAndMembersComeSorted) {
  TempDir dir;
  auto spool = *vorlent_dicom::spool::Spool::open(dir / "spool");
  auto ds = base_dataset("1.2.3", "9.8.7", "9.8.7.1");
  std::vector<Uint16> pixels(256 * 1024);  // 512 KiB of native OW pixel data
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint16>(i);
  ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
  std::vector<Uint8> small(4094, 7), large(4096, 9);
  ds->putAndInsertUint8Array(DCM_ICCProfile, small.data(), small.size());  // OB below the threshold: stays
  ds->putAndInsertUint8Array(DCM_EncapsulatedDocument, large.data(), large.size());  // OB at the threshold: bulk
  const auto object = store_dataset(*spool, *ds, kExplicitLe, "a1");

  auto rendered = upload::render_object(object.path, 4096, "1.2.3");
  ASSERT_TRUE(rendered.has_value()) << rendered.error().to_string();
  // The transfer syntax is stored with a NUL pad (odd length) and comes out without it.
  EXPECT_EQ(rendered->transfer_syntax_uid, kExplicitLe);
  ASSERT_EQ(rendered->bulk.size(), 2u);
  EXPECT_EQ(rendered->bulk[0].key, "00420011");
  EXPECT_EQ(rendered->bulk[1].key, "7FE00010");
  EXPECT_EQ(rendered->bulk[1].vr, "OW");

  const auto doc = json::parse(rendered->metadata).as_object();
  EXPECT_EQ(json::serialize(doc), rendered->metadata);  // compact
  auto keys = keys_of(doc);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), "00020010");
  EXPECT_EQ(json::serialize(doc.at("00020010")), R"({"vr":"UI","Value":["1.2.840.10008.1.2.1"]})");
  EXPECT_EQ(json::serialize(doc.at("7FE00010")), R"({"vr":"OW","BulkDataURI":"dicom-bulk:1.2.3/7FE00010"})");
  EXPECT_EQ(json::serialize(doc.at("00420011")), R"({"vr":"OB","BulkDataURI":"dicom-bulk:1.2.3/00420011"})");
  EXPECT_TRUE(doc.at("00282000").as_object().contains("InlineBinary"));
  EXPECT_EQ(doc.at("00100010").at("Value").at(0).at("Alphabetic").as_string(), "Doe^Jane");
}

TEST(RenderObjectTest, EncapsulatedPixelDataIsAlwaysBulk) {
  TempDir dir;
  const auto file = vorlent::test::make_image_object(dir.path(), true);
  auto rendered = upload::render_object(file, 1u << 30, "1.2.9");
  ASSERT_TRUE(rendered.has_value()) << rendered.error().to_string();
  ASSERT_EQ(rendered->bulk.size(), 1u);
  EXPECT_EQ(rendered->bulk[0].key, "7FE00010");
  EXPECT_FALSE(rendered->bulk[0].value.is_native());
  EXPECT_NE(rendered->transfer_syntax_uid, kExplicitLe);
}

TEST(RenderObjectTest, Latin1ValuesBecomeUtf8) {
  TempDir dir;
  auto spool = *vorlent_dicom::spool::Spool::open(dir / "spool");
  auto ds = base_dataset("1.2.4", "9.8.7", "9.8.7.1");
  ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
  ds->putAndInsertString(DCM_PatientName, "Ren\xE9^Lo");
  const auto object = store_dataset(*spool, *ds, kExplicitLe, "a1");
  auto rendered = upload::render_object(object.path, 4096, "1.2.4");
  ASSERT_TRUE(rendered.has_value()) << rendered.error().to_string();
  const auto doc = json::parse(rendered->metadata).as_object();  // throws on invalid UTF-8
  EXPECT_EQ(doc.at("00100010").at("Value").at(0).at("Alphabetic").as_string(), "Ren\xC3\xA9^Lo");
}

// Each sequence level nests three JSON levels: twelve levels are far beyond a JSON reader's
// default depth, and both renderings for the cloud keep them.
TEST(RenderObjectTest, DeeplyNestedSequencesAreRendered) {
  TempDir dir;
  auto spool = *vorlent_dicom::spool::Spool::open(dir / "spool");
  auto ds = base_dataset("1.2.5", "9.8.7", "9.8.7.1");
  DcmItem* item = ds.get();
  for (int i = 0; i < 12; ++i) {
    DcmItem* inner = nullptr;
    ASSERT_TRUE(item->findOrCreateSequenceItem(DCM_ContentSequence, inner, 0).good());
    item = inner;
  }
  item->putAndInsertString(DCM_CodeValue, "deepest");
  const auto object = store_dataset(*spool, *ds, kExplicitLe, "a1");
  auto rendered = upload::render_object(object.path, 4096, "1.2.5");
  ASSERT_TRUE(rendered.has_value()) << rendered.error().to_string();
  EXPECT_NE(rendered->metadata.find("\"deepest\""), std::string::npos);

  auto identifier = vorlent::dicom::query::render_json(*ds);
  ASSERT_TRUE(identifier.has_value()) << identifier.error();
  EXPECT_NE(identifier->find("\"deepest\""), std::string::npos);
  // Converted values only: no (0008,0005) the data set did not carry.
  EXPECT_EQ(identifier->find("00080005"), std::string::npos) << *identifier;
}

// Out of file descriptors, a sound object fails with a failure that may pass, and so does a
// missing one; a file that reads whole and is not DICOM does not.
TEST(RenderObjectTest, OnlyAFileThatReadsWholeAndDoesNotParseIsFinal) {
  TempDir dir;
  auto spool = *vorlent_dicom::spool::Spool::open(dir / "spool");
  const auto object = store_dataset(*spool, *base_dataset("1.2.6", "9.8.7", "9.8.7.1"), kExplicitLe, "a1");
  const auto garbage = dir / "garbage.dcm";
  vorlent::test::write_bytes(garbage, std::string(1000, 'x'));

  auto missing = upload::render_object(dir / "gone.dcm", 4096, "1.2.6");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(upload::may_pass(missing.error())) << missing.error().to_string();
  auto damaged = upload::render_object(garbage, 4096, "1.2.6");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_FALSE(upload::may_pass(damaged.error())) << damaged.error().to_string();

#if !defined(__SANITIZE_ADDRESS__)
  // Not under the sanitizers: their runtime opens a pipe to check memory it reads, and with
  // every descriptor taken it reports faults that are not there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        auto r = upload::render_object(object.path, 4096, "1.2.6");
        const bool ok = !r.has_value() && upload::may_pass(r.error()) &&
                        r.error().to_string().find("Too many open files") != std::string::npos;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

TEST(RenderObjectTest, AFileThatIsNotPart10FailsWithItsPath) {
  TempDir dir;
  const auto path = dir / "plain.bin";
  vorlent::test::write_bytes(path, std::string(300, 'x'));
  auto rendered = upload::render_object(path, 4096, "1.2.3");
  ASSERT_FALSE(rendered.has_value());
  EXPECT_EQ(rendered.error().to_string().rfind("spool I/O at " + path.string() + ": ", 0), 0u)
      << rendered.error().to_string();
}

TEST(ChecksumTest, Md5InBase64AndByteCount) {
  TempDir dir;
  vorlent::test::write_bytes(dir / "b", "hello");
  auto sum = upload::checksum_of(dir / "b");
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->first, "XUFAKrxLKna5cZ2REBfFkg==");
  EXPECT_EQ(sum->second, 5u);
  // More than one read's worth.
  vorlent::test::write_bytes(dir / "big", std::string(200000, 'a'));
  auto big = upload::checksum_of(dir / "big");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->second, 200000u);
  EXPECT_EQ(big->first.size(), 24u);
  EXPECT_FALSE(upload::checksum_of(dir / "missing").has_value());
}

TEST(PutBulkTest, RejectedBodyKeepsTwoHundredCharacters) {
  EXPECT_EQ(upload::rejected_body_text(std::string(500, 'x')), std::string(200, 'x'));
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(upload::rejected_body_text(accents), accents.substr(0, 400));
  EXPECT_EQ(upload::rejected_body_text("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(PutBulkTest, TargetsThatAreNeverContacted) {
  TempDir dir;
  vorlent::test::write_bytes(dir / "b", "bulk");
  vorlent::testing::Runtime runtime;
  struct Case {
    vorlent::config::UploadTarget target;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({{}, "upload target has no URL"});
  cases.push_back({{false, "sid", "http://127.0.0.1:1/x", {}}, "upload failed: the upload URL is not https"});
  cases.push_back({{false, "sid", "https://127.0.0.1:1/x", {{"X-Evil", "a\r\nHost: b"}}},
                   "upload failed: a header name is empty or a header holds a line break"});
  cases.push_back({{false, "sid", "https://127.0.0.1:1/x", {{"X\nY", "a"}}},
                   "upload failed: a header name is empty or a header holds a line break"});
  for (const auto& c : cases) {
    auto put = runtime.run(upload::put_bulk(c.target, dir / "b", {}, vorlent::rt::CancellationToken()));
    ASSERT_FALSE(put.has_value()) << c.expected;
    EXPECT_EQ(put.error().to_string(), c.expected);
  }
}

}  // namespace
