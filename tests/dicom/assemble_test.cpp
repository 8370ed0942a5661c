// Splitting bulk values off a data set and rebuilding the object from its
// DICOM JSON metadata plus bulk, down to the Part-10 file.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcjson.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>

#include "support/dicom_images.hpp"
#include "support/temp_dir.hpp"
#include "vorlent-dicom/codec/assemble.hpp"
#include "vorlent-dicom/codec/split.hpp"
#include "vorlent-dicom/dataset.hpp"

namespace {

namespace codec = vorlent_dicom::codec;
using codec::AssembleInput;
using codec::BulkValue;
using vorlent::test::TempDir;

// The explicit VR little endian transfer syntax, used as the common encoding when two data sets
// are compared byte for byte.
constexpr const char* kExplicitLe = "1.2.840.10008.1.2.1";

// Encodes `ds` in `ts` to compare data sets. On failure it records the error text and returns an
// empty string, so the comparison that follows fails instead of dereferencing an empty result.
std::string encoded(DcmDataset& ds, const char* ts) {
  auto bytes = vorlent_dicom::encode_dataset(ds, ts);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
  return bytes ? *bytes : std::string();
}

// What the reporter makes of a stored object: the metadata document (bulk
// elements replaced by references, the transfer syntax under 00020010) and the
// bulk values by key.
AssembleInput render(DcmDataset& ds, std::uint64_t min_bulk, const std::string& ts) {
  // Removes every qualifying top-level bulk element from `ds` itself, so the JSON written next no
  // longer holds those values and the caller's data set is changed.
  auto bulk = codec::extract_bulk(ds, min_bulk);
  std::ostringstream out;
  DcmJsonFormatCompact format(OFFalse);
  EXPECT_TRUE(ds.writeJsonExt(out, format, OFTrue, OFFalse).good());
  // `as_object` throws if the top level is not an object; the toolkit's JSON writer with braces on
  // produces one.
  auto doc = boost::json::parse(out.str()).as_object();
  AssembleInput in;
  for (auto& b : bulk) {
    // Each stripped element comes back as a reference carrying its VR. `assemble` finds the value
    // by this member's tag key, not by the URI text: BulkReferences passes a bare "u" and still
    // assembles.
    doc[b.key] = {{"vr", b.vr}, {"BulkDataURI", "dicom-bulk:x/" + b.key}};
    in.bulk_values.emplace(b.key, std::move(b.value));
  }
  // Writing the transfer syntax under 00020010 makes it the one `assemble` uses, because a UID in
  // the metadata wins over the supplied one (see TransferSyntaxRule).
  doc["00020010"] = {{"vr", "UI"}, {"Value", {ts}}};
  in.metadata = boost::json::serialize(doc);
  return in;
}

// Holds the SOP class and instance UIDs that writing a file requires (FileNeedsTheSopUids), plus a
// study UID and a patient name.
std::unique_ptr<DcmDataset> base_object() {
  auto ds = std::make_unique<DcmDataset>();
  ds->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.7");
  ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.10.7731.99.2");
  ds->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.10.7731.99.3");
  ds->putAndInsertString(DCM_PatientName, "Doe^Jane");
  return ds;
}

// Byte i is (i*7+3) mod 256, so 0, 1 and 2 give 3, 10 and 17. The bytes vary enough that a shifted
// or cut copy compares unequal.
std::vector<Uint8> pattern(std::size_t n) {
  std::vector<Uint8> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<Uint8>(i * 7 + 3);
  return v;
}

TEST(ExtractBulkTest, TakesOutLargeBinaryTopLevelValuesOnly) {
  auto ds = base_object();
  const auto ob = pattern(4094);
  // 4094 bytes is below the 4096 minimum used below, so this element stays in the data set.
  ds->putAndInsertUint8Array(DCM_ICCProfile, ob.data(), ob.size());  // OB below the minimum: stays
  std::vector<Uint16> words(2048);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<Uint16>(0x0100 + i);
  // 2048 words make exactly 4096 bytes, which shows the minimum is inclusive: a value of exactly
  // `min_bulk` bytes is taken.
  ds->putAndInsertUint16Array(DCM_RedPaletteColorLookupTableData, words.data(), words.size());  // OW, 4096 bytes
  std::string long_ds = "1.5";
  while (long_ds.size() < 6000) long_ds += "\\1.5";
  // About 6000 characters, well past the minimum, yet a text VR is never moved out.
  ds->putAndInsertString(DCM_ImagePositionPatient, long_ds.c_str());  // text: never bulk
  DcmItem* item = nullptr;
  ds->findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2);
  const auto big = pattern(10000);
  // 10000 bytes, but inside a sequence item; only top-level elements are extracted.
  item->putAndInsertUint8Array(DCM_ICCProfile, big.data(), big.size());  // inside an item: never bulk
  // A private UN element with 4096 bytes. UN counts as binary and qualifies for bulk.
  DcmTag un_tag(0x0009, 0x1010, DcmVR(EVR_UN));
  DcmElement* un = nullptr;
  DcmItem::newDicomElementWithVR(un, un_tag);
  un->putUint8Array(big.data(), 4096);
  ds->insert(un);

