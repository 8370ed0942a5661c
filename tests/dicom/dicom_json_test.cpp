// Our DICOM JSON reader against the toolkit's writer: objects written by it
// come back unchanged, element by element and byte for byte; bad documents
// give a clear fault, never a crash.
#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcjson.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrat.h>

#include <sstream>

#include "support/dicom_images.hpp"
#include "support/temp_dir.hpp"
#include "vorlent-dicom/codec/dicom_json.hpp"
#include "vorlent-dicom/dataset.hpp"

namespace {

using vorlent_dicom::codec::dataset_from_json;
using vorlent_dicom::codec::parse_json;

// Writes the data set with the toolkit's compact JSON writer, and records a test failure if the
// writer reports an error.
std::string to_json(DcmDataset& ds) {
  std::ostringstream out;
  DcmJsonFormatCompact format(OFFalse);
  EXPECT_TRUE(ds.writeJsonExt(out, format, OFTrue, OFFalse).good());
  return out.str();
}

// Bytes in the explicit syntax serve as the comparison form. A failed encoding records a failure
// and returns an empty string, so the comparison that uses it fails as well.
std::string explicit_le(DcmDataset& ds) {
  auto bytes = vorlent_dicom::encode_dataset(ds, "1.2.840.10008.1.2.1");
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::string();
}

// Writes the data set as DICOM JSON, reads it back, and checks that both
// encode to the same bytes.
void expect_round_trip(DcmDataset& original) {
  // Comparing encoded bytes rather than JSON text catches any element whose value or VR changed,
  // and the failure message shows both JSON forms.
  const std::string json = to_json(original);
  auto back = dataset_from_json(json);
  ASSERT_TRUE(back.has_value()) << back.error() << "\n" << json;
  EXPECT_EQ(explicit_le(**back), explicit_le(original)) << json << "\n---\n" << to_json(**back);
}

// An object with an element of every kind the model has.
std::unique_ptr<DcmDataset> every_kind() {
  auto ds = std::make_unique<DcmDataset>();
  // The declared character set lets the non-ASCII person name below be encoded.
  ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
  ds->putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\\\AXIAL");  // an empty value in the middle
  ds->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.7");
  ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.10.7731.99.1");
  ds->putAndInsertString(DCM_StudyDate, "20240131");
  ds->putAndInsertString(DCM_AccessionNumber, "");  // empty element
  // Two values separated by a backslash; the first has two component groups in different scripts,
  // joined by "=".
  ds->putAndInsertString(DCM_PatientName, "Müller^Hans=ミュラー^ハンス\\Doe^John");
  // The first two component groups are empty, leaving only the third filled.
  ds->putAndInsertString(DCM_ReferringPhysicianName, "==Phonetic");
  // Carriage return, line feed, backslash and double quotes must all survive JSON escaping and
  // come back as the same bytes.
  ds->putAndInsertString(DCM_PatientComments, "line one\r\nback\\slash \"quoted\"");
  // Decimal and integer strings in forms such as "-1.00" and "1e3", whose text must come back
  // unchanged rather than renormalised as numbers.
  ds->putAndInsertString(DCM_PixelSpacing, "-1.00\\0.5");
  ds->putAndInsertString(DCM_SliceThickness, "1e3");
  ds->putAndInsertString(DCM_InstanceNumber, "-12");
  ds->putAndInsertString(DCM_RetrieveURL, "https://example.org/a\\b");
  ds->putAndInsertUint16(DCM_Rows, 2);
  // These are values at the ends of each integer range: 65535, -32768, 4294967295 and -2147483648.
  // The last is written as -2147483647 - 1 so that the literal stays an int.
  ds->putAndInsertUint16(DCM_Columns, 65535);
  ds->putAndInsertSint16(DCM_TagAngleSecondAxis, -32768);
  ds->putAndInsertUint32(DCM_SimpleFrameList, 4294967295u);
  ds->putAndInsertSint32(DCM_ReferencePixelX0, -2147483647 - 1);
  // 0.1f has no exact binary form, so the float must pass through JSON text and come back to the
  // same bits.
  ds->putAndInsertFloat32(DCM_RecommendedDisplayFrameRateInFloat, 0.1f);
  ds->putAndInsertFloat64(DCM_ExaminedBodyThickness, 3.141592653589793);
  const Uint8 small_ob[] = {1, 2, 3, 4, 5, 6};
  ds->putAndInsertUint8Array(DCM_ICCProfile, small_ob, sizeof small_ob);
  const Uint16 ow[] = {0x0102, 0xFFFE};
  ds->putAndInsertUint16Array(DCM_RedPaletteColorLookupTableData, ow, 2);
  const Float32 of[] = {1.5f, -2.25f};
  ds->putAndInsertFloat32Array(DCM_FloatPixelData, of, 2);
  // An element the dictionary does not know, as UN.
  DcmTag un_tag(0x0009, 0x1010, DcmVR(EVR_UN));
  DcmElement* un = nullptr;
  DcmItem::newDicomElementWithVR(un, un_tag);
  un->putUint8Array(small_ob, 4);
  ds->insert(un);
  ds->putAndInsertString(DcmTag(0x0009, 0x0010, EVR_LO), "VORLENT TEST");
  // An AT element holding two tags, at positions 0 and 1.
  auto* at = new DcmAttributeTag(DCM_FrameIncrementPointer);
  at->putTagVal(DCM_FrameTime, 0);
  at->putTagVal(DcmTagKey(0x0018, 0x1065), 1);
  ds->insert(at);

  // A sequence with an empty item and a nested sequence; an empty sequence.
  DcmItem* first = nullptr;
  // Position -2 appends a new item; this first item holds a UID and a nested code sequence.
  ds->findOrCreateSequenceItem(DCM_ReferencedStudySequence, first, -2);
  first->putAndInsertString(DCM_ReferencedSOPClassUID, "1.2.840.10008.3.1.2.3.1");
  DcmItem* nested = nullptr;
  first->findOrCreateSequenceItem(DCM_PurposeOfReferenceCodeSequence, nested, -2);
  nested->putAndInsertString(DCM_CodeValue, "121311");
  nested->putAndInsertString(DCM_CodeMeaning, "Localizer");
  DcmItem* empty_item = nullptr;
  // A second appended item is left without elements.
  ds->findOrCreateSequenceItem(DCM_ReferencedStudySequence, empty_item, -2);
  ds->insertEmptyElement(DCM_ReferencedSeriesSequence);
  return ds;
}

TEST(DicomJsonTest, ElementsOfEveryKindRoundTrip) {
  auto ds = every_kind();
  expect_round_trip(*ds);
}

TEST(DicomJsonTest, NumbersKeepTheirWrittenText) {
  // DS values written as JSON numbers keep their source text. IS accepts a number and a string
  // mixed, and US takes 2.0 as the whole number 2.
  auto ds = dataset_from_json(
      R"({"00280030":{"vr":"DS","Value":[-1.00,5E-3]},"00200013":{"vr":"IS","Value":[7,"8"]},)"
      R"("00180050":{"vr":"DS","Value":["0.50"]},"00280010":{"vr":"US","Value":[2.0]}})");
  ASSERT_TRUE(ds.has_value()) << ds.error();
  OFString s;
  (*ds)->findAndGetOFStringArray(DCM_PixelSpacing, s);
  EXPECT_EQ(s, "-1.00\\5E-3");
  (*ds)->findAndGetOFStringArray(DCM_InstanceNumber, s);
  EXPECT_EQ(s, "7\\8");
  (*ds)->findAndGetOFStringArray(DCM_SliceThickness, s);
  EXPECT_EQ(s, "0.50");
  Uint16 rows = 0;
  (*ds)->findAndGetUint16(DCM_Rows, rows);
  EXPECT_EQ(rows, 2);
}

// An object made by the toolkit's own tools from an image, as a device would send it.
TEST(DicomJsonTest, ObjectMadeByImg2dcmRoundTrips) {
  vorlent::test::TempDir dir;
  // make_image_object writes an image object into the temporary directory, and the test then loads
  // it.
  const auto path = vorlent::test::make_image_object(dir.path(), false, 4, 2);
  DcmFileFormat file;
  ASSERT_TRUE(file.loadFile(path.c_str()).good());
  // All values are loaded into memory before the data set is written as JSON and encoded for
  // comparison.
  file.getDataset()->loadAllDataIntoMemory();
  expect_round_trip(*file.getDataset());
}

TEST(DicomJsonTest, FaultsNameWhatIsWrong) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"{\"00100010\":\n  {\"vr\" \"PN\"}}", "syntax error at line 2 column 9"},
      {R"({"00100010":{"vr":"PN"}} x)", "extra data at line 1 column 26"},
      {R"([])", "a data set must be a JSON object"},
      {R"({"0010001":{"vr":"PN"}})", "0010001 is not an element tag"},
      {R"({"0010001G":{"vr":"PN"}})", "0010001G is not an element tag"},
      {R"({"00100010":"x"})", "00100010: an element must be a JSON object"},
      {R"({"00100010":{}})", "00100010: element has no vr"},
      {R"({"00100010":{"vr":"pn"}})", "00100010: unknown vr \"pn\""},
      {R"({"00100010":{"vr":"PN","Value":"x"}})", "00100010: Value must be an array"},
      {R"({"00100010":{"vr":"PN","Value":[7]}})", "00100010: a PN value must be an object of name groups"},
      {R"({"00280010":{"vr":"US","Value":[65536]}})", "00280010: 65536 is not a US value"},
      {R"({"00280010":{"vr":"US","Value":[1.5]}})", "00280010: 1.5 is not a US value"},
      {R"({"00280010":{"vr":"US","Value":["x"]}})", "00280010: x is not a US value"},
      {R"({"00200013":{"vr":"IS","Value":[1.5]}})", "00200013: an IS value must be a whole number"},
      {R"({"00080020":{"vr":"DA","Value":[20240101]}})", "00080020: a DA value must be a text"},
      {R"({"00281050":{"vr":"LT","Value":["a","b"]}})", "00281050: VR LT holds one value"},
      {R"({"00209165":{"vr":"AT","Value":["0020"]}})", "00209165: an AT value must be eight hexadecimal digits"},
      {R"({"00100010":{"vr":"LO","InlineBinary":"AAAA"}})", "00100010: InlineBinary is not allowed for VR LO"},
      {R"({"00282000":{"vr":"OB","InlineBinary":"A==="}})", "00282000: InlineBinary is not base64"},
      {R"({"00282000":{"vr":"OB","Value":["AAAA"]}})", "00282000: VR OB takes InlineBinary, not Value"},
      {R"({"00282000":{"vr":"OB","Value":[],"InlineBinary":"AAAA"}})",
       "00282000: element has both Value and InlineBinary"},
      {R"({"00281201":{"vr":"OW","InlineBinary":"AA=="}})",
       "00281201: 1 bytes are not a whole number of 2-byte values"},
      {R"({"00081110":{"vr":"SQ","Value":[{"00081150":{"vr":"UI","BulkDataURI":"x"}}]}})",
       "00081110: 00081150: a BulkDataURI cannot be resolved here"},
      {R"({"00081110":{"vr":"SQ","Value":[5]}})", "00081110: a sequence item must be a JSON object"},
  };
  // Every case must fail with exactly the listed text, not just any error.
  for (const auto& [json, text] : cases) {
    auto r = dataset_from_json(json);
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_EQ(r.error(), text) << json;
  }
}

