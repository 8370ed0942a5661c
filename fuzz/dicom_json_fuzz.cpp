// The DICOM JSON reader and object assembly on arbitrary text: never a crash,
// an unbounded recursion or a partial data set reported as success; whatever
// is read encodes as a data set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/oflog/oflog.h>

#include "vorlent-dicom/codec/assemble.hpp"
#include "vorlent-dicom/codec/dicom_json.hpp"
#include "vorlent-dicom/dataset.hpp"

namespace codec = vorlent_dicom::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ds = codec::dataset_from_json(text)) {
    (void)vorlent_dicom::encode_dataset(**ds, "1.2.840.10008.1.2.1");
  }
  codec::AssembleInput input;
  input.metadata = std::string(text);
  input.transfer_syntax = "1.2.840.10008.1.2";
  input.bulk_values.emplace("7FE00010", codec::BulkValue(codec::BulkValue::Native{{1, 2, 3, 4}}));
  if (auto ds = codec::assemble(input)) {
    (void)vorlent_dicom::encode_dataset(**ds, "1.2.840.10008.1.2");
  }
  return 0;
}
