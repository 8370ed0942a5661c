/*
 * Performs a C-ECHO as an SCU: it opens an association for Verification, sends one C-ECHO-RQ
 * without a data set and returns the reply's status. The coroutine made by exchange does not start
 * until under_time_limit awaits it, so the time limit also covers opening the association.
 */
#include "vorlent-dicom/roles/echo_scu.hpp"

#include "vorlent-dicom/roles/scu.hpp"
#include "vorlent-dicom/uid.hpp"

namespace vorlent_dicom::roles::echo_scu {

namespace asio = boost::asio;
using Result = boost::system::result<dimse::Status, DicomError>;

namespace {

asio::awaitable<Result> exchange(std::string address, AeTitle called, AeTitle calling) {
  // Both little-endian syntaxes are offered for the single Verification context, Explicit VR
  // first.
  std::vector<std::string> syntaxes{std::string(uid::kExplicitVrLittleEndian), std::string(uid::kImplicitVrLittleEndian)};
  auto opening = scu::open(std::move(address), called, calling, std::string(uid::kVerification), std::move(syntaxes));
  auto opened = co_await std::move(opening);
  if (!opened) co_return opened.error();
  auto& a = opened->association;
  // Message ID 1 is enough because this association carries only this one request.
  const auto request = dimse::CommandSet()
                           .with_uid(dimse::tag::kAffectedSopClassUid, uid::kVerification)
                           .with_u16(dimse::tag::kCommandField, dimse::field::kCEchoRq)
                           .with_u16(dimse::tag::kMessageId, 1)
                           .with_u16(dimse::tag::kCommandDataSetType, dimse::kNoDataSet);
  auto sent = co_await scu::send_command(a, request, opened->context.id);
  if (!sent) co_return sent.error();
  // finish_single receives the expected response field and its name, and it yields the status of
  // the reply.
  co_return co_await scu::finish_single(a, "C-ECHO-RSP", dimse::field::kCEchoRsp);
}

}  // namespace

asio::awaitable<Result> c_echo(std::string address, AeTitle called, AeTitle calling,
                               std::chrono::milliseconds time_limit) {
  auto op = exchange(std::move(address), std::move(called), std::move(calling));
  // "C-ECHO" is the operation name passed with the limit.
  co_return co_await scu::under_time_limit<dimse::Status>(time_limit, "C-ECHO", std::move(op));
}

}  // namespace vorlent_dicom::roles::echo_scu
