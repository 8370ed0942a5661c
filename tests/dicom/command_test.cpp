// Command sets in Implicit VR Little Endian, the response builders, acceptance
// settings and message assembly.
#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcvrus.h>

#include "support/dicom_scp.hpp"
#include "vorlent-dicom/assoc/assembler.hpp"
#include "vorlent-dicom/assoc/settings.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/dimse/command.hpp"

namespace vd = vorlent_dicom;
using vd::dimse::CommandSet;
namespace tag = vd::dimse::tag;

// Even an empty CommandSet encodes successfully, to 12 bytes holding only the group length
// element; the check below reads that element's value from bytes 8 and 9 of any encoding.
TEST(CommandSetTest, EncodesGroupLengthFirstAndRoundTrips) {
  auto empty = CommandSet().encode();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, std::string("\0\0\0\0\4\0\0\0\0\0\0\0", 12));

  const auto cmd = CommandSet()
                       .with_u16(tag::kMessageId, 7)
                       .with_uid(tag::kAffectedSopClassUid, "1.2.840.10008.1.1")  // odd: NUL padded
                       .with_ae(tag::kMoveDestination, "ARCHIVE")                 // odd: space padded
                       .with_u16(tag::kCommandField, 0x0030);
  auto bytes = cmd.encode();
  ASSERT_TRUE(bytes.has_value());
  // Group length value = body length; elements follow in ascending tag order.
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[8]) + 256 * static_cast<unsigned char>((*bytes)[9]), bytes->size() - 12);
  // Offset 12 holds the first element after the group length. AffectedSopClassUid, tag
  // (0000,0002), is the lowest of the four tags, so it comes first even though it was added
  // second. Its group and element are each written little-endian.
  EXPECT_EQ(bytes->substr(12, 4), std::string("\0\0\2\0", 4));
  // The 17-character UID is stored with its pad as 18 bytes, and the 7-character AE title as 8
  // bytes.
  EXPECT_NE(bytes->find(std::string("1.2.840.10008.1.1\0", 18)), std::string::npos);
  EXPECT_NE(bytes->find("ARCHIVE "), std::string::npos);

  // decode strips the pads again, so the texts read back equal what was given. An element that was
  // never set reads as an empty optional rather than an error.
  auto back = CommandSet::decode(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->str_at(tag::kAffectedSopClassUid), "1.2.840.10008.1.1");
  EXPECT_EQ(back->str_at(tag::kMoveDestination), "ARCHIVE");
  EXPECT_EQ(back->u16_at(tag::kMessageId), 7);
  EXPECT_EQ(*back->command_field(), 0x0030);
  EXPECT_FALSE(back->u16_at(tag::kStatus).has_value());

  // Bytes that do not form a valid command set fail with the CommandDecode kind instead of
  // yielding a partial set.
  auto bad = CommandSet::decode(std::string("\0\0\0\1\x20\0\0\0AB", 10));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), vd::DicomError::Kind::CommandDecode);
}

TEST(CommandSetTest, ReadsTrimmedTextsAndNumbers) {
  // Only trailing blanks and NULs are trimmed on reading: " MOD \0" comes back as " MOD", and a
  // value of blanks alone reads as absent.
  const auto cmd = CommandSet()
                       .with_ae(tag::kMoveOriginatorAeTitle, std::string(" MOD \0", 6))
                       .with_ae(tag::kMoveDestination, "    ")
                       .with_uid(tag::kAffectedSopInstanceUid, "1.2.3");
  auto back = CommandSet::decode(*cmd.encode());
  EXPECT_EQ(back->str_at(tag::kMoveOriginatorAeTitle), " MOD");  // leading blanks stay
  EXPECT_FALSE(back->str_at(tag::kMoveDestination).has_value());
  // move_originator returns the originator AE title and message ID as a pair of optionals; no
  // message ID was set here, so only the AE title is filled.
  auto [ae, id] = back->move_originator();
  EXPECT_EQ(ae, " MOD");
  EXPECT_FALSE(id.has_value());
  // A missing command element here yields an error whose text names the element and its tag, not
  // the empty optional that u16_at and str_at give.
  auto missing = CommandSet().command_field();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "missing command element CommandField (0000,0100)");
  // Decimal text converts; text that is no number, or too large, does not.
  EXPECT_EQ(CommandSet().with_ae(tag::kMessageId, "42").u16_at(tag::kMessageId), 42);
  // A non-digit anywhere, as in "4x", makes the whole text unreadable as a number rather than
  // yielding its leading 4.
  EXPECT_EQ(CommandSet().with_ae(tag::kMessageId, "4x").u16_at(tag::kMessageId), std::nullopt);
  // 65536 is one past the largest 16-bit value, so the conversion refuses it instead of wrapping.
  EXPECT_EQ(CommandSet().with_ae(tag::kMessageId, "65536").u16_at(tag::kMessageId), std::nullopt);
}

