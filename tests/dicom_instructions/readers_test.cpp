// How an instruction is read and answered before any peer is called: ports,
// peers, identifiers, the answer texts of moves and statuses, refusals, and the
// move tickets that trace objects back to a cloud-instructed C-MOVE.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <set>

#include "dicom/moves.hpp"
#include "dicom/outbound.hpp"
#include "dicom/send.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "vorlent-dicom/roles/move_registry.hpp"

namespace json = boost::json;
namespace outbound = vorlent::dicom::outbound;
namespace dsend = vorlent::dicom::send;
using vorlent::test::TempDir;
using namespace std::chrono_literals;

namespace {

std::string answer_text(const std::optional<json::object>& answer) {
  return answer ? json::serialize(*answer) : std::string("<none>");
}

// Each message gets a fresh context, with a default HTTP client and staging under dir/"dicom". The
// handler runs on the test runtime for at most 30 seconds, and its optional answer is returned
// unchanged.
std::optional<json::object> handle(vorlent::testing::Runtime& rt, std::string_view message, const TempDir& dir) {
  outbound::Context context{dsend::HttpClient{}, dir / "dicom"};
  return rt.run(outbound::handle(json::parse(message), std::move(context)), 30s);
}

}  // namespace

// read_port accepts a JSON unsigned integer, or a string of decimal digits with at most one
// leading plus. It refuses a minus sign, a lone sign, empty text, a fraction, any other character,
// a leading space, null, a boolean, and anything beyond 64 bits. No 16-bit limit applies here, so
// 70000 and UINT64_MAX are read; the port range is checked by peer_from.
TEST(InstructionReaders, PortsAsTheCloudWritesThem) {
  // json is the raw JSON text handed to read_port; port is the reading expected, empty meaning
  // refused.
  struct Case {
    const char* json;
    std::optional<std::uint64_t> port;
  };
  // The string "18446744073709551615" is exactly 2^64-1 and is read; one more overflows and is
  // refused. JSON -1 is a signed integer and is refused like the string "-104".
  const Case cases[] = {
      {"104", 104},      {R"("104")", 104}, {R"("+104")", 104},    {"70000", 70000},
      {R"("-104")", {}}, {R"("")", {}},     {"104.5", {}},         {R"("+")", {}},
      {R"("-")", {}},    {R"("1a")", {}},   {"-1", {}},            {R"("18446744073709551616")", {}},
      {"null", {}},      {"true", {}},      {R"(" 104")", {}},     {R"("18446744073709551615")", UINT64_MAX},
  };
  // The case's JSON text is streamed after a failed expectation so the report names the case.
  for (const auto& c : cases) EXPECT_EQ(outbound::read_port(json::parse(c.json)), c.port) << c.json;
}

