/*
 * Prepares a spooled DICOM object for reporting and sends its large values. render_object opens
 * the file once and reads the file meta to learn the transfer syntax. A deflated data set is
 * inflated into an unnamed scratch file. The data set is then read with min_bulk_length, so long
 * values stay in the file, and the metadata document is built. The returned RenderedObject keeps
 * the open source, the shared fault slot and the taken values alive so keep_bulk can later copy
 * those values into a bulk file. checksum_of gives a base64 MD5 and a byte count. put_bulk sends a
 * file by HTTPS PUT with a deadline that grows with its size.
 */
#include "dicom/upload.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcjson.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "blocking.hpp"
#include "dicom/document.hpp"
#include "config/json_read.hpp"
#include "io_error.hpp"
#include "protocol/ascii.hpp"
#include "util/fd_io.hpp"
#include "vorlent-dicom/codec/file_stream.hpp"
#include "vorlent-dicom/codec/split.hpp"

namespace vorlent::dicom::upload {

namespace json = boost::json;
namespace fs = std::filesystem;
using vorlent_dicom::DicomError;
using vorlent_dicom::codec::FileSpan;
using vorlent_dicom::codec::FileStream;
using vorlent_dicom::codec::OpenFile;
using vorlent_dicom::codec::StreamFault;
using boost::system::error_code;

namespace {

// Strips trailing NUL and whitespace, since UID values may be padded to an even length; for
// example "1.2.3\0" becomes "1.2.3".
std::string trim_uid(std::string text) {
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  return text;
}

using util::last_error;

// The first read fault of the object's streams, or the toolkit's failure as
// the file's own.
DicomError read_failure(const fs::path& path, const OFCondition& failed, const StreamFault& fault) {
  // A recorded stream fault is returned as is, ahead of the toolkit's condition.
  if (*fault) return **fault;
  // Out-of-memory is given the ENOMEM system code, so may_pass accepts it; the text-only error on
  // the next line has no code, so may_pass rejects it.
  if (failed == EC_MemoryExhausted) return DicomError::spool_io(path, error_code(ENOMEM, boost::system::system_category()));
  return DicomError::spool_io(path, std::string(failed.text()));
}

// An unnamed file in `dir` for an inflated data set: it goes with its
// descriptor, whatever becomes of the process.
boost::system::result<int, DicomError> scratch_file(const fs::path& dir) {
#ifdef O_TMPFILE
  // The fast path: a file with no name at all, created directly in `dir`.
  if (const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0) return fd;
  // Only these errno values mean the filesystem lacks O_TMPFILE and fall back to a named file; any
  // other error fails.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return DicomError::spool_io(dir, last_error());
#endif
  std::string name = (dir / ".inflating-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return DicomError::spool_io(dir, last_error());
  ::unlink(name.c_str());
  return fd;
}

// The deflated data set lying in `file` from `offset` inflated into a scratch
// file beside the object, at most `cap` bytes.
boost::system::result<std::shared_ptr<const OpenFile>, DicomError> inflate_beside(const fs::path& path,
                                                                                const OpenFile& file,
                                                                                std::uint64_t offset,
                                                                                std::uint64_t cap) {
  // A bare file name has no parent, so its scratch file goes in the current directory.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto fd = scratch_file(dir);
  if (!fd) return fd.error();
  std::uint64_t at = offset;
  auto read = [&](std::span<std::uint8_t> buffer) -> boost::system::result<std::size_t, DicomError> {
    // Each read is clamped to the bytes left in the file, so it returns 0 at the end of the file.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file.size() - at));
    if (auto r = file.read_at(at, buffer.data(), n); !r) return r.error();
    at += n;
    return n;
  };
  auto write = [&](std::span<const std::uint8_t> bytes) -> boost::system::result<void, DicomError> {
    if (!util::write_all(*fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
      return DicomError::spool_io(dir, last_error());
    return {};
  };
  // `cap` bounds the inflated size; on failure the scratch descriptor is closed before the error
  // is returned.
  if (auto done = vorlent_dicom::inflate_dataset(read, write, cap); !done) {
    ::close(*fd);
    return done.error();
  }
  // adopt takes ownership of the descriptor, which then closes with the returned file.
  return OpenFile::adopt(*fd, path);
}

}  // namespace

// Shared state of one rendering: the path for error text, the fault slot its streams fill, and the
// values left in the file.
struct RenderedObject::Values {
  fs::path path;
  StreamFault fault;
  vorlent_dicom::codec::TakenBulk taken;
};

boost::system::result<RenderedObject, DicomError> render_object(const fs::path& path, std::uint64_t min_bulk_length,
                                                                std::string_view sop_instance_uid,
                                                                std::uint64_t max_inflated_bytes) {
  // One open file for the whole rendering: the values read from it later are
  // this object's even when another object is stored over its path meanwhile.
  auto opened = OpenFile::open(path);
  if (!opened) return opened.error();
  const std::shared_ptr<const OpenFile> file = std::move(*opened);
  auto values = std::make_shared<RenderedObject::Values>();
  values->path = path;
  // One slot shared by the meta stream and the data set reader; a failed stream read is stored
  // here instead of only surfacing as a toolkit condition.
  values->fault = std::make_shared<std::optional<DicomError>>();
  const StreamFault& fault = values->fault;

  // The file meta first: it names the transfer syntax the data set is read in.
  DcmFileFormat head;
  FileStream meta_stream(file, FileSpan{0, file->size()}, 0, fault);
  // The meta-only read stops after the file meta, leaving the stream positioned at the data set.
  head.setReadMode(ERM_metaOnly);
  head.transferInit();
  OFCondition loaded = head.read(meta_stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
  head.transferEnd();
  if (loaded.bad()) return read_failure(path, loaded, fault);
  RenderedObject out;
  OFString ts;
  // Without meta info `ts` stays empty, so the transfer syntax check below fails.
  if (DcmMetaInfo* meta = head.getMetaInfo(); meta != nullptr) meta->findAndGetOFStringArray(DCM_TransferSyntaxUID, ts);
  out.transfer_syntax_uid = trim_uid(std::string(ts.c_str(), ts.length()));
  const DcmXfer xfer(out.transfer_syntax_uid.c_str());
  if (xfer.getXfer() == EXS_Unknown) return DicomError::spool_io(path, std::string(OFCondition(EC_FileMetaInfoHeaderMissing).text()));

  // The data set, its values longer than the read length left in the file. A
  // deflated one is inflated into a file of its own first: the toolkit would
  // hold it whole.
  const std::uint64_t start = static_cast<std::uint64_t>(meta_stream.tell());
  std::shared_ptr<const OpenFile> source = file;
  FileSpan span{start, file->size() - start};
  E_TransferSyntax read_as = xfer.getXfer();
  if (xfer.getStreamCompression() != ESC_none) {
    auto inflated = inflate_beside(path, *file, start, max_inflated_bytes);
    if (!inflated) return inflated.error();
    source = std::move(*inflated);
    span = FileSpan{0, source->size()};
    // After inflation the bytes are plain explicit little endian from offset 0 of the scratch
    // file.
    read_as = EXS_LittleEndianExplicit;
  }
  auto read = vorlent_dicom::codec::read_for_report(source, span, read_as, fault, min_bulk_length);
  if (!read) {
    const OFCondition& failed = read.error().condition;
    // A failure while reading the data set is always the file's.
    if (read.error().reading) return read_failure(path, failed, fault);
    // A value left in the file that could not be read, or memory that ran out
    // for one, may pass.
    if (*fault || failed == EC_MemoryExhausted) return read_failure(path, failed, fault);
    // Any other toolkit failure counts as a failure to encode the data set.
    return DicomError::dataset_encode(failed.text());
  }
  // A fault stored during a read that otherwise succeeded still fails the rendering.
  if (*fault) return **fault;
  values->taken = std::move(read->bulk);
  const auto& taken = values->taken;
  for (std::size_t i = 0; i < taken.values().size(); ++i) {
    // values() and vrs() are indexed together; each entry lists the tag key, its VR and its native
    // shape.
    out.bulk.push_back({taken.values()[i].key, taken.vrs()[i], taken.values()[i].shape.native});
  }
  auto document = report_document(std::move(read->json), taken, sop_instance_uid, out.transfer_syntax_uid);
  if (!document) return document.error();
  out.metadata = std::move(*document);
  out.values = std::move(values);
  return out;
}

boost::system::result<void, BulkFailure> keep_bulk(const RenderedObject& rendered, const fs::path& bulk_path) {
  const auto& values = *rendered.values;
  std::optional<vorlent_dicom::codec::BulkStop> stop;
  // write_file_whole runs the callback with the target descriptor, and `stop` records why the copy
  // stopped.
  const bool kept = util::write_file_whole(bulk_path, [&](int fd) {
    auto written = values.taken.write([fd](std::span<const std::uint8_t> bytes) {
      return util::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    });
    if (!written) stop = written.error();
    return written.has_value();
  });
  if (kept) return {};
  // A stop while reading a value is the object's failure, taken from the fault slot when one was
  // stored.
  if (stop == vorlent_dicom::codec::BulkStop::Read) {
    DicomError failure =
        *values.fault ? **values.fault : DicomError::spool_io(values.path, std::string("a bulk value could not be read"));
    return BulkFailure{std::move(failure), {}};
  }
  // Any other failure is the bulk file's own, so only the errno of the write is returned.
  return BulkFailure{std::nullopt, last_error()};
}

bool may_pass(const DicomError& failure) {
  // True only for a SpoolIo error that carries a nonzero system code.
  return failure.is(DicomError::Kind::SpoolIo) && static_cast<bool>(failure.io_error());
}

void init_crypto() {
  static std::once_flag once;
  // call_once loads the OpenSSL configuration a single time, even when several threads call this.
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); });
}

boost::system::result<std::pair<std::string, std::uint64_t>, ProtocolError> checksum_of(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ProtocolError(last_error());
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    return ProtocolError::io(IoError(error_code(ENOMEM, boost::system::system_category()), "MD5 is not available"));
  std::vector<unsigned char> buffer(65536);
  std::uint64_t count = 0;
  // Reads in 64 KiB chunks and retries on EINTR; `count` is the number of bytes actually digested.
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ProtocolError(last_error());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    count += static_cast<std::uint64_t>(n);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  // Room for the base64 text of the largest digest plus the NUL that EVP_EncodeBlock writes; an
  // MD5 digest of 16 bytes becomes 24 characters.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  const int written = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length));
  return std::pair(std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(written)),
                   count);
}

std::string rejected_body_text(std::string_view body) {
  std::string text = protocol::ascii::lossy_utf8(body);
  std::size_t chars = 0;
  // Counts code points by skipping UTF-8 continuation bytes, then cuts before the 201st lead byte;
  // a 250-character body keeps its first 200 characters.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == 200) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

namespace {

ProtocolError failed(std::string text) {
  return ProtocolError::io(IoError(error_code(EIO, boost::system::system_category()), std::move(text)));
}

bool holds_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
  }
  return true;
}

// The result of the background size lookup: either an error or a size.
struct FileSize {
  error_code error;
  std::uint64_t size = 0;
};

}  // namespace

