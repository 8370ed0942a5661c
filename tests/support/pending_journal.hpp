// Journals of pending DICOM reports as a long outage leaves them, for tests and benchmarks.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "dicom/pending.hpp"

namespace vorlent::test {

// The record of the i-th object of a backlog, as a modality's store leaves it: UIDs of
// real length, 512 objects per association and study.
inline vorlent_dicom::StoredObject backlog_object(std::size_t i) {
  vorlent_dicom::StoredObject o;
  const std::string root = "1.2.826.0.1.3680043.8.498.";
  o.sop_class_uid = "1.2.840.10008.5.1.4.1.1.2";
  o.sop_instance_uid = fmt::format("{}{:020}.{}", root, 10000000000000000000ull + i, i % 512);
  o.study_instance_uid = fmt::format("{}{:020}", root, 12000000000000000000ull + i / 512);
  o.series_instance_uid = fmt::format("{}{:020}.1", root, 12000000000000000000ull + i / 512);
  o.transfer_syntax_uid = "1.2.840.10008.1.2.4.70";
  o.association_id = fmt::format("{:016x}", 0x18a2f0c4d5e6f708ull + i / 512);
  o.move_originator = "ARCHIVE";
  o.move_originator_message_id = 7;
  o.bytes = 524288 + i;
  return o;
}

// Writes <folder>/reports.journal with `records` backlog records of which the first
// `reported` were reported, their ends after the records (what a kill -9 half-way
// through a backlog leaves), and syncs it, as the stores that appended the records
// left it: the first sync after a start then has only its own line to write, not
// the whole journal. False when it could not be written.
inline bool write_pending_journal(const std::filesystem::path& folder, std::size_t records, std::size_t reported) {
  using vorlent::dicom::pending::PendingReports;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::FILE* out = std::fopen((folder / PendingReports::kJournalName).c_str(), "w");
  if (out == nullptr) return false;
  bool ok = true;
  for (std::size_t i = 0; i < records; ++i) {
    const auto o = backlog_object(i);
    const std::string line = fmt::format("+{} {}\n", PendingReports::name_of(o), PendingReports::encode(o));
    ok = ok && std::fwrite(line.data(), 1, line.size(), out) == line.size();
  }
  for (std::size_t i = 0; i < reported && i < records; ++i) {
    const std::string line = fmt::format("-{}\n", PendingReports::name_of(backlog_object(i)));
    ok = ok && std::fwrite(line.data(), 1, line.size(), out) == line.size();
  }
  ok = ok && std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  return std::fclose(out) == 0 && ok;
}

}  // namespace vorlent::test