// peer_from reads body.destination and refuses with the first gap in this order: a destination
// object, host, port (read as read_port reads it), port at most 65535, called AE title, calling AE
// title. kArchiveTexts gives the same checks texts that name an archive, and, for the calling
// title, the query. The AE-title validation texts are shared by both.
TEST(InstructionReaders, PeerRefusalsNameWhatIsMissing) {
  // A complete destination's fields without braces, spliced into bodies below so that only the
  // timeout varies.
  const std::string ok_dest = R"("host":"10.0.0.5","port":104,"called_ae":"ARCHIVE","calling_ae":"VORLENT")";
  struct Case {
    std::string body;
    std::string peer_error;
    std::string archive_error;
  };
  // Each row supplies the field whose absence refused the row before it, so the rows walk the
  // checks in order. A destination that is a string counts as no peer at all, and a called title
  // of only spaces is blank once trimmed.
  const std::vector<Case> cases{
      {R"({})", "the instruction names no peer", "the instruction names no archive"},
      {R"({"destination":"10.0.0.5"})", "the instruction names no peer", "the instruction names no archive"},
      {R"({"destination":{"port":104}})", "the peer has no host", "the archive has no host"},
      {R"({"destination":{"host":"h","port":"-104"}})", "the peer has no port", "the archive has no port"},
      {R"({"destination":{"host":"h","port":""}})", "the peer has no port", "the archive has no port"},
      {R"({"destination":{"host":"h","port":104.5}})", "the peer has no port", "the archive has no port"},
      {R"({"destination":{"host":"h","port":65536}})", "the peer's port 65536 is above 65535",
       "the archive's port 65536 is above 65535"},
      {R"({"destination":{"host":"h","port":104}})", "the peer has no called AE title",
       "the archive has no called AE title"},
      {R"({"destination":{"host":"h","port":104,"called_ae":"   "}})",
       "called AE title: invalid AE title: must not be blank", "called AE title: invalid AE title: must not be blank"},
      {R"({"destination":{"host":"h","port":104,"called_ae":"A"}})", "the instruction has no calling AE title",
       "the query has no calling AE title"},
      {R"({"destination":{"host":"h","port":104,"called_ae":"A","calling_ae":""}})",
       "calling AE title: invalid AE title: must not be blank",
       "calling AE title: invalid AE title: must not be blank"},
  };
  // Every body is read twice, with the default texts and with the archive texts.
  for (const auto& c : cases) {
    const json::value body = json::parse(c.body);
    auto peer = outbound::peer_from(body);
    // ASSERT rather than EXPECT, because error() must not be read from an accepted peer.
    ASSERT_FALSE(peer.has_value()) << c.body;
    EXPECT_EQ(peer.error(), c.peer_error) << c.body;
    auto archive = outbound::peer_from(body, outbound::kArchiveTexts);
    ASSERT_FALSE(archive.has_value()) << c.body;
    EXPECT_EQ(archive.error(), c.archive_error) << c.body;
  }

  // A timeout that is not an unsigned integer leaves the 30 seconds.
  for (const char* timeout : {R"("10")", "-3", "2.5", "null"}) {
    // The body is ok_dest plus a timeout. A string, a negative number, a fraction and null are
    // none of them unsigned integers, so each peer keeps the 30-second default.
    auto peer = outbound::peer_from(json::parse(R"({"destination":{)" + ok_dest + R"(,"timeout":)" + timeout + "}}"));
    ASSERT_TRUE(peer.has_value()) << timeout;
    EXPECT_EQ(peer->timeout, 30s) << timeout;
  }
  // An accepted peer: the "+104" port reads as 104, the address joins host and port with a colon,
  // the called title is trimmed of its spaces, and the timeout 7 is taken as seconds.
  auto peer = outbound::peer_from(json::parse(R"({"destination":{"host":"10.0.0.5","port":"+104","called_ae":" ARCHIVE ",)"
                                              R"("calling_ae":"VORLENT","timeout":7}})"));
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->address, "10.0.0.5:104");
  EXPECT_EQ(peer->called_ae.text(), "ARCHIVE");
  EXPECT_EQ(peer->calling_ae.text(), "VORLENT");
  EXPECT_EQ(peer->timeout, 7s);
}

