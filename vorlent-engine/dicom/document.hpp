// The DICOM JSON document a received object is reported with: the toolkit's
// JSON of its data set, each bulk value replaced by a reference to it, and the
// object's transfer syntax.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

#include "vorlent-dicom/codec/split.hpp"
#include "vorlent-dicom/error.hpp"

namespace boost::json {
class value;
}

namespace vorlent::dicom {

// Whether every number in a parsed document is finite (a number beyond the
// range of a double reads as an infinity, which JSON cannot write).
bool numbers_finite(const boost::json::value& document);

// The compact UTF-8 document of `json` (the toolkit's JSON of the data set
// without its bulk values; bytes that are not UTF-8 read as Latin-1): each of
// `bulk` as {"vr", "BulkDataURI": "dicom-bulk:<SOP instance>/<key>"} in the
// object that held it (the top level, or the sequence item its key names,
// among the item's members in tag order), and "00020010" with the transfer
// syntax; top-level members sorted by key. A number the parser cannot read
// as a finite one (beyond the range of a double, or with an exponent too large
// to parse) is written as JSON can hold it: a DS or IS value as its text in a
// string, a float the toolkit printed past the largest double as that double.
// DatasetEncode when the text is not a JSON object or holds no item a key names.
boost::system::result<std::string, vorlent_dicom::DicomError> report_document(
    std::string json, const vorlent_dicom::codec::TakenBulk& bulk, std::string_view sop_instance_uid,
    std::string_view transfer_syntax_uid);

}  // namespace vorlent::dicom
