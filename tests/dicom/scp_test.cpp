// Our SCP against DCMTK's tools (echoscu, storescu, findscu, movescu) and a few
// hand-made PDU sequences for the paths no tool takes.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <fmt/format.h>

#include "support/dicom_images.hpp"
#include "support/dicom_scp.hpp"
#include "support/temp_dir.hpp"
#include "vorlent-dicom/assoc/pdu.hpp"
#include "vorlent-dicom/dimse/command.hpp"

namespace vd = vorlent_dicom;
namespace asio = boost::asio;
using vorlent::test::TempDir;
using vorlent::test::TestScp;
using vorlent::test::run_tool;

namespace {

// Ten-second limits, long enough that no tool exchange here runs into them.
std::shared_ptr<vd::assoc::ScpSettings> settings_with(std::string ae = "VORLENT") {
  auto s = std::make_shared<vd::assoc::ScpSettings>(vd::assoc::ScpSettings{*vd::AeTitle::parse(ae)});
  s->dimse_timeout = std::chrono::seconds(10);
  s->association_timeout = std::chrono::seconds(10);
  return s;
}

// Gives no free-space hook and no query or retrieval channels; tests that need channels add them
// to the returned services.
vd::assoc::ScpServices services_for(const TempDir& dir, std::shared_ptr<vd::assoc::ScpSettings> settings) {
  vd::assoc::ScpServices s;
  s.settings = std::move(settings);
  s.spool = *vd::spool::Spool::open(dir / "spool");
  return s;
}

template <class T>
std::vector<T> events_of(const TestScp& scp) {
  std::vector<T> out;
  // events() is reached through a non-const reference, hence the const_cast.
  for (const auto& e : const_cast<TestScp&>(scp).events().events()) {
    if (auto* x = std::get_if<T>(&e.kind)) out.push_back(*x);
  }
  return out;
}

std::string port_of(const TestScp& scp) { return std::to_string(scp.port()); }

}  // namespace

TEST(ScpTest, EchoscuIsVerified) {
  TempDir dir;
  TestScp scp(services_for(dir, settings_with()));
  std::string out;
  // The called title "ANYTHING" is accepted, and the Requested event keeps both titles as the tool
  // sent them.
  EXPECT_EQ(run_tool({"echoscu", "-aet", "MODALITY", "-aec", "ANYTHING", "127.0.0.1", port_of(scp)}, &out), 0) << out;
  ASSERT_TRUE(scp.wait_results(1));
  EXPECT_EQ(scp.results(), std::vector<std::string>{"ok"});
  auto requested = events_of<vd::AssociationEvent::Requested>(scp);
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].calling.text(), "MODALITY");
  EXPECT_EQ(requested[0].called.text(), "ANYTHING");
  EXPECT_EQ(events_of<vd::AssociationEvent::EchoAnswered>(scp).size(), 1u);
  auto released = events_of<vd::AssociationEvent::Released>(scp);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].objects, 0u);
}

TEST(ScpTest, StorescuObjectsLandByteExactWithOurMeta) {
  TempDir dir;
  TestScp scp(services_for(dir, settings_with()));
  struct Case {
    bool explicit_vr;
    std::vector<std::string> extra;
    const char* ts;
  };
  // One object in explicit VR and one sent with -xi in implicit VR; each must be stored in the
  // transfer syntax it arrived in.
  const std::vector<Case> cases{
      {true, {}, "1.2.840.10008.1.2.1"},
      {false, {"-xi"}, "1.2.840.10008.1.2"},
  };
  // Each run is its own association, so after run i there are i+1 results and i+1 reported
  // objects.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string inst = fmt::format("1.2.3.4.{}", i + 1);
    auto file = vorlent::test::make_dicom_file(dir.path(), fmt::format("obj{}.dcm", i),
                                               vorlent::test::secondary_capture_dump("1.2.3", "1.2.3.9", inst),
                                               c.explicit_vr);
    std::vector<std::string> argv{"storescu", "-aet", "MODALITY", "-aec", "VORLENT"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.insert(argv.end(), {"127.0.0.1", port_of(scp), file.string()});
    std::string out;
    ASSERT_EQ(run_tool(argv, &out), 0) << out;
    ASSERT_TRUE(scp.wait_results(i + 1));

    const auto stored = dir / "spool" / "studies" / "1.2.3" / "1.2.3.9" / (inst + ".dcm");
    ASSERT_TRUE(std::filesystem::exists(stored)) << stored;
    // The stored data set must equal the file storescu sent, element for element.
    EXPECT_EQ(vorlent::test::dataset_of_file(stored), vorlent::test::dataset_of_file(file));
    const std::string bytes = vorlent::test::read_bytes(stored);
    // A Part 10 file: a 128-byte zero preamble, then "DICM", then the meta.
    EXPECT_EQ(bytes.substr(0, 128), std::string(128, '\0'));
    EXPECT_EQ(bytes.substr(128, 4), "DICM");
    EXPECT_NE(bytes.find(c.ts), std::string::npos);
    EXPECT_NE(bytes.find("1.2.826.0.1.3680043.10.7731.1"), std::string::npos);
    EXPECT_NE(bytes.find("VORLENT_APP_1"), std::string::npos);

    auto objects = scp.reporter().objects();
    ASSERT_EQ(objects.size(), i + 1);
    const auto& o = objects.back();
    EXPECT_EQ(o.path, stored);
    EXPECT_EQ(o.sop_class_uid, "1.2.840.10008.5.1.4.1.1.7");
    EXPECT_EQ(o.sop_instance_uid, inst);
    EXPECT_EQ(o.study_instance_uid, "1.2.3");
    EXPECT_EQ(o.series_instance_uid, "1.2.3.9");
    EXPECT_EQ(o.transfer_syntax_uid, c.ts);
    // bytes is the size of the file on disk, meta included.
    EXPECT_EQ(o.bytes, std::filesystem::file_size(stored));
    // Sent by storescu directly, so no move originator is attached.
    EXPECT_FALSE(o.move_originator.has_value());
    // Nothing stays behind under incoming/.
    EXPECT_FALSE(std::filesystem::exists(dir / "spool" / "incoming" / o.association_id / (inst + ".part")));
  }
  auto released = events_of<vd::AssociationEvent::Released>(scp);
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[1].objects, 1u);
  EXPECT_EQ(released[1].failures, 0u);
  EXPECT_EQ(events_of<vd::AssociationEvent::Stored>(scp).size(), 2u);
}

