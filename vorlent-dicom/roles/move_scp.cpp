/*
 * Answers one C-MOVE request as SCP without sending any objects itself. serve checks the request,
 * decodes its identifier, and hands a RetrieveRequest carrying a oneshot reply sender to whatever
 * reads the retrieval channel. It then waits a bounded time for the outcome. Every ending of serve
 * sends one C-MOVE-RSP on the request's presentation context: refusals go through send_response
 * with zero sub-operation counts and end as a Refused event, while a finished retrieval answers
 * with the engine's counts and ends as RetrievalAnswered.
 */
#include "vorlent-dicom/roles/move_scp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "vorlent-dicom/assoc/scp.hpp"
#include "vorlent-dicom/uid.hpp"

namespace vorlent_dicom::roles::move_scp {

namespace asio = boost::asio;
using Result = boost::system::result<AssociationEvent, DicomError>;

boost::system::result<Dataset, DicomError> decode(const std::optional<std::string>& bytes, std::string_view ts_uid) {
  // An absent data set is reported as a missing element rather than decoded as an empty one.
  if (!bytes) return DicomError::missing_element("the request identifier");
  return decode_dataset(*bytes, ts_uid);
}

asio::awaitable<Result> send_response(assoc::Association& association, const assoc::DimseMessage& request,
                                      std::uint16_t status, std::string text) {
  // Zeroed counts, because a refused request performed no sub-operations; the returned Refused
  // event carries the same status and text the peer is sent.
  auto rsp = dimse::c_move_rsp(request.command, status, dimse::SubOperationCounts{});
  if (!rsp) co_return rsp.error();
  auto sent = co_await assoc::send_command(association, *rsp, request.context_id);
  if (!sent) co_return sent.error();
  co_return AssociationEvent{AssociationEvent::Refused{std::nullopt, status, std::move(text)}};
}

asio::awaitable<Result> serve(assoc::Association& association, const assoc::DimseMessage& request,
                              const RetrieveSender* retrievals, std::chrono::milliseconds outcome_wait) {
  // Read before any check, though only the identifier decoding uses it.
  const std::string ts = assoc::request_transfer_syntax(association, request.context_id);
  // With no channel configured, every request is refused with 0x0211 and the engine is never
  // involved.
  if (retrievals == nullptr) {
    co_return co_await send_response(association, request, 0x0211, "this endpoint does not answer retrievals");
  }
  auto destination = request.command.str_at(dimse::tag::kMoveDestination);
  if (!destination) {
    co_return co_await send_response(association, request, dimse::status::kMoveDestinationUnknown,
                                     "the request names no move destination");
  }
  auto identifier = decode(request.data, ts);
  if (!identifier) {
    co_return co_await send_response(
        association, request, 0xC000, fmt::format("the request could not be read: {}", identifier.error().to_string()));
  }
  // A command without an affected SOP class is treated as a Study Root move.
  std::string model =
      request.command.str_at(dimse::tag::kAffectedSopClassUid).value_or(std::string(uid::kStudyRootMove));

  // The reply sender travels inside the request, so the engine answers through it while this
  // coroutine waits on rx.
  auto [tx, rx] = vorlent::rt::oneshot<RetrieveOutcome>();
  auto handed = std::make_unique<RetrieveRequest>(
      RetrieveRequest{*destination, std::move(model), std::move(*identifier), std::move(tx)});
  const boost::system::error_code no_error;
  auto [send_ec] =
      co_await (*retrievals)->async_send(no_error, std::move(handed), asio::as_tuple(asio::use_awaitable));
  if (send_ec) co_return co_await send_response(association, request, 0xC000, "nothing is listening for retrievals");

  auto waiting = rx.wait();
  // An empty outer result means outcome_wait passed first; an empty inner one means the oneshot
  // ended without a value. The text uses whole seconds by truncating division: the default 600000
  // ms reads as 600, and 1500 ms as 1.
  auto outcome = co_await assoc::within(std::optional<assoc::Millis>(outcome_wait), std::move(waiting));
  if (!outcome) {
    co_return co_await send_response(association, request, 0xC000,
                                     fmt::format("no outcome within {} seconds", outcome_wait.count() / 1000));
  }
  if (!*outcome) {
    co_return co_await send_response(association, request, 0xC000, "the retrieval was abandoned before it finished");
  }
  // A Failed outcome's status is forwarded to the peer unchanged.
  if (auto* failed = std::get_if<RetrieveOutcome::Failed>(&(*outcome)->value)) {
    co_return co_await send_response(association, request, failed->status, "the retrieval could not be carried out");
  }
  const auto counts = std::get<RetrieveOutcome::Completed>((*outcome)->value).counts;
  // A single failed sub-operation turns the whole answer into kSubOperationsFailed even when
  // others completed: completed 9 and failed 1 gives kSubOperationsFailed, while completed 9 and
  // failed 0 gives kSuccess.
  const std::uint16_t status = counts.failed != 0 ? dimse::status::kSubOperationsFailed : dimse::status::kSuccess;
  auto rsp = dimse::c_move_rsp(request.command, status, counts);
  if (!rsp) co_return rsp.error();
  auto sent = co_await assoc::send_command(association, *rsp, request.context_id);
  if (!sent) co_return sent.error();
  co_return AssociationEvent{
      AssociationEvent::RetrievalAnswered{std::move(*destination), counts.completed, counts.failed, status}};
}

}  // namespace vorlent_dicom::roles::move_scp