TEST(InstructionReaders, IdentifierAndItsStudy) {
  // The identifier must be a string of DICOM JSON. Given as an object it counts as no query at
  // all.
  auto missing = outbound::identifier_from(json::parse(R"({"identifier":{"0020000D":{}}})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "the instruction carries no query");
  // Text after the JSON object makes the identifier unreadable. Only the prefix is compared,
  // because the rest is the parser's own message; rfind(prefix, 0) == 0 is a starts-with test.
  auto trailing = outbound::identifier_from(json::parse(R"({"identifier":"{} x"})"));
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().rfind("the query is not readable as DICOM JSON: ", 0), 0u) << trailing.error();

  // The escaped string carries QueryRetrieveLevel STUDY and StudyInstanceUID 1.2.3, followed by a
  // space and a newline, which are accepted as trailing whitespace.
  auto study = outbound::identifier_from(json::parse(
      R"({"identifier":"{\"00080052\":{\"vr\":\"CS\",\"Value\":[\"STUDY\"]},\"0020000D\":{\"vr\":\"UI\",\"Value\":[\"1.2.3\"]}} \n"})"));
  ASSERT_TRUE(study.has_value()) << study.error();
  // The first dereference opens the expected value and the second reaches the dataset it holds.
  EXPECT_EQ(outbound::read_study_instance_uid(**study), "1.2.3");

  // An absent tag reads as nullopt while a present but empty one reads as "", so callers can tell
  // the two apart.
  DcmDataset none;
  EXPECT_EQ(outbound::read_study_instance_uid(none), std::nullopt);
  DcmDataset empty;
  empty.putAndInsertString(DCM_StudyInstanceUID, "");
  EXPECT_EQ(outbound::read_study_instance_uid(empty), "");
}

// The Outcome values after the empty first member behave here as completed, failed, warning and
// remaining counts, then the status. The total named is completed + failed + remaining, and
// warnings are not added: 7+2+1 gives 10, and 5+0+0 gives 5 even with one warning.
TEST(InstructionReaders, MoveAndStatusTexts) {
  using Outcome = vorlent_dicom::roles::move_scu::MoveOutcome;
  struct Case {
    Outcome outcome;
    std::string text;
  };
  // Only nonzero counts are named, joined with "and". When failed, warning and remaining are all
  // zero, the text names the status in upper-case hex and the completed count instead, as in the
  // FE00 row.
  const std::vector<Case> cases{
      {Outcome{{}, 7, 2, 0, 1, 0xA702}, "of 10 sub-operations, 2 could not be sent and 1 were never attempted"},
      {Outcome{{}, 5, 0, 1, 0, 0xB000}, "of 5 sub-operations, 1 arrived with warnings"},
      {Outcome{{}, 3, 0, 0, 0, 0xFE00}, "the archive ended the move with status FE00 after 3 sub-operation(s)"},
      {Outcome{{}, 1, 1, 1, 1, 0}, "of 3 sub-operations, 1 could not be sent and 1 were never attempted and 1 arrived with warnings"},
      // The total is a 16-bit sum, as the counts are.
      {Outcome{{}, 65535, 2, 0, 0, 0}, "of 1 sub-operations, 2 could not be sent"},
  };
  for (const auto& c : cases) EXPECT_EQ(outbound::incomplete_move(c.outcome), c.text);

  // Probes both ends of the B000-BFFF warning range, two single warning codes outside it (0001 and
  // 0107), and failures just outside the warning ones.
  const std::pair<std::uint16_t, std::string_view> classes[] = {
      {0x0000, "success"}, {0xFF00, "pending"}, {0xFF01, "pending"}, {0xFE00, "cancel"},  {0xB000, "warning"},
      {0xBFFF, "warning"}, {0x0001, "warning"}, {0x0107, "warning"}, {0x0110, "failure"}, {0xA700, "failure"},
      {0xC000, "failure"},
  };
  // The status is streamed in decimal when a case fails.
  for (const auto& [status, cls] : classes) EXPECT_EQ(outbound::status_class(status), cls) << status;
}

// Every instruction here is refused before any peer is contacted. A C-FIND answer carries
// "matches":[] and no status_class. A C-STORE answer carries sop_instance_uid, and so does an
// instruction with no string command or whose payload is not an object. A numeric action_run_id is
// copied for C-ECHO and unknown commands but not for C-FIND or C-STORE, which copy only text.
TEST(InstructionReaders, RefusalsAndInstructionsWithoutAnswer) {
  TempDir dir;
  vorlent::testing::Runtime rt;
  struct Case {
    std::string message;
    std::string answer;
  };
  // The C-GET row has no payload, yet its command is still read and named. For C-MOVE the peer is
  // read first, then a move destination is required and validated as an AE title, and only then is
  // the identifier read.
  const std::vector<Case> cases{
      // Commands are compared exactly.
      {R"({"action":"send_via_dicom_action","payload":{"command":"c-echo","action_run_id":7}})",
       R"({"action_run_id":7,"status":null,"status_class":"failure","error":"DICOM command c-echo is not one this connector can send"})"},
      {R"({"command":"C-GET"})",
       R"({"action_run_id":null,"status":null,"status_class":"failure","error":"DICOM command C-GET is not one this connector can send"})"},
      {R"({"payload":{"command":"C-ECHO","action_run_id":42}})",
       R"({"action_run_id":42,"status":null,"status_class":"failure","error":"the instruction names no peer"})"},
      // A C-FIND copies only a text action_run_id.
      {R"({"payload":{"command":"C-FIND","action_run_id":42}})",
       R"({"action_run_id":null,"status":null,"matches":[],"error":"the instruction names no archive"})"},
      {R"({"payload":{"command":"C-FIND","action_run_id":"r","destination":{"host":"h","port":104,"called_ae":"A","calling_ae":"B"}}})",
       R"({"action_run_id":"r","status":null,"matches":[],"error":"the instruction carries no query"})"},
      {R"({"payload":{"command":"C-MOVE","action_run_id":"r","destination":{"host":"h","port":104,"called_ae":"A","calling_ae":"B"}}})",
       R"({"action_run_id":"r","status":null,"status_class":"failure","error":"a C-MOVE needs a destination application entity title"})"},
      {R"({"payload":{"command":"C-MOVE","move_destination":"A\\B","destination":{"host":"h","port":104,"called_ae":"A","calling_ae":"B"}}})",
       R"({"action_run_id":null,"status":null,"status_class":"failure","error":"move destination: invalid AE title: A\\B contains a backslash or control character"})"},
      {R"({"payload":{"command":"C-MOVE","move_destination":"D","destination":{"host":"h","port":104,"called_ae":"A","calling_ae":"B"},"identifier":"[1]"}})",
       R"({"action_run_id":null,"status":null,"status_class":"failure","error":"the query is not readable as DICOM JSON: )"},
      // A C-STORE (also without a command, or behind a payload that is no object) that
      // cannot be read is answered with what is wrong, its peer read as the others read theirs.
      {R"({"payload":"C-ECHO"})",
       R"({"action_run_id":null,"sop_instance_uid":null,"status":null,"status_class":"failure","error":"the instruction names no peer"})"},
      {R"({"payload":{"action_run_id":"r","destination":{"host":"h","port":104,"called_ae":"A","calling_ae":"B"}}})",
       R"({"action_run_id":"r","sop_instance_uid":null,"status":null,"status_class":"failure","error":"the instruction carries no object metadata"})"},
      {R"({"payload":{"command":7,"metadata":"{\"00080018\":{\"vr\":\"UI\",\"Value\":[\"1.2\"]}}","destination":{"host":"h","port":104,"called_ae":"A"}}})",
       R"({"action_run_id":null,"sop_instance_uid":"1.2","status":null,"status_class":"failure","error":"the instruction has no calling AE title"})"},
      {R"({"payload":{"command":"C-STORE","metadata":"{}","destination":{"port":104,"called_ae":"A","calling_ae":"B"}}})",
       R"({"action_run_id":null,"sop_instance_uid":null,"status":null,"status_class":"failure","error":"the peer has no host"})"},
      {R"({"payload":{"command":"C-STORE","metadata":"{}","destination":{"host":"h","port":"x","called_ae":"A","calling_ae":"B"}}})",
       R"({"action_run_id":null,"sop_instance_uid":null,"status":null,"status_class":"failure","error":"the peer has no port"})"},
      // A readable one with a port beyond 16 bits is answered.
      {R"({"payload":{"command":"C-STORE","action_run_id":9,"metadata":"{}","destination":{"host":"h","port":99999,"called_ae":"A","calling_ae":"B"}}})",
       R"({"action_run_id":null,"sop_instance_uid":null,"status":null,"status_class":"failure","error":"the peer's port 99999 is above 65535"})"},
  };
  // All cases share one runtime and one directory.
  for (const auto& c : cases) {
    const std::string got = answer_text(handle(rt, c.message, dir));
    // An expected answer ending in '}' is compared whole. Otherwise it is a prefix, used for
    // errors that end in a parser's own text, like the C-MOVE row with identifier "[1]".
    if (c.answer.back() == '}' || c.answer == "<none>") {
      EXPECT_EQ(got, c.answer) << c.message;
    } else {
      EXPECT_EQ(got.rfind(c.answer, 0), 0u) << c.message << "\n" << got;
    }
  }
}

// read_tag gives the first string in a tag's Value. It gives nullopt when the tag has no Value,
// when that value is not a string (the 7 under 0020000D), and when the text is not JSON.
// bulk_references walks the metadata, including sequence items, and lists each BulkDataURI with
// its tag path in the order the text has them.
TEST(InstructionReaders, StoreInstructionHelpers) {
  const std::string metadata =
      R"({"00020010":{"vr":"UI","Value":["1.2.840.10008.1.2.1"]},"00080018":{"vr":"UI","Value":["1.2.3.4"]},)"
      R"("00091001":{"vr":"OB","BulkDataURI":"dicom-bulk:1.2.3.4/00091001"},"00100010":{"vr":"PN"},)"
      R"("0020000D":{"vr":"UI","Value":[7]},"7FE00010":{"vr":"OW","BulkDataURI":"dicom-bulk:1.2.3.4/7FE00010"},)"
      R"("00400275":{"vr":"SQ","Value":[{"00091002":{"vr":"OB","BulkDataURI":"nested"}}]}})";
  EXPECT_EQ(dsend::read_tag(metadata, "00080018"), "1.2.3.4");
  EXPECT_EQ(dsend::read_tag(metadata, "00100010"), std::nullopt);
  EXPECT_EQ(dsend::read_tag(metadata, "0020000D"), std::nullopt);
  EXPECT_EQ(dsend::read_tag("not json", "00080018"), std::nullopt);
  using Refs = std::vector<std::pair<std::string, std::string>>;
  // A nested reference's path is sequence tag / item index / tag, so the item inside 00400275 is
  // "00400275/0/00091002".
  EXPECT_EQ(dsend::bulk_references(metadata),
            (Refs{{"00091001", "dicom-bulk:1.2.3.4/00091001"},
                  {"7FE00010", "dicom-bulk:1.2.3.4/7FE00010"},
                  {"00400275/0/00091002", "nested"}}));
  // Metadata that is not a JSON object has no references.
  EXPECT_EQ(dsend::bulk_references("[1]"), Refs{});

  EXPECT_EQ(dsend::path_safe("1.2.840"), "1.2.840");
  // Digits, letters and dots stay. A slash, a space and each of the two non-ASCII bytes become one
  // underscore each, so the last name part turns into "__x".
  EXPECT_EQ(dsend::path_safe("../a b/\xC3\xA9x"), ".._a_b__x");

  // Two instructions for one object never share a staging file.
  const std::filesystem::path dir = "/data/dicom";
  // Both paths come from the same metadata and directory, yet they differ. Each file name is the
  // SOP Instance UID, then the process id, then a part that changes per call, ending in ".dcm".
  const auto a = dsend::staging_path(dir, metadata);
  const auto b = dsend::staging_path(dir, metadata);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir / "outgoing");
  const std::string prefix = "1.2.3.4." + std::to_string(::getpid()) + ".";
  EXPECT_EQ(a.filename().string().rfind(prefix, 0), 0u) << a;
  EXPECT_EQ(a.extension(), ".dcm");
  // With no SOP Instance UID in the metadata, the name starts with "object." instead.
  EXPECT_EQ(dsend::staging_path(dir, "{}").filename().string().rfind("object.", 0), 0u);
}

