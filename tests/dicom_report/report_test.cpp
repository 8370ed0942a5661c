// The reporter of received objects: one object's report (bulk file, manifest,
// upload target, cloud message, C-MOVE correlation), the reporter task (study
// completion, pending records across stops and crashes, retries) and the
// back-pressure a full queue puts on a device.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "broadcaster.hpp"
#include "dicom/report.hpp"
#include "dicom_report/report_support.hpp"
#include "support/dicom_scp.hpp"
#include "support/eventually.hpp"
#include "support/fake_https.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"
#include "vorlent-dicom/codec/bulk.hpp"
#include "vorlent-dicom/roles/move_registry.hpp"
#include "vorlent-dicom/spool/manifest.hpp"
#include "ws/client.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace report = vorlent::dicom::report;
namespace vd = vorlent_dicom;
using vorlent::backend::Backend;
using vorlent::backend::LocalBackend;
using vorlent::testing::TestCloud;
using vorlent::testing::eventually;
using vorlent::test::TempDir;
using vorlent::test::report::base_dataset;
using vorlent::test::report::kExplicitLe;
using vorlent::test::report::keys_of;
using vorlent::test::report::store_dataset;

constexpr const char* kStudy = "9.8.7";

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override { spool = *vd::spool::Spool::open(dir / "spool"); }

  std::shared_ptr<vorlent::config::EndpointConfig> config(std::optional<std::string> payload_mode = std::nullopt) {
    auto c = std::make_shared<vorlent::config::EndpointConfig>();
    c->id = "ep-1";
    c->format = "dicom";
    c->dicom.emplace();
    c->dicom->ae_title = "VORLENT";
    c->dicom->payload_mode = std::move(payload_mode);
    return c;
  }

  // The request limit is generous unless a test means a request to time out.
  Backend cloud_backend(std::chrono::milliseconds request_limit = 60s) {
    auto client = runtime.run(vorlent::ws::WsClient::connect(cloud.url(), "key", "TCPServerChannel",
                                                             {{"endpoint_id", json::value("ep-1")}}));
    EXPECT_TRUE(client.has_value());
    vorlent::backend::Timings timings;
    timings.request_limit = request_limit;
    return Backend(vorlent::backend::WsBackend::make(*client, nullptr, timings));
  }

  // A link to the test cloud, which answers create_message, that the cloud has just dropped:
  // reports fail for want of it until `bring_back` connects it again.
  std::shared_ptr<vorlent::backend::WsBackend> link_gone_down() {
    cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::with(json::parse(R"({"id":"m"})")); });
    auto client = runtime.run(vorlent::ws::WsClient::connect(cloud.url(), "key", "TCPServerChannel",
                                                             {{"endpoint_id", json::value("ep-1")}}));
    if (!client.has_value()) return nullptr;
    auto ws = vorlent::backend::WsBackend::make(*client, nullptr);
    cloud.drop_connections();
    if (!eventually([&] { return !Backend(ws).link_up(); })) return nullptr;
    return ws;
  }
  bool bring_back(vorlent::backend::WsBackend& ws) {
    auto again = runtime.run(vorlent::ws::WsClient::connect(cloud.url(), "key", "TCPServerChannel",
                                                            {{"endpoint_id", json::value("ep-1")}}));
    if (!again.has_value()) return false;
    ws.install(*again);
    return true;
  }

  report::Context context(Backend backend, std::optional<std::string> payload_mode = std::nullopt) {
    return report::Context{config(std::move(payload_mode)), std::move(backend), spool, logger, {}, {}};
  }

  // An object of the test study; with 512 KiB of native pixel data when `bulk`.
  vd::StoredObject object(const std::string& sop, bool bulk, const std::string& series = "9.8.7.1",
                          const std::string& association = "18a2f0c4d5e6f708") {
    auto ds = base_dataset(sop, kStudy, series);
    if (bulk) {
      std::vector<Uint16> pixels(256 * 1024, 0x0102);
      ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
    }
    return store_dataset(*spool, *ds, kExplicitLe, association);
  }

  // An object of an earlier association (its record sorts first) whose file was deleted.
  vd::StoredObject gone_object(const std::string& sop) {
    auto o = object(sop, false, "9.8.7.1", "0a00000000000001");
    std::filesystem::remove(o.path);
    return o;
  }

  // What the record of `o` costs the reporter's memory.
  static std::uint64_t memory_of(const vd::StoredObject& o) {
    return report::PendingReports::name_of(o).size() + report::PendingReports::encode(o).size() +
           report::PendingReports::kEntryOverhead;
  }

  std::filesystem::path bulk_of(const vd::StoredObject& o) const {
    return spool->bulk_path(o.study_instance_uid, o.series_instance_uid, o.sop_instance_uid);
  }

  report::Outcome run_report(vd::StoredObject o, const report::Context& c) {
    return runtime.run(report::report_object(std::move(o), c, tracker));
  }

  std::vector<std::string> lines() {
    for (auto& l : sink->take_all()) seen.push_back(std::move(l));
    return seen;
  }
  std::size_t count_lines(const std::string& part) {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  bool has_line(const std::string& part) { return count_lines(part) > 0; }

  TempDir dir;
  std::shared_ptr<const vd::spool::Spool> spool;
  std::shared_ptr<vorlent::broadcaster::AnyCableBroadcaster> sink =
      std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest");
  std::shared_ptr<const vorlent::logging::Logger> logger = std::make_shared<vorlent::logging::Logger>(sink);
  std::vector<std::string> seen;
  vd::spool::StudyTracker tracker{30s};
  TestCloud cloud;
  vorlent::testing::Runtime runtime;
};

TEST_F(ReportTest, KeptBulkGoesToTheSpoolAndTheMessageCarriesTheDocument) {
  auto local = std::make_shared<LocalBackend>();
  const auto with_bulk = object("1.2.3", true);
  ASSERT_EQ(run_report(with_bulk, context(Backend(local))), report::Outcome::Reported);

  // The bulk file is the set container of the pixel data.
  const std::string bulk = vorlent::test::read_bytes(bulk_of(with_bulk));
  auto set = vd::codec::BulkSet::decode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bulk.data()), bulk.size()));
  ASSERT_TRUE(set.has_value());
  ASSERT_NE(set->find("7FE00010"), nullptr);
  EXPECT_EQ(set->find("7FE00010")->native().bytes.size(), 512u * 1024);

  vd::spool::ManifestEntry entry{"1.2.3", with_bulk.sop_class_uid, "9.8.7.1", kExplicitLe, with_bulk.bytes,
                                 vd::spool::Delivery::Pending};
  EXPECT_EQ(vorlent::test::read_bytes(spool->study_dir(kStudy) / ".manifest.jsonl"),
            vd::spool::StudyManifest::format_line(entry) + "\n");

  const auto sent = local->captured();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].endpoint_id, "ep-1");
  EXPECT_EQ(sent[0].format, "dicom");
  EXPECT_EQ(sent[0].request_id, "18a2f0c4d5e6f708:1.2.3");
  EXPECT_EQ(sent[0].session_id, kStudy);
  EXPECT_EQ(sent[0].filename, "1.2.3.dcm");
  EXPECT_EQ(sent[0].blob_signed_id, std::nullopt);
  EXPECT_EQ(sent[0].move_action_run_id, std::nullopt);
  const auto doc = json::parse(sent[0].data).as_object();
  EXPECT_EQ(doc.at("7FE00010").at("BulkDataURI").as_string(), "dicom-bulk:1.2.3/7FE00010");
  EXPECT_EQ(tracker.size(), 1u);
}