TEST(ScpTest, AnObjectOverTheLimitIsRefusedAndTheAssociationGoesOn) {
  TempDir dir;
  auto settings = settings_with();
  // The large object's first part goes to its file before it grows beyond the limit.
  settings->max_object_bytes = 1536 * 1024;
  TestScp scp(services_for(dir, settings));
  // 1024 by 1024 pixels, about twice the 1.5 MiB limit set above.
  const auto large = vorlent::test::make_image_object(dir.path(), false, 1024, 1024);  // 3 MiB of pixels
  const auto small = vorlent::test::make_dicom_file(dir.path(), "small.dcm",
                                                    vorlent::test::secondary_capture_dump("1.2.3", "1.2.3.9", "1.2.3.4.7"));
  std::string out;
  // -nh: the device goes on with its next object after a refusal.
  run_tool({"storescu", "-nh", "-aet", "MODALITY", "-aec", "VORLENT", "127.0.0.1", port_of(scp), large.string(),
            small.string()},
           &out);
  ASSERT_TRUE(scp.wait_results(1)) << out;
  // A single "ok" result: the refusal does not end the association.
  EXPECT_EQ(scp.results(), std::vector<std::string>{"ok"}) << out;
  auto refused = events_of<vd::AssociationEvent::Refused>(scp);
  ASSERT_EQ(refused.size(), 1u) << out;
  EXPECT_EQ(refused[0].status, 0xA700);
  EXPECT_EQ(refused[0].reason.rfind("object too large: ", 0), 0u) << refused[0].reason;
  auto released = events_of<vd::AssociationEvent::Released>(scp);
  ASSERT_EQ(released.size(), 1u);
  // Both objects count, one as a failure; only the small one is reported.
  EXPECT_EQ(released[0].objects, 2u) << out;
  EXPECT_EQ(released[0].failures, 1u);
  ASSERT_EQ(scp.reporter().objects().size(), 1u);
  EXPECT_EQ(scp.reporter().objects()[0].sop_instance_uid, "1.2.3.4.7");
  // The partly written file of the refused object is removed from incoming.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "spool" / "incoming"));
}

TEST(ScpTest, RefusedCallerAndUnknownSopClass) {
  TempDir dir;
  auto settings = settings_with();
  // The padded title still admits storescu's "ALLOWED" below, so titles are compared without their
  // surrounding spaces.
  settings->accepted_calling_ae_titles = {" ALLOWED "};
  settings->accepted_sop_classes = {"1.2.840.10008.5.1.4.1.1.2"};  // CT only
  TestScp scp(services_for(dir, settings));

  std::string out;
  run_tool({"echoscu", "-aet", "OTHER", "127.0.0.1", port_of(scp)}, &out);
  EXPECT_NE(out.find("Echo Failed"), std::string::npos) << out;
  ASSERT_TRUE(scp.wait_results(1));
  // An association from a caller not in the list is rejected before any event is recorded.
  EXPECT_EQ(scp.results()[0], "association rejected (result=1 source=1 reason=3)");
  EXPECT_TRUE(scp.events().events().empty());

  // An admitted caller with a SOP class we do not take: storescu finds no context.
  auto file = vorlent::test::make_dicom_file(dir.path(), "sc.dcm",
                                             vorlent::test::secondary_capture_dump("1.2.3", "1.2.4", "1.2.5"));
  // With -R storescu proposes only the class of its file; the SCP accepts no context and storescu
  // exits nonzero.
  EXPECT_NE(run_tool({"storescu", "-R", "-aet", "ALLOWED", "127.0.0.1", port_of(scp), file.string()}, &out), 0);
  ASSERT_TRUE(scp.wait_results(2));
  EXPECT_TRUE(scp.reporter().objects().empty());
  auto accepted = events_of<vd::AssociationEvent::Accepted>(scp);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].accepted, 0u);
}

