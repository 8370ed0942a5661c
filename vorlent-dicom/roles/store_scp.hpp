// Storage of one received C-STORE object in the spool: written as a Part-10
// file under incoming/, synced, and published by one rename under its study
// and series.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent-dicom/assoc/assembler.hpp"
#include "vorlent-dicom/assoc/upper_layer.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/error.hpp"
#include "vorlent-dicom/spool.hpp"

namespace vorlent_dicom::roles::store_scp {

// Extra free space a store keeps in reserve beyond the object itself.
inline constexpr std::uint64_t kFreeSpaceMargin = 64ull * 1024 * 1024;

}  // namespace vorlent_dicom::roles::store_scp

namespace vorlent_dicom {

// One object stored in the spool.
struct StoredObject {
  std::filesystem::path path;
  std::string sop_class_uid;
  std::string sop_instance_uid;
  std::string study_instance_uid;
  std::string series_instance_uid;
  std::string transfer_syntax_uid;
  std::string association_id;
  std::optional<std::string> move_originator;
  std::optional<std::uint16_t> move_originator_message_id;
  std::uint64_t bytes = 0;
};

namespace roles::store_scp {

// Writes the request's data set (exactly as received) with our file meta,
// syncs it, publishes it by rename and syncs the folder. A data set that was
// written to its .part file as it arrived (request.data_file) is checked there
// and published the same way; one whose writing failed is that failure. A data set in a known
// transfer syntax that does not decode is refused (DatasetDecode), as is a
// deflated one that inflates beyond `max_inflated_bytes` (TooLarge); a failed
// store leaves no .part file. The free-space source can be replaced (tests);
// by default the spool's own.
//
// With `folders_to_sync`, the folders whose entries publish the object are put
// there instead of synced: the caller syncs them (sync_folders) before it
// tells the device, after whatever else it makes durable first (a sync of
// another file that commits the file system's journal leaves them little to do).
boost::system::result<StoredObject, DicomError> store(
    const assoc::DimseMessage& request, const spool::Spool& spool, std::string_view association_id,
    std::span<const assoc::NegotiatedContext> contexts,
    std::optional<std::uint64_t> (*free_bytes)(const spool::Spool&) = nullptr,
    std::uint64_t max_inflated_bytes = kMaxInflatedBytes,
    std::vector<std::filesystem::path>* folders_to_sync = nullptr);

// Syncs the folders store() left to the caller; the first failure.
boost::system::result<void, DicomError> sync_folders(const std::vector<std::filesystem::path>& folders);

// A C-STORE data set larger than this is written to its .part file as it
// arrives, a batch of about this size at a time, instead of being held whole.
inline constexpr std::uint64_t kDataFileBytes = 1024 * 1024;

// The .part file of one C-STORE whose data set is written as it arrives.
class PartialWriter {
 public:
  // Creates (or truncates) the request's .part file in the association's
  // folder and writes the Part-10 header for the transfer syntax. Faults as
  // store's: missing UIDs, SpoolIo, DatasetEncode.
  static boost::system::result<PartialWriter, DicomError> open(const dimse::CommandSet& command,
                                                               std::string_view transfer_syntax,
                                                               const spool::Spool& spool,
                                                               std::string_view association_id);
  PartialWriter() = default;  // no file
  PartialWriter(PartialWriter&& other) noexcept;
  PartialWriter& operator=(PartialWriter&& other) noexcept;
  ~PartialWriter();

  // Appends data-set bytes, keeping the free space store keeps (OutOfResources
  // when the batch and the reserve do not fit; no byte is written then).
  boost::system::result<void, DicomError> append(std::string_view bytes, const spool::Spool& spool,
                                                 std::optional<std::uint64_t> (*free_bytes)(const spool::Spool&));
  // Where the data set lies so far.
  assoc::DataFile file() const { return {path_, header_bytes_, written_}; }

 private:
  PartialWriter(std::filesystem::path path, int fd, std::uint64_t header_bytes)
      : path_(std::move(path)), fd_(fd), header_bytes_(header_bytes) {}
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t header_bytes_ = 0;
  std::uint64_t written_ = 0;
};

// The Part-10 header of an object: preamble, "DICM" and the file meta group.
boost::system::result<std::string, DicomError> file_header(std::string_view sop_class, std::string_view sop_instance,
                                                           std::string_view transfer_syntax);

}  // namespace roles::store_scp
}  // namespace vorlent_dicom
