// Handing log lines to the line writer from several threads at once: the time per line on the
// logging threads and the heap allocations they make per line (counted on those threads only;
// the writer thread's own work is not in the figures), and the page faults per line of the
// whole process (the writer's threads included).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "log_writer.hpp"

namespace {

thread_local std::size_t allocations = 0;

// Takes the bytes and forgets them.
class Discard final : public vorlent::logging::Destination {
 public:
  void write(std::string_view bytes) override { written.fetch_add(bytes.size(), std::memory_order_relaxed); }
  std::atomic<std::size_t> written{0};
};

vorlent::logging::LineWriter& writer() {
  static auto* w = new vorlent::logging::LineWriter();
  return *w;
}

// Console and file lines alternate, as an endpoint line and its daily file line do.
void BM_AppendLines(benchmark::State& state) {
  static auto console = std::make_shared<Discard>();
  static auto file = std::make_shared<Discard>();
  const std::shared_ptr<vorlent::logging::Destination> to[] = {console, file};
  const std::string line = std::string(static_cast<std::size_t>(state.range(0)) - 1, 'x') + "\n";
  // The thread's first lines register it and size its buffers.
  for (int i = 0; i < 1000; ++i) writer().append(to[i % 2], line);
  const std::size_t before = allocations;
  const auto faults = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_minflt);
  };
  const double faults_before = faults();
  std::size_t n = 0;
  for (auto _ : state) {
    writer().append(to[n % 2], line);
    ++n;
  }
  state.counters["allocs_per_line"] =
      benchmark::Counter(static_cast<double>(allocations - before) / static_cast<double>(n ? n : 1));
  state.counters["faults_per_line"] = benchmark::Counter((faults() - faults_before) / static_cast<double>(n ? n : 1));
  state.SetBytesProcessed(static_cast<std::int64_t>(n * line.size()));
  if (state.thread_index() == 0) writer().flush();
}
BENCHMARK(BM_AppendLines)->Arg(200)->Arg(2400)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