TEST(ResponseBuildersTest, CarryTheRequestsIdentity) {
  // The request carries the class, message ID and instance that the builders copy into each
  // response.
  const auto request = CommandSet()
                           .with_uid(tag::kAffectedSopClassUid, "1.2.840.10008.5.1.4.1.2.2.2")
                           .with_u16(tag::kMessageId, 9)
                           .with_uid(tag::kAffectedSopInstanceUid, "1.2.3");
  // An echo response built from an empty request still names the class 1.2.840.10008.1.1, reads 1
  // as the responded-to ID and marks "no data set" with 0x0101.
  auto echo = vd::dimse::c_echo_rsp(CommandSet(), 0);
  EXPECT_EQ(echo->str_at(tag::kAffectedSopClassUid), "1.2.840.10008.1.1");
  EXPECT_EQ(echo->u16_at(tag::kMessageIdBeingRespondedTo), 1);
  EXPECT_EQ(echo->u16_at(tag::kCommandDataSetType), 0x0101);

  // The third argument says whether a data set follows: true gives data set type 0x0000 and false
  // gives 0x0101. The command field becomes 0x8020, and the request's message ID 9 is carried
  // over.
  auto find = vd::dimse::c_find_rsp(request, 0xFF00, true);
  EXPECT_EQ(find->u16_at(tag::kCommandField), 0x8020);
  EXPECT_EQ(find->u16_at(tag::kCommandDataSetType), 0x0000);
  EXPECT_EQ(find->u16_at(tag::kMessageIdBeingRespondedTo), 9);
  EXPECT_EQ(vd::dimse::c_find_rsp(request, 0, false)->u16_at(tag::kCommandDataSetType), 0x0101);

  // The completed, failed and warning counts read back as 4, 1 and 2, so the leading 3 is the
  // remaining count, which is written only when the status is 0xFF00.
  const vd::dimse::SubOperationCounts counts{3, 4, 1, 2};
  for (std::uint16_t status : {0xFF00, 0x0000, 0xA702, 0xB000}) {
    auto move = vd::dimse::c_move_rsp(request, status, counts);
    EXPECT_EQ(move->u16_at(tag::kCompletedSuboperations), 4);
    EXPECT_EQ(move->u16_at(tag::kFailedSuboperations), 1);
    EXPECT_EQ(move->u16_at(tag::kWarningSuboperations), 2);
    EXPECT_EQ(move->u16_at(tag::kRemainingSuboperations).has_value(), status == 0xFF00) << status;
  }

  // A store response copies the instance UID from the request and takes the status exactly as
  // given.
  auto store = vd::dimse::c_store_rsp(request, 0xA700);
  EXPECT_EQ(store->u16_at(tag::kStatus), 0xA700);
  EXPECT_EQ(store->str_at(tag::kAffectedSopInstanceUid), "1.2.3");
  // The class is checked before the instance.
  EXPECT_EQ(vd::dimse::c_store_rsp(CommandSet(), 0).error().to_string(),
            "missing command element AffectedSOPClassUID (0000,0002)");
  EXPECT_EQ(vd::dimse::c_store_rsp(CommandSet().with_uid(tag::kAffectedSopClassUid, "1.2"), 0).error().to_string(),
            "missing command element AffectedSOPInstanceUID (0000,1000)");
  // A find response also needs elements that the empty request lacks, so it fails rather than
  // building a partial command.
  EXPECT_FALSE(vd::dimse::c_find_rsp(CommandSet(), 0, false).has_value());
}

