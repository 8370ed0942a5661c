/*
 * Builds the list of SOP classes an SCP offers from its configured classes, adding the Find and
 * Move models that its query and retrieve flags switch on, and checks a calling AE title against
 * the list of admitted titles.
 */
#include "vorlent-dicom/assoc/settings.hpp"

#include <algorithm>

#include "protocol/ascii.hpp"
#include "vorlent-dicom/uid.hpp"

namespace vorlent_dicom::assoc {

namespace {
// The linear search keeps each UID once, so a class that is configured and is also a query or
// retrieve model appears a single time.
void add_missing(std::vector<std::string>& list, std::string_view uid) {
  if (std::find(list.begin(), list.end(), uid) == list.end()) list.emplace_back(uid);
}
}  // namespace

std::vector<std::string> ScpSettings::sop_classes() const {
  auto list = uid::accepted_sop_classes(accepted_sop_classes);
  if (answers_queries) {
    add_missing(list, uid::kStudyRootFind);
    add_missing(list, uid::kPatientRootFind);
  }
  if (answers_retrievals) {
    add_missing(list, uid::kStudyRootMove);
    add_missing(list, uid::kPatientRootMove);
  }
  return list;
}

bool ScpSettings::admits(std::string_view calling_ae_title) const {
  if (accepted_calling_ae_titles.empty()) return true;
  namespace ascii = vorlent::protocol::ascii;
  const std::string_view caller = ascii::trim_white_space(calling_ae_title);
  return std::any_of(accepted_calling_ae_titles.begin(), accepted_calling_ae_titles.end(),
                     [&](const std::string& t) { return ascii::trim_white_space(t) == caller; });
}

}  // namespace vorlent_dicom::assoc
