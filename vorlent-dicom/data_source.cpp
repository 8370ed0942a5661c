/*
 * Implements the data sources declared in the header. MemorySource hands out slices of borrowed
 * bytes by moving a cursor, and OwnedSource keeps its string and delegates to a MemorySource over
 * it. FileSource refills one buffer of at most kSourcePieceBytes on the blocking pool, only once
 * the last buffer is fully handed out. ReencodingSource reads the data set on its first next(),
 * then drives the toolkit's resumable writer into a fixed buffer, keeping one piece ahead so that
 * finished() is exact right after the last piece. A returned view stays valid until the next call,
 * because buffers are refilled only then.
 */
#include "vorlent-dicom/data_source.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "blocking.hpp"
#include "vorlent-dicom/codec/bulk.hpp"

namespace vorlent_dicom {

namespace asio = boost::asio;
using Piece = boost::system::result<std::string_view, DicomError>;

namespace {

class MemorySource : public DataSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  asio::awaitable<Piece> next(std::size_t max) override {
    // Empty only when pos_ has reached the end; with max > 0 every other call returns at least one
    // byte.
    const std::string_view piece = bytes_.substr(pos_, std::min(max, bytes_.size() - pos_));
    pos_ += piece.size();
    co_return piece;
  }
  bool finished() const override { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

class OwnedSource : public DataSource {
 public:
  // owned_ is declared before view_, so the view is built over the string already moved in.
  explicit OwnedSource(std::string bytes) : owned_(std::move(bytes)), view_(owned_) {}
  asio::awaitable<Piece> next(std::size_t max) override { return view_.next(max); }
  bool finished() const override { return view_.finished(); }

 private:
  std::string owned_;
  MemorySource view_;
};

class FileSource : public DataSource {
 public:
  // The offset is clamped: an offset of 10 on a 4-byte file gives at_ = 4, a source that is
  // finished at once.
  FileSource(std::shared_ptr<const codec::OpenFile> file, std::uint64_t offset)
      : file_(std::move(file)), at_(std::min(offset, file_->size())) {}

  asio::awaitable<Piece> next(std::size_t max) override {
    // A refill happens only when the buffer is drained and file bytes remain; at the end the
    // drained buffer yields an empty view.
    if (pos_ == buffer_.size() && at_ < file_->size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSourcePieceBytes, file_->size() - at_));
      buffer_.resize(n);
      pos_ = 0;
      auto reading = vorlent::blocking::run([this, n] { return file_->read_at(at_, buffer_.data(), n); });
      auto read = co_await std::move(reading);
      if (!read) {
        // Clearing the buffer keeps pos_ == buffer_.size() and leaves at_ where it was, so a later
        // call tries the same read again.
        buffer_.clear();
        co_return read.error();
      }
      at_ += n;
    }
    const std::size_t n = std::min(max, buffer_.size() - pos_);
    const std::string_view piece(buffer_.data() + pos_, n);
    pos_ += n;
    co_return piece;
  }
  bool finished() const override { return at_ == file_->size() && pos_ == buffer_.size(); }

 private:
  std::shared_ptr<const codec::OpenFile> file_;
  std::uint64_t at_;  // the next byte of the file to read
  std::string buffer_;
  std::size_t pos_ = 0;
};

// Only a syntax the toolkit knows and that is not encapsulated is accepted as a source or target.
std::optional<E_TransferSyntax> uncompressed(const std::string& uid) {
  const DcmXfer xfer(uid.c_str());
  if (xfer.getXfer() == EXS_Unknown || xfer.isEncapsulated()) return std::nullopt;
  return xfer.getXfer();
}

// Encodes the file's data set piece by piece. One piece is always produced
// ahead of the one handed out, so that the last piece is known as the last.
class ReencodingSource : public DataSource {
 public:
  ReencodingSource(std::filesystem::path path, std::uint64_t offset, std::string from, std::string to)
      : path_(std::move(path)), offset_(offset), from_(std::move(from)), to_(std::move(to)), out_buffer_(kSourcePieceBytes) {}

  // started_ is true only between transferInit and the end of writing, so transferEnd runs once.
  ~ReencodingSource() override {
    if (dataset_ && started_) dataset_->transferEnd();
  }

  asio::awaitable<Piece> next(std::size_t max) override {
    if (!dataset_) {
      auto opening = vorlent::blocking::run([this] { return open(); });
      if (auto opened = co_await std::move(opening); !opened) co_return opened.error();
    }
    // A drained current piece is replaced by the piece produced ahead, else by a new one.
    if (pos_ == current_.size()) {
      if (ahead_ready_) {
        std::swap(current_, ahead_);
        ahead_.clear();
        ahead_ready_ = false;
      } else {
        auto producing = vorlent::blocking::run([this] { return produce(current_); });
        if (auto produced = co_await std::move(producing); !produced) co_return produced.error();
      }
      pos_ = 0;
    }
    const std::size_t n = std::min(max, current_.size() - pos_);
    // When this call hands out the rest of current_, the next piece is produced now, so done_ is
    // known before the caller asks finished().
    if (pos_ + n == current_.size() && !done_ && !ahead_ready_) {
      auto producing = vorlent::blocking::run([this] { return produce(ahead_); });
      if (auto produced = co_await std::move(producing); !produced) co_return produced.error();
      ahead_ready_ = true;
    }
    const std::string_view piece(current_.data() + pos_, n);
    pos_ += n;
    co_return piece;
  }

