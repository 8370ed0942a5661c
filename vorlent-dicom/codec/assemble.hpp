// Rebuilding an object from its DICOM JSON metadata and its bulk values, and
// writing it as a Part-10 file.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorlent-dicom/codec/bulk.hpp"
#include "vorlent-dicom/codec/dicom_json.hpp"
#include "vorlent-dicom/error.hpp"

class DcmDataset;

namespace vorlent_dicom::codec {

// What one object is rebuilt from.
struct AssembleInput {
  // A DICOM JSON object; elements whose bytes travel as bulk carry a
  // "BulkDataURI" instead of a value, and are found in bulk_values by their key
  // (in a sequence item, by their path: see extract_bulk).
  std::string metadata;
  std::unordered_map<std::string, BulkValue> bulk_values;
  // The caller's transfer syntax UID; empty for none. One named in the
  // metadata's (0002,0010) wins.
  std::string transfer_syntax;
};

// Implementation Class UID and Version Name of the Part-10 files we write.
inline constexpr const char* kImplementationClassUid = "1.2.826.0.1.3680043.10.7731.1";
inline constexpr const char* kImplementationVersionName = "VORLENT_APP_1";

// The data set: the metadata (without (0002,0010) and the bulk references) read
// as DICOM JSON, with each referenced bulk value put in place. File meta
// elements (group 0002) are left out of it. Fails when the transfer syntax is
// unknown, too.
boost::system::result<std::unique_ptr<DcmDataset>, DicomError> assemble(const AssembleInput& input);

// (key, "BulkDataURI" text) of every element of the metadata that names bulk,
// at any depth: in sequence items too, keyed by their path as extract_bulk
// keys them ("00880200/0/7FE00010"). Parents before their items' elements.
std::vector<std::pair<std::string, std::string>> bulk_references(const JsonNode& metadata);

// The transfer syntax the object is written in: the metadata's, else the
// caller's, else a DatasetDecode fault.
boost::system::result<std::string, DicomError> transfer_syntax_uid(const AssembleInput& input);

// Assembles the object and writes it as a Part-10 file at path (folders made as
// needed), the data set as it stands, never transcoded; returns the file's size.
boost::system::result<std::uint64_t, DicomError> assemble_to_file(const AssembleInput& input,
                                                                  const std::filesystem::path& path);

// What one object is rebuilt from when its bulk values lie in a bulk set file:
// the metadata as parsed once, and the referenced values located in the file.
struct LocatedInput {
  JsonNode metadata;  // a DICOM JSON object, as parse_json gives it
  std::shared_ptr<const OpenFile> bulk_file;  // where the located values lie; null when none are
  std::unordered_map<std::string, LocatedValue> bulk_values;
  std::string transfer_syntax;  // as AssembleInput's
};

// A Part-10 file as written, and what identifies its object.
struct WrittenObject {
  std::uint64_t size = 0;            // the file's length
  std::uint64_t dataset_offset = 0;  // where its data set begins (after preamble, "DICM" and meta group)
  std::string sop_class;             // (0002,0002) as written
  std::string sop_instance;          // (0002,0003) as written
  std::string transfer_syntax;       // (0002,0010) as written
};

// assemble_to_file with the bulk values read from their file while the object
// is written: each value goes from the bulk file to the Part-10 file through a
// 64 KiB buffer, so memory holds the metadata's elements and no value (bulk
// given a text VR excepted, which is read whole). The file's bytes, faults and
// texts are those of assemble_to_file with the same values in memory; a bulk
// file that cannot be read while writing is SpoolIo.
boost::system::result<WrittenObject, DicomError> assemble_located_to_file(LocatedInput input,
                                                                          const std::filesystem::path& path);

}  // namespace vorlent_dicom::codec