  const auto bulk = codec::extract_bulk(*ds, 4096);
  // Only the UN and OW elements qualify. They come back in ascending tag order, 0009 before 0028,
  // not in insertion order.
  ASSERT_EQ(bulk.size(), 2u);
  EXPECT_EQ(bulk[0].key, "00091010");
  EXPECT_EQ(bulk[0].vr, "UN");
  EXPECT_EQ(bulk[0].value.native().bytes, codec::Bytes(big.begin(), big.begin() + 4096));
  EXPECT_EQ(bulk[1].key, "00281201");
  EXPECT_EQ(bulk[1].vr, "OW");
  const auto& ow = bulk[1].value.native().bytes;
  ASSERT_EQ(ow.size(), 4096u);
  // Word i is 0x0100+i, stored low byte first: word 0 gives 00 01, and the last word 0x08FF gives
  // FF 08, so byte 4095 is 0x08.
  EXPECT_EQ(ow[0], 0x00);  // little-endian words
  EXPECT_EQ(ow[1], 0x01);
  EXPECT_EQ(ow[4095], 0x08);

  // Extraction deletes the taken elements from the data set and leaves every element it skipped in
  // place.
  EXPECT_FALSE(ds->tagExists(DCM_RedPaletteColorLookupTableData));
  EXPECT_FALSE(ds->tagExists(DcmTagKey(0x0009, 0x1010)));
  EXPECT_TRUE(ds->tagExists(DCM_ICCProfile));
  EXPECT_TRUE(ds->tagExists(DCM_ImagePositionPatient));
  EXPECT_TRUE(item->tagExists(DCM_ICCProfile));
  // Keys are the group and element as eight upper-case hex digits.
  EXPECT_EQ(codec::element_key(0x7FE0, 0x0010), "7FE00010");
}

