// `vorlent serve --endpoint-id` with a DICOM endpoint against the test cloud,
// storescu as the device: objects of two series of one study are stored byte
// for byte, reported with create_message (sorted DICOM JSON with bulk
// references), their bulk kept in the spool with a manifest line, the study
// announced once it went quiet; an object acknowledged before a crash is
// reported after the restart with the same request id.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include "dicom/report.hpp"
#include "dicom/send.hpp"
#include "support/dicom_images.hpp"
#include "vorlent-dicom/codec/assemble.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "support/child_process.hpp"
#include "support/dicom_scp.hpp"
#include "support/eventually.hpp"
#include "support/fake_https.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testing::TestCloud;
using testing::eventually;

constexpr const char* kStudy = "1.2.826.0.1.3680043.10.7731.77";

// A 64 x 64 8-bit image: its 4,096 bytes of pixel data travel as bulk.
std::string image_dump(const std::string& series, const std::string& instance) {
  std::string dump = secondary_capture_dump(kStudy, series, instance);
  auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = dump.find(from);
    if (at != std::string::npos) dump.replace(at, from.size(), to);
  };
  replace("(0028,0010) US 4", "(0028,0010) US 64");
  replace("(0028,0011) US 4", "(0028,0011) US 64");
  std::string pixels = "(7fe0,0010) OB ";
  for (int i = 0; i < 4096; ++i) pixels += fmt::format("{}{:02x}", i == 0 ? "" : "\\", i % 251);
  const auto at = dump.find("(7fe0,0010)");
  dump.replace(at, dump.find('\n', at) - at, pixels);
  return dump;
}

// The object of `image_dump` as a Part-10 file (its pixel line is longer than
// dump2dcm's default line limit).
std::filesystem::path image_file(const std::filesystem::path& dir, const std::string& series,
                                 const std::string& instance) {
  const auto dump = dir / (instance + ".dump");
  const auto file = dir / (instance + ".dcm");
  write_bytes(dump, image_dump(series, instance));
  std::string out;
  if (run_tool({"dump2dcm", "+l", "20000", "--write-file", "--write-xfer-little", dump.string(), file.string()},
               &out) != 0 ||
      !std::filesystem::exists(file))
    throw std::runtime_error("dump2dcm failed: " + out);
  return file;
}

class DicomReportEndToEnd : public ::testing::Test {
 protected:
  json::object endpoint_config() {
    json::object dicom;
    dicom["ae_title"] = "VORLENT";
    if (upload) dicom["payload_mode"] = "upload";
    dicom["storage_directory"] = spool.string();
    json::object o;
    o["id"] = "dcm-1";
    o["name"] = "CT room";
    o["format"] = "dicom";
    o["receiving_tcp_server_port"] = 0;
    o["dicom"] = std::move(dicom);
    return o;
  }

  ChildProcess& serve() {
    cloud.reply("fetch_endpoint_config", json::value(endpoint_config()));
    ChildProcess::Env env{{"LICENSE_KEY", "test-key"},
                          {"ANYCABLE_WEBSOCKET_URL", cloud.url()},
                          {"VORLENT_RECONNECT_DELAY_MS", "200"},
                          {"VORLENT_REQUEST_LIMIT_MS", std::to_string(2 * limit.count())},
                          {"VORLENT_DICOM_QUIET_MS", "2000"},
                          {"VORLENT_DICOM_TICK_MS", "50"},
                          {"SSL_CERT_FILE", testing::FakeHttps::ca_file().string()}};
    child.emplace(VORLENT_BINARY, std::vector<std::string>{"serve", "--endpoint-id", "dcm-1"},
                  child_env(home.path(), env));
    port = listening_port(*child);
    EXPECT_NE(port, 0) << child->out() << child->err();
    return *child;
  }

  // `propose`: the option that has storescu propose the files' compressed syntax.
  int storescu(const std::vector<std::filesystem::path>& files, std::string* out, const char* propose = nullptr) {
    std::vector<std::string> argv{"storescu", "-aet", "MODALITY", "-aec", "VORLENT", "127.0.0.1",
                                  std::to_string(port)};
    if (propose != nullptr) argv.insert(argv.begin() + 1, propose);
    for (const auto& f : files) argv.push_back(f.string());
    return run_tool(argv, out);
  }

