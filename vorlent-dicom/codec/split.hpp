// Taking the large values out of a data set, to travel apart from its DICOM
// JSON metadata as bulk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorlent-dicom/codec/bulk.hpp"

class DcmItem;

namespace vorlent_dicom::codec {

// One element taken out of a data set.
struct BulkElement {
  std::string key;  // group and element as eight upper-case hexadecimal digits ("7FE00010")
  std::string vr;   // the element's VR code ("OB", "OW", "UN", ...)
  BulkValue value;

  bool operator==(const BulkElement&) const = default;
};

// Removes from the data set's top level (never from sequence items) every
// encapsulated pixel data value, and every OB, OD, OF, OL, OV, OW or UN value
// whose recorded length is at least min_length; returns them in ascending tag
// order.
std::vector<BulkElement> extract_bulk(DcmItem& dataset, std::uint64_t min_length);

// "7FE00010" for (7FE0,0010).
std::string element_key(std::uint16_t group, std::uint16_t element);

}  // namespace vorlent_dicom::codec
