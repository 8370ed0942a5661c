// Memory of reporting one large received object: an object whose native pixel
// data is VORLENT_REPORT_BENCH_MB MiB (default 600) lies in an endpoint's spool
// as the C-STORE SCP leaves it, and the reporter reports it once (render, bulk
// file, manifest line, message to a local backend). Reports the growth of the
// process's peak resident set over the report, and the time it took. The object
// is written a megabyte at a time, so it is never in this process's memory
// except through the report itself.
//
//   bench_dicom_report [--benchmark_...]   (one iteration; Linux: reads /proc/self/status)
//
// BM_Backlog/devices: a journal of VORLENT_BACKLOG_BENCH_OBJECTS (default 16,000)
// pending records of small objects in the spool, as a long outage leaves it, is
// reported by the reporter task to a local backend, with 0 or 4 devices storing
// small objects without pause meanwhile (keep + submit, as the SCP does);
// reports the backlog records reported per second and the devices' objects
// reported per second.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

std::shared_ptr<vorlent::config::EndpointConfig> backlog_config() {
  auto config = std::make_shared<vorlent::config::EndpointConfig>();
  config->id = "ep-1";
  config->format = "dicom";
  config->dicom.emplace();
  config->dicom->ae_title = "VORLENT";
  return config;
}

void BM_Backlog(benchmark::State& state) {
  const char* objects_env = std::getenv("VORLENT_BACKLOG_BENCH_OBJECTS");
  const std::size_t objects = objects_env ? std::strtoull(objects_env, nullptr, 10) : 16000;
  const int devices = static_cast<int>(state.range(0));
  vorlent::test::TempDir dir;
  auto spool = std::shared_ptr<const vorlent_dicom::spool::Spool>(*vorlent_dicom::spool::Spool::open(dir / "spool"));
  const std::string backlog_association = "0a00000000000001";
  {
    std::filesystem::create_directories(dir / "spool" / "pending");
    std::FILE* out = std::fopen((dir / "spool" / "pending" / report::PendingReports::kJournalName).c_str(), "w");
    for (std::size_t i = 0; i < objects; ++i) {
      const std::string sop = fmt::format("1.2.826.0.1.3680043.8.498.{}", 1000000 + i);
      auto ds = vorlent::test::report::base_dataset(sop, "1.2.826.0.1.3680043.8.498.7", "1.2.826.0.1.3680043.8.498.7.1");
      const auto o =
          vorlent::test::report::store_dataset(*spool, *ds, vorlent::test::report::kExplicitLe, backlog_association);
      const std::string line =
          fmt::format("+{} {}\n", report::PendingReports::name_of(o), report::PendingReports::encode(o));
      std::fwrite(line.data(), 1, line.size(), out);
    }
    std::fclose(out);
  }
  std::vector<vorlent_dicom::StoredObject> stored;
  for (int d = 0; d < devices; ++d) {
    const std::string sop = fmt::format("1.2.826.0.1.3680043.8.499.{}", d);
    auto ds = vorlent::test::report::base_dataset(sop, "1.2.826.0.1.3680043.8.499", "1.2.826.0.1.3680043.8.499.1");
    stored.push_back(
        vorlent::test::report::store_dataset(*spool, *ds, vorlent::test::report::kExplicitLe, "18a2f0c4d5e6f708"));
  }
  auto local = std::make_shared<vorlent::backend::LocalBackend>(false, objects * 4 + 100000);
  vorlent::testing::Runtime rt;
  double seconds = 0;
  std::size_t device_reports = 0;
  for (auto _ : state) {
    vorlent::rt::CancellationToken stop;
    report::Options options;
    options.tick = std::chrono::milliseconds(20);
    const auto start = std::chrono::steady_clock::now();
    auto reporter = report::spawn(rt.io.get_executor(), backlog_config(), vorlent::backend::Backend(local), spool,
                                  std::make_shared<vorlent::logging::Logger>(), stop, options);
    std::atomic<bool> storing{true};
    std::vector<std::thread> threads;
    for (const auto& o : stored) {
      threads.emplace_back([&, o] {
        while (storing) {
          if (!reporter->keep(o).has_value()) return;
          rt.run(reporter->submit(o));
        }
      });
    }
    std::size_t backlog_reports = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::minutes(10)) {
      backlog_reports = 0;
      device_reports = 0;
      for (const auto& m : local->captured()) {
        if (m.request_id.starts_with(backlog_association)) ++backlog_reports;
        else ++device_reports;
      }
      if (backlog_reports >= objects) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    storing = false;
    for (auto& t : threads) t.join();
    stop.cancel();
    if (backlog_reports < objects) state.SkipWithError("the backlog was not reported within 10 minutes");
  }
  state.counters["backlog"] = static_cast<double>(objects);
  state.counters["seconds"] = seconds;
  state.counters["backlog_per_s"] = static_cast<double>(objects) / seconds;
  state.counters["device_objects_per_s"] = static_cast<double>(device_reports) / seconds;
}
BENCHMARK(BM_Backlog)->Arg(0)->Arg(4)->ArgName("devices")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
