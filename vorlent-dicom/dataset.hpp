// Data sets as bytes: encoding an in-memory data set under a transfer syntax,
// reading one back, and the text of a plain element. Used by the SCP and SCU
// roles and by the engine.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorlent-dicom/error.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

namespace vorlent_dicom {

// An owned DCMTK data set.
using Dataset = std::unique_ptr<DcmDataset>;

// The data set alone (no preamble, no file meta) encoded under the transfer
// syntax; trailing NUL and white space of the UID are ignored. Unknown
// transfer syntax: UnsupportedTransferSyntax; a writer failure: DatasetEncode.
boost::system::result<std::string, DicomError> encode_dataset(const DcmDataset& dataset, std::string_view ts_uid);

// The most a deflated data set is inflated to unless the caller says less.
inline constexpr std::uint64_t kMaxInflatedBytes = 512ull * 1024 * 1024;

// Reads a bare data set from bytes under a transfer syntax. Unknown transfer
// syntax: UnsupportedTransferSyntax; a read failure or truncated bytes:
// DatasetDecode with the reader's text; a deflated data set that inflates to
// more than `max_inflated` bytes: TooLarge.
boost::system::result<Dataset, DicomError> decode_dataset(std::string_view bytes, std::string_view ts_uid,
                                                          std::uint64_t max_inflated = kMaxInflatedBytes);

// As decode_dataset, but stops before the first top-level element at or after
// the tag: the elements before it are read, nothing after it is looked at (a
// deflated data set is inflated only as far as that).
boost::system::result<Dataset, DicomError> decode_dataset_head(std::string_view bytes, std::string_view ts_uid,
                                                               std::uint16_t stop_group, std::uint16_t stop_element,
                                                               std::uint64_t max_inflated = kMaxInflatedBytes);

// Checks, without building the data set, that every declared length of the
// data set fits the bytes present (a deflated one: that it inflates whole to at
// most `max_inflated` bytes, else TooLarge). The data set's size as read.
boost::system::result<std::uint64_t, DicomError> check_dataset(std::string_view bytes, std::string_view ts_uid,
                                                               std::uint64_t max_inflated = kMaxInflatedBytes);

// Fills the buffer it is given with the next deflated bytes and says how many
// it put there; 0 once they are all read.
using ReadDeflated = std::function<boost::system::result<std::size_t, DicomError>(std::span<std::uint8_t>)>;
// Takes the next inflated bytes.
using WriteInflated = std::function<boost::system::result<void, DicomError>(std::span<const std::uint8_t>)>;

// A deflated data set inflated a piece at a time, never whole in memory (two
// buffers of 256 KiB): what comes out goes to `write` in order. At most
// `max_inflated` bytes come out (TooLarge beyond, with the count check_dataset
// gives); a stream that is damaged or stops short is DatasetDecode; a fault of
// `read` or `write` is returned as it is. The inflated size.
boost::system::result<std::uint64_t, DicomError> inflate_dataset(const ReadDeflated& read, const WriteInflated& write,
                                                                 std::uint64_t max_inflated = kMaxInflatedBytes);

// Text of an element (several values joined by a backslash; a UN or OB value
// taken as the raw text it holds) with trailing NUL bytes and spaces removed; nothing when it is missing, not a plain value, or
// empty after trimming.
std::optional<std::string> string_of(const DcmDataset& dataset, std::uint16_t group, std::uint16_t element);

}  // namespace vorlent_dicom