TEST(AssembleTest, NativeObjectRoundTripsThroughMetadataAndBulk) {
  TempDir dir;
  DcmFileFormat file;
  ASSERT_TRUE(file.loadFile(vorlent::test::make_image_object(dir.path(), false).c_str()).good());
  DcmDataset& original = *file.getDataset();
  original.loadAllDataIntoMemory();
  // The reference encoding is taken before `render`, because `render` strips the bulk values out
  // of `original`.
  const auto want = encoded(original, kExplicitLe);

  // A 64-byte minimum makes the native pixel data bulk, so the file can only be rebuilt with the
  // bulk value supplied.
  auto input = render(original, 64, kExplicitLe);
  ASSERT_EQ(input.bulk_values.count("7FE00010"), 1u);
  // None of these folders exist yet; `assemble_to_file` must create them.
  const auto path = dir / "out" / "deeper" / "obj.dcm";  // folders made as needed
  auto size = codec::assemble_to_file(input, path);
  ASSERT_TRUE(size.has_value()) << size.error().to_string();
  // The returned size is the number of bytes written, which equals the size on disk.
  EXPECT_EQ(*size, std::filesystem::file_size(path));

  DcmFileFormat back;
  ASSERT_TRUE(back.loadFile(path.c_str()).good());
  EXPECT_EQ(encoded(*back.getDataset(), kExplicitLe), want);
  OFString v;
  back.getMetaInfo()->findAndGetOFString(DCM_ImplementationClassUID, v);
  // The implementation class UID and version name are fixed by the assembler; nothing in the input
  // sets them.
  EXPECT_EQ(v, "1.2.826.0.1.3680043.10.7731.1");
  back.getMetaInfo()->findAndGetOFString(DCM_ImplementationVersionName, v);
  EXPECT_EQ(v, "VORLENT_APP_1");
  back.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, v);
  EXPECT_EQ(v, kExplicitLe);
  OFString instance;
  original.findAndGetOFString(DCM_SOPInstanceUID, instance);
  back.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPInstanceUID, v);
  // The media storage SOP instance UID in the meta group is copied from the data set's SOP
  // instance UID.
  EXPECT_EQ(v, instance);
  // Preamble, "DICM", then a meta group whose length element covers it exactly.
  const auto raw = vorlent::test::read_bytes(path);
  ASSERT_GT(raw.size(), 200u);
  // A Part-10 file starts with a 128-byte preamble, all zero here, followed by "DICM" at offset
  // 128.
  EXPECT_EQ(raw.substr(0, 132), std::string(128, '\0') + "DICM");
  // The first meta element is (0002,0000), group length, in explicit VR little endian: tag bytes
  // 02 00 00 00, VR "UL", and a 2-byte length of 4.
  EXPECT_EQ(raw.substr(132, 8), std::string("\x02\0\0\0UL\x04\0", 8));
  std::uint32_t group_length = 0;
  // Reads the 4-byte little-endian group length at offsets 140 to 143. For example, bytes 9A 00 00
  // 00 give 154.
  for (int i = 3; i >= 0; --i) group_length = group_length << 8 | static_cast<unsigned char>(raw[140 + i]);
  const std::size_t data_set_start = 144 + group_length;
  // The data set must begin right where the group length says the meta group ends, with a group
  // 0008 tag. With a length of 154 that is offset 298.
  EXPECT_EQ(raw.substr(data_set_start, 2), std::string("\x08\0", 2));
}

TEST(AssembleTest, EncapsulatedPixelDataIsAlwaysBulkAndComesBackFragmentForFragment) {
  TempDir dir;
  DcmFileFormat file;
  ASSERT_TRUE(file.loadFile(vorlent::test::make_image_object(dir.path(), true).c_str()).good());
  DcmDataset& original = *file.getDataset();
  original.loadAllDataIntoMemory();
  OFString ts;
  file.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, ts);
  // The helper must have produced an encapsulated transfer syntax, or this test would only repeat
  // the native one.
  ASSERT_TRUE(DcmXfer(ts.c_str()).isEncapsulated()) << ts;
  const auto want = encoded(original, ts.c_str());
  ASSERT_FALSE(want.empty());

  // With the largest possible minimum no native value qualifies, so the single bulk value can only
  // come from the encapsulated pixel data being taken regardless of size.
  auto input = render(original, ~std::uint64_t{0}, ts.c_str());
  ASSERT_EQ(input.bulk_values.size(), 1u);
  const BulkValue& pixels = input.bulk_values.at("7FE00010");
  ASSERT_FALSE(pixels.is_native());
  ASSERT_FALSE(pixels.encapsulated().fragments.empty());
  EXPECT_EQ(pixels.encapsulated().fragments[0][0], 0xFF);  // a JPEG stream starts with SOI
  EXPECT_EQ(pixels.encapsulated().fragments[0][1], 0xD8);

  auto size = codec::assemble_to_file(input, dir / "rebuilt.dcm");
  ASSERT_TRUE(size.has_value()) << size.error().to_string();
  DcmFileFormat back;
  ASSERT_TRUE(back.loadFile((dir / "rebuilt.dcm").c_str()).good());
  // Equal encodings in the encapsulated syntax mean the same fragments came back in the same
  // order.
  EXPECT_EQ(encoded(*back.getDataset(), ts.c_str()), want);
}

