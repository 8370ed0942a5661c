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

#include <dcmtk/dcmdata/dcfilefo.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "config/json_read.hpp"
#include "dicom/document.hpp"
#include "dicom/query.hpp"
#include "dicom/upload.hpp"
#include "dicom_report/render_fixtures.hpp"
#include "dicom_report/report_support.hpp"
#include "support/dicom_images.hpp"
#include "support/dicom_scp.hpp"
#include "support/runtime.hpp"
#include "vorlent-dicom/codec/split.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace json = boost::json;
namespace upload = vorlent::dicom::upload;
using vorlent::test::TempDir;
using vorlent::test::report::base_dataset;
using vorlent::test::report::kExplicitLe;
using vorlent::test::report::keys_of;
using vorlent::test::report::store_dataset;
using vorlent::test::report::kSecondaryCapture;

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
  EXPECT_FALSE(rendered->bulk[0].native);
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

// A DS with nothing after its decimal point is valid DICOM; the document carries it as
// the number it is (the toolkit alone would write a number JSON does not allow).
TEST(RenderObjectTest, DecimalsEndingInTheirPointAreNumbers) {
  TempDir dir;
  auto spool = *vorlent_dicom::spool::Spool::open(dir / "spool");
  auto ds = base_dataset("1.2.5", "9.8.7", "9.8.7.1");
  ds->putAndInsertString(DCM_SliceThickness, "1.\\2.5\\3.e2 ");
  const auto object = store_dataset(*spool, *ds, kExplicitLe, "a1");
  auto rendered = upload::render_object(object.path, 4096, "1.2.5");
  ASSERT_TRUE(rendered.has_value()) << rendered.error().to_string();
  const auto values = json::parse(rendered->metadata).at("00180050").at("Value").as_array();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].to_number<double>(), 1.0);
  EXPECT_EQ(values[1].to_number<double>(), 2.5);
  EXPECT_EQ(values[2].to_number<double>(), 300.0);
}

