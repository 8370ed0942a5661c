#include "vorlent-dicom/roles/store_scu.hpp"

#include <dcmtk/dcmdata/dcxfer.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "vorlent-dicom/data_source.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/uid.hpp"

namespace vorlent_dicom::roles::store_scu {

namespace asio = boost::asio;
using Result = boost::system::result<dimse::Status, DicomError>;

bool is_fixed_compressed(std::string_view ts_uid) {
  static constexpr std::array<std::string_view, 6> kFixed{"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.70",
                                                         "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.90",
                                                         "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.5"};
  return std::find(kFixed.begin(), kFixed.end(), ts_uid) != kFixed.end();
}

namespace {

bool can_reencode(const std::string& ts) {
  const DcmXfer xfer(ts.c_str());
  return xfer.getXfer() != EXS_Unknown && !xfer.isEncapsulated() && !is_fixed_compressed(ts);
}

// The data set re-encoded from one transfer syntax into another; nothing when
// that cannot be done faithfully (encapsulated data, unknown syntaxes, bytes
// that do not decode).
std::optional<std::string> reencode(std::string_view dataset, const std::string& from, const std::string& to) {
  const DcmXfer source(from.c_str());
  const DcmXfer target(to.c_str());
  if (source.getXfer() == EXS_Unknown || target.getXfer() == EXS_Unknown) return std::nullopt;
  if (source.isEncapsulated() || target.isEncapsulated()) return std::nullopt;
  auto decoded = decode_dataset(dataset, from);
  if (!decoded) return std::nullopt;
  auto encoded = encode_dataset(**decoded, to);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

// What is sent once the peer chose its transfer syntax: the data set as it
// stands, re-encoded, or nothing (the object cannot travel in that syntax).
using Payload = std::function<boost::system::result<std::unique_ptr<DataSource>, DicomError>(const std::string&)>;

asio::awaitable<Result> exchange(Peer peer, std::string sop_class, std::string sop_instance, std::string ts,
                                 Payload payload) {
  // An object we could re-encode is offered in its own syntax and in both
  // uncompressed little-endian ones; any other (compressed, unknown) only in
  // its own, so that a peer can never pick a syntax we cannot make.
  std::vector<std::string> syntaxes{ts};
  const bool reencodable = can_reencode(ts);
  if (reencodable) {
    for (std::string_view alt : {uid::kExplicitVrLittleEndian, uid::kImplicitVrLittleEndian}) {
      if (ts != alt) syntaxes.emplace_back(alt);
    }
  }
  auto opening = scu::open(peer.address, peer.called_ae, peer.calling_ae, sop_class, std::move(syntaxes));
  auto opened = co_await std::move(opening);
  if (!opened) {
    // A refused context offered only the object's own syntax: say why.
    if (!reencodable && opened.error().kind() == DicomError::Kind::NoPresentationContext) {
      co_return DicomError::unsupported_transfer_syntax(ts);
    }
    co_return opened.error();
  }
  auto& a = opened->association;
  const auto ctx = opened->context.id;
  const std::string accepted = opened->context.transfer_syntax;

  auto source = payload(accepted);
  if (!source) {
    co_await a.send_abort(2, 0);
    a.close();
    co_return source.error();
  }

  const auto request = dimse::CommandSet()
                           .with_uid(dimse::tag::kAffectedSopClassUid, sop_class)
                           .with_u16(dimse::tag::kCommandField, dimse::field::kCStoreRq)
                           .with_u16(dimse::tag::kMessageId, 1)
                           .with_u16(dimse::tag::kPriority, 0)
                           .with_u16(dimse::tag::kCommandDataSetType, dimse::kDataSetFollows)
                           .with_uid(dimse::tag::kAffectedSopInstanceUid, sop_instance);
  auto sent = co_await scu::send_command(a, request, ctx);
  if (!sent) co_return sent.error();
  auto data_sent = co_await scu::send_dataset(a, **source, ctx);
  if (!data_sent) co_return data_sent.error();
  co_return co_await scu::finish_single(a, "C-STORE-RSP", dimse::field::kCStoreRsp);
}

}  // namespace

asio::awaitable<Result> c_store(Peer peer, std::string sop_class_uid, std::string sop_instance_uid,
                                std::string transfer_syntax, std::string_view dataset) {
  const auto limit = peer.timeout;
  const std::string ts = transfer_syntax;
  Payload payload = [dataset, ts](const std::string& accepted) -> boost::system::result<std::unique_ptr<DataSource>, DicomError> {
    if (accepted == ts) return memory_source(dataset);
    std::optional<std::string> converted;
    if (!is_fixed_compressed(ts)) converted = reencode(dataset, ts, accepted);
    if (!converted) return DicomError::unsupported_transfer_syntax(ts);
    return owned_source(std::move(*converted));
  };
  auto op = exchange(std::move(peer), std::move(sop_class_uid), std::move(sop_instance_uid),
                     std::move(transfer_syntax), std::move(payload));
  co_return co_await scu::under_time_limit<dimse::Status>(limit, "C-STORE", std::move(op));
}

asio::awaitable<Result> c_store_file(Peer peer, std::string sop_class_uid, std::string sop_instance_uid,
                                     std::string transfer_syntax, std::filesystem::path file, std::uint64_t offset) {
  const auto limit = peer.timeout;
  const std::string ts = transfer_syntax;
  Payload payload = [file, offset, ts](const std::string& accepted) -> boost::system::result<std::unique_ptr<DataSource>, DicomError> {
    if (accepted == ts) return file_source(file, offset);
    // The same syntaxes re-encode as in memory: the context was offered only for them.
    if (is_fixed_compressed(ts) || !can_reencode(ts) || !can_reencode(accepted)) {
      return DicomError::unsupported_transfer_syntax(ts);
    }
    return reencoding_source(file, offset, ts, accepted);
  };
  auto op = exchange(std::move(peer), std::move(sop_class_uid), std::move(sop_instance_uid),
                     std::move(transfer_syntax), std::move(payload));
  co_return co_await scu::under_time_limit<dimse::Status>(limit, "C-STORE", std::move(op));
}

}  // namespace vorlent_dicom::roles::store_scu