boost::asio::awaitable<boost::system::result<void, ProtocolError>> put_bulk(config::UploadTarget target,
                                                                           fs::path path, PutLimits limits,
                                                                           rt::CancellationToken cancel) {
  if (!target.url) co_return failed("upload target has no URL");
  // Signed URLs are only ever sent over verified TLS.
  if (!is_https(*target.url)) co_return failed("upload failed: the upload URL is not https");
  net::https::Headers headers;
  // Headers are checked before any I/O, so a bad header sends nothing.
  for (const auto& [name, value] : target.headers) {
    if (name.empty() || holds_line_break(name) || holds_line_break(value))
      co_return failed("upload failed: a header name is empty or a header holds a line break");
    headers.emplace_back(name, value);
  }

  // The open and fstat run through blocking::run, so the coroutine's thread does not block on the
  // filesystem.
  auto sizing = blocking::run([path]() {
    FileSize out;
    struct stat st {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      out.error = last_error();
      return out;
    }
    if (::fstat(fd, &st) != 0) out.error = last_error();
    else out.size = static_cast<std::uint64_t>(st.st_size);
    ::close(fd);
    return out;
  });
  FileSize size;
  try {
    size = co_await std::move(sizing);
  } catch (const std::exception&) {
    co_return failed("background task failed");
  }
  if (size.error) co_return ProtocolError(size.error);

  net::https::Limits http_limits;
  http_limits.connect = limits.connect;
  // A rate of at least 1 avoids dividing by zero; 100,000,000 bytes at 1,000,000 B/s gives
  // total_base plus 100 s.
  const std::uint64_t rate = std::max<std::uint64_t>(limits.min_rate_bytes_per_second, 1);
  http_limits.total = limits.total_base + std::chrono::seconds(size.size / rate);
  http_limits.kept_error_body = 1024;  // 200 characters of at most 4 bytes each
  auto putting = net::https::put_file(*target.url, std::move(headers), path, http_limits, std::move(cancel));
  const net::https::Outcome outcome = co_await std::move(putting);
  // A transport failure, as distinct from an HTTP answer.
  if (!outcome.ok()) co_return failed(fmt::format("upload failed: {}", *outcome.error));
  const auto& answer = outcome.answer;
  if (answer.status >= 200 && answer.status <= 299) co_return boost::system::result<void, ProtocolError>{};
  // For example "403 Forbidden", or just "403" when the reason phrase is empty.
  const std::string status =
      answer.reason.empty() ? fmt::format("{}", answer.status) : fmt::format("{} {}", answer.status, answer.reason);
  co_return failed(fmt::format("upload rejected with {}: {}", status, rejected_body_text(answer.body)));
}

}  // namespace vorlent::dicom::upload
