#include "dicom/document.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <vector>

#include "config/json_read.hpp"
#include "protocol/ascii.hpp"

namespace vorlent::dicom {

namespace json = boost::json;
using vorlent_dicom::DicomError;

namespace {

// The members of a JSON object in ascending order of their keys.
void sort_members(json::object& members) {
  std::vector<std::string> keys;
  keys.reserve(members.size());
  for (const auto& kv : members) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  json::object sorted;
  sorted.reserve(keys.size());
  for (const auto& key : keys) sorted.emplace(key, std::move(members.at(key)));
  members = std::move(sorted);
}

// The element's own key: the last eight characters of a bulk key.
std::string tag_of(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// The document's object that holds the bulk element of `key`: the top level,
// or the sequence item its path ("00880200/0/7FE00010") names; null when the
// document holds no such item.
json::object* item_of(json::object& top, std::string_view key) {
  json::object* at = &top;
  for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/')) {
    const std::string_view sequence = key.substr(0, slash);
    key.remove_prefix(slash + 1);
    slash = key.find('/');
    if (slash == std::string_view::npos) return nullptr;
    std::size_t index = 0;
    for (char c : key.substr(0, slash)) index = index * 10 + static_cast<std::size_t>(c - '0');
    key.remove_prefix(slash + 1);
    json::value* element = at->if_contains(sequence);
    json::value* items = element != nullptr && element->is_object() ? element->as_object().if_contains("Value") : nullptr;
    if (items == nullptr || !items->is_array() || index >= items->as_array().size()) return nullptr;
    json::value& item = items->as_array()[index];
    if (!item.is_object()) return nullptr;
    at = &item.as_object();
  }
  return at;
}

}  // namespace

boost::system::result<std::string, DicomError> report_document(std::string text,
                                                              const vorlent_dicom::codec::TakenBulk& taken,
                                                              std::string_view sop_instance_uid,
                                                              std::string_view transfer_syntax_uid) {
  // A value the toolkit could not convert keeps its bytes: read them as Latin-1.
  if (!protocol::ascii::is_valid_utf8(text)) text = protocol::ascii::log_text(text);

  boost::system::error_code ec;
  json::value doc = config::json_read::parse_document(text, ec);
  if (ec) return DicomError::dataset_encode(ec.message());
  if (!doc.is_object()) return DicomError::dataset_encode("DICOM JSON for a data set must be an object");
  json::object& members = doc.as_object();

  for (std::size_t i = 0; i < taken.values().size(); ++i) {
    const auto& value = taken.values()[i];
    json::object ref;
    ref["vr"] = taken.vrs()[i];
    ref["BulkDataURI"] = fmt::format("dicom-bulk:{}/{}", sop_instance_uid, value.key);
    json::object* item = item_of(members, value.key);
    if (item == nullptr) return DicomError::dataset_encode(fmt::format("no sequence item holds {}", value.key));
    (*item)[tag_of(value.key)] = std::move(ref);
    if (item != &members) sort_members(*item);  // the writer's order, tag by tag
  }
  json::object ts_member;
  ts_member["vr"] = "UI";
  ts_member["Value"] = json::array{json::string(transfer_syntax_uid)};
  members["00020010"] = std::move(ts_member);

  sort_members(members);
  return json::serialize(members);
}

}  // namespace vorlent::dicom
