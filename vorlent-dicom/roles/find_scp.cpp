/*
 * Serves one C-FIND-RQ by handing its decoded identifier to the engine over a channel and
 * streaming the engine's matches back. When no channel is configured, or the identifier cannot be
 * decoded, serve answers at once with a failure. Otherwise it sends the request with a oneshot
 * reply sender, waits up to answer_wait, and then sends one pending response plus data set per
 * match, followed by a final success. Every failure answer goes through send_response and yields a
 * Refused event, while an error in sending returns at once with no further response.
 */
#include "vorlent-dicom/roles/find_scp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "vorlent-dicom/assoc/scp.hpp"

namespace vorlent_dicom::roles::find_scp {

namespace asio = boost::asio;
using Result = boost::system::result<AssociationEvent, DicomError>;

boost::system::result<Dataset, DicomError> decode(const std::optional<std::string>& bytes, std::string_view ts_uid) {
  // A C-FIND without a data set counts as a missing identifier, and serve answers it with 0xC000.
  if (!bytes) return DicomError::missing_element("the query identifier");
  return decode_dataset(*bytes, ts_uid);
}

std::optional<std::string> read_level(const DcmDataset& identifier) {
  auto level = string_of(identifier, 0x0008, 0x0052);
  if (!level) return std::nullopt;
  // Strips trailing spaces, tabs, CR, LF and NULs, so "STUDY " becomes "STUDY"; a value made only
  // of padding ends up empty rather than nullopt.
  while (!level->empty() && (level->back() == ' ' || level->back() == '\t' || level->back() == '\r' ||
                             level->back() == '\n' || level->back() == '\0')) {
    level->pop_back();
  }
  return level;
}

asio::awaitable<Result> send_response(assoc::Association& association, const assoc::DimseMessage& request,
                                      std::uint16_t status, std::string text) {
  auto rsp = dimse::c_find_rsp(request.command, status, false);
  if (!rsp) co_return rsp.error();
  auto sent = co_await assoc::send_command(association, *rsp, request.context_id);
  if (!sent) co_return sent.error();
  co_return AssociationEvent{AssociationEvent::Refused{std::nullopt, status, std::move(text)}};
}

asio::awaitable<Result> serve(assoc::Association& association, const assoc::DimseMessage& request,
                              const QuerySender* queries, std::chrono::milliseconds answer_wait) {
  // Both the identifier and the encoded matches use the transfer syntax of the request's
  // presentation context.
  const std::string ts = assoc::request_transfer_syntax(association, request.context_id);
  if (queries == nullptr) {
    co_return co_await send_response(association, request, 0x0211, "this endpoint does not answer queries");
  }
  auto identifier = decode(request.data, ts);
  if (!identifier) {
    co_return co_await send_response(association, request, 0xC000,
                                     fmt::format("the query could not be read: {}", identifier.error().to_string()));
  }
  auto level = read_level(**identifier);

  auto [tx, rx] = vorlent::rt::oneshot<QueryAnswer>();
  auto handed = std::make_unique<QueryRequest>(QueryRequest{std::move(*identifier), std::move(tx)});
  const boost::system::error_code no_error;
  // as_tuple hands back the error code instead of throwing; on a bounded channel this send waits
  // for room, and that wait does not count against answer_wait.
  auto [send_ec] = co_await (*queries)->async_send(no_error, std::move(handed), asio::as_tuple(asio::use_awaitable));
  if (send_ec) co_return co_await send_response(association, request, 0xC000, "nothing is listening for queries");

  auto waiting = rx.wait();
  auto answer = co_await assoc::within(std::optional<assoc::Millis>(answer_wait), std::move(waiting));
  // An empty outer value means answer_wait ran out; integer division truncates, so 1500 ms is
  // reported as 1 second.
  if (!answer) {
    co_return co_await send_response(association, request, 0xC000,
                                     fmt::format("no answer within {} seconds", answer_wait.count() / 1000));
  }
  // An empty inner value means the reply sender went away without answering.
  if (!*answer) {
    co_return co_await send_response(association, request, 0xC000, "the query was abandoned before it was answered");
  }
  if (auto* failed = std::get_if<QueryAnswer::Failed>(&(*answer)->value)) {
    co_return co_await send_response(association, request, failed->status, "the query could not be answered");
  }
  // std::get cannot fail here, because Failed was handled above.
  const auto& matches = std::get<QueryAnswer::Matches>((*answer)->value).list;
  for (const auto& match : matches) {
    // Each match is sent as a pending 0xFF00 response flagged with a data set, followed by the
    // match encoded in ts.
    auto rsp = dimse::c_find_rsp(request.command, 0xFF00, true);
    if (!rsp) co_return rsp.error();
    auto sent = co_await assoc::send_command(association, *rsp, request.context_id);
    if (!sent) co_return sent.error();
    auto bytes = encode_dataset(*match, ts);
    if (!bytes) co_return bytes.error();
    const std::string& encoded = *bytes;
    auto data_sent = co_await assoc::send_data(association, encoded, request.context_id);
    if (!data_sent) co_return data_sent.error();
  }
  auto final_rsp = dimse::c_find_rsp(request.command, 0x0000, false);
  if (!final_rsp) co_return final_rsp.error();
  auto sent = co_await assoc::send_command(association, *final_rsp, request.context_id);
  if (!sent) co_return sent.error();
  // A query with no matches still ends with success, and the event then reports a count of 0; the
  // level may be nullopt.
  co_return AssociationEvent{AssociationEvent::QueryAnswered{std::move(level), matches.size(), 0x0000}};
}

}  // namespace vorlent_dicom::roles::find_scp