TEST_F(ReportTest, ABulkFileOfAnEarlierObjectNeverTravelsWithOneWithoutBulk) {
  auto local = std::make_shared<LocalBackend>();
  const auto with_bulk = object("1.2.3", true);
  ASSERT_EQ(run_report(with_bulk, context(Backend(local))), report::Outcome::Reported);
  ASSERT_TRUE(std::filesystem::exists(bulk_of(with_bulk)));
  // The same instance again, now without bulk: the old bulk file goes.
  const auto without = object("1.2.3", false);
  ASSERT_EQ(run_report(without, context(Backend(local), "upload")), report::Outcome::Reported);
  EXPECT_FALSE(std::filesystem::exists(bulk_of(without)));
  EXPECT_EQ(local->captured().size(), 2u);
}

TEST_F(ReportTest, UploadWithALocalBackendStopsTheObjectWithBulkOnly) {
  auto local = std::make_shared<LocalBackend>();
  EXPECT_EQ(run_report(object("1.2.3", true), context(Backend(local), "upload")), report::Outcome::Failed);
  EXPECT_TRUE(has_line("could not get an upload URL for 1.2.3: websocket error: a local backend cannot mint upload "
                       "URLs; set the payload mode to keep bulk on this host"));
  EXPECT_TRUE(local->captured().empty());
  EXPECT_FALSE(std::filesystem::exists(spool->study_dir(kStudy) / ".manifest.jsonl"));
  EXPECT_EQ(run_report(object("1.2.4", false), context(Backend(local), "upload")), report::Outcome::Reported);
  EXPECT_EQ(local->captured().size(), 1u);
}

TEST_F(ReportTest, OnlyTheExactPayloadModeUploadAsksForATarget) {
  cloud.reply("create_message", json::parse(R"({"id":"m-1"})"));
  auto backend = cloud_backend();
  const std::vector<std::optional<std::string>> modes{std::nullopt, "keep", "Upload"};
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const std::string uid = fmt::format("1.2.{}", i + 1);
    ASSERT_EQ(run_report(object(uid, true), context(backend, modes[i])), report::Outcome::Reported) << uid;
    auto data = cloud.wait_action("create_message", 5s, i);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(keys_of(*data), (std::vector<std::string>{"endpoint_id", "data", "message_format", "request_id",
                                                        "session_id", "filename", "blob_signed_id",
                                                        "move_action_run_id", "correlation_id", "action"}));
    EXPECT_EQ(data->at("message_format").as_string(), "dicom");
    EXPECT_EQ(data->at("request_id").as_string(), "18a2f0c4d5e6f708:" + uid);
    EXPECT_TRUE(data->at("blob_signed_id").is_null());
    EXPECT_TRUE(data->at("move_action_run_id").is_null());
  }
  EXPECT_TRUE(cloud.performed("request_upload_url").empty());
}

TEST_F(ReportTest, UploadTargetsThatAreDuplicateUnreadableOrWithoutUrl) {
  struct Case {
    std::string reply;
    report::Outcome outcome;
    std::string line;
  };
  const std::vector<Case> cases{
      {R"({"duplicate":true,"url":"https://127.0.0.1:1/x"})", report::Outcome::Reported,
       "1.2.1 is already stored; no bulk uploaded"},
      {R"({"signed_id":"sid"})", report::Outcome::Failed, "could not upload bulk for 1.2.2: upload target has no URL"},
      {R"({"duplicate":null})", report::Outcome::Failed,
       "could not get an upload URL for 1.2.3: websocket error: websocket protocol error: "},
  };
  std::size_t n = 0;
  cloud.on("request_upload_url", [&](const json::object&) { return TestCloud::Reply::with(json::parse(cases[n++].reply)); });
  cloud.reply("create_message", json::parse(R"({"id":"m-1"})"));
  auto backend = cloud_backend();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string uid = fmt::format("1.2.{}", i + 1);
    const auto o = object(uid, true);
    EXPECT_EQ(run_report(o, context(backend, "upload")), cases[i].outcome) << uid;
    EXPECT_TRUE(has_line(cases[i].line)) << cases[i].line;
    auto asked = cloud.wait_action("request_upload_url", 5s, i);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(keys_of(*asked), (std::vector<std::string>{"endpoint_id", "sop_instance_uid", "byte_size", "checksum",
                                                         "correlation_id", "action"}));
    const auto sum = *vorlent::dicom::upload::checksum_of(bulk_of(o));
    EXPECT_EQ(asked->at("checksum").as_string(), sum.first);
    EXPECT_EQ(asked->at("byte_size").to_number<std::uint64_t>(), sum.second);
  }
  // Only the duplicate was reported, without a blob.
  const auto created = cloud.performed("create_message");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].at("blob_signed_id").is_null());
}

TEST_F(ReportTest, ObjectsArrivingForACloudMoveCarryItsActionRun) {
  auto& registry = vd::roles::move_registry::MoveRegistry::global();
  registry.register_ticket("run-7", {"VORLENT_MOVE", 5, std::string(kStudy)});
  auto local = std::make_shared<LocalBackend>();
  auto by_originator = object("1.2.1", false);
  by_originator.move_originator = "VORLENT_MOVE";
  by_originator.move_originator_message_id = 5;
  ASSERT_EQ(run_report(by_originator, context(Backend(local))), report::Outcome::Reported);
  ASSERT_EQ(run_report(object("1.2.2", false), context(Backend(local))), report::Outcome::Reported);
  registry.forget("run-7");

  EXPECT_TRUE(has_line("1.2.1 arrived for the C-MOVE on action run run-7"));
  EXPECT_FALSE(has_line("1.2.1 arrived for the C-MOVE on action run run-7 (matched"));
  EXPECT_TRUE(has_line("1.2.2 arrived for the C-MOVE on action run run-7 (matched on the study, because the archive "
                       "sent no move originator)"));
  const auto sent = local->captured();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].move_action_run_id, "run-7");
  EXPECT_EQ(sent[1].move_action_run_id, "run-7");
}

TEST_F(ReportTest, AMessageTheCloudRefusesIsNotCounted) {
  cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::error("no such endpoint"); });
  auto backend = cloud_backend();
  EXPECT_EQ(run_report(object("1.2.3", false), context(backend)), report::Outcome::Failed);
  EXPECT_TRUE(has_line("could not report 1.2.3 to Ostravine: websocket error: "));
  EXPECT_EQ(tracker.size(), 0u);
}

TEST_F(ReportTest, AnUnreadableObjectIsNeverReported) {
  auto local = std::make_shared<LocalBackend>();
  auto o = object("1.2.3", false);
  vorlent::test::write_bytes(o.path, "not dicom");
  EXPECT_EQ(run_report(o, context(Backend(local))), report::Outcome::Unreadable);
  EXPECT_TRUE(has_line("could not split 1.2.3: spool I/O at "));
  EXPECT_TRUE(local->captured().empty());

  // A file that cannot be read now is no verdict on the object.
  std::filesystem::remove(o.path);
  EXPECT_EQ(run_report(o, context(Backend(local))), report::Outcome::Failed);
  std::filesystem::create_directories(o.path);
  EXPECT_EQ(run_report(o, context(Backend(local))), report::Outcome::Failed);
}