TEST(AssembleTest, TransferSyntaxRule) {
  // Builds a data set document that holds a SOP class member and, optionally, one extra member for
  // 00020010.
  auto meta = [](std::string ts_member) {
    return R"({"00080016":{"vr":"UI","Value":["1.2"]})" + (ts_member.empty() ? "" : "," + ts_member) + "}";
  };
  struct Case {
    std::string metadata;
    std::string supplied;
    std::string expected;  // the UID, or the fault text
  };
  // In order: a UID in the metadata wins; an empty value, or a member that is not an object, falls
  // back to the supplied UID, as does a missing member; with neither there is a fault; a
  // non-object document and broken JSON fail, the latter with its position.
  const std::vector<Case> cases{
      {meta(R"("00020010":{"vr":"UI","Value":["1.2.840.10008.1.2"]})"), kExplicitLe, "1.2.840.10008.1.2"},
      {meta(R"("00020010":{"vr":"UI","Value":[""]})"), kExplicitLe, kExplicitLe},
      {meta(R"("00020010":"1.2.840.10008.1.2")"), kExplicitLe, kExplicitLe},
      {meta(""), kExplicitLe, kExplicitLe},
      {meta(""), "", "dataset decode failed: metadata names no transfer syntax and none was supplied"},
      {"[1]", kExplicitLe, "dataset decode failed: DICOM JSON for a data set must be an object"},
      {"{", kExplicitLe, "dataset decode failed: incomplete JSON at line 1 column 2"},
  };
  for (const auto& c : cases) {
    // The AssembleInput fields are, in order, the metadata, the bulk values and the supplied
    // transfer syntax.
    auto r = codec::transfer_syntax_uid(AssembleInput{c.metadata, {}, c.supplied});
    EXPECT_EQ(r ? *r : r.error().to_string(), c.expected) << c.metadata;
  }
  // Only a UID the toolkit knows is written; its name is no UID.
  for (const char* ts : {"1.2.3.4", "Little Endian Explicit"}) {
    // A well-formed UID the toolkit does not know and a descriptive name both fail with the same
    // unsupported transfer syntax message.
    auto r = codec::assemble(AssembleInput{meta(""), {}, ts});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), std::string("unsupported transfer syntax ") + ts + ": this build never transcodes");
  }
  // Trailing NULs and spaces are ignored for the lookup.
  EXPECT_TRUE(codec::assemble(AssembleInput{meta(""), {}, std::string("1.2.840.10008.1.2.1\0 ", 21)}).has_value());
}

