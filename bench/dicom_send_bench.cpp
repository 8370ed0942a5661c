// Memory of one cloud C-STORE instruction for a large object: an object whose
// pixel data (VORLENT_SEND_BENCH_MB MiB, default 1024) lies in an endpoint's
// spool is rebuilt and sent to DCMTK's storescp (which discards it). Reports
// the process's peak resident set before and after the instruction, and the
// time it took. The object is never in this process's memory except through
// the instruction itself: its bulk file is written a megabyte at a time.
//
//   bench_dicom_send [--benchmark_...]   (one iteration; needs /usr/bin/storescp)
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dicom/outbound.hpp"
#include "support/dicom_peers.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "vorlent-dicom/spool.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

template <typename T>
void le(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A bulk set holding one native value of `n` bytes under 7FE00010, written in pieces.
void write_bulk(const fs::path& path, std::uint64_t n) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string head = "VDBULKS1";
  le<std::uint32_t>(head, 1);
  le<std::uint16_t>(head, 8);
  head += "7FE00010";
  le<std::uint64_t>(head, 17 + n);
  head += "VDBULK01";
  head.push_back('\0');
  le<std::uint64_t>(head, n);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  std::string chunk(1 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
  for (std::uint64_t left = n; left > 0;) {
    const auto piece = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
    out.write(chunk.data(), piece);
    left -= static_cast<std::uint64_t>(piece);
  }
}

void BM_LargeStoreInstruction(benchmark::State& state) {
  const char* mb = std::getenv("VORLENT_SEND_BENCH_MB");
  const std::uint64_t pixels = (mb ? std::strtoull(mb, nullptr, 10) : 1024) * 1024 * 1024;
  vorlent::test::TempDir dir;
  const fs::path dicom_dir = dir / "dicom";
  const std::string study = "1.2.826.0.1.3680043.10.7731.98.1", series = "1.2.826.0.1.3680043.10.7731.98.2",
                    instance = "1.2.826.0.1.3680043.10.7731.98.3";
  write_bulk(vorlent_dicom::spool::Spool(dicom_dir / "endpoint-1").bulk_path(study, series, instance), pixels);
  const std::string metadata = fmt::format(
      R"({{"00020010":{{"vr":"UI","Value":["1.2.840.10008.1.2.1"]}},)"
      R"("00080016":{{"vr":"UI","Value":["1.2.840.10008.5.1.4.1.1.7"]}},"00080018":{{"vr":"UI","Value":["{}"]}},)"
      R"("0020000D":{{"vr":"UI","Value":["{}"]}},"0020000E":{{"vr":"UI","Value":["{}"]}},)"
      R"("00280002":{{"vr":"US","Value":[1]}},"00280100":{{"vr":"US","Value":[8]}},)"
      R"("7FE00010":{{"vr":"OB","BulkDataURI":"dicom-bulk:{}/7FE00010"}}}})",
      instance, study, series, instance);

  vorlent::test::Storescp peer(dir / "received", {"--ignore", "-aet", "STORESCP"});
  if (!vorlent::test::wait_listening(peer.port)) {
    state.SkipWithError("storescp did not start");
    return;
  }
  json::object payload{{"command", "C-STORE"},
                       {"destination", json::object{{"host", "127.0.0.1"},
                                                    {"port", peer.port},
                                                    {"called_ae", "STORESCP"},
                                                    {"calling_ae", "VORLENT"},
                                                    {"timeout", 1800}}},
                       {"metadata", metadata}};
  const json::value message = json::object{{"action", "send_via_dicom_action"}, {"payload", payload}};

  vorlent::testing::Runtime rt;
  const double before = peak_rss_mib();
  std::string answer;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    vorlent::dicom::outbound::Context context{vorlent::dicom::send::HttpClient{}, dicom_dir};
    auto result = rt.run(vorlent::dicom::outbound::handle(message, std::move(context)), std::chrono::minutes(30));
    answer = result ? json::serialize(*result) : "<none>";
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (answer.find(R"("status":"0000")") == std::string::npos) state.SkipWithError(answer.c_str());
  state.counters["object_MiB"] = static_cast<double>(pixels) / (1024.0 * 1024.0);
  state.counters["peak_rss_before_MiB"] = before;
  state.counters["peak_rss_after_MiB"] = peak_rss_mib();
  state.counters["seconds"] = seconds;
}
BENCHMARK(BM_LargeStoreInstruction)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