// A deflated object is rendered only within the endpoint's object budget: the
// toolkit would otherwise inflate it whole, however large.
TEST_F(ReportTest, ADeflatedObjectIsInflatedOnlyWithinTheEndpointsBudget) {
  auto local = std::make_shared<LocalBackend>();
  auto ds = base_dataset("1.2.8", kStudy, "9.8.7.1");
  std::vector<Uint8> pixels(2u << 20, 0);  // 2 MiB that deflate to a few KiB
  ds->putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
  const auto o = store_dataset(*spool, *ds, "1.2.840.10008.1.2.1.99", "18a2f0c4d5e6f708");
  ASSERT_LT(o.bytes, 64u << 10);
  for (const auto& [budget, outcome] : std::vector<std::pair<std::uint64_t, report::Outcome>>{
           {1u << 20, report::Outcome::Unreadable}, {4u << 20, report::Outcome::Reported}}) {
    auto c = context(Backend(local));
    auto limited = std::make_shared<vorlent::config::EndpointConfig>(*c.config);
    limited->dicom->max_upload_bytes = budget;
    c.config = limited;
    EXPECT_EQ(run_report(o, c), outcome) << budget;
  }
  EXPECT_TRUE(has_line("could not split 1.2.8: "));
  EXPECT_EQ(local->captured().size(), 1u);
}

// ---- the reporter task -----------------------------------------------------------------

report::Options fast_options() {
  report::Options o;
  o.quiet_period = 300ms;
  o.tick = 20ms;
  o.retry_interval = 200ms;
  return o;
}

TEST_F(ReportTest, AQuietStudyIsAnnouncedOnceWithItsSeriesInstancesAndBytes) {
  auto local = std::make_shared<LocalBackend>();
  vorlent::rt::CancellationToken stop;
  // A quiet period long enough that a loaded machine's syncs between the four reports never
  // look like a quiet study.
  auto options = fast_options();
  options.quiet_period = 2s;
  auto reporter =
      report::spawn(runtime.io.get_executor(), config(), Backend(local), spool, logger, stop, options);
  std::uint64_t bytes = 0;
  for (const auto& [sop, series] : std::vector<std::pair<std::string, std::string>>{
           {"1.1", "9.8.7.1"}, {"1.2", "9.8.7.1"}, {"1.3", "9.8.7.2"}, {"1.4", "9.8.7.2"}}) {
    auto o = object(sop, false, series);
    bytes += o.bytes;
    ASSERT_TRUE(reporter->keep(o).has_value());
    runtime.run(reporter->submit(std::move(o)));
  }
  const std::string line = fmt::format("DICOM study complete: {}, 2 series, 4 instance(s), {} bytes", kStudy, bytes);
  ASSERT_TRUE(eventually([&] { return has_line(line); }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(count_lines("DICOM study complete"), 1u);
  EXPECT_EQ(local->captured().size(), 4u);
  EXPECT_TRUE(report::PendingReports(dir / "spool" / "pending").list().empty());
  stop.cancel();
}

TEST_F(ReportTest, PendingRecordsOfAStoppedRunAreReportedAtTheNextStartWithTheSameRequestId) {
  // The first run: the cloud never answers in time, then the endpoint stops.
  std::atomic<int> asked{0};
  std::atomic<bool> answering{false};
  cloud.on("create_message", [&](const json::object&) {
    ++asked;
    return answering ? TestCloud::Reply::with(json::parse(R"({"id":"m-1"})")) : TestCloud::Reply::drop();
  });
  auto options = fast_options();
  options.retry_interval = 1h;
  {
    vorlent::rt::CancellationToken stop;
    auto reporter =
        report::spawn(runtime.io.get_executor(), config(), cloud_backend(300ms), spool, logger, stop, options);
    for (const char* sop : {"1.1", "1.2"}) {
      auto o = object(sop, false);
      ASSERT_TRUE(reporter->keep(o).has_value());
      runtime.run(reporter->submit(std::move(o)));
    }
    ASSERT_TRUE(eventually([&] { return count_lines("to Ostravine") == 2; }));
    stop.cancel();
    // After the stop nothing is taken: the object stays pending for the next start.
    auto late = object("1.3", false);
    ASSERT_TRUE(reporter->keep(late).has_value());
    ASSERT_TRUE(eventually([&] {
      runtime.run(reporter->submit(late));
      return has_line("DICOM reporting queue is full, object not reported: channel closed");
    }));
  }
  EXPECT_EQ(report::PendingReports(dir / "spool" / "pending").list().size(), 3u);

  // The next start reports all three, as a crash would have left them.
  answering = true;
  const int before = asked;
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), cloud_backend(), spool, logger, stop, options);
  ASSERT_TRUE(eventually([&] { return asked - before >= 3; }));
  ASSERT_TRUE(eventually([&] { return report::PendingReports(dir / "spool" / "pending").list().empty(); }));
  std::vector<std::string> ids;
  for (const auto& data : cloud.performed("create_message")) ids.emplace_back(data.at("request_id").as_string());
  for (const char* sop : {"1.1", "1.2"}) {
    EXPECT_EQ(std::count(ids.begin(), ids.end(), fmt::format("18a2f0c4d5e6f708:{}", sop)), 2) << sop;
  }
  // The stopping run may still have taken 1.3 before its queue closed (the first submit
  // after the stop races with it); then it asked once more, under the same id.
  const auto late_asks = std::count(ids.begin(), ids.end(), "18a2f0c4d5e6f708:1.3");
  EXPECT_TRUE(late_asks == 1 || late_asks == 2) << late_asks;
  stop.cancel();
}

TEST_F(ReportTest, FailedReportsAreOfferedAgainWhileTheReporterRuns) {
  std::atomic<int> asked{0};
  cloud.on("create_message", [&](const json::object&) {
    return ++asked <= 1 ? TestCloud::Reply::error("try later") : TestCloud::Reply::with(json::parse(R"({"id":"m"})"));
  });
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), cloud_backend(), spool, logger, stop,
                                fast_options());
  auto o = object("1.1", false);
  ASSERT_TRUE(reporter->keep(o).has_value());
  const auto manifest = vd::spool::StudyManifest::in_study_dir(spool->study_dir(o.study_instance_uid)).path();
  runtime.run(reporter->submit(std::move(o)));
  ASSERT_TRUE(eventually([&] { return report::PendingReports(dir / "spool" / "pending").list().empty(); }));
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(count_lines("could not report 1.1 to Ostravine"), 1u);
  // The manifest line of the first attempt is the object's only one.
  const std::string text = vorlent::test::read_bytes(manifest);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  stop.cancel();
}