TEST(AssembleTest, BulkReferences) {
  const std::string ts = R"("00020010":{"vr":"UI","Value":["1.2.840.10008.1.2.1"]})";
  // Builds a document with a transfer syntax and one reference member; an empty `vr_member` leaves
  // the VR out.
  auto with_ref = [&](const std::string& key, const std::string& vr_member) {
    return "{" + ts + ",\"" + key + "\":{" + vr_member + (vr_member.empty() ? "" : ",") + R"("BulkDataURI":"u"}})";
  };
  // Four bytes form a whole number of values for every VR tried below, so only the VR choice
  // varies.
  const BulkValue four(BulkValue::Native{{1, 2, 3, 4}});

  // The VR: the reference's first two characters when they are a standard code, else OB.
  const std::vector<std::pair<std::string, DcmEVR>> vrs{
      {"", EVR_OB}, {R"("vr":5)", EVR_OB}, {R"("vr":"ZZ")", EVR_OB}, {R"("vr":"ow")", EVR_OB},
      {R"("vr":"OWX")", EVR_OW}, {R"("vr":"OF")", EVR_OF}, {R"("vr":"UN")", EVR_UN}, {R"("vr":"O")", EVR_OB},
  };
  // A missing VR, a non-string, an unknown code, lower case and a single letter all become OB.
  // "OWX" becomes OW because only its first two characters are read.
  for (const auto& [vr_member, want] : vrs) {
    auto ds = codec::assemble(AssembleInput{with_ref("00091010", vr_member), {{"00091010", four}}, ""});
    ASSERT_TRUE(ds.has_value()) << vr_member << ": " << ds.error().to_string();
    DcmElement* e = nullptr;
    ASSERT_TRUE((*ds)->findAndGetElement(DcmTagKey(0x0009, 0x1010), e).good());
    EXPECT_EQ(e->getTag().getEVR(), want) << vr_member;
    // The length is the supplied four bytes whatever VR was chosen.
    EXPECT_EQ(e->getLength(), 4u);
  }
  // A key in lower case is found under that same text.
  auto lower = codec::assemble(AssembleInput{with_ref("7fe00010", R"("vr":"OB")"), {{"7fe00010", four}}, ""});
  // The lower-case key still parses as tag 7FE0,0010, because the hex is read case-insensitively
  // while the bulk lookup uses the exact key text.
  ASSERT_TRUE(lower.has_value()) << lower.error().to_string();
  EXPECT_TRUE((*lower)->tagExists(DCM_PixelData));

  // The second case shows the lookup is by exact text, since "7fe00010" does not match "7FE00010".
  // In the fifth, é takes two bytes, so the key has eight bytes and passes the length check but
  // fails the hex check.
  const std::vector<std::pair<AssembleInput, std::string>> faults{
      {{with_ref("7FE00010", ""), {}, ""}, "metadata references bulk for 7FE00010 but none was supplied"},
      {{with_ref("7FE00010", ""), {{"7fe00010", four}}, ""}, "metadata references bulk for 7FE00010 but none was supplied"},
      {{with_ref("7FE0001", ""), {{"7FE0001", four}}, ""}, "7FE0001 is not an eight character tag"},
      {{with_ref("7FE0001G", ""), {{"7FE0001G", four}}, ""}, "7FE0001G is not hexadecimal"},
      {{with_ref("7FE0\xc3\xa9" "01", ""), {{"7FE0\xc3\xa9" "01", four}}, ""}, "7FE0\xc3\xa9" "01 is not hexadecimal"},
      {{with_ref("00091010", R"("vr":"OW")"), {{"00091010", BulkValue(BulkValue::Native{{1, 2, 3}})}}, ""},
       "00091010: 3 bytes are not a whole number of 2-byte values"},
      {{with_ref("00091010", ""), {{"00091010", BulkValue(BulkValue::Encapsulated{{}, {{1, 2}}})}}, ""},
       "00091010: encapsulated bulk only fits pixel data"},
  };
  // Every reference fault is reported as a dataset decode fault with the texts above as detail.
  for (const auto& [input, text] : faults) {
    auto r = codec::assemble(input);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().to_string(), "dataset decode failed: " + text);
  }
  // A bad reference is reported before a missing transfer syntax.
  auto r = codec::assemble(AssembleInput{R"({"7FE00010":{"BulkDataURI":"u"}})", {}, ""});
  // The document has neither 00020010 nor a supplied UID, yet the reference fault is the one
  // reported.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "dataset decode failed: metadata references bulk for 7FE00010 but none was supplied");
}

// File meta elements in the metadata never land in the data set, where they
// would make an invalid file; the meta group is ours.
TEST(AssembleTest, FileMetaMembersStayOutOfTheDataSet) {
  // The metadata carries its own 00020002 (9.9.9) and 00020012, which must not reach either the
  // data set or the meta group.
  TempDir dir;
  const std::string md = R"({"00020010":{"vr":"UI","Value":["1.2.840.10008.1.2.1"]},)"
                         R"("00020002":{"vr":"UI","Value":["9.9.9"]},"00020012":{"vr":"UI","Value":["9.8"]},)"
                         R"("00080016":{"vr":"UI","Value":["1.2"]},"00080018":{"vr":"UI","Value":["1.3"]}})";
  auto r = codec::assemble_to_file(AssembleInput{md, {}, ""}, dir / "g.dcm");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  DcmFileFormat back;
  ASSERT_TRUE(back.loadFile((dir / "g.dcm").c_str()).good());
  // Neither file meta element appears in the data set.
  EXPECT_FALSE(back.getDataset()->tagExists(DCM_MediaStorageSOPClassUID));
  EXPECT_FALSE(back.getDataset()->tagExists(DCM_ImplementationClassUID));
  OFString v;
  back.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPClassUID, v);
  // The media storage SOP class comes from the data set's 00080016 ("1.2"), not from the 9.9.9
  // given in the metadata.
  EXPECT_EQ(v, "1.2");
  back.getMetaInfo()->findAndGetOFString(DCM_ImplementationClassUID, v);
  EXPECT_EQ(v, "1.2.826.0.1.3680043.10.7731.1");
}

