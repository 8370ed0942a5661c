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
#include <memory>

#include "backend.hpp"
#include "dicom/report.hpp"
#include "dicom_report/report_support.hpp"
#include "logging.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "vorlent-dicom/spool/study.hpp"

namespace {

namespace report = vorlent::dicom::report;

void BM_ReportLargeObject(benchmark::State& state) {
  const char* mb = std::getenv("VORLENT_REPORT_BENCH_MB");
  const std::uint32_t pixels = static_cast<std::uint32_t>((mb ? std::strtoull(mb, nullptr, 10) : 600) << 20);
  vorlent::test::TempDir dir;
  auto spool = std::shared_ptr<const vorlent_dicom::spool::Spool>(*vorlent_dicom::spool::Spool::open(dir / "spool"));
  const auto object = vorlent::test::report::store_large_object(*spool, "1.2.826.7.99", pixels);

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

  vorlent::test::report::reset_peak_rss();
  const long before = vorlent::test::report::status_kib("VmRSS:");
  report::Outcome outcome = report::Outcome::Failed;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    outcome = rt.run(report::report_object(object, context, tracker), std::chrono::minutes(30));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const long peak = vorlent::test::report::status_kib("VmHWM:");
  if (outcome != report::Outcome::Reported) state.SkipWithError("the object was not reported");
  state.counters["object_MiB"] = static_cast<double>(object.bytes) / (1024.0 * 1024.0);
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["peak_growth_MiB"] = static_cast<double>(peak - before) / 1024.0;
  state.counters["seconds"] = seconds;
}
BENCHMARK(BM_ReportLargeObject)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