// A retry round may find an object's record between keep and submit (its C-STORE-RSP is
// slow to go out): the round reports it, and the submit that follows does not report it
// a second time.
TEST_F(ReportTest, AnObjectARetryRoundReportedBeforeItsSubmitIsReportedOnce) {
  auto local = std::make_shared<LocalBackend>();
  vorlent::rt::CancellationToken stop;
  auto options = fast_options();
  options.retry_interval = 20ms;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(local), spool, logger, stop, options);
  auto first = object("1.1", false);
  ASSERT_TRUE(reporter->keep(first).has_value());
  ASSERT_TRUE(eventually([&] { return local->captured().size() == 1; }));
  runtime.run(reporter->submit(first));
  // The queue is reported in order: once the next object is in, a second report of the
  // first would be too.
  auto next = object("1.2", false);
  ASSERT_TRUE(reporter->keep(next).has_value());
  runtime.run(reporter->submit(next));
  ASSERT_TRUE(eventually([&] {
    const auto sent = local->captured();
    return !sent.empty() && sent.back().request_id == "18a2f0c4d5e6f708:1.2";
  }));
  std::vector<std::string> ids;
  for (const auto& m : local->captured()) ids.push_back(m.request_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"18a2f0c4d5e6f708:1.1", "18a2f0c4d5e6f708:1.2"}));
  const std::string manifest = vorlent::test::read_bytes(spool->study_dir(kStudy) / ".manifest.jsonl");
  EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 2) << manifest;
  // The last report's journal work may still run on the blocking pool: the runtime it
  // resumes on outlives it.
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return reporter->ended(); }));
}

// A device that stores an object again on its association while the first copy
// is being reported replaces the object's pending record: the end of the first
// copy's report must not end the new record too, or a crash before its own
// report would lose an object the device was told is stored.
TEST_F(ReportTest, AnObjectStoredAgainDuringItsReportKeepsItsNewRecord) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  cloud.on("create_message", [&holding, released](const json::object& data) {
    if (data.at("request_id") == "18a2f0c4d5e6f708:1.1" && !holding.exchange(true)) released.wait_for(30s);
    return TestCloud::Reply::with(json::parse(R"({"id":"m"})"));
  });
  auto options = fast_options();
  options.retry_interval = 1h;  // no round offers the new record meanwhile
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), cloud_backend(), spool, logger, stop, options);
  auto first = object("1.1", false);
  ASSERT_TRUE(reporter->keep(first).has_value());
  runtime.run(reporter->submit(first));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  // The second copy, on the same association; its submit is still to come.
  auto again = object("1.1", false);
  ASSERT_TRUE(reporter->keep(again).has_value());
  release.set_value();
  // The ends of reports go to the journal in order: once the next object's is
  // there, the first copy's was written or passed over.
  auto next = object("1.2", false);
  ASSERT_TRUE(reporter->keep(next).has_value());
  runtime.run(reporter->submit(next));
  const auto journal = [&] { return report::PendingReports(dir / "spool" / "pending").list(); };
  ASSERT_TRUE(eventually([&] { return journal().size() < 2; }));
  EXPECT_EQ(journal(), std::vector<std::string>{report::PendingReports::name_of(again)});
  // Its own report ends it.
  runtime.run(reporter->submit(again));
  EXPECT_TRUE(eventually([&] { return journal().empty(); }));
  EXPECT_EQ(cloud.performed("create_message").size(), 3u);
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return reporter->ended(); }));
}

// An object file that cannot be read for the moment (here: briefly missing) is
// reported once it is back; only one that reads whole and does not parse is set
// aside, with its record kept for a person to look at. The damaged object comes
// once the other's report has failed (its record written again at the journal's
// end), so that its own record may lie past those the reporter holds in memory:
// it is set aside from there as from memory, at once and with one line.
TEST_F(ReportTest, ReadErrorsAreRetriedAndOnlyADamagedObjectIsSetAside) {
  auto local = std::make_shared<LocalBackend>();
  auto missing = object("1.1", false);
  auto damaged = object("1.2", false);
  vorlent::test::write_bytes(damaged.path, std::string(600, 'x'));
  const auto away = dir / "away.dcm";
  std::filesystem::rename(missing.path, away);

  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(local), spool, logger, stop,
                                fast_options());
  const auto pending = dir / "spool" / "pending";
  ASSERT_TRUE(reporter->keep(missing).has_value());
  runtime.run(reporter->submit(missing));
  ASSERT_TRUE(eventually([&] { return has_line("could not split 1.1: "); }));
  ASSERT_TRUE(reporter->keep(damaged).has_value());
  runtime.run(reporter->submit(damaged));
  const auto aside = pending / "unreadable" / report::PendingReports::name_of(damaged);
  ASSERT_TRUE(eventually([&] { return has_line("could not split 1.1: ") && has_line("could not split 1.2: "); }));
  ASSERT_TRUE(eventually([&] { return has_line("can never be sent"); }));
  EXPECT_EQ(count_lines("can never be sent; it is kept in " + aside.string()), 1u) << ::testing::PrintToString(lines());
  std::filesystem::rename(away, missing.path);
  ASSERT_TRUE(eventually([&] { return report::PendingReports(pending).list().empty(); }));
  ASSERT_EQ(local->captured().size(), 1u);
  EXPECT_EQ(local->captured()[0].request_id, "18a2f0c4d5e6f708:1.1");

  std::optional<report::MoveMatch> move;
  const auto kept = report::PendingReports(pending / "unreadable").read(aside.filename().string(), &move);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(report::PendingReports::name_of(*kept), aside.filename().string());
  // Rounds that find the journal empty offer nothing again.
  const auto rounds = reporter->rounds();
  ASSERT_TRUE(eventually([&] { return reporter->rounds() >= rounds + 3; }));
  EXPECT_EQ(count_lines("could not split 1.2: "), 1u);
  EXPECT_EQ(count_lines("the pending report " + aside.filename().string()), 1u) << ::testing::PrintToString(lines());
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return reporter->ended(); }));
}

// A report that failed because the cloud link was down is offered again as soon as the link
// is back, not at the next retry round.
TEST_F(ReportTest, PendingReportsGoOutAsSoonAsTheLinkIsBack) {
  auto ws = link_gone_down();
  ASSERT_TRUE(ws);

  auto options = fast_options();
  options.retry_interval = 1h;
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(ws), spool, logger, stop, options);
  auto o = object("1.1", false);
  ASSERT_TRUE(reporter->keep(o).has_value());
  runtime.run(reporter->submit(std::move(o)));
  ASSERT_TRUE(eventually([&] { return has_line("could not report 1.1 to Ostravine"); }));

  ASSERT_TRUE(bring_back(*ws));
  ASSERT_TRUE(cloud.wait_action("create_message", 5s, 0).has_value());
  ASSERT_TRUE(eventually([&] { return report::PendingReports(dir / "spool" / "pending").list().empty(); }));
  stop.cancel();
}