TEST(AssembleTest, FileNeedsTheSopUids) {
  TempDir dir;
  const std::string ts = R"("00020010":{"vr":"UI","Value":["1.2.840.10008.1.2.1"]})";
  // A SOP class member without a Value counts as missing, just like an absent one.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"{" + ts + R"(,"00080018":{"vr":"UI","Value":["1.2.3"]}})", "missing command element SOPClassUID (0008,0016)"},
      {"{" + ts + R"(,"00080016":{"vr":"UI"},"00080018":{"vr":"UI","Value":["1.2.3"]}})",
       "missing command element SOPClassUID (0008,0016)"},
      {"{" + ts + R"(,"00080016":{"vr":"UI","Value":["1.2"]}})", "missing command element SOPInstanceUID (0008,0018)"},
  };
  for (const auto& [metadata, text] : cases) {
    auto r = codec::assemble_to_file(AssembleInput{metadata, {}, ""}, dir / "x.dcm");
    ASSERT_FALSE(r.has_value()) << metadata;
    EXPECT_EQ(r.error().to_string(), text);
  }
  // No file, not even a partial one, remains at the target after a failed assembly.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.dcm"));

  // A regular file named "file" stands where a folder is needed, so creating the output folder
  // fails.
  vorlent::test::write_bytes(dir / "file", "x");
  auto blocked = codec::assemble_to_file(
      AssembleInput{"{" + ts + R"(,"00080016":{"vr":"UI","Value":["1.2"]},"00080018":{"vr":"UI","Value":["1.3"]}})", {}, ""},
      dir / "file" / "x.dcm");
  ASSERT_FALSE(blocked.has_value());
  // `rfind(prefix, 0) == 0` tests that the message starts with the spool I/O prefix naming the
  // blocking path.
  EXPECT_EQ(blocked.error().to_string().rfind("spool I/O at " + (dir / "file").string() + ": ", 0), 0u)
      << blocked.error().to_string();
}

}  // namespace

