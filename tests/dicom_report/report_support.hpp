// Objects in a test spool as the C-STORE SCP leaves them, for the reporter tests.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "support/temp_dir.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/roles/store_scp.hpp"
#include "vorlent-dicom/spool.hpp"

namespace vorlent::test::report {

// The member names of `o`, in its order.
inline std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

inline constexpr const char* kExplicitLe = "1.2.840.10008.1.2.1";
inline constexpr const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";

inline std::unique_ptr<DcmDataset> base_dataset(const std::string& sop, const std::string& study,
                                                const std::string& series) {
  auto ds = std::make_unique<DcmDataset>();
  ds->putAndInsertString(DCM_SOPClassUID, kSecondaryCapture);
  ds->putAndInsertString(DCM_SOPInstanceUID, sop.c_str());
  ds->putAndInsertString(DCM_StudyInstanceUID, study.c_str());
  ds->putAndInsertString(DCM_SeriesInstanceUID, series.c_str());
  ds->putAndInsertString(DCM_PatientName, "Doe^Jane");
  return ds;
}

// Writes the data set as a published Part-10 object of the spool.
inline vorlent_dicom::StoredObject store_dataset(const vorlent_dicom::spool::Spool& spool, DcmDataset& ds,
                                                 const std::string& ts, const std::string& association_id) {
  auto sop = vorlent_dicom::string_of(ds, 0x0008, 0x0018).value_or("");
  auto study = vorlent_dicom::string_of(ds, 0x0020, 0x000D).value_or(sop);
  auto series = vorlent_dicom::string_of(ds, 0x0020, 0x000E).value_or(sop);
  auto data = vorlent_dicom::encode_dataset(ds, ts);
  auto header = vorlent_dicom::roles::store_scp::file_header(kSecondaryCapture, sop, ts);
  if (!data || !header) throw std::runtime_error("cannot encode the test object");
  vorlent_dicom::StoredObject o;
  o.path = spool.object_path(study, series, sop);
  std::filesystem::create_directories(o.path.parent_path());
  write_bytes(o.path, *header + *data);
  o.sop_class_uid = kSecondaryCapture;
  o.sop_instance_uid = sop;
  o.study_instance_uid = study;
  o.series_instance_uid = series;
  o.transfer_syntax_uid = ts;
  o.association_id = association_id;
  o.bytes = std::filesystem::file_size(o.path);
  return o;
}

// An object of the spool whose native OW pixel data is `pixel_bytes` long (even),
// after a few small elements; the pixel data is written a megabyte at a time, so
// the object is never in memory.
inline vorlent_dicom::StoredObject store_large_object(const vorlent_dicom::spool::Spool& spool, const std::string& sop,
                                                      std::uint32_t pixel_bytes) {
  auto ds = base_dataset(sop, sop + ".1", sop + ".2");
  auto o = store_dataset(spool, *ds, kExplicitLe, "18a2f0c4d5e6f708");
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
  o.bytes = std::filesystem::file_size(o.path);
  return o;
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when absent.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// Starts the process's peak resident set again from here, where the kernel allows it.
inline void reset_peak_rss() {
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5";
}

}  // namespace vorlent::test::report
