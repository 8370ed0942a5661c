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
#include "config/json_read.hpp"
#include "io_error.hpp"
#include "protocol/ascii.hpp"

namespace vorlent::dicom::upload {

namespace json = boost::json;
namespace fs = std::filesystem;
using vorlent_dicom::DicomError;
using boost::system::error_code;

namespace {

std::string trim_uid(std::string text) {
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  return text;
}

error_code last_error() { return error_code(errno, boost::system::system_category()); }

// Values in a character set other than UTF-8 are converted, so that the
// document is valid UTF-8 and says so in (0008,0005).
void convert_to_utf8(DcmDataset& ds) {
  OFString charset;
  if (ds.findAndGetOFStringArray(DCM_SpecificCharacterSet, charset).bad()) return;
  if (charset.empty() || charset == "ISO_IR 192") return;
  (void)ds.convertToUTF8();
}

// The toolkit reports a file it could not open with the system's text of the error: the
// error it names, or EIO.
int errno_of_text(std::string_view text) {
  for (int e : {EMFILE, ENFILE, ENOMEM, EIO, ENOENT, EACCES, EAGAIN, EINTR, ENOSPC, ESTALE}) {
    if (text == std::strerror(e)) return e;
  }
  return EIO;
}

// Reads the file through to its end: an error when it cannot be opened or read.
error_code read_through(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::vector<char> buffer(65536);
  error_code ec;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ec = last_error();
    if (n <= 0) break;
  }
  ::close(fd);
  return ec;
}

// The toolkit's file-open failure (the system's text of the error).
constexpr unsigned short kFileOpenFailure = 18;

// A deflated data set's inflated size checked against `cap` without building it:
// TooLarge beyond; nothing for any other file (the full read tells what is wrong).
std::optional<DicomError> check_inflated_size(const fs::path& path, std::uint64_t cap) {
  DcmFileFormat head;
  if (head.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_metaOnly).bad()) return std::nullopt;
  DcmMetaInfo* meta = head.getMetaInfo();
  OFString ts;
  if (meta == nullptr || meta->findAndGetOFStringArray(DCM_TransferSyntaxUID, ts).bad()) return std::nullopt;
  const DcmXfer xfer(trim_uid(std::string(ts.c_str(), ts.length())).c_str());
  if (xfer.getXfer() == EXS_Unknown || xfer.getStreamCompression() == ESC_none) return std::nullopt;
  // The data set follows the preamble, "DICM" and the meta group.
  const std::uint64_t start = 132 + meta->getLength(EXS_LittleEndianExplicit, EET_ExplicitLength);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) > start) {
    bytes.resize(static_cast<std::size_t>(info.st_size) - static_cast<std::size_t>(start));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  auto checked = vorlent_dicom::check_dataset(bytes, xfer.getXferID(), cap);
  if (!checked && checked.error().is(DicomError::Kind::TooLarge)) return checked.error();
  return std::nullopt;
}

}  // namespace