// A report the cloud keeps refusing is offered again less and less often.
TEST_F(ReportTest, RefusedReportsBackOff) {
  std::atomic<int> asked{0};
  cloud.on("create_message", [&](const json::object&) {
    ++asked;
    return TestCloud::Reply::error("refused");
  });
  auto options = fast_options();
  options.retry_interval = 100ms;
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), cloud_backend(), spool, logger, stop, options);
  auto o = object("1.1", false);
  ASSERT_TRUE(reporter->keep(o).has_value());
  const auto submitted = std::chrono::steady_clock::now();
  runtime.run(reporter->submit(std::move(o)));
  ASSERT_TRUE(eventually([&] { return asked.load() >= 3; })) << asked.load();
  std::this_thread::sleep_for(1s);
  const int attempts = asked.load();
  const auto ran = std::chrono::steady_clock::now() - submitted;
  // Every 100 ms this would be an attempt a pause; backing off (100, 200, 400, 800 ms, ...) the
  // attempts that fit in the time it ran, and one more that may have been under way.
  int most = 1;
  for (auto at = std::chrono::steady_clock::duration(100ms), pause = at; at <= ran; pause *= 2, at += pause) ++most;
  EXPECT_LE(attempts, most + 1) << "in " << ran / 1ms << " ms";
  EXPECT_EQ(report::PendingReports(dir / "spool" / "pending").list().size(), 1u);
  stop.cancel();
}

TEST_F(ReportTest, AFullQueueSlowsTheDeviceInsteadOfDroppingObjects) {
  // The waits below end when their condition holds; on a loaded machine the stores that
  // fill the queue may take long, so the limits are generous (and injectable).
  const auto limit = vorlent::testing::limit_from_env("VORLENT_REPORT_QUEUE_LIMIT_MS", 60s);
  // The first report is answered only once the objects after it have filled the
  // queue (the test thread waits in storescu meanwhile, which cannot end before).
  std::atomic<int> asked{0};
  cloud.on("create_message", [&](const json::object&) {
    if (++asked == 1) eventually([&] { return has_line("DICOM reporting queue is full"); }, limit);
    return TestCloud::Reply::with(json::parse(R"({"id":"m"})"));
  });
  auto options = fast_options();
  options.capacity = 2;
  vorlent::rt::CancellationToken stop;
  // The first request outlives the cloud's wait: a retry would be a seventh report.
  auto reporter =
      report::spawn(runtime.io.get_executor(), config(), cloud_backend(2 * limit), spool, logger, stop, options);

  vd::assoc::ScpServices services;
  auto settings = std::make_shared<vd::assoc::ScpSettings>(*vd::AeTitle::parse("VORLENT"));
  settings->dimse_timeout = limit;
  services.settings = settings;
  services.spool = spool;
  services.reporter = reporter.get();
  vorlent::test::TestScp scp(services);

  constexpr int kObjects = 6;
  std::vector<std::string> argv{"storescu", "-aet", "MODALITY", "-aec", "VORLENT", "127.0.0.1",
                                std::to_string(scp.port())};
  for (int i = 0; i < kObjects; ++i) {
    argv.push_back(vorlent::test::make_dicom_file(dir.path(), fmt::format("o{}.dcm", i),
                                                  vorlent::test::secondary_capture_dump(kStudy, "9.8.7.1",
                                                                                        fmt::format("1.5.{}", i)))
                       .string());
  }
  std::string out;
  ASSERT_EQ(vorlent::test::run_tool(argv, &out, std::chrono::duration_cast<std::chrono::seconds>(2 * limit)), 0) << out;
  ASSERT_TRUE(eventually([&] { return cloud.performed("create_message").size() == kObjects; }, limit));
  EXPECT_TRUE(has_line("DICOM reporting queue is full (2 objects); associations wait for room"));
  EXPECT_FALSE(has_line("object not reported"));
  EXPECT_LE(reporter->queued(), 2u);
  ASSERT_TRUE(eventually([&] { return report::PendingReports(dir / "spool" / "pending").list().empty(); }, limit));
  stop.cancel();
}

TEST_F(ReportTest, AnObjectWhosePendingRecordCannotBeWrittenIsRefused) {
  auto local = std::make_shared<LocalBackend>();
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(local), spool, logger, stop,
                                fast_options());
  vorlent::test::write_bytes(dir / "spool" / "pending", "not a folder");

  vd::assoc::ScpServices services;
  auto settings = std::make_shared<vd::assoc::ScpSettings>(*vd::AeTitle::parse("VORLENT"));
  services.settings = settings;
  services.spool = spool;
  services.reporter = reporter.get();
  vorlent::test::TestScp scp(services);
  const auto file = vorlent::test::make_dicom_file(dir.path(), "o.dcm",
                                                   vorlent::test::secondary_capture_dump(kStudy, "9.8.7.1", "1.6.1"));
  std::string out;
  vorlent::test::run_tool({"storescu", "-aet", "MODALITY", "-aec", "VORLENT", "127.0.0.1", std::to_string(scp.port()),
                           file.string()},
                          &out);
  ASSERT_TRUE(scp.wait_results(1));
  std::vector<vd::AssociationEvent::Refused> refused;
  for (const auto& e : scp.events().events())
    if (auto* r = std::get_if<vd::AssociationEvent::Refused>(&e.kind)) refused.push_back(*r);
  ASSERT_EQ(refused.size(), 1u) << out;
  EXPECT_NE(refused[0].status, 0u);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(local->captured().empty());
  stop.cancel();
}

// Objects acknowledged and not handed over (a crash) whose UIDs the path rule
// makes alike are both reported at the next start, each under its own request id.
TEST_F(ReportTest, ObjectsWhoseUidsSanitizeAlikeAreBothReportedAfterACrash) {
  auto local = std::make_shared<LocalBackend>();
  const std::vector<std::string> uids{"1.7_1", "1.7+1", "1.7.1", "1.7.1."};
  {
    vorlent::rt::CancellationToken stop;
    auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(local), spool, logger, stop,
                                  fast_options());
    stop.cancel();
    ASSERT_TRUE(eventually([&] { return reporter->ended(); }));
    for (const auto& uid : uids) ASSERT_TRUE(reporter->keep(object(uid, false)).has_value());
  }
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(local), spool, logger, stop,
                                fast_options());
  ASSERT_TRUE(eventually([&] { return local->captured().size() >= uids.size(); }));
  ASSERT_TRUE(eventually([&] { return report::PendingReports(dir / "spool" / "pending").list().empty(); }));
  std::multiset<std::string> ids;
  for (const auto& m : local->captured()) ids.insert(m.request_id);
  std::multiset<std::string> expected;
  for (const auto& uid : uids) expected.insert("18a2f0c4d5e6f708:" + uid);
  EXPECT_EQ(ids, expected);
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return reporter->ended(); }));
}

// A journal of more pending records than the reporter may hold in memory is
// reported in full in one run, each record once, a window at a time (without
// waiting for the retry interval between windows).
TEST_F(ReportTest, PendingRecordsBeyondTheMemoryCapAreAllReportedInOneRun) {
  auto local = std::make_shared<LocalBackend>();
  constexpr int kObjects = 12;
  std::set<std::string> expected;
  std::uint64_t record_cost = 0;
  {
    report::PendingReports writer(dir / "spool" / "pending");
    for (int i = 0; i < kObjects; ++i) {
      const auto o = object(fmt::format("1.9.{}", i), false);
      ASSERT_TRUE(writer.write(o).has_value());
      expected.insert("18a2f0c4d5e6f708:" + o.sop_instance_uid);
      record_cost = memory_of(o);
    }
  }
  auto options = fast_options();
  options.retry_interval = 1h;
  options.pending_memory = 4 * record_cost;
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(local), spool, logger, stop, options);
  ASSERT_TRUE(eventually([&] { return local->captured().size() >= expected.size(); }));
  ASSERT_TRUE(eventually([&] { return report::PendingReports(dir / "spool" / "pending").list().empty(); }));
  std::multiset<std::string> ids;
  for (const auto& m : local->captured()) ids.insert(m.request_id);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected);
  EXPECT_EQ(ids.size(), expected.size()) << "an object was reported twice";
  EXPECT_TRUE(has_line("the rest in turn as these are done"));
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return reporter->ended(); }));
}

