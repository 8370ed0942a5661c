/*
 * Runs a C-MOVE as SCU. c_move builds the request command, and the shared scu helpers open the
 * association, send the request with its identifier, pass the responses to collect and release,
 * all under the peer's single time limit. collect folds every pending and final C-MOVE-RSP into
 * one MoveOutcome. read_failed_instances pulls the list of failed instances out of a final
 * response's data set.
 */
#include "vorlent-dicom/roles/move_scu.hpp"

#include <dcmtk/dcmdata/dcelem.h>

#include "vorlent-dicom/roles/find_scu.hpp"

namespace vorlent_dicom::roles::move_scu {

namespace asio = boost::asio;
using Result = boost::system::result<MoveOutcome, DicomError>;
using find_scu::StatusClass;

std::vector<std::string> read_failed_instances(std::string_view bytes, std::string_view ts_uid) {
  std::vector<std::string> out;
  auto ds = find_scu::decode_identifier(bytes, ts_uid);
  if (!ds) return out;
  DcmElement* e = nullptr;
  // OFFalse keeps the search at the top level, so an element with this tag inside a sequence item
  // is not found.
  if ((*ds)->findAndGetElement(DcmTagKey(0x0008, 0x0058), e, OFFalse).bad() || e == nullptr) return out;
  // Only a leaf element that is not a sequence can be read as a string array.
  if (!e->isLeaf() || e->ident() == EVR_SQ || e->ident() == EVR_pixelSQ) return out;
  OFString all;
  if (e->getOFStringArray(all, OFFalse).bad()) return out;
  std::string_view rest(all.c_str(), all.length());
  // Splits on backslashes and trims trailing NUL and space padding, dropping empty values: the
  // text A\B followed by a space gives A and B, and A\\B also gives A and B.
  for (;;) {
    const auto cut = rest.find('\\');
    std::string_view value = rest.substr(0, cut);
    while (!value.empty() && (value.back() == '\0' || value.back() == ' ')) value.remove_suffix(1);
    if (!value.empty()) out.emplace_back(value);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

namespace {

asio::awaitable<Result> collect(assoc::Association& a, const std::string& ts) {
  MoveOutcome outcome;
  for (;;) {
    auto response = co_await scu::read_response(a, "C-MOVE-RSP");
    if (!response) co_return response.error();
    const auto& cmd = response->command;
    auto field = cmd.u16_at(dimse::tag::kCommandField);
    if (!field) co_return DicomError::missing_element("CommandField (0000,0100)");
    if (*field != dimse::field::kCMoveRsp) co_return DicomError::unexpected_command(*field);
    auto status = cmd.u16_at(dimse::tag::kStatus);
    if (!status) co_return DicomError::missing_element("Status (0000,0900)");
    const auto cls = find_scu::classify(*status);
    // A pending response without a remaining count keeps the previous value; on a final or failure
    // status a missing count becomes 0.
    if (auto v = cmd.u16_at(dimse::tag::kRemainingSuboperations)) {
      outcome.remaining = *v;
    } else if (cls != StatusClass::Pending) {
      outcome.remaining = 0;
    }
    // Counts absent from a response keep their earlier values, so the latest reported value of
    // each one wins.
    if (auto v = cmd.u16_at(dimse::tag::kCompletedSuboperations)) outcome.completed = *v;
    if (auto v = cmd.u16_at(dimse::tag::kFailedSuboperations)) outcome.failed = *v;
    if (auto v = cmd.u16_at(dimse::tag::kWarningSuboperations)) outcome.warning = *v;
    outcome.status = *status;
    // Only non-pending responses are read for failed instances; an unreadable data set yields an
    // empty list.
    if (cls != StatusClass::Pending && response->data) outcome.failed_instances = read_failed_instances(*response->data, ts);
    switch (cls) {
      case StatusClass::Pending: continue;
      case StatusClass::Final: co_return outcome;
      // A failure status ends in an error, and the counts gathered so far are not returned.
      case StatusClass::Failure: co_return DicomError::peer_status(*status);
    }
  }
}

}  // namespace

asio::awaitable<Result> c_move(Peer peer, std::string model, AeTitle move_destination, const DcmDataset& identifier,
                               std::uint16_t message_id) {
  // Taken before peer is moved into the operation below.
  const auto limit = peer.timeout;
  auto request = dimse::CommandSet()
                     .with_uid(dimse::tag::kAffectedSopClassUid, model)
                     .with_u16(dimse::tag::kCommandField, dimse::field::kCMoveRq)
                     .with_u16(dimse::tag::kMessageId, message_id)
                     .with_u16(dimse::tag::kPriority, 0)
                     .with_ae(dimse::tag::kMoveDestination, move_destination.text())
                     .with_u16(dimse::tag::kCommandDataSetType, dimse::kDataSetFollows);
  // collect receives the accepted transfer syntax, which it uses to decode response data sets.
  auto op = scu::request_with_identifier<MoveOutcome>(std::move(peer), std::move(model), std::move(request),
                                                      identifier, &collect);
  co_return co_await scu::under_time_limit<MoveOutcome>(limit, "C-MOVE", std::move(op));
}

}  // namespace vorlent_dicom::roles::move_scu
