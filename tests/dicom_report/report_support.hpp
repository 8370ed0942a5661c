// Objects in a test spool as the C-STORE SCP leaves them, for the reporter tests.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/roles/store_scp.hpp"
#include "vorlent-dicom/spool.hpp"

namespace vorlent::test::report {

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

}  // namespace vorlent::test::report