TEST(ScpSettingsTest, SopClassesAndAdmission) {
  // With default settings, sop_classes lists 16 UIDs.
  vd::assoc::ScpSettings s{*vd::AeTitle::parse("SCP")};
  EXPECT_EQ(s.sop_classes().size(), 16u);
  // The accepted classes come first, then 1.2.840.10008.1.1, then the two classes added for
  // answering queries, in that order.
  s.accepted_sop_classes = {"1.2.840.10008.5.1.4.1.1.7"};
  s.answers_queries = true;
  EXPECT_EQ(s.sop_classes(), (std::vector<std::string>{"1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.1.1",
                                                       "1.2.840.10008.5.1.4.1.2.2.1", "1.2.840.10008.5.1.4.1.2.1.1"}));
  s.answers_queries = false;
  s.answers_retrievals = true;
  // Here 1.2.840.10008.1.1 is itself accepted and is not listed a second time. Answering
  // retrievals instead of queries adds only 1.2.840.10008.5.1.4.1.2.1.2, and the query classes
  // drop out.
  s.accepted_sop_classes = {"1.2.840.10008.1.1", "1.2.840.10008.5.1.4.1.2.2.2"};
  EXPECT_EQ(s.sop_classes(), (std::vector<std::string>{"1.2.840.10008.1.1", "1.2.840.10008.5.1.4.1.2.2.2",
                                                       "1.2.840.10008.5.1.4.1.2.1.2"}));

  // An empty list of calling AE titles admits any caller, even one with an empty title.
  EXPECT_TRUE(s.admits(""));
  // Blanks around both the configured and the offered title are ignored, but letter case is not,
  // so "modality" is refused.
  s.accepted_calling_ae_titles = {" MODALITY "};
  EXPECT_TRUE(s.admits("MODALITY"));
  EXPECT_TRUE(s.admits("MODALITY  "));
  EXPECT_FALSE(s.admits("modality"));
  EXPECT_FALSE(s.admits("OTHER"));
}

namespace {

// Builds a PDV from its context ID, command flag, last-fragment flag and bytes, in the aggregate's
// field order.
vd::assoc::Pdv pdv(std::uint8_t ctx, bool command, bool last, std::string_view bytes) {
  return vd::assoc::Pdv{ctx, command, last, bytes};
}

// Encodes a command holding only CommandField, plus CommandDataSetType when with_type is set; the
// assembler decides from that type whether a data set must follow.
std::string command_with(std::uint16_t data_set_type, bool with_type = true) {
  auto c = CommandSet().with_u16(tag::kCommandField, 0x0001);
  if (with_type) c = std::move(c).with_u16(tag::kCommandDataSetType, data_set_type);
  return *c.encode();
}

}  // namespace

TEST(MessageAssemblerTest, CompletesAccordingToTheCommand) {
  {
    // The constructor's argument caps the data set bytes; the command set has its own fixed cap of
    // 65536 bytes.
    vd::assoc::MessageAssembler a(100);
    const std::string cmd = command_with(0x0101);
    // The command is split after 5 bytes. The message stays incomplete until a fragment flagged
    // last arrives, and type 0x0101 means no data set follows.
    ASSERT_TRUE(a.push(pdv(3, true, false, std::string_view(cmd).substr(0, 5))).has_value());
    EXPECT_FALSE(a.is_complete());
    ASSERT_TRUE(a.push(pdv(3, true, true, std::string_view(cmd).substr(5))).has_value());
    EXPECT_TRUE(a.is_complete());
    auto m = std::move(a).take();
    EXPECT_EQ(m->context_id, 3);
    // take yields the fragments' context ID, and no data for a command without a data set.
    EXPECT_FALSE(m->data.has_value());
  }
  {
    vd::assoc::MessageAssembler a(100);
    const std::string cmd = command_with(0, false);  // no CommandDataSetType: no data set
    a.push(pdv(1, true, true, cmd));
    EXPECT_TRUE(a.is_complete());
  }
  {
    // Type 0x0000 makes the assembler wait for data set fragments after the last command fragment.
    vd::assoc::MessageAssembler a(10);
    const std::string cmd = command_with(0x0000);
    a.push(pdv(1, true, true, cmd));
    EXPECT_FALSE(a.is_complete());
    ASSERT_TRUE(a.push(pdv(1, false, false, "12345")).has_value());
    EXPECT_FALSE(a.is_complete());
    ASSERT_TRUE(a.push(pdv(1, false, true, "67890")).has_value());  // exactly the limit
    EXPECT_TRUE(a.is_complete());
    // Data fragments are joined in arrival order.
    EXPECT_EQ(std::move(a).take()->data, "1234567890");
  }
  {
    vd::assoc::MessageAssembler a(10);
    const std::string cmd = command_with(0x0000);
    a.push(pdv(1, true, true, cmd));
    // A data set that ends with no bytes at all is reported as absent, not as an empty string.
    a.push(pdv(1, false, true, ""));
    EXPECT_TRUE(a.is_complete());
    EXPECT_FALSE(std::move(a).take()->data.has_value());
  }
  {
    vd::assoc::MessageAssembler a(10);
    // Completion depends only on the last flag. The command is decoded at take, which is where
    // "garbage" surfaces as a CommandDecode fault.
    a.push(pdv(1, true, true, "garbage"));
    EXPECT_TRUE(a.is_complete());
    EXPECT_EQ(std::move(a).take().error().kind(), vd::DicomError::Kind::CommandDecode);
  }
}

