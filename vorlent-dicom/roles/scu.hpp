// What the SCU roles share: the peer they call, opening an association with one
// presentation context, sending a command set and a data set, reading a
// response, and one time limit over the whole exchange.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent-dicom/ae.hpp"
#include "vorlent-dicom/assoc/upper_layer.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/dimse/command.hpp"
#include "vorlent-dicom/dimse/status.hpp"
#include "vorlent-dicom/error.hpp"
#include "vorlent-dicom/uid.hpp"

namespace vorlent_dicom {

// The other side of one SCU exchange.
struct Peer {
  std::string address;  // "{host}:{port}"
  AeTitle called_ae;
  AeTitle calling_ae;
  std::chrono::milliseconds timeout;
};

namespace roles::scu {

// The maximum PDU length our requests announce, and the most data a response
// may carry: what a peer sends us is bounded by what we asked for.
inline constexpr std::uint32_t kOwnMaxPduLength = 65536;
inline constexpr std::uint64_t kMaxResponseDataBytes = 64ull * 1024 * 1024;

struct Opened {
  assoc::Association association;
  assoc::NegotiatedContext context;  // the first accepted one
};

// Opens an association with one presentation context. A toolkit failure is
// MalformedPdu; no accepted context is NoPresentationContext (connection closed).
boost::asio::awaitable<boost::system::result<Opened, DicomError>> open(std::string address, const AeTitle& called,
                                                                       const AeTitle& calling,
                                                                       std::string abstract_syntax,
                                                                       std::vector<std::string> transfer_syntaxes);

boost::asio::awaitable<boost::system::result<void, DicomError>> send_command(assoc::Association& association,
                                                                            const dimse::CommandSet& command,
                                                                            std::uint8_t context_id);
// Fragments of max(peer maximum, 4096) - 12 bytes (a peer without a maximum
// takes the largest); an empty data set is one empty PDV flagged last.
boost::asio::awaitable<boost::system::result<void, DicomError>> send_dataset(assoc::Association& association,
                                                                            std::string_view bytes,
                                                                            std::uint8_t context_id);
// The same, the bytes handed out by a source as they go.
boost::asio::awaitable<boost::system::result<void, DicomError>> send_dataset(assoc::Association& association,
                                                                            DataSource& source,
                                                                            std::uint8_t context_id);

struct Response {
  dimse::CommandSet command;
  std::optional<std::string> data;
};

// One response message: the command and, when it announces one, the data set bytes.
boost::asio::awaitable<boost::system::result<Response, DicomError>> read_response(assoc::Association& association,
                                                                                 std::string awaited);
// The single response of C-ECHO and C-STORE: command fragments joined, data
// fragments dropped.
boost::asio::awaitable<boost::system::result<dimse::CommandSet, DicomError>> read_command(
    assoc::Association& association, std::string awaited);

// Sends a request whose identifier follows, encoded in the context's transfer syntax.
boost::asio::awaitable<boost::system::result<void, DicomError>> send_request(assoc::Association& association,
                                                                            const assoc::NegotiatedContext& context,
                                                                            const dimse::CommandSet& command,
                                                                            const DcmDataset& identifier);

// The end of a C-ECHO or C-STORE: its one response read (command field and
// status checked), then the orderly release; the status, whatever it is.
boost::asio::awaitable<boost::system::result<dimse::Status, DicomError>> finish_single(assoc::Association& association,
                                                                                      std::string awaited,
                                                                                      std::uint16_t expected_field);

// A query or retrieval: opens an association for the model (Explicit, then
// Implicit VR Little Endian), sends the request with its identifier, reads the
// responses with `collect` (given the accepted transfer syntax) and releases.
// Once the request is out, every ending releases; a failing release changes nothing.
template <class T>
boost::asio::awaitable<boost::system::result<T, DicomError>> request_with_identifier(
    Peer peer, std::string model, dimse::CommandSet request, const DcmDataset& identifier,
    boost::asio::awaitable<boost::system::result<T, DicomError>> (*collect)(assoc::Association&, const std::string&)) {
  std::vector<std::string> syntaxes{std::string(uid::kExplicitVrLittleEndian), std::string(uid::kImplicitVrLittleEndian)};
  auto opening = open(peer.address, peer.called_ae, peer.calling_ae, std::move(model), std::move(syntaxes));
  auto opened = co_await std::move(opening);
  if (!opened) co_return opened.error();
  auto& a = opened->association;
  const std::string ts = opened->context.transfer_syntax;
  auto sent = co_await send_request(a, opened->context, request, identifier);
  if (!sent) co_return sent.error();
  auto outcome = co_await collect(a, ts);
  auto released = co_await a.release();
  (void)released;
  co_return outcome;
}

// Runs a whole exchange under one time limit: Timeout with the role's name
// when it passes (the connection is dropped where it stands).
template <class T>
boost::asio::awaitable<boost::system::result<T, DicomError>> under_time_limit(
    std::chrono::milliseconds limit, std::string role, boost::asio::awaitable<boost::system::result<T, DicomError>> op) {
  auto r = co_await assoc::within(std::optional<assoc::Millis>(limit), std::move(op));
  if (!r) co_return DicomError::timeout(std::move(role));
  co_return std::move(*r);
}

}  // namespace roles::scu
}  // namespace vorlent_dicom
