/*
 * Runs a C-FIND as an SCU and gathers every match the peer sends before its final response. c_find
 * builds the C-FIND-RQ and passes it, with the identifier and collect, to
 * scu::request_with_identifier, all bounded by the peer's timeout. collect reads responses until
 * classify reports a final or failure status.
 */
#include "vorlent-dicom/roles/find_scu.hpp"

#include "vorlent-dicom/dimse/status.hpp"
#include "vorlent-dicom/uid.hpp"

namespace vorlent_dicom::roles::find_scu {

namespace asio = boost::asio;
using Result = boost::system::result<FindOutcome, DicomError>;

StatusClass classify(std::uint16_t status) {
  const dimse::Status s{status};
  if (s.is_pending()) return StatusClass::Pending;
  // Success, cancel and warnings all end the query normally: 0xB000 is Final and its status is
  // kept in the outcome, while anything else, such as 0xA700, is Failure.
  if (s.is_success() || s.is_cancel() || s.is_warning()) return StatusClass::Final;
  return StatusClass::Failure;
}

boost::system::result<Dataset, DicomError> decode_identifier(std::string_view bytes, std::string_view ts_uid) {
  // An unknown transfer syntax fails before any decoding is tried.
  if (!uid::is_known_transfer_syntax(ts_uid)) return DicomError::unsupported_transfer_syntax(std::string(ts_uid));
  return decode_dataset(bytes, ts_uid);
}

namespace {

asio::awaitable<Result> collect(assoc::Association& a, const std::string& ts) {
  FindOutcome outcome;
  for (;;) {
    auto response = co_await scu::read_response(a, "C-FIND-RSP");
    if (!response) co_return response.error();
    auto field = response->command.u16_at(dimse::tag::kCommandField);
    if (!field) co_return DicomError::missing_element("CommandField (0000,0100)");
    // Any other response field aborts the collection with the field's value.
    if (*field != dimse::field::kCFindRsp) co_return DicomError::unexpected_command(*field);
    auto status = response->command.u16_at(dimse::tag::kStatus);
    if (!status) co_return DicomError::missing_element("Status (0000,0900)");
    switch (classify(*status)) {
      case StatusClass::Pending:
        // A pending response without a data set is skipped and not counted as a match.
        if (response->data) {
          auto match = decode_identifier(*response->data, ts);
          if (!match) co_return match.error();
          outcome.matches.push_back(std::move(*match));
        }
        continue;
      case StatusClass::Final: outcome.status = *status; co_return outcome;
      // A failure status discards the matches collected so far.
      case StatusClass::Failure: co_return DicomError::peer_status(*status);
    }
  }
}

}  // namespace

asio::awaitable<Result> c_find(Peer peer, std::string model, const DcmDataset& identifier) {
  // The timeout is read before peer is moved into the request below.
  const auto limit = peer.timeout;
  auto request = dimse::CommandSet()
                     .with_uid(dimse::tag::kAffectedSopClassUid, model)
                     .with_u16(dimse::tag::kCommandField, dimse::field::kCFindRq)
                     .with_u16(dimse::tag::kMessageId, 1)
                     .with_u16(dimse::tag::kPriority, 0)
                     .with_u16(dimse::tag::kCommandDataSetType, dimse::kDataSetFollows);
  auto op = scu::request_with_identifier<FindOutcome>(std::move(peer), std::move(model), std::move(request),
                                                      identifier, &collect);
  co_return co_await scu::under_time_limit<FindOutcome>(limit, "C-FIND", std::move(op));
}

}  // namespace vorlent_dicom::roles::find_scu
