// Objects stored from DCMTK's storescu, the same files in the same run, into:
// our SCP in-process, `vorlent serve --local --format dicom`, `vorlent serve`
// with a cloud-backed DICOM endpoint (the test cloud in this process answers
// every report), DCMTK's storescp and Orthanc: 500 small objects and 20
// objects of 50 MB. Reports objects/s and MB/s. Our SCP syncs every object and
// its folder, and its pending report, before it answers; Orthanc syncs each
// file it writes (SyncStorageArea, on by default); storescp does not sync.
//
// The durable reference: storescp plus the least a durable store costs on the
// same disk. The "Durable" case measures that cost alone in the same run, per
// object of the same size: write, fsync, rename, folder fsync, in a folder
// beside the spools; bench/dicom_store.sh prints the combined rate
// 1 / (1 / storescp + cost) next to the others.
//
// With VORLENT_BEFORE_BINARY set to another build of the executable, both
// serve cases run with it too ("before"), side by side in the same run.
#include <benchmark/benchmark.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "support/child_process.hpp"
#include "support/dicom_peers.hpp"
#include "support/dicom_scp.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"

namespace {

namespace fs = std::filesystem;
namespace vd = vorlent_dicom;
using Clock = std::chrono::steady_clock;

struct Set {
  std::unique_ptr<vorlent::test::TempDir> dir = std::make_unique<vorlent::test::TempDir>();
  std::uint64_t bytes = 0;
  std::size_t count = 0;
};

// `count` Secondary Capture objects with `pixel_bytes` of pixel data each.
Set make_set(std::size_t count, std::size_t pixel_bytes) {
  Set set;
  set.count = count;
  std::vector<Uint8> pixels(pixel_bytes);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint8>(i * 31);
  for (std::size_t i = 0; i < count; ++i) {
    DcmFileFormat file;
    DcmDataset* ds = file.getDataset();
    ds->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, fmt::format("1.2.826.0.1.3680043.10.7731.9.{}.{}", pixel_bytes, i).c_str());
    ds->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.10.7731.9.1");
    ds->putAndInsertString(DCM_SeriesInstanceUID, fmt::format("1.2.826.0.1.3680043.10.7731.9.1.{}", pixel_bytes).c_str());
    ds->putAndInsertString(DCM_PatientName, "BENCH^MARK");
    ds->putAndInsertString(DCM_Modality, "OT");
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds->putAndInsertUint16(DCM_Rows, 1);
    ds->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(std::min<std::size_t>(pixel_bytes, 65535)));
    ds->putAndInsertUint16(DCM_BitsAllocated, 8);
    ds->putAndInsertUint16(DCM_BitsStored, 8);
    ds->putAndInsertUint16(DCM_HighBit, 7);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    ds->putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
    const fs::path path = set.dir->path() / fmt::format("o{:05}.dcm", i);
    if (file.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) throw std::runtime_error("cannot write " + path.string());
    set.bytes += fs::file_size(path);
  }
  return set;
}

// storescu sending the whole folder over one association; seconds taken.
double send_all(const Set& set, unsigned short port, const std::string& called) {
  const auto start = Clock::now();
  std::string out;
  const int rc = vorlent::test::run_tool({"storescu", "-aec", called, "--scan-directories", "127.0.0.1",
                                          std::to_string(port), set.dir->path().string()},
                                         &out, std::chrono::seconds(600));
  if (rc != 0) throw std::runtime_error("storescu failed: " + out);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(benchmark::State& state, const Set& set, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["objects_per_s"] = static_cast<double>(set.count) / seconds;
  state.counters["MB_per_s"] = static_cast<double>(set.bytes) / 1e6 / seconds;
}

const Set& small_set() {
  static const Set set = make_set(500, 2048);
  return set;
}
const Set& large_set() {
  static const Set set = make_set(20, 50'000'000);
  return set;
}

void through_vorlent(benchmark::State& state, const Set& set) {
  for (auto _ : state) {
    vorlent::test::TempDir spool;
    auto settings = std::make_shared<vd::assoc::ScpSettings>(vd::assoc::ScpSettings{*vd::AeTitle::parse("VORLENT")});
    settings->max_pdu_length = 65536;
    vd::assoc::ScpServices services;
    services.settings = settings;
    services.spool = *vd::spool::Spool::open(spool.path());
    vorlent::test::TestScp scp(services);
    report(state, set, send_all(set, scp.port(), "VORLENT"));
    if (scp.reporter().objects().size() != set.count) state.SkipWithError("not every object was stored");
  }
}

void through_storescp(benchmark::State& state, const Set& set) {
  for (auto _ : state) {
    vorlent::test::TempDir out;
    const unsigned short port = vorlent::test::free_tcp_port();
    vorlent::test::ChildProcess storescp("/usr/bin/storescp",
                                         {"--max-pdu", "65536", "-od", out.path().string(), std::to_string(port)},
                                         {{"PATH", "/usr/bin:/bin"}, {"TCP_NODELAY", "1"}});
    vorlent::testing::eventually([&] {
      return vorlent::test::run_tool({"echoscu", "127.0.0.1", std::to_string(port)}) == 0;
    });
    report(state, set, send_all(set, port, "STORESCP"));
  }
}

// The least a durable store costs per object on this disk: each object's bytes
// written to a temporary name, synced, renamed, the folder synced.
void durable_cost(benchmark::State& state, const Set& set) {
  const std::string bytes(static_cast<std::size_t>(set.bytes / set.count), '\x5a');
  for (auto _ : state) {
    vorlent::test::TempDir dir;
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < set.count; ++i) {
      const fs::path temp = dir.path() / fmt::format("o{}.part", i);
      const fs::path final = dir.path() / fmt::format("o{}.dcm", i);
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0 ||
          ::close(fd) != 0 || ::rename(temp.c_str(), final.c_str()) != 0 || ::fsync(folder) != 0) {
        state.SkipWithError("a durable write failed");
        break;
      }
    }
    report(state, set, std::chrono::duration<double>(Clock::now() - start).count());
    ::close(folder);
  }
}

