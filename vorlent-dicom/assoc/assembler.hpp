// Reassembly of one DIMSE message (command set, then an optional data set) from
// the presentation data values of P-DATA-TF PDUs, within the SCP's size limits.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlent-dicom/dimse/command.hpp"
#include "vorlent-dicom/error.hpp"

namespace vorlent_dicom::assoc {

// One presentation data value as the upper layer delivers it; the bytes point
// into the PDU they came in.
struct Pdv {
  std::uint8_t context_id = 0;
  bool command = false;
  bool last = false;
  std::string_view bytes;
};

// Data-set bytes held in memory by every message being assembled in the
// process, and by the messages made from them until those are gone, stay
// within one budget: a fragment that would go beyond it is refused
// (OutOfResources), which ends its association. Peers sending many large
// objects at once cannot make the process hold more than the budget.
inline constexpr std::uint64_t kDefaultDataBudget = 640ull * 1024 * 1024;
// Replaces the budget (tests); returns the previous one.
std::uint64_t set_data_budget(std::uint64_t bytes);
// Bytes counted against the budget now.
std::uint64_t data_in_use();

// A share of the budget, returned when the last holder lets go of it.
class DataShare {
 public:
  DataShare() = default;
  DataShare(const DataShare&) = delete;
  DataShare& operator=(const DataShare&) = delete;
  ~DataShare();
  // Takes `bytes` more when they fit the budget.
  bool take(std::uint64_t bytes);
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
};

// Data-set bytes written to a file as they arrived instead of being held (the
// data set of a large C-STORE goes straight into its .part file).
struct DataFile {
  std::filesystem::path path;
  std::uint64_t offset = 0;  // where the data set begins in the file
  std::uint64_t bytes = 0;   // its length
};

// A whole DIMSE message.
struct DimseMessage {
  dimse::CommandSet command;
  std::optional<std::string> data;
  std::uint8_t context_id = 1;
  // The budget share the data holds.
  std::shared_ptr<const DataShare> share;
  // The data set when it went to a file as it arrived (then `data` is empty),
  // or why writing it there failed (the rest of it was read and dropped).
  std::optional<DataFile> data_file;
  std::optional<DicomError> data_file_error;
};

class MessageAssembler {
 public:
  static constexpr std::uint64_t kMaxCommandBytes = 65536;

  explicit MessageAssembler(std::uint64_t data_limit) : data_limit_(data_limit) {}

  // Adds one fragment. On failure nothing is appended (the context of the first
  // PDV stays recorded). A C-STORE data set beyond the limit is no failure here:
  // the rest of it is dropped as it comes and the message carries TooLarge, so
  // that the store is refused with a status and the association goes on.
  boost::system::result<void, DicomError> push(const Pdv& pdv);
  // Whether the message is whole (true as well for an undecodable command, so
  // that take() reports it).
  bool is_complete() const;
  // The decoded command, the data-set bytes if any were received, and the
  // presentation context id (1 when nothing was pushed).
  boost::system::result<DimseMessage, DicomError> take() &&;

  std::uint64_t data_size() const { return data_.size(); }

  // Moving the data set to a file as it arrives: the decoded command once its
  // last fragment is in (null before, or when it does not decode), the bytes
  // held and not yet written, and what the caller did with them.
  const dimse::CommandSet* command() const { return decoded_ && *decoded_ ? &**decoded_ : nullptr; }
  // Whether that command is a C-STORE-RQ.
  bool is_store() const;
  std::string_view held_data() const { return data_; }
  std::uint8_t context_id() const { return context_.value_or(1); }
  bool writing_to_file() const { return file_.has_value() || file_error_.has_value(); }
  // The held bytes are in `file` now (which holds `written` data bytes in all):
  // they are let go, and later ones are held only until written in turn.
  void wrote_to_file(const DataFile& file);
  // Writing failed: the held bytes and all later data are dropped, and the
  // message carries the error.
  void file_failed(DicomError error);

 private:
  std::uint64_t data_limit_;
  std::uint64_t data_total_ = 0;  // data bytes received, held or written
  std::optional<DataFile> file_;
  std::optional<DicomError> file_error_;
  std::string command_;
  std::string data_;
  std::shared_ptr<DataShare> share_;
  std::optional<std::uint8_t> context_;
  // The command set, decoded once when its last fragment arrives.
  std::optional<boost::system::result<dimse::CommandSet, DicomError>> decoded_;
  bool data_complete_ = false;
  bool data_seen_ = false;
};

}  // namespace vorlent_dicom::assoc