namespace {

// The values of `in` kept in a bulk set file, and the input that locates them there.
codec::LocatedInput located(const AssembleInput& in, const std::filesystem::path& file) {
  // Writes the in-memory values into a bulk set file, then indexes that file. The resulting input
  // refers to spans in the file instead of holding the bytes.
  codec::BulkSet set;
  for (const auto& [key, value] : in.bulk_values) set.insert(key, value);
  const auto bytes = set.encode();
  vorlent::test::write_bytes(file, std::string(bytes.begin(), bytes.end()));
  auto index = codec::BulkSetFile::index(file);
  EXPECT_TRUE(index.has_value());
  codec::LocatedInput out;
  auto parsed = codec::parse_json(in.metadata);
  EXPECT_TRUE(parsed.has_value());
  if (parsed) out.metadata = std::move(*parsed);
  // The indexed file handle is kept with the input so the values can be read while the object is
  // written.
  out.bulk_file = index->file();
  for (const auto& [key, value] : index->values()) out.bulk_values.emplace(key, value);
  out.transfer_syntax = in.transfer_syntax;
  return out;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary mode so the bytes compare exactly.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

BulkValue native(std::size_t n) {
  auto v = pattern(n);
  // Bulk bytes that follow `pattern`.
  return BulkValue(BulkValue::Native{codec::Bytes(v.begin(), v.end())});
}

}  // namespace

// Values read from their bulk file while the object is written give the very
// file that the same values in memory give, whatever the VR, an odd length or
// the transfer syntax; and the data set from where the file says is the data
// set a reader of the file encodes.
TEST(AssembleLocatedTest, WritesTheFileTheValuesInMemoryWrite) {
  TempDir dir;
  auto ref = [](const std::string& key, const std::string& vr) {
    // Builds one reference member, with its leading comma, for appending to the document head.
    return ",\"" + key + R"(":{"vr":")" + vr + R"(","BulkDataURI":"u"})";
  };
  const std::string head = R"({"00080016":{"vr":"UI","Value":["1.2.840.10008.5.1.4.1.1.7"]},)"
                           R"("00080018":{"vr":"UI","Value":["1.2.826.0.1.3680043.10.7731.99.2"]},)"
                           R"("00100010":{"vr":"PN","Value":[{"Alphabetic":"Doe^Jane"}]},)"
                           R"("00181000":{"vr":"DS","Value":[-1.00]})";
  // The references cover many binary VRs, a text VR (UT) and native pixel data, so each VR goes
  // through the located path.
  const std::string native_refs = ref("00091010", "OB") + ref("00091011", "OW") + ref("00091012", "OF") +
                                  ref("00091013", "OD") + ref("00091014", "OL") + ref("00091015", "OV") +
                                  ref("00091016", "UN") + ref("00091017", "UT") + ref("00091018", "OB") +
                                  ref("7FE00010", "OW");
  // The lengths include odd cases (4097 OB, 4095 UN, five bytes of UT) and an empty OB. The OF,
  // OD, OL and OV lengths of 4096 divide into their 4- and 8-byte values.
  const std::unordered_map<std::string, BulkValue> native_values{
      {"00091010", native(4097)}, {"00091011", native(8192)}, {"00091012", native(4096)},
      {"00091013", native(4096)}, {"00091014", native(4096)}, {"00091015", native(4096)},
      {"00091016", native(4095)}, {"00091017", BulkValue(BulkValue::Native{{'h', 'e', 'l', 'l', 'o'}})},
      {"00091018", BulkValue(BulkValue::Native{})}, {"7FE00010", native(200000)},
  };
  // The fragments are odd (7 bytes), empty and large and odd (150001 bytes), with a two-entry
  // offset table.
  const BulkValue fragments(BulkValue::Encapsulated{{0, 16}, {codec::Bytes(7, 1), {}, codec::Bytes(150001, 2)}});

  struct Case {
    std::string ts;
    std::string refs;
    std::unordered_map<std::string, BulkValue> values;
  };
  // Explicit little endian, implicit little endian, explicit big endian and deflated little endian
  // for the native values; JPEG baseline for the fragments.
  const std::vector<Case> cases{
      {"1.2.840.10008.1.2.1", native_refs, native_values},
      {"1.2.840.10008.1.2", native_refs, native_values},
      {"1.2.840.10008.1.2.2", native_refs, native_values},
      {"1.2.840.10008.1.2.1.99", native_refs, native_values},
      {"1.2.840.10008.1.2.4.50", ref("7FE00010", "OB"), {{"7FE00010", fragments}}},
  };
  for (const auto& c : cases) {
    // The transfer syntax is given only in the metadata; the supplied one is empty.
    const AssembleInput in{head + c.refs + R"(,"00020010":{"vr":"UI","Value":[")" + c.ts + R"("]}})", c.values, ""};
    auto in_memory = codec::assemble_to_file(in, dir / "memory.dcm");
    ASSERT_TRUE(in_memory.has_value()) << c.ts << ": " << in_memory.error().to_string();
    auto from_file = codec::assemble_located_to_file(located(in, dir / "set.bulk"), dir / "file.dcm");
    ASSERT_TRUE(from_file.has_value()) << c.ts << ": " << from_file.error().to_string();

    const std::string written = file_bytes(dir / "file.dcm");
    // Writing from the located file must give the same bytes as writing from memory.
    EXPECT_EQ(written, file_bytes(dir / "memory.dcm")) << c.ts;
    EXPECT_EQ(from_file->size, *in_memory) << c.ts;
    DcmFileFormat back;
    ASSERT_TRUE(back.loadFile((dir / "file.dcm").c_str()).good()) << c.ts;
    // `dataset_offset` points at where the data set starts in the file. The bytes from there equal
    // the re-encoding of what the toolkit reads back.
    EXPECT_EQ(written.substr(from_file->dataset_offset), encoded(*back.getDataset(), c.ts.c_str())) << c.ts;
    EXPECT_EQ(from_file->sop_class, "1.2.840.10008.5.1.4.1.1.7");
    EXPECT_EQ(from_file->sop_instance, "1.2.826.0.1.3680043.10.7731.99.2");
    // The SOP UIDs and the transfer syntax are reported from the metadata.
    EXPECT_EQ(from_file->transfer_syntax, c.ts);
  }
}

