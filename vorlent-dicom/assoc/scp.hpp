// The SCP side of one association from an imaging device: negotiation with the
// endpoint's acceptance settings, admission of the calling AE title, then C-ECHO,
// C-STORE, C-FIND and C-MOVE served one after the other until release or abort.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlent-dicom/assoc/events.hpp"
#include "vorlent-dicom/assoc/settings.hpp"
#include "vorlent-dicom/assoc/upper_layer.hpp"
#include "vorlent-dicom/dimse/command.hpp"
#include "vorlent-dicom/dimse/status.hpp"
#include "vorlent-dicom/roles/find_scp.hpp"
#include "vorlent-dicom/roles/move_scp.hpp"
#include "vorlent-dicom/spool.hpp"

namespace vorlent_dicom::assoc {

// What an association handler works with, shared by the endpoint's associations
// except the event log, which is the association's own.
struct ScpServices {
  std::shared_ptr<const ScpSettings> settings;
  std::shared_ptr<const spool::Spool> spool;
  std::optional<roles::find_scp::QuerySender> queries;
  std::optional<roles::move_scp::RetrieveSender> retrievals;
  AssociationEvents* events = nullptr;
  ObjectReporter* reporter = nullptr;
  // Waits for the engine's answers (fixed in production; shorter in tests).
  std::chrono::milliseconds find_answer_wait = roles::find_scp::kAnswerWait;
  std::chrono::milliseconds move_outcome_wait = roles::move_scp::kOutcomeWait;
  // Free space of the spool (tests); by default asked of the file system.
  std::optional<std::uint64_t> (*free_bytes)(const spool::Spool&) = nullptr;
};

// The id of an association: nanoseconds since the Unix epoch in lower-case
// hexadecimal ("0" before the epoch).
std::string make_association_id();

// Serves one accepted connection (any PROXY header already consumed). Success
// when the peer released or aborted; otherwise the error that ended it (after
// an A-ABORT once the association was admitted).
boost::asio::awaitable<boost::system::result<void, DicomError>> handle_association(
    boost::asio::ip::tcp::socket socket, ScpServices services);

// Encodes a command set and sends it as one PDV flagged last.
boost::asio::awaitable<boost::system::result<void, DicomError>> send_command(Association& association,
                                                                            const dimse::CommandSet& command,
                                                                            std::uint8_t context_id);

// Sends an encoded data set after a command that announced it, in fragments of
// max(peer maximum PDU length, 4096) - 12 bytes (one empty PDV for no bytes).
boost::asio::awaitable<boost::system::result<void, DicomError>> send_data(Association& association,
                                                                         std::string_view bytes,
                                                                         std::uint8_t context_id);

// The transfer syntax of a request's presentation context (Implicit VR Little
// Endian when the association has no such context).
std::string request_transfer_syntax(const Association& association, std::uint8_t context_id);

}  // namespace vorlent_dicom::assoc