// A DS beyond the range of a double is valid DICOM, and a float at the end of its range is
// printed by the toolkit past it: both would read as an infinity, which JSON cannot write
// (and an exponent too large for the parser would not read at all). The document keeps
// such a DS as its text in a string and the float as the largest double. A zero with an
// exponent, which the toolkit writes without its zeros ("e999") and the parser reads as
// NaN past the range, is 0.
TEST(RenderObjectTest, NumbersBeyondTheRangeOfADoubleStayJson) {
  TempDir dir;
  auto spool = *vorlent_dicom::spool::Spool::open(dir / "spool");
  auto ds = base_dataset("1.2.5", "9.8.7", "9.8.7.1");
  const char* decimals = "1e999\\-1E+999\\2.5\\1.8e308\\1e9999999999\\0e999\\ -00.E5";
  const Float64 largest[] = {1.7976931348623157e308, -1.7976931348623157e308, 1.5};
  ds->putAndInsertString(DCM_SliceThickness, decimals);
  ds->putAndInsertFloat64Array(DCM_DiffusionBValue, largest, 3);
  // Text that looks like members and numbers stays the text it is.
  const char* text = R"(say "vr":"FD","Value":[1e999] \ 1e999)";
  ds->putAndInsertString(DCM_AdditionalPatientHistory, text);
  DcmItem* item = nullptr;
  ASSERT_TRUE(ds->findOrCreateSequenceItem(DCM_RequestAttributesSequence, item).good());
  item->putAndInsertString(DCM_SliceThickness, decimals);
  const auto object = store_dataset(*spool, *ds, kExplicitLe, "a1");
  auto rendered = upload::render_object(object.path, 4096, "1.2.5");
  ASSERT_TRUE(rendered.has_value()) << rendered.error().to_string();
  boost::system::error_code ec;
  const auto doc = vorlent::config::json_read::parse_document(rendered->metadata, ec);
  ASSERT_FALSE(ec) << rendered->metadata;
  EXPECT_TRUE(vorlent::dicom::numbers_finite(doc));
  const json::array expected{"1e999", "-1E999", 2.5, "1.8e308", "1e9999999999", 0, 0};
  EXPECT_EQ(doc.at("00180050").at("Value"), expected);
  EXPECT_EQ(doc.at("00400275").at("Value").at(0).at("00180050").at("Value"), expected);
  const json::array floats{1.7976931348623157e308, -1.7976931348623157e308, 1.5};
  EXPECT_EQ(doc.at("00189087").at("Value"), floats);
  EXPECT_EQ(doc.at("001021B0").at("Value"), json::array{text});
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

// The SCP acknowledges a data set only when the length check passes and its study and
// series read; every data set of the fuzz corpora it would acknowledge, in each syntax the
// corpora are read in (images with compressed icons among them), must then render for its
// report and give its bulk back, or it would be acknowledged and never reported. Some must
// be refused, or the corpora test nothing. The fuzz targets hold the same on every input
// they make (fuzz/report_property.hpp).
TEST(RenderObjectTest, EveryCorpusDataSetTheScpAcceptsRenders) {
  namespace fs = std::filesystem;
  namespace vd = vorlent_dicom;
  constexpr const char* kSyntaxes[] = {"1.2.840.10008.1.2",      "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.2",
                                       "1.2.840.10008.1.2.1.99", "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.5"};
  constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";
  struct Input {
    std::string what;
    std::string ts;
    std::string bytes;
  };
  std::vector<Input> inputs;
  const fs::path corpora = fs::path(VORLENT_SOURCE_DIR) / "fuzz" / "corpus";
  for (const auto& folder : fs::directory_iterator(corpora)) {
    const std::string corpus = folder.path().filename().string();
    if (!corpus.starts_with("dicom_dataset") && !corpus.starts_with("dicom_deflated")) continue;
    for (const auto& file : fs::directory_iterator(folder.path())) {
      const std::string bytes = vorlent::test::read_bytes(file.path());
      const std::string what = corpus + "/" + file.path().filename().string();
      if (corpus.starts_with("dicom_dataset")) {
        // As its fuzz target reads it: the first byte picks the syntax.
        if (bytes.empty()) continue;
        inputs.push_back({what, kSyntaxes[static_cast<unsigned char>(bytes[0]) % 6], bytes.substr(1)});
      } else {
        inputs.push_back({what + " (explicit)", kExplicitLe, bytes});
        inputs.push_back({what + " (deflated)", kDeflated, vorlent::test::deflate_raw(bytes)});
        inputs.push_back({what + " (as a deflate stream)", kDeflated, bytes});
      }
    }
  }
  TempDir dir;
  int accepted = 0, refused = 0;
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.what);
    const bool acknowledged = vd::check_dataset(in.bytes, in.ts).has_value() &&
                              vd::decode_dataset_head(in.bytes, in.ts, 0x0020, 0x000F).has_value();
    if (!acknowledged) {
      ++refused;
      continue;
    }
    ++accepted;
    const std::string sop = "1.2.826.7.30." + std::to_string(accepted);
    const auto header = vd::roles::store_scp::file_header(kSecondaryCapture, sop, in.ts);
    ASSERT_TRUE(header.has_value());
    const auto path = dir / (sop + ".dcm");
    vorlent::test::write_bytes(path, *header + in.bytes);
    auto rendered = upload::render_object(path, 4096, sop);
    ASSERT_TRUE(rendered.has_value()) << rendered.error().to_string();
    // Its document is JSON.
    boost::system::error_code ec;
    const auto doc = vorlent::config::json_read::parse_document(rendered->metadata, ec);
    EXPECT_FALSE(ec) << rendered->metadata;
    EXPECT_TRUE(vorlent::dicom::numbers_finite(doc)) << rendered->metadata;
    // Its bulk values read back whole, too.
    if (!rendered->bulk.empty()) {
      auto kept = upload::keep_bulk(*rendered, dir / (sop + ".bulk"));
      EXPECT_TRUE(kept.has_value()) << (kept.error().read ? kept.error().read->to_string() : kept.error().write.message());
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

// ---- bulk values streamed from the stored file ----------------------------------------

std::string md5_of(const TempDir& dir, std::string_view bytes) {
  vorlent::test::write_bytes(dir / "md5", bytes);
  return upload::checksum_of(dir / "md5")->first;
}

// The bulk file as the values copied out of the whole object make it.
std::string bulk_in_memory(const std::filesystem::path& object) {
  DcmFileFormat file;
  if (file.loadFile(object.c_str()).bad() || file.loadAllDataIntoMemory().bad()) return "unreadable";
  vorlent_dicom::codec::BulkSet set;
  for (auto& e : vorlent_dicom::codec::extract_bulk(*file.getDataset(), 4096)) set.insert(e.key, std::move(e.value));
  const auto bytes = set.encode();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::filesystem::path bulk_path_of(const vorlent_dicom::spool::Spool& spool, const vorlent_dicom::StoredObject& o) {
  return spool.bulk_path(o.study_instance_uid, o.series_instance_uid, o.sop_instance_uid);
}

// What the cloud gets and what the spool keeps, byte for byte as before the values were
// streamed: bulk files already stored are read back by the same code, and the cloud reads
// the metadata. The figures are those of the reporter that held each object whole.
TEST(RenderObjectTest, MetadataAndBulkFileAreTheBytesTheyWereBefore) {
  struct Expected {
    std::string name;
    std::size_t metadata_size;
    std::string metadata_md5;
    std::size_t bulk_size;
    std::string bulk_md5;
    std::size_t values;
  };
  const std::vector<Expected> expected = {
      {"explicit", 18162, "/XknzbrUKkr4SZX5dqHhdQ==", 319605, "3NhCXhmfmPe5s+KpuvccuQ==", 3},
      {"deflated", 510, "qcprjGOZeh+8FW4wUQPo/w==", 594370, "oMRpzYCykzcwhmcQ+Cqrdw==", 2},
      {"many", 441958, "R3A3/KtJP8uRyGZ4IgSMMg==", 2020879, "OAPhuJtn2pgXwSUNJTt9oA==", 161},
      {"encapsulated", 502, "lU0lrKY79IMRhQatAcvvXg==", 106111, "U3Y4dxcYE43XIFJ6Ly503Q==", 1},
      {"big-endian", 463, "jKeXE/ucnkH0dK/YPOxPsA==", 82002, "P8pewM18HwAPj6lyQgMlcw==", 2},
  };
  TempDir dir;
  auto spool = *vorlent_dicom::spool::Spool::open(dir / "spool");
  const auto fixtures = vorlent::test::report::render_fixtures(*spool);
  ASSERT_EQ(fixtures.size(), expected.size());
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    const auto& o = fixtures[i].object;
    const auto& want = expected[i];
    ASSERT_EQ(fixtures[i].name, want.name);
    auto rendered = upload::render_object(o.path, 4096, o.sop_instance_uid);
    ASSERT_TRUE(rendered.has_value()) << want.name << ": " << rendered.error().to_string();
    EXPECT_EQ(rendered->metadata.size(), want.metadata_size) << want.name;
    EXPECT_EQ(md5_of(dir, rendered->metadata), want.metadata_md5) << want.name;
    EXPECT_EQ(rendered->bulk.size(), want.values) << want.name;
    auto kept = upload::keep_bulk(*rendered, bulk_path_of(*spool, o));
    ASSERT_TRUE(kept.has_value()) << want.name;
    const std::string bulk = vorlent::test::read_bytes(bulk_path_of(*spool, o));
    EXPECT_EQ(bulk.size(), want.bulk_size) << want.name;
    EXPECT_EQ(md5_of(dir, bulk), want.bulk_md5) << want.name;
    EXPECT_TRUE(bulk == bulk_in_memory(o.path)) << want.name;
    EXPECT_EQ(std::filesystem::status(bulk_path_of(*spool, o)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // No scratch file of the deflated object is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(fixtures[1].object.path.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find("inflating"), std::string::npos) << entry.path();
  }
}

// The values kept are those of the file that was rendered, even when the same object is
// stored again over its path before they are read; a file cut short meanwhile is the
// object's own fault, and nothing is left at the bulk path.
TEST(RenderObjectTest, KeptValuesComeFromTheFileThatWasRendered) {
  TempDir dir;
  auto spool = *vorlent_dicom::spool::Spool::open(dir / "spool");
  const auto fixtures = vorlent::test::report::render_fixtures(*spool);
  const auto& first = fixtures[0].object;
  const std::string expected = bulk_in_memory(first.path);
  auto rendered = upload::render_object(first.path, 4096, first.sop_instance_uid);
  ASSERT_TRUE(rendered.has_value());
  const auto replacement = dir / "replacement.dcm";
  std::filesystem::copy_file(fixtures[2].object.path, replacement);
  std::filesystem::rename(replacement, first.path);
  ASSERT_TRUE(upload::keep_bulk(*rendered, dir / "kept.bulk").has_value());
  EXPECT_TRUE(vorlent::test::read_bytes(dir / "kept.bulk") == expected);

  const auto& cut = fixtures[2].object;
  auto again = upload::render_object(cut.path, 4096, cut.sop_instance_uid);
  ASSERT_TRUE(again.has_value());
  std::filesystem::resize_file(cut.path, std::filesystem::file_size(cut.path) / 2);
  auto kept = upload::keep_bulk(*again, dir / "cut.bulk");
  ASSERT_FALSE(kept.has_value());
  ASSERT_TRUE(kept.error().read.has_value());
  EXPECT_FALSE(upload::may_pass(*kept.error().read)) << kept.error().read->to_string();
  EXPECT_FALSE(std::filesystem::exists(dir / "cut.bulk"));
  EXPECT_FALSE(std::filesystem::exists(dir / "cut.bulk.tmp"));
}

// ---- odd values, as devices send them ----------------------------------------------------

// An odd binary value is kept with the zero byte that makes it even, as the reporter that
// held each object whole kept it: at and around the longest value read into memory (4 KiB) and
// the bulk buffer (1 MiB), in each encoding a device may send.
TEST(RenderObjectTest, OddValuesKeepTheirPadByteAsBefore) {
  constexpr std::uint32_t kMiB = 1024 * 1024;
  const std::vector<std::uint32_t> lengths{4095, 4096, 4097, 5001, 5002, kMiB - 1, kMiB, kMiB + 1};
  struct Encoding {
    const char* name;
    const char* ts;
    bool implicit;
    bool deflated;
  };
  const std::vector<Encoding> encodings{{"explicit", kExplicitLe, false, false},
                                        {"implicit", "1.2.840.10008.1.2", true, false},
                                        {"deflated", "1.2.840.10008.1.2.1.99", false, true}};
  using vorlent::test::raw_element;
  TempDir dir;
  auto spool = *vorlent_dicom::spool::Spool::open(dir / "spool");
  int n = 0;
  for (const auto& enc : encodings) {
    SCOPED_TRACE(enc.name);
    const std::string sop = "1.2.826.7.20." + std::to_string(++n);
    auto vr = [&](const char* v) { return enc.implicit ? nullptr : v; };
    auto ui = [](std::string uid) { return uid.size() % 2 == 0 ? uid : uid + '\0'; };
    std::string data = raw_element(0x0008, 0x0016, vr("UI"), ui(kSecondaryCapture)) +
                       raw_element(0x0008, 0x0018, vr("UI"), ui(sop)) +
                       raw_element(0x0009, 0x0010, vr("LO"), "VORLENT TEST");
    std::vector<std::string> values;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const auto bytes = vorlent::test::report::pattern(lengths[i], static_cast<unsigned>(i + 3));
      values.emplace_back(bytes.begin(), bytes.end());
      data += raw_element(0x0009, static_cast<std::uint16_t>(0x1001 + i), vr("OB"), values.back());
    }
    data += raw_element(0x0020, 0x000D, vr("UI"), ui("1.2.826.7.100")) +
            raw_element(0x0020, 0x000E, vr("UI"), ui("1.2.826.7.101"));
    // Native pixel data of odd length, last.
    const auto pixels = vorlent::test::report::pattern(kMiB + 1, 29);
    data += raw_element(0x7FE0, 0x0010, vr("OB"), std::string(pixels.begin(), pixels.end()));
    if (enc.deflated) data = vorlent::test::deflate_raw(data);

    const auto header = vorlent_dicom::roles::store_scp::file_header(kSecondaryCapture, sop, enc.ts);
    ASSERT_TRUE(header.has_value());
    vorlent_dicom::StoredObject o;
    o.sop_instance_uid = sop;
    o.study_instance_uid = "1.2.826.7.100";
    o.series_instance_uid = "1.2.826.7.101";
    o.path = spool->object_path(o.study_instance_uid, o.series_instance_uid, sop);
    std::filesystem::create_directories(o.path.parent_path());
    vorlent::test::write_bytes(o.path, *header + data);

    auto rendered = upload::render_object(o.path, 4096, sop);
    ASSERT_TRUE(rendered.has_value()) << rendered.error().to_string();
    ASSERT_TRUE(upload::keep_bulk(*rendered, bulk_path_of(*spool, o)).has_value());
    const std::string bulk = vorlent::test::read_bytes(bulk_path_of(*spool, o));
    EXPECT_TRUE(bulk == bulk_in_memory(o.path)) << bulk.size() << " bytes";
    auto set = vorlent_dicom::codec::BulkSet::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(bulk.data()), bulk.size()));
    ASSERT_TRUE(set.has_value()) << set.error().to_string();
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const auto key = vorlent_dicom::codec::element_key(0x0009, static_cast<std::uint16_t>(0x1001 + i));
      const auto* value = set->find(key);
      ASSERT_NE(value, nullptr) << key;
      const auto& got = value->native().bytes;
      std::string want = values[i];
      if (want.size() % 2 != 0) want.push_back('\0');
      EXPECT_TRUE(got == vorlent_dicom::codec::Bytes(want.begin(), want.end())) << key;
    }
    // Pixel data is OW to a reader of implicit VR, which never pads it.
    ASSERT_NE(set->find("7FE00010"), nullptr);
    EXPECT_EQ(set->find("7FE00010")->native().bytes.size(), enc.implicit ? kMiB + 1 : kMiB + 2);
  }

  {  // Fragments of encapsulated pixel data are padded alike.
    SCOPED_TRACE("encapsulated");
    const std::string sop = "1.2.826.7.20.9";
    std::string data = raw_element(0x0008, 0x0016, "UI", kSecondaryCapture + std::string(1, '\0')) +
                       raw_element(0x0008, 0x0018, "UI", sop) +
                       raw_element(0x0020, 0x000D, "UI", "1.2.826.7.100\0") +
                       raw_element(0x0020, 0x000E, "UI", "1.2.826.7.101\0") +
                       raw_element(0x7FE0, 0x0010, "OB", "", 0xFFFFFFFF) + raw_element(0xFFFE, 0xE000, nullptr, "");
    std::vector<std::uint32_t> fragments{4095, 5001, 5002, kMiB + 1, 7};
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      const auto bytes = vorlent::test::report::pattern(fragments[i], static_cast<unsigned>(i + 31));
      data += raw_element(0xFFFE, 0xE000, nullptr, std::string(bytes.begin(), bytes.end()));
    }
    data += raw_element(0xFFFE, 0xE0DD, nullptr, "");
    const auto header = vorlent_dicom::roles::store_scp::file_header(kSecondaryCapture, sop, "1.2.840.10008.1.2.4.50");
    ASSERT_TRUE(header.has_value());
    const auto path = spool->object_path("1.2.826.7.100", "1.2.826.7.101", sop);
    vorlent::test::write_bytes(path, *header + data);
    auto rendered = upload::render_object(path, 4096, sop);
    ASSERT_TRUE(rendered.has_value()) << rendered.error().to_string();
    ASSERT_TRUE(upload::keep_bulk(*rendered, dir / "encapsulated.bulk").has_value());
    const std::string bulk = vorlent::test::read_bytes(dir / "encapsulated.bulk");
    EXPECT_TRUE(bulk == bulk_in_memory(path)) << bulk.size() << " bytes";
    auto set = vorlent_dicom::codec::BulkSet::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(bulk.data()), bulk.size()));
    ASSERT_TRUE(set.has_value() && set->find("7FE00010") != nullptr);
    std::vector<std::size_t> sizes;
    for (const auto& f : set->find("7FE00010")->encapsulated().fragments) sizes.push_back(f.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 5002, 5002, kMiB + 2, 8}));
  }
}