TEST(MessageAssemblerTest, EnforcesLimitsAndOneContext) {
  vd::assoc::MessageAssembler a(10);
  // Command fragments count together: 32768 + 32768 = 65536 is allowed, and one more byte makes
  // 65537, which is refused.
  const std::string half(32768, 'x');
  ASSERT_TRUE(a.push(pdv(1, true, false, half)).has_value());
  ASSERT_TRUE(a.push(pdv(1, true, false, half)).has_value());  // exactly 65536
  auto over = a.push(pdv(1, true, false, "x"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), "malformed PDU: command set of 65537 bytes exceeds the 65536 byte limit");

  // A refused push leaves the assembler usable; ten data bytes reach the limit of 10 exactly.
  ASSERT_TRUE(a.push(pdv(1, false, false, "0123456789")).has_value());
  // The eleventh byte is refused and not appended, so data_size stays at 10.
  auto big = a.push(pdv(1, false, true, "x"));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().to_string(), "object too large: 11 bytes exceeds the 10 byte limit");
  EXPECT_EQ(a.data_size(), 10u);

  // A fragment for context 3 that follows fragments for context 1 is refused, and the message
  // names both IDs.
  auto moved = a.push(pdv(3, false, true, "x"));
  EXPECT_EQ(moved.error().to_string(), "malformed PDU: presentation context changed mid-message, 1 then 3");
}

TEST(EncodeDatasetTest, RoundTripsEveryUncompressedSyntax) {
  // A small data set with one text element and one 16-bit element, to be read back after encoding
  // in each syntax.
  DcmDataset ds;
  ds.putAndInsertString(DcmTagKey(0x0010, 0x0010), "DOE^JANE");
  ds.putAndInsertUint16(DcmTagKey(0x0028, 0x0010), 512);
  for (const char* ts : {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.99",
                         "1.2.840.10008.1.2.1\0"}) {
    // encode_dataset and decode_dataset take the same transfer syntax UID, so each pass of the
    // loop round-trips through one syntax.
    auto bytes = vd::encode_dataset(ds, ts);
    ASSERT_TRUE(bytes.has_value()) << ts;
    auto back = vd::decode_dataset(*bytes, ts);
    ASSERT_TRUE(back.has_value()) << ts << " " << back.error().to_string();
    EXPECT_EQ(vd::string_of(**back, 0x0010, 0x0010), "DOE^JANE");
    Uint16 rows = 0;
    (*back)->findAndGetUint16(DcmTagKey(0x0028, 0x0010), rows);
    EXPECT_EQ(rows, 512);
  }
  // A UID outside the supported syntaxes fails with UnsupportedTransferSyntax rather than a
  // generic fault.
  EXPECT_EQ(vd::encode_dataset(ds, "1.2.3").error().kind(), vd::DicomError::Kind::UnsupportedTransferSyntax);
  // Ten bytes that do not decode in the first syntax fail with DatasetDecode.
  auto truncated = vd::decode_dataset(std::string("\x10\0\x10\0\x20\0\0\0AB", 10), "1.2.840.10008.1.2");
  EXPECT_EQ(truncated.error().kind(), vd::DicomError::Kind::DatasetDecode);
}

TEST(EncodeDatasetTest, DeclaredLengthsAreCheckedBeforeReading) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* ts;
  };
  std::string deep;
  // The "nesting without end" case repeats one 20-byte pattern 200 times, giving 4000 bytes.
  for (int i = 0; i < 200; ++i) deep += std::string("\x08\x00\x15\x11SQ\0\0\xff\xff\xff\xff\xfe\xff\x00\xe0\xff\xff\xff\xff", 20);
  const std::vector<Case> cases{
      {"implicit value of 4 GiB", std::string("\x00\x00\x00\x10\x06\x00\x00\xfc" "1.2.3\0", 14), "1.2.840.10008.1.2"},
      {"explicit OB of 4 GiB", std::string("\x09\x00\x10\x00OB\0\0\x00\x00\x00\xfc" "abcd", 16), "1.2.840.10008.1.2.1"},
      {"item inside a sequence", std::string("\x08\x00\x15\x11SQ\0\0\xff\xff\xff\xff\xfe\xff\x00\xe0\x00\x00\x00\xf0", 20),
       "1.2.840.10008.1.2.1"},
      {"nesting without end", deep, "1.2.840.10008.1.2.1"},
      {"a VR DCMTK would guess a 4-byte length for", std::string("\x10\x00\x10\x00NI\x06\x00" "1.2.2.", 14),
       "1.2.840.10008.1.2.1"},
      {"undefined length on a text element", std::string("\x10\x00\x10\x00\xff\xff\xff\xff", 8), "1.2.840.10008.1.2"},
      {"unknown item tag", std::string("\xfe\xff\x2e\x32\xff\xff\xff\xff", 8), "1.2.840.10008.1.2"},
  };
  // Each case must fail with the DatasetDecode kind, whatever length it declares.
  for (const auto& c : cases) {
    auto r = vd::decode_dataset(c.bytes, c.ts);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), vd::DicomError::Kind::DatasetDecode) << c.name;
  }
  // The command decoder also refuses the first case's bytes, under its own CommandDecode kind.
  EXPECT_EQ(CommandSet::decode(cases[0].bytes).error().kind(), vd::DicomError::Kind::CommandDecode);
}