// A pending record whose object file was deleted by hand is set aside under
// pending/unreadable/ after the stated number of attempts: its failure has a
// line once, the rounds that find it failing the same way count it, and its
// set-aside has one line.
TEST_F(ReportTest, ARecordWhoseObjectFileIsGoneIsSetAsideAfterItsAttempts) {
  auto local = std::make_shared<LocalBackend>();
  auto gone = object("1.8.1", false);
  std::filesystem::remove(gone.path);
  auto options = fast_options();
  options.retry_interval = 20ms;
  options.missing_attempts = 3;
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(local), spool, logger, stop, options);
  ASSERT_TRUE(reporter->keep(gone).has_value());
  runtime.run(reporter->submit(gone));
  const auto pending = dir / "spool" / "pending";
  const auto aside = pending / "unreadable" / report::PendingReports::name_of(gone);
  ASSERT_TRUE(eventually([&] { return report::PendingReports(pending).list().empty(); }));
  EXPECT_TRUE(report::PendingReports(pending / "unreadable").read(aside.filename().string()).has_value());
  // The record is moved aside before its line and its round's count are written.
  const std::string set_aside =
      "has found its object file missing at 3 attempts in a row; it is kept in " + aside.string();
  const std::string again = "1 pending report(s) failed again this round, each as logged before";
  EXPECT_TRUE(eventually([&] { return has_line(set_aside) && count_lines(again) >= 2; }));
  EXPECT_EQ(count_lines("could not split 1.8.1: "), 1u);
  EXPECT_EQ(count_lines(again), 2u);
  EXPECT_EQ(count_lines(set_aside), 1u);
  EXPECT_TRUE(local->captured().empty());
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return reporter->ended(); }));
}

// Many records that keep failing the same way (object files deleted by hand) do not
// flood the log: each record's failure gets one line, a round gives at most its share
// of them and counts the rest in a line or two, and a record without a line in one
// round gets it in a later one.
TEST_F(ReportTest, FailingRecordsWriteAFewLinesARound) {
  constexpr std::size_t kRecords = 3 * report::kFailureLinesPerRound + 5;
  {
    report::PendingReports writer(dir / "spool" / "pending");
    for (std::size_t i = 0; i < kRecords; ++i) ASSERT_TRUE(writer.write(gone_object(fmt::format("1.6.{}", i))));
  }
  auto options = fast_options();
  options.retry_interval = 20ms;
  options.missing_attempts = 1000;
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(std::make_shared<LocalBackend>()), spool,
                                logger, stop, options);
  const auto limit = vorlent::testing::limit_from_env("VORLENT_TEST_LIMIT_MS", 20000ms);
  ASSERT_TRUE(eventually(
      [&] { return count_lines("could not split 1.6.") >= kRecords && has_line("failed again this round"); }, limit))
      << count_lines("could not split 1.6.") << " of " << kRecords << " records logged";
  stop.cancel();
  ASSERT_TRUE(eventually([&] { return reporter->ended(); }));
  for (std::size_t i = 0; i < kRecords; ++i) EXPECT_EQ(count_lines(fmt::format("could not split 1.6.{}: ", i)), 1u) << i;
  EXPECT_TRUE(has_line("more pending report(s) failed this round; their failures are logged in later rounds"));
  // Every line is a failure's own, or counts those of a round.
  const auto all = lines();
  const std::size_t counts = count_lines("pending report(s) failed");
  EXPECT_EQ(all.size(), kRecords + counts) << fmt::format("{}", fmt::join(all, "\n"));
}

// Many records reaching their last attempt together (here: objects that read whole and
// never parse, set aside at once) do not flood the log either: a round gives at most its
// share of set-aside lines and counts the rest, and every record is set aside.
TEST_F(ReportTest, RecordsSetAsideTogetherWriteAFewLinesARound) {
  constexpr std::size_t kRecords = 3 * report::kFailureLinesPerRound + 5;
  {
    report::PendingReports writer(dir / "spool" / "pending");
    for (std::size_t i = 0; i < kRecords; ++i) {
      auto damaged = object(fmt::format("1.7.{}", i), false, "9.8.7.1", "0a00000000000001");
      vorlent::test::write_bytes(damaged.path, std::string(600, 'x'));
      ASSERT_TRUE(writer.write(damaged));
    }
  }
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(std::make_shared<LocalBackend>()), spool,
                                logger, stop, fast_options());
  const auto pending = dir / "spool" / "pending";
  const auto limit = vorlent::testing::limit_from_env("VORLENT_TEST_LIMIT_MS", 20000ms);
  ASSERT_TRUE(eventually([&] { return report::PendingReports(pending).list().empty(); }, limit));
  stop.cancel();
  ASSERT_TRUE(eventually([&] { return reporter->ended(); }));
  EXPECT_EQ(report::PendingReports(pending / "unreadable").list().size(), kRecords);
  // Lines of their own, each after its failure's, and counts of the others.
  std::size_t counted = 0, own = 0;
  for (const auto& line : lines()) {
    if (line.find("more pending report(s) can never be sent; they are kept in " + (pending / "unreadable").string()) !=
        std::string::npos) {
      const auto at = line.find(" more pending");
      auto start = line.rfind(' ', at - 1);
      counted += std::stoul(line.substr(start + 1, at - start - 1));
    } else if (line.find("can never be sent; it is kept in") != std::string::npos) {
      ++own;
    }
  }
  EXPECT_EQ(own + counted, kRecords);
  EXPECT_LE(own, 2 * report::kFailureLinesPerRound);
  EXPECT_EQ(count_lines("could not split 1.7."), own);
}

// A missing object file is no failure of the cloud link: its record backs off
// while the link is down as well, and the round that starts when the link is
// back leaves it for later instead of spending one of its attempts.
TEST_F(ReportTest, AMissingObjectFileBacksOffWhileTheLinkIsDown) {
  auto ws = link_gone_down();
  ASSERT_TRUE(ws);

  auto options = fast_options();
  options.retry_interval = 1h;
  options.missing_attempts = 2;
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(ws), spool, logger, stop, options);
  // Records sort by name: the round offers the missing object's record first.
  auto gone = object("1.8.1", false);
  std::filesystem::remove(gone.path);
  auto present = object("1.8.2", false);
  for (auto* o : {&gone, &present}) {
    ASSERT_TRUE(reporter->keep(*o).has_value());
    runtime.run(reporter->submit(*o));
  }
  ASSERT_TRUE(eventually(
      [&] { return has_line("could not split 1.8.1: ") && has_line("could not report 1.8.2 to Ostravine"); }));

  ASSERT_TRUE(bring_back(*ws));
  // The round that reports the present object is over once its record is gone.
  const auto pending = dir / "spool" / "pending";
  ASSERT_TRUE(eventually(
      [&] {
        return report::PendingReports(pending).list() == std::vector<std::string>{report::PendingReports::name_of(gone)};
      },
      5000ms));
  EXPECT_EQ(count_lines("could not split 1.8.1: "), 1u);
  EXPECT_FALSE(has_line("has found its object file missing"));
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return reporter->ended(); }));
}

