/*
 * Answers a command on an established association with a C-ECHO-RSP built from the request's
 * command set and sent on the request's presentation context. serve sends success and reports
 * EchoAnswered, while refuse_unknown sends 0x0211 and reports Refused. Both return the first error
 * from building or sending in place of an event.
 */
#include "vorlent-dicom/roles/echo_scp.hpp"

#include <fmt/format.h>

#include "vorlent-dicom/assoc/scp.hpp"

namespace vorlent_dicom::roles::echo_scp {

namespace asio = boost::asio;
using Result = boost::system::result<AssociationEvent, DicomError>;

asio::awaitable<Result> serve(assoc::Association& association, const assoc::DimseMessage& request) {
  auto rsp = dimse::c_echo_rsp(request.command, dimse::status::kSuccess);
  if (!rsp) co_return rsp.error();
  auto sent = co_await assoc::send_command(association, *rsp, request.context_id);
  if (!sent) co_return sent.error();
  co_return AssociationEvent{AssociationEvent::EchoAnswered{}};
}

asio::awaitable<Result> refuse_unknown(assoc::Association& association, const assoc::DimseMessage& request,
                                       std::uint16_t command_field) {
  auto rsp = dimse::c_echo_rsp(request.command, dimse::status::kUnrecognisedOperation);
  if (!rsp) co_return rsp.error();
  auto sent = co_await assoc::send_command(association, *rsp, request.context_id);
  if (!sent) co_return sent.error();
  // Refused carries the request's Affected SOP Instance UID, the status that was sent, and a text
  // naming the field; for example 0x0030 yields "command field 0x0030 is not implemented".
  co_return AssociationEvent{AssociationEvent::Refused{request.command.str_at(dimse::tag::kAffectedSopInstanceUid),
                                                       dimse::status::kUnrecognisedOperation,
                                                       fmt::format("command field 0x{:04X} is not implemented",
                                                                   command_field)}};
}

}  // namespace vorlent_dicom::roles::echo_scp