// Faults read as with the values in memory; a bulk file that can no longer be
// read while the object is written fails it (the toolkit alone would write
// that value empty and say nothing).
TEST(AssembleLocatedTest, FaultsAsInMemoryAndUnreadableValuesFail) {
  TempDir dir;
  const std::string ts = R"("00020010":{"vr":"UI","Value":["1.2.840.10008.1.2.1"]})";
  const std::string uids = R"("00080016":{"vr":"UI","Value":["1.2"]},"00080018":{"vr":"UI","Value":["1.3"]})";
  auto with_ref = [&](const std::string& key, const std::string& vr) {
    return "{" + ts + "," + uids + ",\"" + key + R"(":{"vr":")" + vr + R"(","BulkDataURI":"u"}})";
  };
  // An odd length for OW, encapsulated data outside pixel data, an SQ reference, a seven-character
  // key, a reference with no matching value, no transfer syntax anywhere, and a non-object
  // document.
  const std::vector<AssembleInput> faults{
      {with_ref("00091010", "OW"), {{"00091010", BulkValue(BulkValue::Native{{1, 2, 3}})}}, ""},
      {with_ref("00091010", "OB"), {{"00091010", BulkValue(BulkValue::Encapsulated{{}, {{1, 2}}})}}, ""},
      {with_ref("00091010", "SQ"), {{"00091010", native(8)}}, ""},
      {with_ref("0009101", "OB"), {{"0009101", native(8)}}, ""},
      {with_ref("7FE00010", "OB"), {{"00091010", native(8)}}, ""},
      {"{" + uids + R"(,"7FE00010":{"vr":"OB","BulkDataURI":"u"}})", {{"7FE00010", native(8)}}, ""},
      {"[1]", {}, ""},
  };
  for (const auto& in : faults) {
    auto in_memory = codec::assemble_to_file(in, dir / "memory.dcm");
    ASSERT_FALSE(in_memory.has_value()) << in.metadata;
    auto from_file = codec::assemble_located_to_file(located(in, dir / "set.bulk"), dir / "file.dcm");
    ASSERT_FALSE(from_file.has_value()) << in.metadata;
    // Both paths give the same fault text for each input.
    EXPECT_EQ(from_file.error().to_string(), in_memory.error().to_string());
  }

  // 300000 bytes, then the file is cut to 1000 bytes after indexing, so the located spans run past
  // the end of the file.
  const AssembleInput good{with_ref("7FE00010", "OB"), {{"7FE00010", native(300000)}}, ""};
  auto input = located(good, dir / "set.bulk");
  std::filesystem::resize_file(dir / "set.bulk", 1000);  // the same file, cut short after it was located
  auto cut = codec::assemble_located_to_file(std::move(input), dir / "file.dcm");
  ASSERT_FALSE(cut.has_value());
  // Reading the cut file fails as spool I/O, and the message names the bulk set file.
  EXPECT_EQ(cut.error().kind(), vorlent_dicom::DicomError::Kind::SpoolIo);
  EXPECT_NE(cut.error().to_string().find((dir / "set.bulk").string()), std::string::npos) << cut.error().to_string();
}
