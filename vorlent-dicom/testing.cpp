#include "vorlent-dicom/testing.hpp"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcostrmb.h>

#include <string>

namespace vorlent_dicom::testing {

std::optional<E_TransferSyntax> find_transfer_syntax(std::string_view uid) {
  while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ' || uid.back() == '\t' || uid.back() == '\r' ||
                          uid.back() == '\n' || uid.back() == '\f' || uid.back() == '\v')) {
    uid.remove_suffix(1);
  }
  if (uid.empty()) return std::nullopt;
  const std::string text(uid);
  // DcmXfer also takes transfer syntax names; only a UID of its registry counts.
  const DcmXfer xfer(text.c_str());
  if (xfer.getXfer() == EXS_Unknown || text != xfer.getXferID()) return std::nullopt;
  return xfer.getXfer();
}

boost::system::result<std::vector<std::uint8_t>, DicomError> encode_dataset(DcmDataset& dataset,
                                                                            std::string_view transfer_syntax_uid) {
  auto xfer = find_transfer_syntax(transfer_syntax_uid);
  if (!xfer) return DicomError::unsupported_transfer_syntax(std::string(transfer_syntax_uid));
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  DcmOutputBufferStream stream(buffer.data(), buffer.size());
  dataset.transferInit();
  OFCondition cond = EC_StreamNotifyClient;
  while (cond == EC_StreamNotifyClient) {
    cond = dataset.write(stream, *xfer, EET_ExplicitLength, nullptr);
    void* chunk = nullptr;
    offile_off_t length = 0;
    stream.flushBuffer(chunk, length);
    const auto* bytes = static_cast<const std::uint8_t*>(chunk);
    if (length > 0) out.insert(out.end(), bytes, bytes + length);
  }
  dataset.transferEnd();
  if (cond.bad()) return DicomError::dataset_encode(cond.text());
  return out;
}

}  // namespace vorlent_dicom::testing
