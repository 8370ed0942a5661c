// Taking the large values out of a data set, to travel apart from its DICOM
// JSON metadata as bulk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorlent-dicom/codec/bulk.hpp"

class DcmDataset;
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

// The elements extract_bulk would take, taken out of a data set with their
// values left where the toolkit keeps them: in the file, for a value that a
// read from a file left there (every value longer than the read length), else
// in memory. Nothing is copied until write() reads each value a piece at a time.
class TakenBulk {
 public:
  TakenBulk();
  TakenBulk(TakenBulk&&) noexcept;
  TakenBulk& operator=(TakenBulk&&) noexcept;
  ~TakenBulk();

  bool empty() const { return values_.empty(); }
  // Each element's key and the shape of its value, in ascending tag order.
  const std::vector<StreamedValue>& values() const { return values_; }
  // Each element's VR code, in the same order.
  const std::vector<std::string>& vrs() const { return vrs_; }

  // Writes the "VDBULKS1" container of the values through write_bulk_set:
  // the bytes BulkSet::encode gives for the values extract_bulk copies. Read
  // is the stop when a value's bytes cannot be read (for a value in a file, the
  // stream's fault says why).
  boost::system::result<void, BulkStop> write(const WriteBulk& out) const;

 private:
  friend TakenBulk take_bulk(DcmDataset& dataset, std::uint64_t min_length);
  struct Element;
  bool read(std::size_t index, std::size_t part, std::uint64_t offset, std::span<std::uint8_t> out) const;

  std::vector<StreamedValue> values_;
  std::vector<std::string> vrs_;
  std::vector<Element> elements_;
  struct Reading;
  std::unique_ptr<Reading> reading_;  // the stream of the value being read
};

// Takes out of the data set's top level what extract_bulk takes out, without
// copying the values. The data set's transfer syntax (as read) tells the byte
// order of the values left in its file.
TakenBulk take_bulk(DcmDataset& dataset, std::uint64_t min_length);

// "7FE00010" for (7FE0,0010).
std::string element_key(std::uint16_t group, std::uint16_t element);

}  // namespace vorlent_dicom::codec
