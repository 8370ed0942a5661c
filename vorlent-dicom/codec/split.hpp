// Taking the large values out of a data set, to travel apart from its DICOM
// JSON metadata as bulk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofcond.h>

#include "vorlent-dicom/codec/bulk.hpp"
#include "vorlent-dicom/codec/file_stream.hpp"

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

// Removes from the data set every encapsulated pixel data value, at any depth
// (an icon's in a sequence item too), and every OB, OD, OF, OL, OV, OW or UN
// value of its top level whose recorded length is at least min_length; returns
// them in the byte-wise order of their keys (for the top level's, ascending tag
// order). An element in a sequence item is keyed by its path: the sequence's
// key, "/", the item's index from 0, "/", then the element's key
// ("00880200/0/7FE00010"), nested as deep as it lies.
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
  // Each element's key and the shape of its value, in key order.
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

// Takes out of the data set what extract_bulk takes out, without
// copying the values. The data set's transfer syntax (as read) tells the byte
// order of the values left in its file.
TakenBulk take_bulk(DcmDataset& dataset, std::uint64_t min_length);

// A stored object's data set as its report is made of it: read from its file
// with the values longer than the toolkit's read length left there, its bulk
// taken out (take_bulk), values in another character set converted to UTF-8,
// and the rest written as compact DICOM JSON text by the toolkit.
struct ReportedDataSet {
  std::unique_ptr<DcmDataset> dataset;
  TakenBulk bulk;
  std::string json;  // as the toolkit writes it: not always valid UTF-8
};

// Why read_for_report failed: the toolkit's condition, and whether it came
// while reading the data set (else while writing its JSON).
struct ReportReadFailure {
  OFCondition condition;
  bool reading = true;
};

// Reads the data set lying in `span` of `source` under `read_as` (a read fault
// of the file goes to `fault`) for its report; `min_length` as take_bulk's. The
// one reader of what a report holds: a data set the store acknowledges must
// come through here.
boost::system::result<ReportedDataSet, ReportReadFailure> read_for_report(const std::shared_ptr<const OpenFile>& source,
                                                                          FileSpan span, E_TransferSyntax read_as,
                                                                          const StreamFault& fault,
                                                                          std::uint64_t min_length);

// "7FE00010" for (7FE0,0010).
std::string element_key(std::uint16_t group, std::uint16_t element);
// The prefix of the keys of the elements in a sequence's item: "00880200/0/"
// for the first item of the sequence keyed "00880200".
std::string nested_key(std::string_view sequence_key, std::size_t item);

}  // namespace vorlent_dicom::codec
