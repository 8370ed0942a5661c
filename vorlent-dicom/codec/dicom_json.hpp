// Our reader of DICOM JSON (the JSON model of a data set: one member per
// element keyed by its eight hexadecimal digits, with "vr" and "Value",
// "InlineBinary" or nothing), onto the toolkit's data sets.
//
// Numbers keep the text they were written with, so a Decimal String such as
// "-1.00" comes back exactly as the writer gave it. Strings are taken byte for
// byte. Nesting is bounded (kMaxJsonDepth) so that no document can exhaust the
// stack, far above what real objects nest.
#pragma once

#include <boost/system/result.hpp>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class DcmItem;
class DcmDataset;
class DcmElement;

namespace vorlent_dicom::codec {

// JSON nesting allowed: each sequence level takes three (element object,
// "Value" array, item object), so about 330 levels of sequences.
inline constexpr std::size_t kMaxJsonDepth = 1000;

struct JsonMember;

// A JSON value as read.
struct JsonNode {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;                                       // String: its text; Number: its source text
  std::vector<JsonNode> items;                            // Array
  std::vector<JsonMember> members;                        // Object, in document order

  bool is(Kind k) const { return kind == k; }
  // The member under key, or null.
  const JsonNode* find(std::string_view key) const;
  // Removes the member under key, keeping the others' order; false when absent.
  bool erase(std::string_view key);
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

// Parses one JSON text. A repeated key in an object keeps its last value (at
// the place of its first). Faults read "<what> at line <l> column <c>".
boost::system::result<JsonNode, std::string> parse_json(std::string_view text);

// Reads the members of a DICOM JSON object into `item` (a data set or a
// sequence item), replacing elements with the same tag. On a fault the text
// names the element; `item` may then hold some of the elements.
boost::system::result<void, std::string> read_dicom_json(const JsonNode& object, DcmItem& item);

// Parses and reads a whole document into a new data set.
boost::system::result<std::unique_ptr<DcmDataset>, std::string> dataset_from_json(std::string_view text);

// The VR of a standard two-letter upper-case code ("OB", "PN", ...); nothing
// for any other text.
std::optional<DcmEVR> standard_vr(std::string_view code);

// OB, OD, OF, OL, OV, OW or UN: the VRs whose values are bytes.
bool is_binary_vr(DcmEVR vr);

// Puts little-endian value bytes into an element of a binary VR (OB, OD, OF,
// OL, OV, OW, UN); the length must be a whole number of the VR's values. The
// fault text starts with `key`.
boost::system::result<void, std::string> put_binary_value(std::string_view key, DcmEVR vr, std::string_view bytes,
                                                          DcmElement& elem);

}  // namespace vorlent_dicom::codec
