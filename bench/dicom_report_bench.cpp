// Memory of reporting one large received object: an object whose native pixel
// data is VORLENT_REPORT_BENCH_MB MiB (default 600) lies in an endpoint's spool
// as the C-STORE SCP leaves it, and the reporter reports it once (render, bulk
// file, manifest line, message to a local backend). Reports the growth of the
// process's peak resident set over the report, and the time it took. The object
// is written a megabyte at a time, so it is never in this process's memory
// except through the report itself.
//
//   bench_dicom_report [--benchmark_...]   (one iteration; Linux: reads /proc/self/status)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "backend.hpp"
#include "dicom/report.hpp"
#include "dicom_report/report_support.hpp"
#include "logging.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "vorlent-dicom/spool/study.hpp"

namespace {

namespace fs = std::filesystem;
namespace report = vorlent::dicom::report;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// The spool's object with `pixel_bytes` of native OW pixel data after a few small elements.
vorlent_dicom::StoredObject large_object(const vorlent_dicom::spool::Spool& spool, std::uint32_t pixel_bytes) {
  auto ds = vorlent::test::report::base_dataset("1.2.826.7.99.3", "1.2.826.7.99.1", "1.2.826.7.99.2");
  auto o = vorlent::test::report::store_dataset(spool, *ds, vorlent::test::report::kExplicitLe, "18a2f0c4d5e6f708");
  std::ofstream out(o.path, std::ios::binary | std::ios::app);
  std::string head = {'\xE0', '\x7F', '\x10', '\x00', 'O', 'W', '\0', '\0'};
  for (int i = 0; i < 4; ++i) head.push_back(static_cast<char>(pixel_bytes >> (8 * i)));
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  std::string chunk(1 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 + (i >> 12));
  for (std::uint32_t left = pixel_bytes; left > 0;) {
    const auto piece = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(chunk.size()));
    out.write(chunk.data(), piece);
    left -= piece;
  }
  out.close();
  o.bytes = fs::file_size(o.path);
  return o;
}

void BM_ReportLargeObject(benchmark::State& state) {
  const char* mb = std::getenv("VORLENT_REPORT_BENCH_MB");
  const std::uint32_t pixels = static_cast<std::uint32_t>((mb ? std::strtoull(mb, nullptr, 10) : 600) << 20);
  vorlent::test::TempDir dir;
  auto spool = std::shared_ptr<const vorlent_dicom::spool::Spool>(*vorlent_dicom::spool::Spool::open(dir / "spool"));
  const auto object = large_object(*spool, pixels);

  auto config = std::make_shared<vorlent::config::EndpointConfig>();
  config->id = "ep-1";
  config->format = "dicom";
  config->dicom.emplace();
  config->dicom->ae_title = "VORLENT";
  config->dicom->max_upload_bytes = std::uint64_t{4} << 30;
  auto local = std::make_shared<vorlent::backend::LocalBackend>();
  report::Context context{config, vorlent::backend::Backend(local), spool,
                          std::make_shared<vorlent::logging::Logger>(), {}, {}};
  vorlent_dicom::spool::StudyTracker tracker(std::chrono::minutes(1));
  vorlent::testing::Runtime rt;

  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak starts again from here (where the kernel allows it)
  }
  const long before = status_kib("VmRSS:");
  report::Outcome outcome = report::Outcome::Failed;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    outcome = rt.run(report::report_object(object, context, tracker), std::chrono::minutes(30));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const long peak = status_kib("VmHWM:");
  if (outcome != report::Outcome::Reported) state.SkipWithError("the object was not reported");
  state.counters["object_MiB"] = static_cast<double>(object.bytes) / (1024.0 * 1024.0);
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["peak_growth_MiB"] = static_cast<double>(peak - before) / 1024.0;
  state.counters["seconds"] = seconds;
}
BENCHMARK(BM_ReportLargeObject)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