const char* before_binary() {
  const char* path = std::getenv("VORLENT_BEFORE_BINARY");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

// The executable in local DICOM mode, its spool in a private data folder.
void through_serve(benchmark::State& state, const Set& set, const char* binary = VORLENT_BINARY) {
  if (binary == nullptr) {
    state.SkipWithError("VORLENT_BEFORE_BINARY is not set");
    return;
  }
  for (auto _ : state) {
    vorlent::test::TempDir home;
    const unsigned short port = vorlent::test::free_tcp_port();
    vorlent::test::ChildProcess vorlent(binary,
                                        {"serve", "--local", "--format", "dicom", "--port", std::to_string(port)},
                                        vorlent::test::child_env(home.path()));
    vorlent::testing::eventually([&] {
      return vorlent::test::run_tool({"echoscu", "-aec", "VORLENT", "127.0.0.1", std::to_string(port)}) == 0;
    });
    report(state, set, send_all(set, port, "VORLENT"));
  }
}

// The executable with a DICOM endpoint of the test cloud, which takes every report.
void through_cloud(benchmark::State& state, const Set& set, const char* binary = VORLENT_BINARY) {
  if (binary == nullptr) {
    state.SkipWithError("VORLENT_BEFORE_BINARY is not set");
    return;
  }
  for (auto _ : state) {
    vorlent::test::TempDir home;
    vorlent::testing::TestCloud cloud;
    const unsigned short port = vorlent::test::free_tcp_port();
    boost::json::object dicom{{"ae_title", "VORLENT"}, {"max_pdu_length", 65536},
                              {"storage_directory", (home.path() / "spool").string()}};
    boost::json::object endpoint{{"id", "dcm-1"}, {"name", "bench"}, {"format", "dicom"},
                                 {"receiving_tcp_server_port", port}, {"dicom", std::move(dicom)}};
    cloud.reply("fetch_endpoint_config", boost::json::value(std::move(endpoint)));
    cloud.reply("create_message", boost::json::value(boost::json::object{{"id", "m"}}));
    vorlent::test::ChildProcess vorlent(
        binary, {"serve", "--endpoint-id", "dcm-1"},
        vorlent::test::child_env(home.path(), {{"LICENSE_KEY", "bench-key"}, {"ANYCABLE_WEBSOCKET_URL", cloud.url()}}));
    vorlent::testing::eventually(
        [&] { return vorlent::test::run_tool({"echoscu", "-aec", "VORLENT", "127.0.0.1", std::to_string(port)}) == 0; },
        std::chrono::seconds(30));
    const auto start = Clock::now();
    report(state, set, send_all(set, port, "VORLENT"));
    // Every object reported before the endpoint stops; the rate at which objects were both
    // stored and reported, from the first C-STORE.
    const bool reported = vorlent::testing::eventually(
        [&] { return cloud.performed("create_message").size() >= set.count; }, std::chrono::seconds(120));
    if (reported) {
      state.counters["reported_per_s"] =
          static_cast<double>(set.count) / std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
}

void through_orthanc(benchmark::State& state, const Set& set) {
  for (auto _ : state) {
    vorlent::test::TempDir dir;
    vorlent::test::Orthanc orthanc(dir.path(), {}, 65536);
    vorlent::testing::eventually(
        [&] {
          return vorlent::test::run_tool({"echoscu", "-aec", "ORTHANC", "127.0.0.1", std::to_string(orthanc.port)}) == 0;
        },
        std::chrono::seconds(30));
    report(state, set, send_all(set, orthanc.port, "ORTHANC"));
  }
}

void BM_Vorlent_Small(benchmark::State& s) { through_vorlent(s, small_set()); }
void BM_Durable_Small(benchmark::State& s) { durable_cost(s, small_set()); }
void BM_Cloud_Small(benchmark::State& s) { through_cloud(s, small_set()); }
void BM_ServeBefore_Small(benchmark::State& s) { through_serve(s, small_set(), before_binary()); }
void BM_CloudBefore_Small(benchmark::State& s) { through_cloud(s, small_set(), before_binary()); }
void BM_Durable_50MB(benchmark::State& s) { durable_cost(s, large_set()); }
void BM_Cloud_50MB(benchmark::State& s) { through_cloud(s, large_set()); }
void BM_Serve_Small(benchmark::State& s) { through_serve(s, small_set()); }
void BM_Orthanc_Small(benchmark::State& s) { through_orthanc(s, small_set()); }
void BM_Serve_50MB(benchmark::State& s) { through_serve(s, large_set()); }
void BM_Orthanc_50MB(benchmark::State& s) { through_orthanc(s, large_set()); }
void BM_Storescp_Small(benchmark::State& s) { through_storescp(s, small_set()); }
void BM_Vorlent_50MB(benchmark::State& s) { through_vorlent(s, large_set()); }
void BM_Storescp_50MB(benchmark::State& s) { through_storescp(s, large_set()); }

}  // namespace

BENCHMARK(BM_Vorlent_Small)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serve_Small)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServeBefore_Small)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cloud_Small)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloudBefore_Small)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Storescp_Small)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Durable_Small)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Orthanc_Small)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vorlent_50MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serve_50MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cloud_50MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Storescp_50MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Durable_50MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Orthanc_50MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
int main(int argc, char** argv) {
  // DCMTK's tools leave Nagle's algorithm on unless told; our sockets turn it off.
  ::setenv("TCP_NODELAY", "1", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
