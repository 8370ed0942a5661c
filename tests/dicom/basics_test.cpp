// Errors, AE titles, statuses and the default acceptance tables.
#include <gtest/gtest.h>

#include "vorlent-dicom/ae.hpp"
#include "vorlent-dicom/dimse/status.hpp"
#include "vorlent-dicom/error.hpp"
#include "vorlent-dicom/uid.hpp"

namespace vd = vorlent_dicom;
using vd::DicomError;

// There is one case per error kind, listed in the order of the kind enumeration.
TEST(DicomErrorTest, TextsAndStoreStatuses) {
  struct Case {
    DicomError error;
    std::string text;
    std::uint16_t store_status;
  };
  const std::vector<Case> cases{
      {DicomError::io(boost::system::errc::make_error_code(boost::system::errc::io_error), "disk gone"), "disk gone", 0xC000},
      {DicomError::malformed_pdu("bad"), "malformed PDU: bad", 0xC000},
      {DicomError::association_rejected(1, 1, 3), "association rejected (result=1 source=1 reason=3)", 0xC000},
      {DicomError::association_aborted(2, 0), "association aborted by peer (source=2 reason=0)", 0xC000},
      {DicomError::association_timeout(), "association establishment timed out", 0xC000},
      {DicomError::closed_before_association(), "peer closed the connection before requesting an association", 0xC000},
      {DicomError::no_presentation_context("1.2"), "no accepted presentation context for 1.2", 0x0122},
      {DicomError::unsupported_transfer_syntax("1.2.840.10008.1.2"),
       "unsupported transfer syntax 1.2.840.10008.1.2: this build never transcodes", 0x0122},
      {DicomError::invalid_ae_title("must not be blank"), "invalid AE title: must not be blank", 0xC000},
      {DicomError::command_decode("x"), "command set decode failed: x", 0xC000},
      {DicomError::unexpected_command(0x0FFF), "unexpected command field 0x0FFF", 0x0211},
      {DicomError::missing_element("data set"), "missing command element data set", 0x0120},
      {DicomError::dataset_decode("y"), "dataset decode failed: y", 0xC000},
      {DicomError::dataset_encode("z"), "dataset encode failed: z", 0xC000},
      {DicomError::timeout("C-ECHO"), "C-ECHO timed out", 0xC000},
      {DicomError::peer_status(0xA700), "peer returned status 0xA700", 0xA700},
      {DicomError::cancelled(), "operation cancelled", 0xFE00},
      {DicomError::spool_io("/s/x.part", "No space left on device"), "spool I/O at /s/x.part: No space left on device", 0xA700},
      {DicomError::out_of_resources(104857600, 109051904), "out of resources: 104857600 free, 109051904 required", 0xA700},
      {DicomError::too_large(11, 10), "object too large: 11 bytes exceeds the 10 byte limit", 0xA700},
      {DicomError::sop_class_not_supported("1.2"), "SOP class not supported: 1.2", 0x0122},
      {DicomError::sop_instance_mismatch("1.2", "1.3"), "SOP instance mismatch: command 1.2, dataset 1.3", 0xA900},
  };
  // With the size and the index of each case both checked, a new kind fails here until its case is
  // added at its place in the list.
  ASSERT_EQ(cases.size(), DicomError::kKindCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
    // `peer_status` passes the peer's own status through; every other kind maps to a fixed C-STORE
    // status.
    EXPECT_EQ(cases[i].error.c_store_status(), cases[i].store_status) << cases[i].text;
  }
}

// Titles are trimmed of surrounding spaces and tabs; an inner space is allowed.
TEST(AeTitleTest, ValidatesTrimmedTitles) {
  struct Case {
    std::string input;
    std::string result;  // the title, or the error text
    bool ok;
  };
  // The length is counted in bytes: "éBCDEFGHIJKLMNOP" is 16 characters but 17 bytes, because é
  // takes two. Backslash, tab and the UTF-8 C1 control U+0085 are rejected.
  const std::vector<Case> cases{
      {"  STORESCU \t", "STORESCU", true},
      {"SIXTEEN_CHARS_AE", "SIXTEEN_CHARS_AE", true},
      {"MY AE", "MY AE", true},
      {"", "invalid AE title: must not be blank", false},
      {" \t ", "invalid AE title: must not be blank", false},
      {"SEVENTEEN_CHARSAE", "invalid AE title: SEVENTEEN_CHARSAE is 17 characters, the maximum is 16", false},
      {"\xC3\xA9" "BCDEFGHIJKLMNOP", "invalid AE title: \xC3\xA9" "BCDEFGHIJKLMNOP is 17 characters, the maximum is 16", false},
      {"A\\B", "invalid AE title: A\\B contains a backslash or control character", false},
      {"A\tB", "invalid AE title: A\tB contains a backslash or control character", false},
      {"A\xC2\x85" "B", "invalid AE title: A\xC2\x85" "B contains a backslash or control character", false},
  };
  for (const auto& c : cases) {
    auto r = vd::AeTitle::parse(c.input);
    ASSERT_EQ(r.has_value(), c.ok) << c.input;
    // A successful parse is checked through its trimmed text, a failed one through its error text.
    EXPECT_EQ(c.ok ? r->text() : r.error().to_string(), c.result);
  }
}

// `to_string` gives "0x" and four upper-case hex digits; `bare_hex` gives the digits alone.
TEST(StatusTest, PrintsFourUpperCaseHexDigits) {
  EXPECT_EQ(vd::dimse::Status{0}.to_string(), "0x0000");
  EXPECT_EQ(vd::dimse::Status{0x0211}.to_string(), "0x0211");
  EXPECT_EQ(vd::dimse::Status{0xC000}.to_string(), "0xC000");
  EXPECT_EQ(vd::dimse::Status{0xa700}.bare_hex(), "A700");
}

TEST(UidTablesTest, DefaultsAndRequiredEntries) {
  // Empty means no data dictionary is reported missing.
  EXPECT_FALSE(vd::uid::missing_dictionary().has_value());

  // An empty configuration gives the 16 default SOP classes, in a fixed order.
  auto sop = vd::uid::accepted_sop_classes({});
  ASSERT_EQ(sop.size(), 16u);
  EXPECT_EQ(sop.front(), "1.2.840.10008.5.1.4.1.1.1");
  EXPECT_EQ(sop.back(), "1.2.840.10008.1.1");

  auto ts = vd::uid::accepted_transfer_syntaxes({});
  EXPECT_EQ(ts.size(), 10u);
  // A configured list is kept in its given order, and 1.2.840.10008.1.2 is appended when absent.
  EXPECT_EQ(vd::uid::accepted_transfer_syntaxes({"1.2.840.10008.1.2.1"}),
            (std::vector<std::string>{"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
  // A trailing space makes another UID: it is kept, and the real one is appended.
  EXPECT_EQ(vd::uid::accepted_transfer_syntaxes({"1.2.840.10008.1.2 "}),
            (std::vector<std::string>{"1.2.840.10008.1.2 ", "1.2.840.10008.1.2"}));
}