// Pending records whose reports keep failing (here: object files deleted by hand
// during a long outage, more of them than memory holds, at the head of the
// journal) wait for their next attempt at the journal's end: the records behind
// them are all reported in the pass the first round starts, and each failing
// record is tried once, as its first attempt is all the retry interval allows.
TEST_F(ReportTest, RecordsThatKeepFailingHoldBackNoneBehindThem) {
  auto local = std::make_shared<LocalBackend>();
  std::set<std::string> gone;
  std::set<std::string> expected;
  std::uint64_t record_cost = 0;
  {
    report::PendingReports writer(dir / "spool" / "pending");
    for (int i = 0; i < 10; ++i) {
      const auto o = gone_object(fmt::format("1.6.{}", i));
      ASSERT_TRUE(writer.write(o).has_value());
      gone.insert(report::PendingReports::name_of(o));
      record_cost = memory_of(o);
    }
    for (int i = 0; i < 6; ++i) {
      const auto o = object(fmt::format("1.7.{}", i), false);
      ASSERT_TRUE(writer.write(o).has_value());
      expected.insert("18a2f0c4d5e6f708:" + o.sop_instance_uid);
    }
  }
  auto options = fast_options();
  options.retry_interval = 1h;
  options.pending_memory = 4 * record_cost;
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(local), spool, logger, stop, options);
  ASSERT_TRUE(eventually([&] { return local->captured().size() >= expected.size(); }))
      << local->captured().size() << " of " << expected.size() << " reported";
  std::set<std::string> ids;
  for (const auto& m : local->captured()) ids.insert(m.request_id);
  EXPECT_EQ(ids, expected);
  const auto pending = dir / "spool" / "pending";
  ASSERT_TRUE(eventually([&] {
    const auto left = report::PendingReports(pending).list();
    return std::set<std::string>(left.begin(), left.end()) == gone;
  }));
  // The last failures may settle after the last report: their lines are waited for.
  EXPECT_TRUE(eventually([&] { return count_lines("could not split 1.6.") >= gone.size(); }));
  EXPECT_EQ(count_lines("could not split 1.6."), gone.size());
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return reporter->ended(); }));
}

// A journal that cannot be read (a folder in its place) is said to be so, and no more:
// how far it was read is no window of pending reports.
// Failing records read back from the journal's end before their next attempt
// is due, more of them than half of what memory holds, do not hold back the
// records stored behind them either: those count as done, and the journal is
// read on. (Here the failing records failed in an earlier run too, so their
// next attempt is 32 retry intervals away.)
TEST_F(ReportTest, FailingRecordsReadBackBeforeTheirTimeHoldBackNoneBehindThem) {
  auto local = std::make_shared<LocalBackend>();
  std::vector<std::string> failing;
  std::uint64_t record_cost = 0;
  {
    report::PendingReports writer(dir / "spool" / "pending");
    for (int i = 0; i < 3; ++i) {
      const auto o = gone_object(fmt::format("1.6.{}", i));
      ASSERT_TRUE(writer.defer(o, std::nullopt, vorlent::dicom::pending::Attempts{5, 5, 0, 0}).has_value());
      failing.push_back(report::PendingReports::name_of(o));
      record_cost = memory_of(o);
    }
    ASSERT_TRUE(writer.write(object("1.7.0", false)).has_value());
  }
  auto options = fast_options();
  options.retry_interval = 2s;  // their next attempt: in 64 s
  options.pending_memory = 4 * record_cost;
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(local), spool, logger, stop, options);
  // Once the failing records wait at the journal's end, objects whose associations
  // ended before handing them over are kept behind them.
  const auto journal = dir / "spool" / "pending" / report::PendingReports::kJournalName;
  ASSERT_TRUE(eventually([&] {
    const std::string text = vorlent::test::read_bytes(journal);
    return std::all_of(failing.begin(), failing.end(), [&](const std::string& name) {
      return text.find("+" + name + " ") != text.rfind("+" + name + " ");
    });
  }));
  std::set<std::string> expected{"18a2f0c4d5e6f708:1.7.0"};
  for (int i = 0; i < 6; ++i) {
    const auto o = object(fmt::format("1.8.{}", i), false);
    ASSERT_TRUE(reporter->keep(o).has_value());
    expected.insert("18a2f0c4d5e6f708:" + o.sop_instance_uid);
  }
  // (Held back, they would wait for the failing records' next attempt.)
  const auto limit = vorlent::testing::limit_from_env("VORLENT_TEST_LIMIT_MS", 20000ms);
  ASSERT_TRUE(eventually([&] { return local->captured().size() >= expected.size(); }, limit))
      << local->captured().size() << " of " << expected.size() << " reported";
  std::set<std::string> ids;
  for (const auto& m : local->captured()) ids.insert(m.request_id);
  EXPECT_EQ(ids, expected);
  // Each failing record was tried once in this run: its next attempt is far off.
  EXPECT_EQ(count_lines("could not split 1.6."), failing.size());
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return reporter->ended(); }));
}

TEST_F(ReportTest, AJournalThatCannotBeReadIsSaidToBeSoAlone) {
  const auto journal = dir / "spool" / "pending" / report::PendingReports::kJournalName;
  std::filesystem::create_directories(journal);
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(std::make_shared<LocalBackend>()), spool,
                                logger, stop, fast_options());
  EXPECT_TRUE(eventually([&] { return has_line(fmt::format("could not read {} whole: ", journal.string())); }));
  EXPECT_FALSE(has_line("holds more pending reports than"));
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return reporter->ended(); }));
}

// The attempts that find an object file missing are kept with its record, so a
// restart goes on counting them instead of starting the record's day again.
TEST_F(ReportTest, AttemptsThatFoundTheObjectFileMissingOutlastARestart) {
  auto local = std::make_shared<LocalBackend>();
  auto gone = object("1.8.1", false);
  std::filesystem::remove(gone.path);
  auto options = fast_options();
  options.retry_interval = 1h;
  options.missing_attempts = 2;
  const auto pending = dir / "spool" / "pending";
  {
    vorlent::rt::CancellationToken stop;
    auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(local), spool, logger, stop, options);
    ASSERT_TRUE(reporter->keep(gone).has_value());
    runtime.run(reporter->submit(gone));
    ASSERT_TRUE(eventually([&] {
      const auto listed = report::PendingReports(pending).listing();
      return listed.size() == 1 && listed.front().attempts.missing == 1;
    }));
    stop.cancel();
    ASSERT_TRUE(eventually([&] { return reporter->ended(); }));
  }
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), Backend(local), spool, logger, stop, options);
  ASSERT_TRUE(eventually([&] { return report::PendingReports(pending).list().empty(); }));
  // The record is moved aside before its lines are written: they are waited for.
  EXPECT_TRUE(eventually([&] { return has_line("has found its object file missing at 2 attempts in a row"); }));
  EXPECT_EQ(count_lines("could not split 1.8.1: "), 2u);
  EXPECT_EQ(count_lines("has found its object file missing at 2 attempts in a row"), 1u);
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return reporter->ended(); }));
}

