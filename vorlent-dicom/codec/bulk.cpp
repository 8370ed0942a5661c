#include "vorlent-dicom/codec/bulk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

namespace vorlent_dicom::codec {
namespace {

constexpr std::string_view kValueMagic = "VDBULK01";
constexpr std::string_view kSetMagic = "VDBULKS1";
constexpr std::uint8_t kNative = 0;
constexpr std::uint8_t kEncapsulated = 1;

template <typename T>
void put_le(Bytes& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_raw(Bytes& out, const void* data, std::size_t n) {
  if (n == 0) return;
  const std::size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, data, n);
}

void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes) { put_raw(out, bytes.data(), bytes.size()); }
void put_text(Bytes& out, std::string_view text) { put_raw(out, text.data(), text.size()); }

// A read position over the input. Every read checks that its bytes are
// present, so a declared count or length never reserves more than the input holds.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }

  boost::system::result<std::span<const std::uint8_t>, DicomError> take(std::uint64_t n) {
    if (n > std::numeric_limits<std::uint64_t>::max() - pos_) {
      return DicomError::dataset_decode("bulk container length overflows");
    }
    if (pos_ + n > in_.size()) {
      return DicomError::dataset_decode(fmt::format("bulk container truncated: wanted {} bytes at {}, {} remain",
                                                    n, pos_, in_.size() - pos_));
    }
    auto out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  template <typename T>
  boost::system::result<T, DicomError> read() {
    auto bytes = take(sizeof(T));
    if (!bytes) return bytes.error();
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>((*bytes)[i]) << (8 * i));
    return v;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::uint64_t pos_ = 0;
};

// The first fault of a byte string that is not UTF-8, described with the byte
// index where it lies; nothing when the bytes are well-formed.
std::optional<std::string> utf8_fault(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    std::size_t good = 1;  // bytes of the sequence that are well-formed so far
    for (; good < len; ++good) {
      if (i + good >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t c = s[i + good];
      const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
    }
    i += len;
  }
  return std::nullopt;
}

// Reads small fields of a file through a window of its bytes, so that walking
// the headers of many fragments costs few system calls.
class WindowReader {
 public:
  explicit WindowReader(const OpenFile& file) : file_(file) {}

  boost::system::result<void, DicomError> read(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    if (n > kWindow) return file_.read_at(offset, out, n);
    if (offset < start_ || offset + n > start_ + filled_) {
      const std::uint64_t left = file_.size() > offset ? file_.size() - offset : 0;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, left));
      window_.resize(kWindow);
      if (want < n) return file_.read_at(offset, out, n);  // past the end: the read's own error
      auto r = file_.read_at(offset, window_.data(), want);
      if (!r) return r;
      start_ = offset;
      filled_ = want;
    }
    std::memcpy(out, window_.data() + (offset - start_), n);
    return {};
  }

 private:
  static constexpr std::size_t kWindow = 64 * 1024;
  const OpenFile& file_;
  Bytes window_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// Cursor's twin over a stretch of a file: the same checks and texts, positions
// counted from the stretch's start; bytes taken are located, not read.
class FileCursor {
 public:
  FileCursor(WindowReader& reader, std::uint64_t base, std::uint64_t length)
      : reader_(reader), base_(base), length_(length) {}

  boost::system::result<FileSpan, DicomError> take(std::uint64_t n) {
    if (n > std::numeric_limits<std::uint64_t>::max() - pos_) {
      return DicomError::dataset_decode("bulk container length overflows");
    }
    if (pos_ + n > length_) {
      return DicomError::dataset_decode(
          fmt::format("bulk container truncated: wanted {} bytes at {}, {} remain", n, pos_, length_ - pos_));
    }
    FileSpan out{base_ + pos_, n};
    pos_ += n;
    return out;
  }

  boost::system::result<Bytes, DicomError> take_bytes(std::uint64_t n) {
    auto span = take(n);
    if (!span) return span.error();
    Bytes out(static_cast<std::size_t>(n));
    if (n > 0) {
      auto r = reader_.read(span->offset, out.data(), out.size());
      if (!r) return r.error();
    }
    return out;
  }

  std::uint64_t remaining() const { return length_ - pos_; }

  template <typename T>
  boost::system::result<T, DicomError> read() {
    auto bytes = take_bytes(sizeof(T));
    if (!bytes) return bytes.error();
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>((*bytes)[i]) << (8 * i));
    return v;
  }

 private:
  WindowReader& reader_;
  std::uint64_t base_;
  std::uint64_t length_;
  std::uint64_t pos_ = 0;
};

