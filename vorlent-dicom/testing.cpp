/*
 * Encodes a DCMTK data set to bytes under a transfer syntax UID, decodes bytes back into a Dataset
 * in full or up to a stop tag, and reads one element as text. Each path first trims the UID and
 * maps it through DcmXfer, refusing an unknown syntax before touching any data; the toolkit's
 * write or read runs between transferInit and transferEnd.
 */
#include "vorlent-dicom/testing.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <mutex>
#include <vector>

#include <dcmtk/oflog/oflog.h>

namespace vorlent_dicom::testing {

namespace {

// Drops trailing NUL and white space, the padding a UID may carry to reach even length, so
// "1.2.840.10008.1.2\0" maps like "1.2.840.10008.1.2".
std::string trim_uid(std::string_view uid) {
  while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ' || uid.back() == '\t' || uid.back() == '\r' ||
                          uid.back() == '\n')) {
    uid.remove_suffix(1);
  }
  return std::string(uid);
}

}  // namespace

boost::system::result<std::string, DicomError> encode_dataset(const DcmDataset& dataset, std::string_view ts_uid) {
  const std::string uid = trim_uid(ts_uid);
  const DcmXfer xfer(uid.c_str());
  // The error carries the UID as the caller gave it, untrimmed.
  if (xfer.getXfer() == EXS_Unknown) return DicomError::unsupported_transfer_syntax(std::string(ts_uid));
  // DCMTK writes through a non-const object (it keeps transfer state in it); the
  // values are not changed.
  auto& ds = const_cast<DcmDataset&>(dataset);
  // The stream writes into this 64 KiB chunk; when it fills, write returns EC_StreamNotifyClient,
  // drain copies the chunk out to make room, and the loop calls write again to continue.
  std::vector<char> chunk(64 * 1024);
  DcmOutputBufferStream out(chunk.data(), chunk.size());
  std::string bytes;
  auto drain = [&] {
    void* p = nullptr;
    offile_off_t n = 0;
    out.flushBuffer(p, n);
    if (n > 0) bytes.append(static_cast<const char*>(p), static_cast<std::size_t>(n));
  };
  ds.transferInit();
  OFCondition c;
  do {
    c = ds.write(out, xfer.getXfer(), EET_ExplicitLength, nullptr);
    drain();
  } while (c == EC_StreamNotifyClient);
  ds.transferEnd();
  if (c.bad()) return DicomError::dataset_encode(c.text());
  // After a good write the last bytes still sit in the stream's buffer; flushing is repeated until
  // the stream reports nothing left.
  out.flush();
  drain();
  while (!out.isFlushed()) {
    out.flush();
    drain();
  }
  return bytes;
}

namespace {

boost::system::result<Dataset, DicomError> read_dataset(std::string_view bytes, std::string_view ts_uid,
                                                        const DcmTagKey& stop) {
  // DCMTK's reader warns on standard error about odd input (and about stopping
  // early, which is the point of a head read); failures come back as results.
  static std::once_flag quiet;
  // Runs once per process and lowers DCMTK's logging for every later use, not only this reader.
  std::call_once(quiet, [] { OFLog::configure(OFLogger::FATAL_LOG_LEVEL); });
  const std::string uid = trim_uid(ts_uid);
  const DcmXfer xfer(uid.c_str());
  if (xfer.getXfer() == EXS_Unknown) return DicomError::unsupported_transfer_syntax(std::string(ts_uid));
  DcmInputBufferStream in;
  in.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
  // Marking the end lets the reader know no more input follows, so running out inside an element
  // comes back as EC_StreamNotifyClient, reported as premature end.
  in.setEos();
  auto ds = std::make_unique<DcmDataset>();
  ds->transferInit();
  OFCondition c = ds->readUntilTag(in, xfer.getXfer(), EGL_noChange, DCM_MaxReadLength, stop);
  ds->transferEnd();
  // The stream points into the caller's bytes; it is detached before they may go away.
  in.releaseBuffer();
  if (c == EC_StreamNotifyClient) return DicomError::dataset_decode("premature end of data");
  if (c.bad()) return DicomError::dataset_decode(c.text());
  return Dataset(std::move(ds));
}

}  // namespace

boost::system::result<Dataset, DicomError> decode_dataset(std::string_view bytes, std::string_view ts_uid) {
  // The undefined tag as stop reads the whole data set.
  return read_dataset(bytes, ts_uid, DCM_UndefinedTagKey);
}

boost::system::result<Dataset, DicomError> decode_dataset_head(std::string_view bytes, std::string_view ts_uid,
                                                               std::uint16_t stop_group, std::uint16_t stop_element) {
  return read_dataset(bytes, ts_uid, DcmTagKey(stop_group, stop_element));
}

std::optional<std::string> string_of(const DcmDataset& dataset, std::uint16_t group, std::uint16_t element) {
  DcmElement* e = nullptr;
  auto& ds = const_cast<DcmDataset&>(dataset);
  if (ds.findAndGetElement(DcmTagKey(group, element), e, OFFalse).bad() || e == nullptr) return std::nullopt;
  // Sequences and other non-leaf elements have no single text value.
  if (!e->isLeaf() || e->ident() == EVR_SQ || e->ident() == EVR_pixelSQ) return std::nullopt;
  OFString text;
  if (e->getOFStringArray(text, OFFalse).bad()) return std::nullopt;
  std::string out(text.c_str(), text.length());
  while (!out.empty() && (out.back() == '\0' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace vorlent_dicom::testing