// Rendering an object and keeping its bulk holds a fixed budget, whatever the object's
// size: its values go from the stored file to the bulk file through one buffer. Measured
// as the growth of the peak resident set in a process of its own.
TEST(RenderObjectTest, ALargeObjectIsRenderedWithinAFixedBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under the sanitizers the resident set holds their shadow and quarantine";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir dir;
        auto spool = *vorlent_dicom::spool::Spool::open(dir / "spool");
        const auto o = vorlent::test::report::store_large_object(*spool, "1.2.826.7.9", 96u << 20);
        vorlent::test::report::reset_peak_rss();
        const long before = vorlent::test::report::status_kib("VmRSS:");
        auto rendered = upload::render_object(o.path, 4096, o.sop_instance_uid);
        const bool kept = rendered && upload::keep_bulk(*rendered, bulk_path_of(*spool, o)).has_value();
        const long growth = vorlent::test::report::status_kib("VmHWM:") - before;
        std::fprintf(stderr, "rendered %d, kept %d, the peak grew by %ld KiB\n", rendered.has_value(), kept, growth);
        const bool whole = kept && std::filesystem::file_size(bulk_path_of(*spool, o)) == (96u << 20) + 12 + 18 + 17;
        std::_Exit(whole && before > 0 && growth < 32 * 1024 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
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