// Ticket::open registers a run in the process-wide MoveRegistry under its AE title and a fresh
// message id, and optionally under a study UID. Dropping the ticket removes the registration.
// correlate's flag is false for a hit by AE title and message id, and true for a hit by study UID
// alone.
TEST(MoveTickets, OpenRegistersAndDropForgets) {
  namespace registry = vorlent_dicom::roles::move_registry;
  auto& reg = registry::MoveRegistry::global();
  // The id counter is process-wide, so later ids are checked relative to the first one seen here,
  // not to a fixed number.
  std::uint16_t first = 0;
  {
    auto a = vorlent::dicom::moves::Ticket::open("run-a", "VORLENT", std::string("1.2.3"));
    auto b = vorlent::dicom::moves::Ticket::open("run-b", "VORLENT", std::nullopt);
    first = a.message_id();
    EXPECT_EQ(b.message_id(), static_cast<std::uint16_t>(first + 1));
    EXPECT_EQ(reg.correlate("VORLENT", a.message_id(), std::nullopt), (registry::Correlation{"run-a", false}));
    EXPECT_EQ(reg.correlate(std::nullopt, std::nullopt, "1.2.3"), (registry::Correlation{"run-a", true}));
    // Only moved owns a's registration now. At scope exit moved, the moved-from a and b are
    // destroyed, and the size of 0 afterwards shows that each registration went exactly once.
    auto moved = std::move(a);  // the registration moves with the ticket
    EXPECT_EQ(reg.correlate("VORLENT", b.message_id(), std::nullopt), (registry::Correlation{"run-b", false}));
  }
  EXPECT_EQ(reg.size(), 0u);

  // A later ticket under the same key replaces the earlier one; dropping
  // either leaves nothing under the key.
  {
    // Both tickets share the run "run" under different AE titles.
    auto older = vorlent::dicom::moves::Ticket::open("run", "A", std::nullopt);
    {
      auto newer = vorlent::dicom::moves::Ticket::open("run", "B", std::nullopt);
      // Opening newer removed older's entry, so older's AE title and id no longer correlate.
      EXPECT_EQ(reg.correlate("A", older.message_id(), std::nullopt), std::nullopt);
      EXPECT_TRUE(reg.correlate("B", newer.message_id(), std::nullopt));
    }
    // older is still alive, yet dropping newer left nothing under the run.
    EXPECT_EQ(reg.size(), 0u);
  }

  // Message ids count on through 65,535 to 0.
  std::set<std::uint16_t> seen;
  // Each ticket is opened and dropped in the same statement. The ids so far are first to first+3
  // (a, b, older, newer), so these 65536 run from first+4 around to first+3, and each 16-bit value
  // appears once.
  for (int i = 0; i < 65536; ++i) seen.insert(vorlent::dicom::moves::Ticket::open("wrap", "A", std::nullopt).message_id());
  EXPECT_EQ(seen.size(), 65536u);
  // After a full turn of 65536 ids the next one is first+4 again.
  EXPECT_EQ(vorlent::dicom::moves::Ticket::open("wrap", "A", std::nullopt).message_id(),
            static_cast<std::uint16_t>(first + 4));
  EXPECT_EQ(reg.size(), 0u);
}