  // The limit of a wait for what the process does; a cloud request it makes waits for its
  // answer twice as long, so an answer is never taken for none on a loaded machine.
  const std::chrono::milliseconds limit = testing::limit_from_env("VORLENT_TEST_LIMIT_MS", 30000ms);
  TempDir home;
  TempDir files;
  std::filesystem::path spool = home / "spool";
  unsigned short port = 0;
  bool upload = false;
  TestCloud cloud;
  std::optional<ChildProcess> child;
};

TEST_F(DicomReportEndToEnd, TwoSeriesAreStoredReportedKeptAndTheStudyAnnounced) {
  std::atomic<int> created{0};
  cloud.on("create_message", [&](const json::object&) {
    ++created;
    return TestCloud::Reply::with(json::parse(R"({"id":"m"})"));
  });
  serve();
  std::vector<std::filesystem::path> objects;
  const std::vector<std::pair<std::string, std::string>> uids{
      {"77.1", "77.1.1"}, {"77.1", "77.1.2"}, {"77.2", "77.2.1"}, {"77.2", "77.2.2"}};
  for (const auto& [series, sop] : uids)
    objects.push_back(image_file(files.path(), series, sop));
  std::string out;
  ASSERT_EQ(storescu(objects, &out), 0) << out;
  ASSERT_TRUE(eventually([&] { return created == 4; }, limit)) << child->out();

  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    const auto& [series, sop] = uids[i];
    const auto stored = spool / "studies" / kStudy / series / (sop + ".dcm");
    ASSERT_TRUE(std::filesystem::exists(stored)) << stored;
    EXPECT_EQ(dataset_of_file(stored), dataset_of_file(objects[i]));
    bytes += std::filesystem::file_size(stored);
    EXPECT_TRUE(std::filesystem::exists(spool / "studies" / kStudy / series / (sop + ".bulk")));

    auto data = cloud.wait_action("create_message", limit, i);
    ASSERT_TRUE(data.has_value());
    std::vector<std::string> keys;
    for (const auto& kv : *data) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoint_id", "data", "message_format", "request_id", "session_id",
                                              "filename", "blob_signed_id", "move_action_run_id", "correlation_id",
                                              "action"}));
    EXPECT_EQ(data->at("endpoint_id").as_string(), "dcm-1");
    EXPECT_EQ(data->at("message_format").as_string(), "dicom");
    EXPECT_TRUE(std::string(data->at("request_id").as_string()).ends_with(":" + sop));
    EXPECT_EQ(data->at("session_id").as_string(), kStudy);
    EXPECT_EQ(data->at("filename").as_string(), sop + ".dcm");
    EXPECT_TRUE(data->at("blob_signed_id").is_null());
    const std::string text(data->at("data").as_string());
    const auto doc = json::parse(text).as_object();
    std::vector<std::string> members;
    for (const auto& kv : doc) members.emplace_back(kv.key());
    EXPECT_TRUE(std::is_sorted(members.begin(), members.end()));
    EXPECT_EQ(members.front(), "00020010");
    EXPECT_EQ(json::serialize(doc.at("7FE00010")),
              fmt::format(R"({{"vr":"OB","BulkDataURI":"dicom-bulk:{}/7FE00010"}})", sop));
  }
  const std::string manifest = read_bytes(spool / "studies" / kStudy / ".manifest.jsonl");
  EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 4);
  EXPECT_NE(manifest.find(R"("sop_instance_uid":"77.2.2")"), std::string::npos);

  const std::string complete = fmt::format("DICOM study complete: {}, 2 series, 4 instance(s), {} bytes", kStudy, bytes);
  EXPECT_TRUE(child->wait_stdout(complete, limit)) << child->out();
}

