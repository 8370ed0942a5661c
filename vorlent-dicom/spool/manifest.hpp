// A study's manifest: one JSON line per object recorded in the study's folder
// (studies/<study UID>/.manifest.jsonl), only ever appended.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vorlent-dicom/error.hpp"

namespace vorlent_dicom::spool {

enum class Delivery : std::uint8_t { Pending, Delivered, Failed };

// "pending", "delivered" or "failed".
std::string_view delivery_text(Delivery d);

struct ManifestEntry {
  std::string sop_instance_uid;
  std::string sop_class_uid;
  std::string series_instance_uid;
  std::string transfer_syntax_uid;
  std::uint64_t bytes = 0;
  Delivery delivery = Delivery::Pending;
};

class StudyManifest {
 public:
  // The manifest file of one study: the spool's study folder joined with ".manifest.jsonl".
  explicit StudyManifest(std::filesystem::path path) : path_(std::move(path)) {}
  static StudyManifest in_study_dir(const std::filesystem::path& study_dir) {
    return StudyManifest(study_dir / ".manifest.jsonl");
  }

  const std::filesystem::path& path() const { return path_; }

  // Appends one line, creating the study folder and the file when missing. The
  // file is not synced. Failures are SpoolIo with the folder or the file.
  boost::system::result<void, DicomError> append(const ManifestEntry& entry) const;

  // The line written for an entry, without its LF: a compact JSON object with
  // the six keys in fixed order.
  static std::string format_line(const ManifestEntry& entry);

 private:
  std::filesystem::path path_;
};

}  // namespace vorlent_dicom::spool
