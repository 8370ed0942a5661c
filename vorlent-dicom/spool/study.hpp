// The studies in progress at one endpoint, to tell when a study may be taken as
// complete: when it holds the instances a caller said to expect, or when it has
// received nothing for the quiet period. Owned and used by one task; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorlent_dicom::spool {

struct StudySummary {
  std::string study_instance_uid;
  std::uint64_t series = 0;
  std::uint64_t instances = 0;
  std::uint64_t bytes = 0;

  bool operator==(const StudySummary&) const = default;
};

class StudyTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` reads the clock; tests pass their own.
  explicit StudyTracker(Clock::duration quiet_period, std::function<Clock::time_point()> now = &Clock::now)
      : quiet_(quiet_period), now_(std::move(now)) {}

  // Records one instance of a study. A SOP instance seen before is counted once,
  // with the size it had first. A given expected count replaces an earlier one.
  void record(std::string_view study_uid, std::string_view series_uid, std::string_view sop_instance_uid,
              std::uint64_t bytes, std::optional<std::uint64_t> expected = std::nullopt);

  // The studies not yet handed out that are complete now; each is marked
  // reported and never handed out again while its entry stays.
  std::vector<StudySummary> take_complete();

  // Drops every study that was handed out.
  void remove_reported();

  std::size_t size() const { return studies_.size(); }

 private:
  struct StudyState {
    std::optional<std::uint64_t> expected;
    Clock::time_point last_seen;
    std::unordered_set<std::string> series;
    std::unordered_set<std::string> instances;
    std::uint64_t bytes = 0;
    bool reported = false;
  };

  Clock::duration quiet_;
  std::function<Clock::time_point()> now_;
  std::unordered_map<std::string, StudyState> studies_;
};

}  // namespace vorlent_dicom::spool