boost::system::result<RenderedObject, DicomError> render_object(const fs::path& path, std::uint64_t min_bulk_length,
                                                                std::string_view sop_instance_uid,
                                                                std::uint64_t max_inflated_bytes) {
  // A file that cannot be opened fails with the system's error: that may pass.
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    return DicomError::spool_io(path, last_error());
  } else {
    ::close(fd);
  }
  // The toolkit would inflate a deflated data set whole, however large.
  if (auto too_large = check_inflated_size(path, max_inflated_bytes)) return *too_large;
  DcmFileFormat file;
  OFCondition loaded = file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_fileOnly);
  if (loaded.good()) loaded = file.loadAllDataIntoMemory();
  if (loaded.bad()) {
    if (loaded == EC_MemoryExhausted) return DicomError::spool_io(path, error_code(ENOMEM, boost::system::system_category()));
    if (loaded.module() == OFM_dcmdata && loaded.code() == kFileOpenFailure) {
      return DicomError::spool_io(path, error_code(errno_of_text(loaded.text()), boost::system::system_category()));
    }
    // A read that broke off reads as a damaged file to the toolkit: read it through to tell.
    if (const error_code ec = read_through(path)) return DicomError::spool_io(path, ec);
    return DicomError::spool_io(path, std::string(loaded.text()));
  }

  RenderedObject out;
  OFString ts;
  if (DcmMetaInfo* meta = file.getMetaInfo(); meta != nullptr) meta->findAndGetOFStringArray(DCM_TransferSyntaxUID, ts);
  out.transfer_syntax_uid = trim_uid(std::string(ts.c_str(), ts.length()));

  DcmDataset& ds = *file.getDataset();
  out.bulk = vorlent_dicom::codec::extract_bulk(ds, min_bulk_length);
  convert_to_utf8(ds);

  std::ostringstream written;
  DcmJsonFormatCompact format(OFFalse);
  if (OFCondition w = ds.writeJsonExt(written, format, OFTrue, OFFalse); w.bad())
    return DicomError::dataset_encode(w.text());
  std::string text = written.str();
  // A value the toolkit could not convert keeps its bytes: read them as Latin-1.
  if (!protocol::ascii::is_valid_utf8(text)) text = protocol::ascii::log_text(text);

  boost::system::error_code ec;
  json::value doc = config::json_read::parse_document(text, ec);
  if (ec) return DicomError::dataset_encode(ec.message());
  if (!doc.is_object()) return DicomError::dataset_encode("DICOM JSON for a data set must be an object");
  json::object& members = doc.as_object();

  for (const auto& element : out.bulk) {
    json::object ref;
    ref["vr"] = element.vr;
    ref["BulkDataURI"] = fmt::format("dicom-bulk:{}/{}", sop_instance_uid, element.key);
    members[element.key] = std::move(ref);
  }
  json::object ts_member;
  ts_member["vr"] = "UI";
  ts_member["Value"] = json::array{json::string(out.transfer_syntax_uid)};
  members["00020010"] = std::move(ts_member);

  std::vector<std::string> keys;
  keys.reserve(members.size());
  for (const auto& kv : members) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  json::object sorted;
  sorted.reserve(keys.size());
  for (const auto& key : keys) sorted.emplace(key, std::move(members.at(key)));
  out.metadata = json::serialize(sorted);
  return out;
}

bool may_pass(const DicomError& failure) {
  return failure.is(DicomError::Kind::SpoolIo) && static_cast<bool>(failure.io_error());
}

void init_crypto() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); });
}

boost::system::result<std::pair<std::string, std::uint64_t>, ProtocolError> checksum_of(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ProtocolError(last_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    return ProtocolError::io(IoError(error_code(ENOMEM, boost::system::system_category()), "MD5 is not available"));
  std::vector<unsigned char> buffer(65536);
  std::uint64_t count = 0;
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
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  const int written = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length));
  return std::pair(std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(written)),
                   count);
}

std::string rejected_body_text(std::string_view body) {
  std::string text = protocol::ascii::lossy_utf8(body);
  std::size_t chars = 0;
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
  for (const auto& [name, value] : target.headers) {
    if (name.empty() || holds_line_break(name) || holds_line_break(value))
      co_return failed("upload failed: a header name is empty or a header holds a line break");
    headers.emplace_back(name, value);
  }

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
  const std::uint64_t rate = std::max<std::uint64_t>(limits.min_rate_bytes_per_second, 1);
  http_limits.total = limits.total_base + std::chrono::seconds(size.size / rate);
  http_limits.kept_error_body = 1024;  // 200 characters of at most 4 bytes each
  auto putting = net::https::put_file(*target.url, std::move(headers), path, http_limits, std::move(cancel));
  const net::https::Outcome outcome = co_await std::move(putting);
  if (!outcome.ok()) co_return failed(fmt::format("upload failed: {}", *outcome.error));
  const auto& answer = outcome.answer;
  if (answer.status >= 200 && answer.status <= 299) co_return boost::system::result<void, ProtocolError>{};
  const std::string status =
      answer.reason.empty() ? fmt::format("{}", answer.status) : fmt::format("{} {}", answer.status, answer.reason);
  co_return failed(fmt::format("upload rejected with {}: {}", status, rejected_body_text(answer.body)));
}

}  // namespace vorlent::dicom::upload