// A deflated data set's lengths are checked as its bytes inflate, a piece at a time and
// never whole: the verdict and its text are those of the same bytes checked whole, with
// what follows 256 KiB of filler (the inflater's piece) cut at every place of its header,
// or starting in the first piece and ending in the next.
TEST(EncodeDatasetTest, ADeflatedDataSetIsCheckedAsItInflates) {
  using vorlent::test::raw_element;
  // The plain bytes are checked in kExplicit; the same bytes, compressed by deflate_raw, are
  // checked in kDeflated.
  constexpr const char* kExplicit = "1.2.840.10008.1.2.1";
  constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";
  // This is 262144 bytes; the filler below is sized from it so that each tail straddles the first
  // piece boundary.
  constexpr std::uint32_t kPiece = 256 * 1024;
  const std::string value(100, 'v');
  const std::vector<std::pair<const char*, std::string>> tails{
      {"an OB that fits", raw_element(0x0042, 0x0011, "OB", value)},
      {"an OB claiming 16 MiB more", raw_element(0x0042, 0x0011, "OB", value, 100 + (16u << 20))},
      {"a short text claiming more", raw_element(0x0010, 0x0010, "PN", "DOE^JANE", 200)},
      {"a sequence claiming more", raw_element(0x0040, 0x0275, "SQ", raw_element(0xFFFE, 0xE000, nullptr, ""), 4000)},
      {"an item claiming more", raw_element(0x0040, 0x0275, "SQ", "", 0xFFFFFFFF) +
                                    raw_element(0xFFFE, 0xE000, nullptr, value, 5000)},
      {"a header cut short", std::string("\x42\x00\x11\x00OB\0\0\x10", 9)},
      {"no standard VR", raw_element(0x0042, 0x0011, "ZZ", "")},
      {"no standard VR in a sequence that ends in the next piece",
       raw_element(0x0040, 0x0275, "SQ",
                   raw_element(0xFFFE, 0xE000, nullptr,
                               raw_element(0x0008, 0x0100, "ZZ", "") +
                                   raw_element(0x0042, 0x0011, "OB", std::string(64 * 1024, 'v'))))},
  };
  // 8 tails times 15 cuts give 120 checks, split between passes and refusals.
  int checked = 0, refused = 0;
  for (const auto& [what, tail] : tails) {
    for (const std::uint32_t cut : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 28u, 40u}) {
      SCOPED_TRACE(std::string(what) + ", header at " + std::to_string(cut) + " bytes before the piece's end");
      // The filler element's value is kPiece - 12 - cut bytes, so with its 12-byte header it ends
      // cut bytes before the piece boundary. At cut 0 the value is 262132 bytes and the tail
      // starts exactly at 262144.
      const std::string bytes = raw_element(0x0009, 0x1000, "OB", std::string(kPiece - 12 - cut, 'f')) + tail;
      auto whole = vd::check_dataset(bytes, kExplicit);
      auto inflating = vd::check_dataset(vorlent::test::deflate_raw(bytes), kDeflated);
      // Both checks must agree on success, and a refusal from the inflating check must carry the
      // same text as the whole check.
      ASSERT_EQ(inflating.has_value(), whole.has_value());
      if (whole) {
        // On success check_dataset yields a byte count; for the deflated input this is the
        // inflated length.
        EXPECT_EQ(*inflating, bytes.size());
        ++checked;
      } else {
        EXPECT_EQ(inflating.error().to_string(), whole.error().to_string());
        ++refused;
      }
    }
  }
  // Only "an OB that fits" passes, at all 15 cuts; the other 7 tails are refused at every cut.
  EXPECT_EQ(checked, 15);
  EXPECT_EQ(refused, 7 * 15);
}
