/*
 * Serves the toolkit's reads from a stretch of an open file followed by zero pad bytes, tracking
 * one position from zero up to the stretch length plus pad. Reads of 64 KiB or more from the file
 * go straight into the caller's buffer; smaller ones come from a window cached at a file offset. A
 * failed file read sets a bad status, after which read returns nothing. FileStream owns one
 * producer, and newFactory builds a factory over the rest of the stretch from that producer's
 * position.
 */
#include "vorlent-dicom/codec/file_stream.hpp"

#include <dcmtk/dcmdata/dcerror.h>

#include <algorithm>
#include <cstring>

namespace vorlent_dicom::codec {
namespace {

constexpr std::size_t kWindow = 64 * 1024;

}  // namespace

FileProducer::FileProducer(std::shared_ptr<const OpenFile> file, FileSpan span, std::uint32_t pad, StreamFault fault)
    : file_(std::move(file)), span_(span), total_(span.length + pad), fault_(std::move(fault)) {}

bool FileProducer::read_file(std::uint64_t offset, char* out, std::size_t n) {
  auto r = file_->read_at(span_.offset + offset, out, n);
  if (r) return true;
  // Only the first fault is kept; later failures leave the shared fault as it is.
  if (fault_ && !*fault_) *fault_ = r.error();
  status_ = makeOFCondition(OFM_dcmdata, 18, OF_error, "the file could not be read");
  return false;
}

offile_off_t FileProducer::read(void* buf, offile_off_t buflen) {
  if (status_.bad() || buflen <= 0) return 0;
  // For example, a stretch of length 10 with pad 1, position 8 and buflen 100 gives n = 3: two
  // bytes from the file and one zero pad byte.
  const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(buflen), total_ - pos_);
  auto* out = static_cast<char*>(buf);
  const std::uint64_t from_file = pos_ < span_.length ? std::min(n, span_.length - pos_) : 0;
  if (from_file >= kWindow) {
    if (!read_file(pos_, out, static_cast<std::size_t>(from_file))) return 0;
  } else if (from_file > 0) {
    // The toolkit reads a header a few bytes at a time: those come from the window.
    if (pos_ < window_at_ || pos_ + from_file > window_at_ + window_.size()) {
      // Refilled from the current position and capped at the stretch end, so the pad is never read
      // from the file.
      const std::size_t fill = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, span_.length - pos_));
      window_.resize(fill);
      if (!read_file(pos_, reinterpret_cast<char*>(window_.data()), fill)) {
        window_.clear();
        return 0;
      }
      window_at_ = pos_;
    }
    std::memcpy(out, window_.data() + (pos_ - window_at_), static_cast<std::size_t>(from_file));
  }
  std::memset(out + from_file, 0, static_cast<std::size_t>(n - from_file));
  pos_ += n;
  return static_cast<offile_off_t>(n);
}

offile_off_t FileProducer::skip(offile_off_t skiplen) {
  // A negative length skips nothing, and a skip stops at the end of stretch plus pad.
  const std::uint64_t n = std::min<std::uint64_t>(skiplen < 0 ? 0 : static_cast<std::uint64_t>(skiplen), total_ - pos_);
  pos_ += n;
  return static_cast<offile_off_t>(n);
}

void FileProducer::putback(offile_off_t num) {
  // Never moves below zero; the window stays valid because it is keyed by offset.
  pos_ -= std::min<std::uint64_t>(num < 0 ? 0 : static_cast<std::uint64_t>(num), pos_);
}

FileStream::FileStream(std::shared_ptr<const OpenFile> file, FileSpan span, std::uint32_t pad, StreamFault fault)
    : DcmInputStream(&producer_), producer_(std::move(file), span, pad, std::move(fault)) {}

DcmInputStreamFactory* FileStream::newFactory() const {
  if (currentProducer() != &producer_) return nullptr;
  // What the toolkit read through this stream is where the producer stands.
  const std::uint64_t at = producer_.position();
  const FileSpan& span = producer_.span();
  // A position inside the pad has no file bytes left to stand on, so no factory is made.
  if (at > span.length) return nullptr;
  return new FileStreamFactory(producer_.file(), FileSpan{span.offset + at, span.length - at}, producer_.pad(),
                               producer_.fault());
}

}  // namespace vorlent_dicom::codec
