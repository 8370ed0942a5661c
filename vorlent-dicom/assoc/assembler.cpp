#include "vorlent-dicom/assoc/assembler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace vorlent_dicom::assoc {

namespace {

std::atomic<std::uint64_t> g_budget{kDefaultDataBudget};
std::atomic<std::uint64_t> g_in_use{0};

}  // namespace

std::uint64_t set_data_budget(std::uint64_t bytes) { return g_budget.exchange(bytes); }

std::uint64_t data_in_use() { return g_in_use.load(); }

DataShare::~DataShare() {
  if (bytes_ > 0) g_in_use.fetch_sub(bytes_);
}

bool DataShare::take(std::uint64_t bytes) {
  std::uint64_t now = g_in_use.load();
  do {
    if (bytes > g_budget.load() || now > g_budget.load() - bytes) return false;
  } while (!g_in_use.compare_exchange_weak(now, now + bytes));
  bytes_ += bytes;
  return true;
}

boost::system::result<void, DicomError> MessageAssembler::push(const Pdv& pdv) {
  if (context_ && *context_ != pdv.context_id) {
    return DicomError::malformed_pdu(
        fmt::format("presentation context changed mid-message, {} then {}", *context_, pdv.context_id));
  }
  context_ = pdv.context_id;
  if (!pdv.command) {
    const std::uint64_t total = data_total_ + pdv.bytes.size();
    if (total > data_limit_ && !file_error_) {
      // An object too large is refused with a status and the association goes on: the
      // rest of it is read and dropped. Any other message that large ends the association.
      if (!is_store()) return DicomError::too_large(total, data_limit_);
      file_failed(DicomError::too_large(total, data_limit_));
    }
    if (file_error_) {
      // Dropped: the store has failed already; the message is read to its end.
      data_total_ = total;
      data_seen_ = true;
      if (pdv.last) data_complete_ = true;
      return {};
    }
    const std::uint64_t held = data_.size() + pdv.bytes.size();
    if (!share_) share_ = std::make_shared<DataShare>();
    // The budget counts what is allocated: the buffer grows by doubling, and
    // the share takes each growth before it happens.
    if (held > data_.capacity()) {
      const std::uint64_t grown = std::max<std::uint64_t>(held, std::uint64_t{data_.capacity()} * 2);
      const std::uint64_t more = grown - std::max<std::uint64_t>(data_.capacity(), share_->bytes());
      if (grown > share_->bytes() && !share_->take(more)) {
        const std::uint64_t budget = g_budget.load();
        const std::uint64_t used = g_in_use.load();
        return DicomError::out_of_resources(budget > used ? budget - used : 0, more);
      }
      data_.reserve(grown);
    }
    data_seen_ = true;
    data_total_ = total;
    data_.append(pdv.bytes);
    if (pdv.last) data_complete_ = true;
  } else {
    const std::uint64_t total = command_.size() + pdv.bytes.size();
    if (total > kMaxCommandBytes) {
      return DicomError::malformed_pdu(
          fmt::format("command set of {} bytes exceeds the {} byte limit", total, kMaxCommandBytes));
    }
    command_.append(pdv.bytes);
    if (pdv.last) decoded_.emplace(dimse::CommandSet::decode(command_));
  }
  return {};
}

bool MessageAssembler::is_store() const {
  const dimse::CommandSet* cmd = command();
  if (cmd == nullptr) return false;
  auto field = cmd->command_field();
  return field && *field == dimse::field::kCStoreRq;
}

bool MessageAssembler::is_complete() const {
  if (!decoded_) return false;
  const auto& cmd = *decoded_;
  if (!cmd) return true;
  auto type = cmd->u16_at(dimse::tag::kCommandDataSetType);
  if (!type || *type == dimse::kNoDataSet) return true;
  return data_complete_;
}

boost::system::result<DimseMessage, DicomError> MessageAssembler::take() && {
  if (!decoded_) decoded_.emplace(dimse::CommandSet::decode(command_));
  auto& cmd = *decoded_;
  if (!cmd) return cmd.error();
  DimseMessage out{std::move(*cmd), std::nullopt, context_.value_or(1), std::move(share_), std::move(file_),
                   std::move(file_error_)};
  if (data_seen_ && !data_.empty() && !out.data_file && !out.data_file_error) out.data = std::move(data_);
  command_.clear();
  command_.shrink_to_fit();
  decoded_.reset();
  data_ = std::string();
  return out;
}

void MessageAssembler::wrote_to_file(const DataFile& file) {
  file_ = file;
  data_.clear();  // the buffer (and its share of the budget) is kept for what comes next
}

void MessageAssembler::file_failed(DicomError error) {
  file_error_ = std::move(error);
  data_ = std::string();
  share_.reset();
}

}  // namespace vorlent_dicom::assoc
