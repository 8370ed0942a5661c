/*
 * Holds the SCU building blocks that the query, retrieval and single-response roles share. open
 * requests an association with one proposed context. send_request writes a command followed by its
 * identifier, fragmented to suit the peer's maximum PDU length. read_response and read_command
 * rebuild messages from P-DATA PDVs, both through next_pdata, which turns abort and any other PDU
 * type into errors. finish_single ends a one-response exchange with an orderly release.
 */
#include "vorlent-dicom/roles/scu.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vorlent-dicom/assoc/scp.hpp"
#include "vorlent-dicom/dataset.hpp"

namespace vorlent_dicom::roles::scu {

namespace asio = boost::asio;
using VoidResult = boost::system::result<void, DicomError>;

asio::awaitable<boost::system::result<Opened, DicomError>> open(std::string address, const AeTitle& called,
                                                                const AeTitle& calling, std::string abstract_syntax,
                                                                std::vector<std::string> transfer_syntaxes) {
  assoc::RequestOptions options;
  options.calling_ae = calling.text();
  options.called_ae = called.text();
  options.max_pdu_length = kOwnMaxPduLength;
  // Context ID 1 is proposed with the caller's transfer syntaxes in their given order; only this
  // one abstract syntax is offered.
  options.contexts.push_back(assoc::ProposedContext{1, abstract_syntax, std::move(transfer_syntaxes)});
  auto requesting = assoc::Association::request(std::move(address), std::move(options));
  auto a = co_await std::move(requesting);
  if (!a) co_return a.error();
  // The first accepted context is returned; since only one context is proposed, it is the one
  // proposed above.
  for (const auto& c : a->contexts()) {
    if (c.accepted()) {
      assoc::NegotiatedContext context = c;
      co_return Opened{std::move(*a), std::move(context)};
    }
  }
  // An association that connected but accepted nothing is closed before the error is returned.
  a->close();
  co_return DicomError::no_presentation_context(std::move(abstract_syntax));
}

// The SCP side already sends commands and data sets; the SCU sends them the same way.
asio::awaitable<VoidResult> send_command(assoc::Association& association, const dimse::CommandSet& command,
                                         std::uint8_t context_id) {
  return assoc::send_command(association, command, context_id);
}

namespace {

// A peer that announced no maximum (0) takes PDUs of any length.
std::uint64_t fragment_for(const assoc::Association& association) {
  const std::uint32_t announced = association.peer_max_pdu_length();
  const std::uint64_t peer_max = announced == 0 ? std::uint64_t{0xFFFFFFFFu} : announced;
  // Examples: a peer announcing 16384 gets 16372-byte fragments; 1000 is raised to 4096 and gives
  // 4084; 0 gives 4294967283.
  return std::max<std::uint64_t>(peer_max, 4096) - 12;
}

}  // namespace

asio::awaitable<VoidResult> send_dataset(assoc::Association& association, std::string_view bytes,
                                         std::uint8_t context_id) {
  // Both overloads use fragment_for, so streamed and in-memory data sets are split the same way.
  return association.send_fragments(context_id, bytes, fragment_for(association));
}

asio::awaitable<VoidResult> send_dataset(assoc::Association& association, DataSource& source, std::uint8_t context_id) {
  return association.send_fragments(context_id, source, fragment_for(association));
}

namespace {

// Reads the next PDU while a response is awaited: P-DATA-TF PDVs, or the error
// that ends the wait.
asio::awaitable<boost::system::result<assoc::Pdu, DicomError>> next_pdata(assoc::Association& association,
                                                                         const std::string& awaited) {
  auto pdu = co_await association.read_pdu();
  if (!pdu) co_return pdu.error();
  if (pdu->is(assoc::PduType::PData)) co_return std::move(*pdu);
  // If the abort body cannot be parsed, the abort is still reported, with source and reason 0.
  if (pdu->is(assoc::PduType::Abort)) {
    // The peer's own source and reason are carried: they say who gave up and why.
    auto a = assoc::parse_abort(pdu->body);
    co_return DicomError::association_aborted(a ? a->source : 0, a ? a->reason : 0);
  }
  // Any other PDU type, such as a release request, ends the wait as a malformed PDU naming what
  // was awaited.
  co_return DicomError::malformed_pdu(fmt::format("unexpected {} while awaiting {}", pdu->name(), awaited));
}

}  // namespace

asio::awaitable<boost::system::result<Response, DicomError>> read_response(assoc::Association& association,
                                                                          std::string awaited) {
  std::string command;
  std::string data;
  std::optional<dimse::CommandSet> pending;
  for (;;) {
    auto pdu = co_await next_pdata(association, awaited);
    if (!pdu) co_return pdu.error();
    auto pdvs = assoc::parse_pdata(pdu->body);
    if (!pdvs) co_return DicomError::malformed_pdu(pdvs.error());
    for (const auto& pdv : *pdvs) {
      if (pdv.command) {
        // Checked before appending, so a command set of exactly 65536 bytes is accepted and one
        // more byte fails.
        if (command.size() + pdv.bytes.size() > 65536) {
          co_return DicomError::malformed_pdu("response command set exceeds the 65536 byte limit");
        }
        command.append(pdv.bytes);
        if (!pdv.last) continue;
        // Only a PDV flagged last completes the command; earlier fragments are only appended.
        auto decoded = dimse::CommandSet::decode(command);
        if (!decoded) co_return decoded.error();
        command.clear();
        auto type = decoded->u16_at(dimse::tag::kCommandDataSetType);
        // A command with no data set type, or one saying none follows, is the whole response.
        if (!type || *type == dimse::kNoDataSet) co_return Response{std::move(*decoded), std::nullopt};
        // Otherwise the command is held in pending until the data set's last fragment arrives.
        pending = std::move(*decoded);
      } else {
        // The total across all data fragments is bounded by kMaxResponseDataBytes, 64 MiB.
        if (data.size() + pdv.bytes.size() > kMaxResponseDataBytes) {
          co_return DicomError::malformed_pdu(
              fmt::format("response data set exceeds the {} byte limit", kMaxResponseDataBytes));
        }
        data.append(pdv.bytes);
        if (!pdv.last) continue;
        // Data fragments are appended even before any command, but the message is refused when the
        // last of them arrives with no command held.
        if (!pending) co_return DicomError::malformed_pdu("a data set arrived before its command");
        co_return Response{std::move(*pending), std::move(data)};
      }
    }
  }
}

asio::awaitable<boost::system::result<dimse::CommandSet, DicomError>> read_command(assoc::Association& association,
                                                                                  std::string awaited) {
  std::string command;
  for (;;) {
    auto pdu = co_await next_pdata(association, awaited);
    if (!pdu) co_return pdu.error();
    auto pdvs = assoc::parse_pdata(pdu->body);
    if (!pdvs) co_return DicomError::malformed_pdu(pdvs.error());
    bool last = false;
    for (const auto& pdv : *pdvs) {
      // Data PDVs are dropped unread, and the size limit counts command bytes only.
      if (!pdv.command) continue;
      if (command.size() + pdv.bytes.size() > 65536) {
        co_return DicomError::malformed_pdu("response command set exceeds the 65536 byte limit");
      }
      command.append(pdv.bytes);
      // last stays set once any command PDV in the PDU is flagged last; decoding waits until the
      // whole PDU has been walked.
      last = last || pdv.last;
    }
    if (last) co_return dimse::CommandSet::decode(command);
  }
}

asio::awaitable<VoidResult> send_request(assoc::Association& association, const assoc::NegotiatedContext& context,
                                         const dimse::CommandSet& command, const DcmDataset& identifier) {
  // The command goes first on the context, then the identifier encoded in the context's accepted
  // transfer syntax.
  auto sent = co_await assoc::send_command(association, command, context.id);
  if (!sent) co_return sent.error();
  auto bytes = encode_dataset(identifier, context.transfer_syntax);
  if (!bytes) co_return bytes.error();
  const std::string& encoded = *bytes;
  co_return co_await send_dataset(association, encoded, context.id);
}

asio::awaitable<boost::system::result<dimse::Status, DicomError>> finish_single(assoc::Association& association,
                                                                               std::string awaited,
                                                                               std::uint16_t expected_field) {
  auto response = co_await read_command(association, std::move(awaited));
  if (!response) co_return response.error();
  auto field = response->command_field();
  if (!field) co_return field.error();
  // A response of another command type is an error whatever its status.
  if (*field != expected_field) co_return DicomError::unexpected_command(*field);
  auto status = response->u16_at(dimse::tag::kStatus);
  if (!status) co_return DicomError::missing_element("Status (0000,0900)");
  // The status is returned only once the release succeeds; a failed release replaces it with the
  // release error.
  auto released = co_await association.release();
  if (!released) co_return released.error();
  co_return dimse::Status{*status};
}

}  // namespace vorlent_dicom::roles::scu