// render_match decodes texts by the dataset's Specific Character Set and writes UTF-8 DICOM JSON.
// PN becomes an object with an Alphabetic member and UI a plain string. Here the single ISO_IR 100
// byte comes out as a two-byte UTF-8 sequence.
TEST(InstructionReaders, MatchesAreRenderedAsUtf8DicomJson) {
  DcmDataset latin1;
  latin1.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
  latin1.putAndInsertString(DCM_PatientName, "M\xFCller^Hans");
  latin1.putAndInsertString(DCM_StudyInstanceUID, "1.2.3");
  auto rendered = outbound::render_match(latin1);
  ASSERT_TRUE(rendered.has_value()) << rendered.error();
  EXPECT_EQ(json::serialize(rendered->at("00100010")), R"({"vr":"PN","Value":[{"Alphabetic":"M)" "\xC3\xBC" R"(ller^Hans"}]})");
  EXPECT_EQ(json::serialize(rendered->at("0020000D")), R"({"vr":"UI","Value":["1.2.3"]})");

  // Sequences nest deeper than a JSON reader's default depth.
  DcmDataset nested;
  // Each pass creates the first item of a ContentSequence inside the current item and descends
  // into it, 20 levels deep. Every level adds a tag object, a Value array and an item object to
  // the JSON.
  DcmItem* item = &nested;
  for (int i = 0; i < 20; ++i) {
    DcmItem* inner = nullptr;
    ASSERT_TRUE(item->findOrCreateSequenceItem(DCM_ContentSequence, inner, 0).good());
    item = inner;
  }
  item->putAndInsertString(DCM_CodeValue, "deep");
  auto deep = outbound::render_match(nested);
  ASSERT_TRUE(deep.has_value()) << deep.error();
  // Only the presence of the deepest value is checked, which shows nothing was cut off on the way
  // down.
  EXPECT_NE(json::serialize(*deep).find("deep"), std::string::npos);
}