// BulkValue::decode over a stretch of a file.
boost::system::result<LocatedValue, DicomError> locate_value(WindowReader& reader, FileSpan container) {
  FileCursor c(reader, container.offset, container.length);
  auto magic = c.take_bytes(kValueMagic.size());
  if (!magic) return magic.error();
  if (std::memcmp(magic->data(), kValueMagic.data(), kValueMagic.size()) != 0) {
    return DicomError::dataset_decode("not a bulk container: wrong magic");
  }
  auto kind = c.read<std::uint8_t>();
  if (!kind) return kind.error();
  LocatedValue out;
  if (*kind == kNative) {
    auto len = c.read<std::uint64_t>();
    if (!len) return len.error();
    auto value = c.take(*len);
    if (!value) return value.error();
    out.bytes = *value;
    return out;
  }
  if (*kind != kEncapsulated) return DicomError::dataset_decode(fmt::format("unknown bulk container kind {}", *kind));
  out.native = false;
  auto offsets = c.read<std::uint32_t>();
  if (!offsets) return offsets.error();
  // The offsets, four bytes each, are one stretch; when some are missing the
  // fault names the first of them, as a read offset by offset does.
  const std::uint64_t table = std::uint64_t{4} * *offsets;
  if (c.remaining() < table) {
    (void)c.take(c.remaining() / 4 * 4);
    return c.take(4).error();
  }
  out.offset_table = *c.take(table);
  auto fragments = c.read<std::uint32_t>();
  if (!fragments) return fragments.error();
  for (std::uint32_t i = 0; i < *fragments; ++i) {
    auto len = c.read<std::uint64_t>();
    if (!len) return len.error();
    auto frag = c.take(*len);
    if (!frag) return frag.error();
    out.fragments.push_back(*frag);
  }
  return out;
}

}  // namespace

std::uint64_t BulkValue::container_size() const {
  if (const auto* n = std::get_if<Native>(&value_)) return 17 + n->bytes.size();
  const auto& e = std::get<Encapsulated>(value_);
  std::uint64_t size = 17 + 4 * std::uint64_t{e.offset_table.size()};
  for (const auto& f : e.fragments) size += 8 + f.size();
  return size;
}

void BulkValue::encode_into(Bytes& out) const {
  put_text(out, kValueMagic);
  if (const auto* n = std::get_if<Native>(&value_)) {
    out.push_back(kNative);
    put_le<std::uint64_t>(out, n->bytes.size());
    put_bytes(out, n->bytes);
    return;
  }
  const auto& e = std::get<Encapsulated>(value_);
  out.push_back(kEncapsulated);
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(e.offset_table.size()));
  for (std::uint32_t off : e.offset_table) put_le<std::uint32_t>(out, off);
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(e.fragments.size()));
  for (const auto& f : e.fragments) {
    put_le<std::uint64_t>(out, f.size());
    put_bytes(out, f);
  }
}

Bytes BulkValue::encode() const {
  // Sized up front so that large pixel data is copied once.
  std::size_t payload = 0;
  if (const auto* n = std::get_if<Native>(&value_)) {
    payload = n->bytes.size();
  } else {
    for (const auto& f : std::get<Encapsulated>(value_).fragments) payload += f.size();
  }
  Bytes out;
  out.reserve(32 + payload);
  encode_into(out);
  return out;
}

boost::system::result<BulkValue, DicomError> BulkValue::decode(std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  auto magic = c.take(kValueMagic.size());
  if (!magic) return magic.error();
  if (std::memcmp(magic->data(), kValueMagic.data(), kValueMagic.size()) != 0) {
    return DicomError::dataset_decode("not a bulk container: wrong magic");
  }
  auto kind = c.read<std::uint8_t>();
  if (!kind) return kind.error();
  if (*kind == kNative) {
    auto len = c.read<std::uint64_t>();
    if (!len) return len.error();
    auto value = c.take(*len);
    if (!value) return value.error();
    return BulkValue(Native{Bytes(value->begin(), value->end())});
  }
  if (*kind != kEncapsulated) return DicomError::dataset_decode(fmt::format("unknown bulk container kind {}", *kind));

  Encapsulated e;
  auto offsets = c.read<std::uint32_t>();
  if (!offsets) return offsets.error();
  // Each offset takes four bytes: reserve only what the input can hold.
  e.offset_table.reserve(std::min<std::size_t>(*offsets, c.remaining() / 4));
  for (std::uint32_t i = 0; i < *offsets; ++i) {
    auto off = c.read<std::uint32_t>();
    if (!off) return off.error();
    e.offset_table.push_back(*off);
  }
  auto fragments = c.read<std::uint32_t>();
  if (!fragments) return fragments.error();
  // Each fragment takes at least its eight-byte length.
  e.fragments.reserve(std::min<std::size_t>(*fragments, c.remaining() / 8));
  for (std::uint32_t i = 0; i < *fragments; ++i) {
    auto len = c.read<std::uint64_t>();
    if (!len) return len.error();
    auto frag = c.take(*len);
    if (!frag) return frag.error();
    e.fragments.emplace_back(frag->begin(), frag->end());
  }
  return BulkValue(std::move(e));
}