// The data set of a Part-10 file as the toolkit writes it again in the file's
// syntax (lengths it recomputes come out alike), without the lossy compression
// ratio: a DS travels in the document as a JSON number, and "2.4556" comes
// back as "2.4556E0".
std::string rewritten(const std::filesystem::path& file) {
  DcmFileFormat f;
  if (f.loadFile(file.c_str()).bad() || f.loadAllDataIntoMemory().bad()) return "unreadable";
  delete f.getDataset()->remove(DCM_LossyImageCompressionRatio);
  OFString ts;
  f.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, ts);
  auto bytes = vorlent_dicom::encode_dataset(*f.getDataset(), ts.c_str());
  return bytes ? *bytes : bytes.error().to_string();
}

// Images compressed by the toolkit's tools compress their icon too: the icon's
// fragments go to the bulk like the image's, keyed by their place, and the
// object rebuilds from the document and the bulk as it was stored.
TEST_F(DicomReportEndToEnd, ImagesWithACompressedIconAreReportedWhole) {
  cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::with(json::parse(R"({"id":"m"})")); });
  serve();
  struct Made {
    const char* compressor;
    const char* propose;  // storescu's option for the syntax
    std::string sop;
  };
  const std::vector<Made> made{{"dcmcjpeg +eb +un", "-xy", "77.5.1"}, {"dcmcjpeg +e1 +un", "-xs", "77.5.2"},
                               {"dcmcrle", "-xr", "77.5.3"}};
  std::vector<std::filesystem::path> objects;
  for (const auto& m : made) {
    objects.push_back(make_icon_image(files.path(), m.compressor, kStudy, m.sop));
    std::string out;
    ASSERT_EQ(storescu({objects.back()}, &out, m.propose), 0) << out;
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    const std::string& sop = made[i].sop;
    SCOPED_TRACE(made[i].compressor);
    auto data = cloud.wait_action("create_message", limit, i);
    ASSERT_TRUE(data.has_value()) << child->out();
    const std::string metadata(data->at("data").as_string());
    const auto doc = json::parse(metadata).as_object();
    EXPECT_EQ(json::serialize(doc.at("00880200").at("Value").at(0).at("7FE00010")),
              fmt::format(R"({{"vr":"OB","BulkDataURI":"dicom-bulk:{}/00880200/0/7FE00010"}})", sop));
    EXPECT_EQ(json::serialize(doc.at("7FE00010")),
              fmt::format(R"({{"vr":"OB","BulkDataURI":"dicom-bulk:{}/7FE00010"}})", sop));

    const auto stored = spool / "studies" / kStudy / (std::string(kStudy) + ".1") / (sop + ".dcm");
    const std::string bulk_bytes = read_bytes(stored.parent_path() / (sop + ".bulk"));
    auto bulk = vorlent_dicom::codec::BulkSet::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(bulk_bytes.data()), bulk_bytes.size()));
    ASSERT_TRUE(bulk.has_value());
    vorlent_dicom::codec::AssembleInput input{metadata, {}, ""};
    for (const auto& [key, value] : bulk->values()) input.bulk_values.emplace(key, value);
    ASSERT_EQ(input.bulk_values.size(), 2u);
    EXPECT_FALSE(input.bulk_values.at("00880200/0/7FE00010").is_native());
    const auto rebuilt = files.path() / (sop + ".rebuilt.dcm");
    auto written = vorlent_dicom::codec::assemble_to_file(input, rebuilt);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_TRUE(rewritten(rebuilt) == rewritten(stored));
    EXPECT_TRUE(rewritten(stored) == rewritten(objects[i]));

    // As a cloud C-STORE instruction rebuilds it: the references the document names,
    // located in the spool's bulk file, written from there.
    auto located = vorlent_dicom::codec::BulkSetFile::index(stored.parent_path() / (sop + ".bulk"));
    ASSERT_TRUE(located.has_value());
    vorlent_dicom::codec::LocatedInput sending;
    sending.metadata = *vorlent_dicom::codec::parse_json(metadata);
    sending.bulk_file = located->file();
    const auto references = vorlent::dicom::send::bulk_references(metadata);
    ASSERT_EQ(references.size(), 2u);
    for (const auto& [key, uri] : references) {
      ASSERT_NE(located->find(key), nullptr) << key;
      sending.bulk_values.emplace(key, *located->find(key));
    }
    const auto sent = files.path() / (sop + ".sent.dcm");
    auto staged = vorlent_dicom::codec::assemble_located_to_file(std::move(sending), sent);
    ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
    EXPECT_TRUE(rewritten(sent) == rewritten(stored));
  }
}

