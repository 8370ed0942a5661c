/*
 * Keeps, per study UID, the sets of series and SOP instance UIDs seen, the byte total and the last
 * arrival time. record feeds it, take_complete hands each finished study out once and marks it,
 * and remove_reported frees the marked entries, after which a later record of the same UID starts
 * a fresh entry.
 */
#include "vorlent-dicom/spool/study.hpp"

namespace vorlent_dicom::spool {

void StudyTracker::record(std::string_view study_uid, std::string_view series_uid,
                          std::string_view sop_instance_uid, std::uint64_t bytes,
                          std::optional<std::uint64_t> expected) {
  auto [it, _] = studies_.try_emplace(std::string(study_uid));
  StudyState& s = it->second;
  s.series.emplace(series_uid);
  // Bytes are added only for a new instance: recording one SOP with 100 and then 200 bytes leaves
  // 100.
  if (s.instances.emplace(sop_instance_uid).second) s.bytes += bytes;
  s.last_seen = now_();
  // A nullopt leaves an earlier expected count in place.
  if (expected) s.expected = expected;
}

std::vector<StudySummary> StudyTracker::take_complete() {
  std::vector<StudySummary> out;
  const auto now = now_();
  for (auto& [uid, s] : studies_) {
    if (s.reported) continue;
    // An expected count of 3 with 3 or more distinct instances is complete at once, before the
    // quiet period; with no expected count only the quiet period can complete it.
    const bool all_arrived = s.expected && s.instances.size() >= *s.expected;
    // A clock reading before last_seen counts as no time elapsed.
    const auto elapsed = now > s.last_seen ? now - s.last_seen : Clock::duration::zero();
    if (!all_arrived && elapsed < quiet_) continue;
    s.reported = true;
    out.push_back(StudySummary{uid, s.series.size(), s.instances.size(), s.bytes});
  }
  return out;
}

void StudyTracker::remove_reported() {
  std::erase_if(studies_, [](const auto& entry) { return entry.second.reported; });
}

}  // namespace vorlent_dicom::spool
