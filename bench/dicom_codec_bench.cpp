// DICOM codec throughput: the bulk set container of an object with 50 MB of
// pixel data (written, read back), reading the DICOM JSON metadata of a
// typical image object, and rebuilding a 50 MB object into a Part-10 file.
#include <benchmark/benchmark.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "vorlent-dicom/codec/assemble.hpp"
#include "vorlent-dicom/codec/bulk.hpp"
#include "vorlent-dicom/codec/dicom_json.hpp"

namespace {

namespace codec = vorlent_dicom::codec;
// 50 MiB, or 52,428,800 bytes, used both as the pixel size and as the byte count for throughput.
constexpr std::size_t kPixels = 50u * 1024 * 1024;

codec::BulkSet pixel_set() {
  codec::BulkSet set;
  codec::Bytes pixels(kPixels);
  // The bytes repeat 0 to 255 through the cast to uint8_t.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
  // The single value sits under the pixel data tag as a native value.
  set.insert("7FE00010", codec::BulkValue(codec::BulkValue::Native{std::move(pixels)}));
  return set;
}

// For scale: one copy of the pixel bytes into fresh memory, the least any
// container write or read costs on this machine.
void BM_CopyBaseline(benchmark::State& state) {
  // The vector is filled with 7, and the loop copies it once per iteration into a new vector.
  const codec::Bytes pixels(kPixels, 7);
  for (auto _ : state) {
    codec::Bytes copy(pixels.begin(), pixels.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixels));
}
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond);

void BM_BulkSetEncode(benchmark::State& state) {
  const auto set = pixel_set();
  // DoNotOptimize keeps each fresh encoding from being discarded unused.
  for (auto _ : state) benchmark::DoNotOptimize(set.encode());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixels));
}
BENCHMARK(BM_BulkSetEncode)->Unit(benchmark::kMillisecond);

void BM_BulkSetDecode(benchmark::State& state) {
  // The set is encoded once before the loop, so only decoding is timed.
  const auto bytes = pixel_set().encode();
  for (auto _ : state) benchmark::DoNotOptimize(codec::BulkSet::decode(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixels));
}
BENCHMARK(BM_BulkSetDecode)->Unit(benchmark::kMillisecond);

// The metadata of a CT-like image: about 80 elements with a few sequences.
std::string image_metadata() {
  std::string json = R"({"00020010":{"vr":"UI","Value":["1.2.840.10008.1.2.1"]},)"
                     R"("00080016":{"vr":"UI","Value":["1.2.840.10008.5.1.4.1.1.2"]},)"
                     R"("00080018":{"vr":"UI","Value":["1.2.826.0.1.3680043.10.7731.5.1.2.3.4.5.6"]},)"
                     R"("00100010":{"vr":"PN","Value":[{"Alphabetic":"Doe^Jane"}]},)"
                     R"("00280030":{"vr":"DS","Value":[0.488281,0.488281]},)"
                     R"("00081140":{"vr":"SQ","Value":[)";
  for (int i = 0; i < 8; ++i) {
    // The comma goes before every item but the first, giving eight sequence items.
    json += (i ? "," : "") + std::string(R"({"00081150":{"vr":"UI","Value":["1.2.840.10008.5.1.4.1.1.2"]},)"
                                         R"("00081155":{"vr":"UI","Value":["1.2.3.4.5.6.7.8.9.)") +
            std::to_string(i) + R"("]}})";
  }
  json += "]}";
  for (int i = 0; i < 70; ++i) {
    char key[9];
    // Keys run from 00191000 to 00191045. key holds eight hex digits and the terminating NUL.
    std::snprintf(key, sizeof key, "0019%04X", 0x1000 + i);
    json += std::string(",\"") + key + R"(":{"vr":"LO","Value":["value )" + std::to_string(i) + R"("]})";
  }
  // Pixel data is referenced by a BulkDataURI rather than inlined. This closes the object, giving
  // 77 top-level elements in all.
  json += R"(,"7FE00010":{"vr":"OW","BulkDataURI":"dicom-bulk:1.2.3/7FE00010"}})";
  return json;
}

void BM_ReadMetadata(benchmark::State& state) {
  const std::string json = image_metadata();
  for (auto _ : state) benchmark::DoNotOptimize(codec::dataset_from_json(json));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
  // doc_bytes reports the size of the metadata document alongside the throughput.
  state.counters["doc_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_ReadMetadata);

void BM_AssembleToFile50MB(benchmark::State& state) {
  codec::AssembleInput input;
  input.metadata = image_metadata();
  auto set = pixel_set();
  // The assembler gets the pixel value from the set under the same tag that the metadata's
  // BulkDataURI names.
  input.bulk_values.emplace("7FE00010", *set.find("7FE00010"));
  // The process id in the file name keeps concurrent runs from writing the same file.
  const auto path = std::filesystem::temp_directory_path() / ("vorlent-bench-" + std::to_string(::getpid()) + ".dcm");
  for (auto _ : state) {
    // Each iteration writes the same path again.
    auto size = codec::assemble_to_file(input, path);
    if (!size) state.SkipWithError(size.error().to_string().c_str());
  }
  std::filesystem::remove(path);
  // Throughput counts only the pixel bytes, not the metadata or file headers.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixels));
}
BENCHMARK(BM_AssembleToFile50MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