TEST_F(DicomReportEndToEnd, ObjectsAcknowledgedBeforeACrashAreReportedAfterTheRestart) {
  // The cloud never answers the first run's reports; the process is then killed.
  std::atomic<bool> answering{false};
  cloud.on("create_message", [&](const json::object&) {
    return answering ? TestCloud::Reply::with(json::parse(R"({"id":"m"})")) : TestCloud::Reply::drop();
  });
  serve();
  std::vector<std::filesystem::path> objects;
  for (const char* sop : {"77.9.1", "77.9.2", "77.9.3"}) objects.push_back(image_file(files.path(), "77.9", sop));
  std::string out;
  ASSERT_EQ(storescu(objects, &out), 0) << out;  // acknowledged
  auto first = cloud.wait_action("create_message", limit);
  ASSERT_TRUE(first.has_value());
  child->signal(SIGKILL);
  ASSERT_TRUE(child->wait_exit().has_value());
  const std::size_t before = cloud.performed("create_message").size();

  answering = true;
  serve();
  ASSERT_TRUE(eventually([&] { return cloud.performed("create_message").size() >= before + 3; }, limit))
      << child->out();
  std::vector<std::string> again;
  const auto all = cloud.performed("create_message");
  for (std::size_t i = before; i < all.size(); ++i) again.emplace_back(all[i].at("request_id").as_string());
  EXPECT_NE(std::find(again.begin(), again.end(), std::string(first->at("request_id").as_string())), again.end());
  for (const char* sop : {"77.9.1", "77.9.2", "77.9.3"}) {
    EXPECT_EQ(std::count_if(again.begin(), again.end(), [&](const std::string& id) { return id.ends_with(sop); }), 1)
        << sop;
  }
  EXPECT_TRUE(eventually([&] { return dicom::report::PendingReports(spool / "pending").list().empty(); }, limit));
}

TEST_F(DicomReportEndToEnd, BulkIsUploadedToTheStorageTheCloudNames) {
  testing::FakeHttps store;
  // First object: a target (stored with 201); second: the cloud has it already;
  // third: the store refuses it.
  std::atomic<int> asked{0};
  cloud.on("request_upload_url", [&](const json::object& data) {
    const int n = ++asked;
    if (n == 2) return TestCloud::Reply::with(json::parse(R"({"duplicate":true})"));
    json::object target{{"signed_id", fmt::format("sid-{}", n)},
                        {"url", store.url(fmt::format("/bulk/{}", data.at("sop_instance_uid").as_string()))},
                        {"headers", json::object{{"x-checksum", data.at("checksum")}}}};
    return TestCloud::Reply::with(json::value(std::move(target)));
  });
  cloud.reply("create_message", json::parse(R"({"id":"m"})"));
  store.script({testing::FakeHttps::Answer::with(201), testing::FakeHttps::Answer::with(403, std::string(250, 'x'))});
  upload = true;
  serve();
  std::vector<std::filesystem::path> objects;
  for (const char* sop : {"77.3.1", "77.3.2", "77.3.3"}) objects.push_back(image_file(files.path(), "77.3", sop));
  std::string out;
  ASSERT_EQ(storescu(objects, &out), 0) << out;
  ASSERT_TRUE(child->wait_stdout("could not upload bulk for 77.3.3: upload rejected with 403 Forbidden: " +
                                 std::string(200, 'x') + " |"))
      << child->out();

  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/bulk/77.3.1");
  EXPECT_EQ(requests[0].body, read_bytes(spool / "studies" / kStudy / "77.3" / "77.3.1.bulk"));
  EXPECT_FALSE(requests[0].headers.at("x-checksum").empty());
  const auto created = cloud.performed("create_message");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].at("blob_signed_id").as_string(), "sid-1");
  EXPECT_TRUE(created[1].at("blob_signed_id").is_null());
  // The refused object stays to be reported.
  EXPECT_EQ(dicom::report::PendingReports(spool / "pending").list().size(), 1u);
}

}  // namespace
}  // namespace vorlent::test