// Devices that store without pause keep the reporter's queue full: the pending
// records beyond memory are worked in among their objects all the same, a window
// after another, instead of waiting for the queue to empty.
TEST_F(ReportTest, ThePendingBacklogMovesWhileDevicesStoreWithoutPause) {
  // Slower than the devices, so that their objects wait in the queue all along.
  cloud.on("create_message",
           [](const json::object&) { return TestCloud::Reply::with(json::parse(R"({"id":"m"})"), 3ms); });
  std::set<std::string> backlog;
  std::uint64_t record_cost = 0;
  {
    report::PendingReports writer(dir / "spool" / "pending");
    for (int i = 0; i < 12; ++i) {
      const auto o = object(fmt::format("1.5.{}", i), false, "9.8.7.1", "0a00000000000001");
      ASSERT_TRUE(writer.write(o).has_value());
      backlog.insert("0a00000000000001:" + o.sop_instance_uid);
      record_cost = memory_of(o);
    }
  }
  auto options = fast_options();
  options.retry_interval = 1h;
  options.pending_memory = 4 * record_cost;
  options.capacity = 8;
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), cloud_backend(), spool, logger, stop, options);
  std::atomic<bool> storing{true};
  std::vector<std::thread> devices;
  for (int d = 0; d < 4; ++d) {
    auto o = object(fmt::format("1.4.{}", d), false);
    devices.emplace_back([&, o] {
      while (storing) {
        if (!reporter->keep(o).has_value()) return;
        runtime.run(reporter->submit(o));
      }
    });
  }
  std::size_t busiest = 0;  // the fullest the queue was seen
  const bool moved = eventually(
      [&] {
        busiest = std::max(busiest, reporter->queued());
        std::set<std::string> reported;
        for (const auto& data : cloud.performed("create_message")) {
          std::string id(data.at("request_id").as_string());
          if (backlog.contains(id)) reported.insert(std::move(id));
        }
        return reported == backlog;
      },
      20000ms);
  storing = false;
  for (auto& t : devices) t.join();
  EXPECT_TRUE(moved) << "the backlog stalled while the devices stored";
  EXPECT_GT(busiest, 0u) << "the devices never kept the queue busy";
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return reporter->ended(); }));
}

TEST_F(ReportTest, AnObjectIsTracedToTheMoveItArrivedForEvenWhenReportedAfterTheMoveEnded) {
  // The cloud does not take the first report; the move is over long before the
  // object is offered again, and before the next start reports the record.
  auto& registry = vd::roles::move_registry::MoveRegistry::global();
  registry.register_ticket("run-7", vd::roles::move_registry::MoveTicket{"MOVER", 4242, std::nullopt});
  auto o = object("1.7", false);
  o.move_originator = "MOVER";
  o.move_originator_message_id = 4242;
  std::atomic<bool> answering{false};
  cloud.on("create_message", [&](const json::object&) {
    return answering ? TestCloud::Reply::with(json::parse(R"({"id":"m-1"})")) : TestCloud::Reply::drop();
  });
  auto options = fast_options();
  options.retry_interval = 1h;
  {
    vorlent::rt::CancellationToken stop;
    auto reporter = report::spawn(runtime.io.get_executor(), config(), cloud_backend(300ms), spool, logger, stop, options);
    ASSERT_TRUE(reporter->keep(o).has_value());
    registry.forget("run-7");
    runtime.run(reporter->submit(o));
    ASSERT_TRUE(eventually([&] { return count_lines("to Ostravine") == 1; }));
    stop.cancel();
  }
  answering = true;
  vorlent::rt::CancellationToken stop;
  auto reporter = report::spawn(runtime.io.get_executor(), config(), cloud_backend(), spool, logger, stop, options);
  auto reported = cloud.wait_action("create_message", 5s, 1);
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(json::serialize(reported->at("move_action_run_id")), R"("run-7")");
  EXPECT_TRUE(has_line("1.7 arrived for the C-MOVE on action run run-7"));
  stop.cancel();
}

// ---- bulk upload to the storage the cloud names -------------------------------------

class UploadTest : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    vorlent::testing::FakeHttps::trust_test_ca();
    cloud.reply("create_message", json::parse(R"({"id":"m-1"})"));
  }
  // The cloud answers request_upload_url with `target`, its url on the store at `path`.
  void target(json::object reply, const std::string& path) {
    reply["url"] = store.url(path);
    cloud.reply("request_upload_url", json::value(std::move(reply)));
  }
  vorlent::testing::FakeHttps store;
};

TEST_F(UploadTest, TheBulkFileIsPutWithTheCloudsHeadersAndItsSignedIdReported) {
  target(json::object{{"signed_id", "sid-1"}, {"headers", {{"x-amz-checksum", "abc"}, {"Content-Type", "application/octet-stream"}}}},
         "/bulk/1?sig=x");
  store.script({vorlent::testing::FakeHttps::Answer::with(201)});
  auto backend = cloud_backend();
  const auto o = object("1.2.3", true);
  ASSERT_EQ(run_report(o, context(backend, "upload")), report::Outcome::Reported) << ::testing::PrintToString(lines());
  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/bulk/1?sig=x");
  EXPECT_EQ(requests[0].headers.at("x-amz-checksum"), "abc");
  EXPECT_EQ(requests[0].body, vorlent::test::read_bytes(bulk_of(o)));
  auto sent = cloud.wait_action("create_message", 5s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->at("blob_signed_id").as_string(), "sid-1");

  // A target without a signed id: the PUT is made and no blob id is reported.
  target(json::object{}, "/bulk/2");
  ASSERT_EQ(run_report(object("1.2.4", true), context(backend, "upload")), report::Outcome::Reported);
  EXPECT_EQ(store.requests().size(), 2u);
  sent = cloud.wait_action("create_message", 5s, 1);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->at("blob_signed_id").is_null());
}

TEST_F(UploadTest, ARefusedUploadStopsTheReportWithTheStatusAndTheBodysStart) {
  target(json::object{{"signed_id", "sid-1"}}, "/bulk/1");
  store.script({vorlent::testing::FakeHttps::Answer::with(403, std::string(300, 'a') + std::string(200, 'b'))});
  EXPECT_EQ(run_report(object("1.2.3", true), context(cloud_backend(), "upload")), report::Outcome::Failed);
  EXPECT_TRUE(has_line("could not upload bulk for 1.2.3: upload rejected with 403 Forbidden: " + std::string(200, 'a')));
  EXPECT_FALSE(has_line(std::string(201, 'a')));
  EXPECT_TRUE(cloud.performed("create_message").empty());
}

TEST_F(UploadTest, AStopEndsAHangingUpload) {
  target(json::object{{"signed_id", "sid-1"}}, "/bulk/1");
  store.script({vorlent::testing::FakeHttps::Answer::none()});
  auto c = context(cloud_backend(), "upload");
  auto reporting = runtime.spawn(report::report_object(object("1.2.3", true), c, tracker));
  ASSERT_TRUE(store.wait_requests(1));
  c.cancel.cancel();
  ASSERT_EQ(reporting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reporting.get(), report::Outcome::Failed);
  EXPECT_TRUE(has_line("could not upload bulk for 1.2.3: upload failed: "));
}

}  // namespace