TEST(DicomJsonTest, OddButValidForms) {
  // A null in a PN Value, an empty or null Value, a duplicated key, and the strings "NaN" and
  // "-Infinity" for FL are all accepted.
  auto ds = dataset_from_json(
      R"({"00100010":{"vr":"PN","Value":[null,{"Alphabetic":"A^B","Phonetic":"P"}]},)"
      R"("00080060":{"vr":"CS","Value":[]},"00080070":{"vr":"LO","Value":null},)"
      R"("00282000":{"vr":"OB","InlineBinary":""},"00281201":{"vr":"OW","InlineBinary":"AQIDBA=="},)"
      R"("00100020":{"vr":"LO","Value":["x"]},"00100020":{"vr":"LO","Value":["last wins"]},)"
      R"("00081110":{"vr":"SQ","Value":[null,{}]},"00186060":{"vr":"FL","Value":["NaN","-Infinity"]}})");
  ASSERT_TRUE(ds.has_value()) << ds.error();
  OFString s;
  (*ds)->findAndGetOFStringArray(DCM_PatientName, s);
  // The null first value becomes an empty value, and a name with no Ideographic group yields
  // "A^B==P".
  EXPECT_EQ(s, "\\A^B==P");
  (*ds)->findAndGetOFStringArray(DCM_PatientID, s);
  // Of the two PatientID keys, only the last one's value is kept.
  EXPECT_EQ(s, "last wins");
  // An empty Value array and a null Value each still create the element.
  EXPECT_TRUE((*ds)->tagExists(DCM_Modality));
  EXPECT_TRUE((*ds)->tagExists(DCM_Manufacturer));
  const Uint16* words = nullptr;
  unsigned long count = 0;
  // "AQIDBA==" holds four bytes, which are read as two 16-bit words.
  ASSERT_TRUE((*ds)->findAndGetUint16Array(DCM_RedPaletteColorLookupTableData, words, &count).good());
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(words[0], 0x0201);  // little-endian bytes 01 02
  DcmSequenceOfItems* seq = nullptr;
  ASSERT_TRUE((*ds)->findAndGetSequence(DCM_ReferencedStudySequence, seq).good());
  // A null item and an empty object each become an item, giving two.
  EXPECT_EQ(seq->card(), 2u);
}

// Deeply nested sequences: up to a bound far above real objects they are read;
// beyond it the document is refused rather than exhaust the stack.
TEST(DicomJsonTest, NestingIsBounded) {
  // Builds the given number of nested sequences, each closed by "]}}", around an innermost empty
  // item.
  auto nested = [](int levels) {
    std::string json;
    for (int i = 0; i < levels; ++i) json += R"({"00081110":{"vr":"SQ","Value":[)";
    json += "{}";
    for (int i = 0; i < levels; ++i) json += "]}}";
    return json;
  };
  auto ok = dataset_from_json(nested(100));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto deep = dataset_from_json(nested(100000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().rfind("too deep at line 1 column", 0), 0u) << deep.error();
  // parse_json on its own also returns no value for 200000 unclosed brackets.
  EXPECT_TRUE(parse_json(std::string(200000, '[')).has_value() == false);
}

}  // namespace