const BulkValue* BulkSet::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

Bytes BulkSet::encode() const {
  auto writable = [](const std::string& key) { return key.size() <= std::numeric_limits<std::uint16_t>::max(); };
  std::uint32_t count = 0;
  std::uint64_t total = kSetMagic.size() + 4;
  for (const auto& [key, value] : values_) {
    if (!writable(key)) continue;
    ++count;
    total += 2 + key.size() + 8 + value.container_size();
  }
  Bytes out;
  out.reserve(static_cast<std::size_t>(total));
  put_text(out, kSetMagic);
  put_le<std::uint32_t>(out, count);
  for (const auto& [key, value] : values_) {
    if (!writable(key)) continue;
    put_le<std::uint16_t>(out, static_cast<std::uint16_t>(key.size()));
    put_text(out, key);
    put_le<std::uint64_t>(out, value.container_size());
    value.encode_into(out);
  }
  return out;
}

boost::system::result<BulkSet, DicomError> BulkSet::decode(std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  auto magic = c.take(kSetMagic.size());
  if (!magic) return magic.error();
  if (std::memcmp(magic->data(), kSetMagic.data(), kSetMagic.size()) != 0) {
    return DicomError::dataset_decode("not a bulk set: wrong magic");
  }
  auto count = c.read<std::uint32_t>();
  if (!count) return count.error();
  BulkSet set;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto key_len = c.read<std::uint16_t>();
    if (!key_len) return key_len.error();
    auto key = c.take(*key_len);
    if (!key) return key.error();
    if (auto fault = utf8_fault(*key)) {
      return DicomError::dataset_decode(fmt::format("bulk set tag is not text: {}", *fault));
    }
    auto value_len = c.read<std::uint64_t>();
    if (!value_len) return value_len.error();
    auto container = c.take(*value_len);
    if (!container) return container.error();
    auto value = BulkValue::decode(*container);
    if (!value) return value.error();
    set.insert(std::string(reinterpret_cast<const char*>(key->data()), key->size()), std::move(*value));
  }
  return set;
}

}  // namespace vorlent_dicom::codec

namespace vorlent_dicom::codec {

boost::system::result<std::shared_ptr<const OpenFile>, DicomError> OpenFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return DicomError::spool_io(path, boost::system::error_code(errno, boost::system::system_category()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return DicomError::spool_io(path, boost::system::error_code(err, boost::system::system_category()));
  }
  return std::shared_ptr<const OpenFile>(new OpenFile(path, fd, static_cast<std::uint64_t>(st.st_size)));
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

boost::system::result<void, DicomError> OpenFile::read_at(std::uint64_t offset, void* out, std::size_t n) const {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return DicomError::spool_io(path_, boost::system::error_code(errno, boost::system::system_category()));
    }
    if (got == 0) return DicomError::spool_io(path_, fmt::format("the file ends before byte {}", offset + n));
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

boost::system::result<BulkSetFile, DicomError> BulkSetFile::index(const std::filesystem::path& path) {
  auto opened = OpenFile::open(path);
  if (!opened) return opened.error();
  BulkSetFile set;
  set.file_ = std::move(*opened);
  WindowReader reader(*set.file_);
  FileCursor c(reader, 0, set.file_->size());
  auto magic = c.take_bytes(kSetMagic.size());
  if (!magic) return magic.error();
  if (std::memcmp(magic->data(), kSetMagic.data(), kSetMagic.size()) != 0) {
    return DicomError::dataset_decode("not a bulk set: wrong magic");
  }
  auto count = c.read<std::uint32_t>();
  if (!count) return count.error();
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto key_len = c.read<std::uint16_t>();
    if (!key_len) return key_len.error();
    auto key = c.take_bytes(*key_len);
    if (!key) return key.error();
    if (auto fault = utf8_fault(*key)) {
      return DicomError::dataset_decode(fmt::format("bulk set tag is not text: {}", *fault));
    }
    auto value_len = c.read<std::uint64_t>();
    if (!value_len) return value_len.error();
    auto container = c.take(*value_len);
    if (!container) return container.error();
    auto value = locate_value(reader, *container);
    if (!value) return value.error();
    set.values_.insert_or_assign(std::string(reinterpret_cast<const char*>(key->data()), key->size()),
                                 std::move(*value));
  }
  return set;
}

const LocatedValue* BulkSetFile::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

}  // namespace vorlent_dicom::codec
