// One DIMSE command set (group 0000), always encoded in Implicit VR Little
// Endian, and the four response builders of the SCP.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorlent-dicom/error.hpp"

// A forward declaration is enough because ds_ is held through unique_ptr; the special members are
// defined in the source file, where the type is complete.
class DcmDataset;

namespace vorlent_dicom::dimse {

// A (group, element) pair naming one element of the command group.
struct Tag {
  std::uint16_t group;
  std::uint16_t element;
};

namespace tag {
// encode removes any stored group length and writes its own, so setting this tag has no effect on
// the output.
inline constexpr Tag kCommandGroupLength{0x0000, 0x0000};
inline constexpr Tag kAffectedSopClassUid{0x0000, 0x0002};
inline constexpr Tag kCommandField{0x0000, 0x0100};
inline constexpr Tag kMessageId{0x0000, 0x0110};
inline constexpr Tag kMessageIdBeingRespondedTo{0x0000, 0x0120};
inline constexpr Tag kMoveDestination{0x0000, 0x0600};
inline constexpr Tag kPriority{0x0000, 0x0700};
inline constexpr Tag kCommandDataSetType{0x0000, 0x0800};
inline constexpr Tag kStatus{0x0000, 0x0900};
inline constexpr Tag kAffectedSopInstanceUid{0x0000, 0x1000};
inline constexpr Tag kRemainingSuboperations{0x0000, 0x1020};
inline constexpr Tag kCompletedSuboperations{0x0000, 0x1021};
inline constexpr Tag kFailedSuboperations{0x0000, 0x1022};
inline constexpr Tag kWarningSuboperations{0x0000, 0x1023};
inline constexpr Tag kMoveOriginatorAeTitle{0x0000, 0x1030};
inline constexpr Tag kMoveOriginatorMessageId{0x0000, 0x1031};
}  // namespace tag

namespace field {
inline constexpr std::uint16_t kCStoreRq = 0x0001;
inline constexpr std::uint16_t kCFindRq = 0x0020;
inline constexpr std::uint16_t kCMoveRq = 0x0021;
inline constexpr std::uint16_t kCEchoRq = 0x0030;
inline constexpr std::uint16_t kCStoreRsp = 0x8001;
inline constexpr std::uint16_t kCFindRsp = 0x8020;
inline constexpr std::uint16_t kCMoveRsp = 0x8021;
inline constexpr std::uint16_t kCEchoRsp = 0x8030;
inline constexpr std::uint16_t kCCancelRq = 0x0FFF;
}  // namespace field

// CommandDataSetType values: 0x0101 marks a message with no data set, and c_find_rsp uses 0x0000
// when an identifier follows.
inline constexpr std::uint16_t kNoDataSet = 0x0101;
inline constexpr std::uint16_t kDataSetFollows = 0x0000;

// The four C-MOVE sub-operation counts, in wire order.
struct SubOperationCounts {
  // Only sent by c_move_rsp with a pending status (0xFF00 or 0xFF01); otherwise it is ignored.
  std::uint16_t remaining = 0;
  std::uint16_t completed = 0;
  std::uint16_t failed = 0;
  std::uint16_t warning = 0;
  bool operator==(const SubOperationCounts&) const = default;
};

// Value type around an owned DCMTK data set: copies are deep, while moves transfer the pointer.
class CommandSet {
 public:
  CommandSet();
  ~CommandSet();
  CommandSet(CommandSet&&) noexcept;
  CommandSet& operator=(CommandSet&&) noexcept;
  CommandSet(const CommandSet&);
  CommandSet& operator=(const CommandSet&);

  // Reads only Implicit VR Little Endian bytes; errors come back as CommandDecode or
  // UnsupportedTransferSyntax.
  static boost::system::result<CommandSet, DicomError> decode(std::string_view bytes);
  // The group length element (computed here) followed by every other element
  // in ascending tag order.
  boost::system::result<std::string, DicomError> encode() const;

  std::optional<std::string> str_at(Tag t) const;
  // Top-level element as a 16-bit value from US, UL, SS, SL or decimal text; empty when the
  // element is absent, empty, a sequence or out of range.
  std::optional<std::uint16_t> u16_at(Tag t) const;
  boost::system::result<std::uint16_t, DicomError> command_field() const;
  std::pair<std::optional<std::string>, std::optional<std::uint16_t>> move_originator() const;

  // Rvalue-only so they chain on a temporary: CommandSet().with_u16(...).with_uid(...).
  CommandSet with_u16(Tag t, std::uint16_t value) &&;
  CommandSet with_uid(Tag t, std::string_view text) &&;
  CommandSet with_ae(Tag t, std::string_view text) &&;

  // Read-only access to the held data set for callers that need DCMTK directly.
  const DcmDataset& dataset() const { return *ds_; }

 private:
  std::unique_ptr<DcmDataset> ds_;
};

boost::system::result<CommandSet, DicomError> c_echo_rsp(const CommandSet& request, std::uint16_t status);
boost::system::result<CommandSet, DicomError> c_find_rsp(const CommandSet& request, std::uint16_t status,
                                                         bool identifier_follows);
boost::system::result<CommandSet, DicomError> c_move_rsp(const CommandSet& request, std::uint16_t status,
                                                         SubOperationCounts counts);
boost::system::result<CommandSet, DicomError> c_store_rsp(const CommandSet& request, std::uint16_t status);

}  // namespace vorlent_dicom::dimse
