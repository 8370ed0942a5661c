// The toolkit's input streams over a stretch of an open file, read by
// position: a data set read from one leaves its large values in the file (the
// toolkit reads them again through a stream of the same file when they are
// needed), and a value given a stretch of a file is read from there when it is
// written. The file stays the one that was opened, whatever its path becomes.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrma.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "vorlent-dicom/codec/bulk.hpp"
#include "vorlent-dicom/error.hpp"

namespace vorlent_dicom::codec {

// The first read fault of the streams made from one source: the toolkit only
// sees a read that failed, and says nothing of why.
using StreamFault = std::shared_ptr<std::optional<DicomError>>;

// Reads a stretch of the file followed by `pad` zero bytes (an odd value is
// made even as the toolkit makes one put in memory). Small reads go through a
// window of 64 KiB, large ones straight into the reader's buffer.
class FileProducer : public DcmProducer {
 public:
  FileProducer(std::shared_ptr<const OpenFile> file, FileSpan span, std::uint32_t pad, StreamFault fault);

  OFBool good() const override { return status_.good(); }
  OFCondition status() const override { return status_; }
  OFBool eos() override { return pos_ >= total_; }
  offile_off_t avail() override { return static_cast<offile_off_t>(total_ - pos_); }
  offile_off_t read(void* buf, offile_off_t buflen) override;
  offile_off_t skip(offile_off_t skiplen) override;
  void putback(offile_off_t num) override;

  const std::shared_ptr<const OpenFile>& file() const { return file_; }
  const FileSpan& span() const { return span_; }
  std::uint32_t pad() const { return static_cast<std::uint32_t>(total_ - span_.length); }
  const StreamFault& fault() const { return fault_; }
  std::uint64_t position() const { return pos_; }

 private:
  bool read_file(std::uint64_t offset, char* out, std::size_t n);

  std::shared_ptr<const OpenFile> file_;
  FileSpan span_;
  std::uint64_t total_;
  StreamFault fault_;
  std::uint64_t pos_ = 0;
  OFCondition status_ = EC_Normal;
  Bytes window_;
  std::uint64_t window_at_ = 0;  // offset in the stretch of window_'s first byte
};

class FileStream : public DcmInputStream {
 public:
  FileStream(std::shared_ptr<const OpenFile> file, FileSpan span, std::uint32_t pad, StreamFault fault);
  // A factory of streams over the rest of the stretch from here, as the
  // toolkit asks for one to leave a value in the file; none once a compression
  // filter reads this stream (the file's bytes are then not the values').
  DcmInputStreamFactory* newFactory() const override;

 private:
  FileProducer producer_;
};

class FileStreamFactory : public DcmInputStreamFactory {
 public:
  FileStreamFactory(std::shared_ptr<const OpenFile> file, FileSpan span, std::uint32_t pad, StreamFault fault)
      : file_(std::move(file)), span_(span), pad_(pad), fault_(std::move(fault)) {}
  DcmInputStream* create() const override { return new FileStream(file_, span_, pad_, fault_); }
  DcmInputStreamFactory* clone() const override { return new FileStreamFactory(*this); }
  DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

 private:
  std::shared_ptr<const OpenFile> file_;
  FileSpan span_;
  std::uint32_t pad_;
  StreamFault fault_;
};

}  // namespace vorlent_dicom::codec