  // A piece produced ahead that came out empty means the encoder ended on the last piece handed
  // out.
  bool finished() const override { return done_ && pos_ == current_.size() && (!ahead_ready_ || ahead_.empty()); }

 private:
  using Done = boost::system::result<void, DicomError>;

  Done open() {
    const auto from = uncompressed(from_);
    const auto to = uncompressed(to_);
    if (!from) return DicomError::unsupported_transfer_syntax(from_);
    if (!to) return DicomError::unsupported_transfer_syntax(to_);
    to_xfer_ = *to;
    auto dataset = std::make_unique<DcmDataset>();
    // Opened at the file's start and moved on to the data set: the places the
    // toolkit notes for values it leaves in the file count from where the
    // stream began.
    DcmInputFileStream in(path_.c_str());
    if (!in.good()) return DicomError::spool_io(path_, std::string(in.status().text()));
    // skip may move fewer bytes than asked, so it loops; a result of zero or less means the file
    // ended first.
    for (std::uint64_t left = offset_; left > 0;) {
      const offile_off_t skipped = in.skip(static_cast<offile_off_t>(left));
      if (skipped <= 0) return DicomError::spool_io(path_, "the file ends before its data set");
      left -= static_cast<std::uint64_t>(skipped);
    }
    // Values longer than this stay in the file and are read when written.
    constexpr Uint32 kKeepInFile = 4096;
    dataset->transferInit();
    const OFCondition read = dataset->read(in, *from, EGL_noChange, kKeepInFile);
    // Reading and writing each need their own transferInit/transferEnd pair; the write's pair
    // opens below.
    dataset->transferEnd();
    if (read.bad()) return DicomError::dataset_decode(read.text());
    // The output stream writes into out_buffer_, so no flushed piece is larger than
    // kSourcePieceBytes.
    out_.emplace(out_buffer_.data(), out_buffer_.size());
    dataset_ = std::move(dataset);
    dataset_->transferInit();
    started_ = true;
    return {};
  }

  // The encoder's next bytes into `into`: at least one unless it is done.
  Done produce(std::string& into) {
    into.clear();
    while (into.empty() && !done_) {
      if (!written_) {
        // EC_StreamNotifyClient means the buffer filled before the data set was written; the next
        // call resumes where this one stopped, with cache_ holding the state for values read from
        // the file.
        const OFCondition c = dataset_->write(*out_, to_xfer_, EET_ExplicitLength, &cache_);
        if (c.bad() && c != EC_StreamNotifyClient) return DicomError::dataset_encode(c.text());
        if (c.good()) {
          written_ = true;
          dataset_->transferEnd();
          started_ = false;
        }
      }
      // Once writing is complete, flush moves the bytes still held by the stream into its buffer.
      if (written_) out_->flush();
      void* p = nullptr;
      offile_off_t n = 0;
      out_->flushBuffer(p, n);
      if (n > 0) into.assign(static_cast<const char*>(p), static_cast<std::size_t>(n));
      // Done only when the write is complete and the stream holds nothing more; until then the
      // loop repeats until at least one byte comes out.
      if (written_ && out_->isFlushed()) done_ = true;
    }
    return {};
  }

  std::filesystem::path path_;
  std::uint64_t offset_;
  std::string from_;
  std::string to_;
  E_TransferSyntax to_xfer_ = EXS_Unknown;
  std::unique_ptr<DcmDataset> dataset_;
  std::vector<char> out_buffer_;
  std::optional<DcmOutputBufferStream> out_;
  DcmWriteCache cache_;
  bool started_ = false;
  bool written_ = false;
  bool done_ = false;
  std::string current_;
  std::size_t pos_ = 0;
  std::string ahead_;
  bool ahead_ready_ = false;
};

}  // namespace

std::unique_ptr<DataSource> memory_source(std::string_view bytes) { return std::make_unique<MemorySource>(bytes); }

std::unique_ptr<DataSource> owned_source(std::string bytes) { return std::make_unique<OwnedSource>(std::move(bytes)); }

// A file that cannot be opened returns the open's error unchanged.
boost::system::result<std::unique_ptr<DataSource>, DicomError> file_source(const std::filesystem::path& path,
                                                                           std::uint64_t offset) {
  auto file = codec::OpenFile::open(path);
  if (!file) return file.error();
  return std::unique_ptr<DataSource>(std::make_unique<FileSource>(std::move(*file), offset));
}

// Nothing is opened or checked here; a bad syntax or file shows up as the error of the first
// next().
std::unique_ptr<DataSource> reencoding_source(std::filesystem::path path, std::uint64_t offset, std::string from,
                                              std::string to) {
  return std::make_unique<ReencodingSource>(std::move(path), offset, std::move(from), std::move(to));
}

}  // namespace vorlent_dicom