TEST(ScpTest, FindscuAndMovescuReachTheEngine) {
  TempDir dir;
  auto settings = settings_with();
  settings->answers_queries = true;
  settings->answers_retrievals = true;
  auto services = services_for(dir, settings);
  services.queries = std::make_shared<vd::roles::find_scp::QueryChannel>(asio::system_executor(), 4);
  services.retrievals = std::make_shared<vd::roles::move_scp::RetrieveChannel>(asio::system_executor(), 4);
  // Copies of the channel pointers, taken before services is handed to the TestScp, so the fake
  // engine and the closes at the end can reach them.
  auto queries = *services.queries;
  auto retrievals = *services.retrievals;
  TestScp scp(services);

  // The engine coroutines run on the server's io context while the test thread reads seen, so both
  // sides take this mutex.
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  // Fake engine: two matches per query, counts 5/1/2 per retrieval.
  asio::co_spawn(
      scp.io(),
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, req] = co_await queries->async_receive(asio::as_tuple(asio::use_awaitable));
          // A receive error ends the loop; the close() calls at the end of the test cause one.
          if (ec) co_return;
          {
            std::lock_guard lock(seen_mutex);
            // Records the patient name findscu sent, "DOE*"; "?" if the element is absent.
            seen.push_back(vd::string_of(*req->identifier, 0x0010, 0x0010).value_or("?"));
          }
          vd::roles::find_scp::QueryAnswer::Matches m;
          for (const char* name : {"DOE^JANE", "DOE^JOHN"}) {
            auto ds = std::make_unique<DcmDataset>();
            ds->putAndInsertString(DCM_PatientName, name);
            ds->putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
            m.list.push_back(std::move(ds));
          }
          req->reply.send(vd::roles::find_scp::QueryAnswer{std::move(m)});
        }
      },
      asio::detached);
  asio::co_spawn(
      scp.io(),
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, req] = co_await retrievals->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          {
            std::lock_guard lock(seen_mutex);
            seen.push_back(req->destination + " " + req->model);
          }
          // The SCP reports these counts as completed 5 and failed 1 with status 0xB000, as the
          // assertions below read back.
          req->reply.send(vd::roles::move_scp::RetrieveOutcome{
              vd::roles::move_scp::RetrieveOutcome::Completed{vd::dimse::SubOperationCounts{0, 5, 1, 2}}});
        }
      },
      asio::detached);

  std::string out;
  EXPECT_EQ(run_tool({"findscu", "-S", "-aet", "MODALITY", "-k", "QueryRetrieveLevel=STUDY", "-k", "PatientName=DOE*",
                      "127.0.0.1", port_of(scp)},
                     &out),
            0)
      << out;
  EXPECT_NE(out.find("DOE^JANE"), std::string::npos) << out;
  EXPECT_NE(out.find("DOE^JOHN"), std::string::npos) << out;
  ASSERT_TRUE(scp.wait_results(1));

  // movescu's exit code is not checked; the SCP's result and events are.
  run_tool({"movescu", "-S", "-aet", "MODALITY", "-aem", "ARCHIVE", "-k", "QueryRetrieveLevel=STUDY", "-k",
            "StudyInstanceUID=1.2.3", "127.0.0.1", port_of(scp)},
           &out);
  ASSERT_TRUE(scp.wait_results(2));
  EXPECT_EQ(scp.results(), (std::vector<std::string>{"ok", "ok"}));
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"DOE*", "ARCHIVE 1.2.840.10008.5.1.4.1.2.2.2"}));
  }
  auto answered = events_of<vd::AssociationEvent::QueryAnswered>(scp);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].level, "STUDY");
  EXPECT_EQ(answered[0].matches, 2u);
  auto moved = events_of<vd::AssociationEvent::RetrievalAnswered>(scp);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].destination, "ARCHIVE");
  EXPECT_EQ(moved[0].completed, 5);
  EXPECT_EQ(moved[0].failed, 1);
  EXPECT_EQ(moved[0].status, 0xB000);
  // Closing both channels ends the two engine loops.
  queries->close();
  retrievals->close();
}
