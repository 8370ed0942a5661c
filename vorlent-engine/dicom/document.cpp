#include "dicom/document.hpp"

#include <fmt/format.h>

#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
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

// How the document's parser reads the text of one JSON number.
enum class Reading {
  Fits,        // as a finite number
  NotFinite,   // as an infinity (a number beyond the range of a double) or NaN
  Unreadable,  // not at all: an exponent too large for the parser ("1e9999999999")
};

// Only a number with an exponent or of more than 300 characters can be
// beyond the range of a double; those are read as the document's parser reads them.
Reading reading_of(std::string_view number) {
  if (number.size() <= 300 && number.find_first_of("eE") == std::string_view::npos) return Reading::Fits;
  boost::system::error_code ec;
  const json::value v = config::json_read::parse_document(number, ec);
  if (ec == json::error::exponent_overflow) return Reading::Unreadable;
  return !ec && v.is_double() && !std::isfinite(v.get_double()) ? Reading::NotFinite : Reading::Fits;
}

// The toolkit's JSON with each number the parser cannot read as a finite one
// written as JSON can hold it: a DS or IS value (valid text beyond the range of
// a double, "1e999") as its text in a JSON string, the form the DICOM JSON
// model gives a value that is no JSON number and the one the toolkit writes
// other such values in; a value of any other VR that reads as an infinity (a
// float at the end of the range, which the toolkit prints past it) as the
// largest finite double of its sign, and one that does not read as its text.
std::string with_finite_numbers(std::string_view text) {
  constexpr std::string_view kLargest = "1.7976931348623157e308";
  std::string out;
  out.reserve(text.size() + 64);
  bool vr_key = false;  // the last string was the key "vr"
  std::string vr;       // the VR of the element being written
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      const std::size_t end = std::min(j + 1, text.size());
      const std::string_view content = text.substr(i + 1, std::min(j, text.size()) - i - 1);
      std::size_t k = end;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\n' || text[k] == '\r' || text[k] == '\t')) ++k;
      if (k < text.size() && text[k] == ':') {
        vr_key = content == "vr";
      } else {
        if (vr_key) vr.assign(content);
        vr_key = false;
      }
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i + 1;
      while (j < text.size() && std::string_view("0123456789+-.eE").find(text[j]) != std::string_view::npos) ++j;
      const std::string_view number = text.substr(i, j - i);
      const Reading reading = reading_of(number);
      if (reading == Reading::Fits) {
        out.append(number);
      } else if (vr == "DS" || vr == "IS" || reading == Reading::Unreadable) {
        out.append(1, '"').append(number).append(1, '"');
      } else {
        if (c == '-') out += '-';
        out.append(kLargest);
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

bool numbers_finite(const json::value& document) {
  std::vector<const json::value*> todo{&document};
  while (!todo.empty()) {
    const json::value* v = todo.back();
    todo.pop_back();
    if (v->is_double() && !std::isfinite(v->get_double())) return false;
    if (v->is_array()) {
      for (const auto& item : v->get_array()) todo.push_back(&item);
    } else if (v->is_object()) {
      for (const auto& member : v->get_object()) todo.push_back(&member.value());
    }
  }
  return true;
}

boost::system::result<std::string, DicomError> report_document(std::string text,
                                                              const vorlent_dicom::codec::TakenBulk& taken,
                                                              std::string_view sop_instance_uid,
                                                              std::string_view transfer_syntax_uid) {
  // A value the toolkit could not convert keeps its bytes: read them as Latin-1.
  if (!protocol::ascii::is_valid_utf8(text)) text = protocol::ascii::log_text(text);

  boost::system::error_code ec;
  json::value doc = config::json_read::parse_document(text, ec);
  if (ec || !numbers_finite(doc)) {
    // A number beyond the range of a double would be written as a token JSON
    // does not have ("Infinity"), one with too large an exponent does not
    // parse: such numbers are written anew.
    const std::string finite = with_finite_numbers(text);
    if (finite != text) {
      ec = {};
      doc = config::json_read::parse_document(finite, ec);
    }
    if (ec) return DicomError::dataset_encode(ec.message());
    if (!numbers_finite(doc)) return DicomError::dataset_encode("a number beyond the range of a double");
  }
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
