#include "vorlent-dicom/codec/bulk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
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

// The framing of the containers, shared by the writers of values in memory and
// of values streamed from elsewhere.
bool writable(std::string_view key) { return key.size() <= std::numeric_limits<std::uint16_t>::max(); }

void put_set_head(Bytes& out, std::uint32_t count) {
  put_text(out, kSetMagic);
  put_le<std::uint32_t>(out, count);
}

void put_entry_head(Bytes& out, std::string_view key, std::uint64_t container_size) {
  put_le<std::uint16_t>(out, static_cast<std::uint16_t>(key.size()));
  put_text(out, key);
  put_le<std::uint64_t>(out, container_size);
}

void put_native_head(Bytes& out, std::uint64_t length) {
  put_text(out, kValueMagic);
  out.push_back(kNative);
  put_le<std::uint64_t>(out, length);
}

// Followed by the offsets, four bytes each.
void put_encapsulated_head(Bytes& out, std::uint32_t offsets) {
  put_text(out, kValueMagic);
  out.push_back(kEncapsulated);
  put_le<std::uint32_t>(out, offsets);
}

// The position of a walk through a container. Every take checks that its
// bytes are present, so a declared count or length never reserves more than
// the input holds; positions in faults count from the container's start.
class Extent {
 public:
  explicit Extent(std::uint64_t length) : length_(length) {}

  std::uint64_t remaining() const { return length_ - pos_; }

 protected:
  // Takes the next `n` bytes and tells where they start.
  boost::system::result<std::uint64_t, DicomError> advance(std::uint64_t n) {
    if (n > std::numeric_limits<std::uint64_t>::max() - pos_) {
      return DicomError::dataset_decode("bulk container length overflows");
    }
    if (pos_ + n > length_) {
      return DicomError::dataset_decode(
          fmt::format("bulk container truncated: wanted {} bytes at {}, {} remain", n, pos_, length_ - pos_));
    }
    const std::uint64_t at = pos_;
    pos_ += n;
    return at;
  }

 private:
  std::uint64_t length_;
  std::uint64_t pos_ = 0;
};

template <typename T>
T le_at(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

// A walk through bytes in memory: what it takes are views of the input.
class Cursor : public Extent {
 public:
  using Span = std::span<const std::uint8_t>;

  explicit Cursor(Span in) : Extent(in.size()), in_(in) {}

  boost::system::result<Span, DicomError> take(std::uint64_t n) {
    auto at = advance(n);
    if (!at) return at.error();
    return in_.subspan(static_cast<std::size_t>(*at), static_cast<std::size_t>(n));
  }
  // Bytes the walk looks at (magic, key, number): views too.
  boost::system::result<Span, DicomError> take_bytes(std::uint64_t n) { return take(n); }
  // The walk through a container taken from this one.
  Cursor enter(Span container) const { return Cursor(container); }

 private:
  Span in_;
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

// A walk through a stretch of a file: what it takes is located, not read;
// the bytes it looks at are read through the window.
class FileCursor : public Extent {
 public:
  using Span = FileSpan;

  FileCursor(WindowReader& reader, std::uint64_t base, std::uint64_t length)
      : Extent(length), reader_(reader), base_(base) {}

  boost::system::result<FileSpan, DicomError> take(std::uint64_t n) {
    auto at = advance(n);
    if (!at) return at.error();
    return FileSpan{base_ + *at, n};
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

  FileCursor enter(FileSpan container) const { return FileCursor(reader_, container.offset, container.length); }

 private:
  WindowReader& reader_;
  std::uint64_t base_;
};

template <typename T, typename C>
boost::system::result<T, DicomError> read_le(C& c) {
  auto bytes = c.take_bytes(sizeof(T));
  if (!bytes) return bytes.error();
  return le_at<T>(bytes->data());
}

// Takes a stretch preceded by its eight-byte length.
template <typename C>
auto take_counted(C& c) -> decltype(c.take(0)) {
  auto len = read_le<std::uint64_t>(c);
  if (!len) return len.error();
  return c.take(*len);
}

// Takes the container's magic; other bytes there are the fault `wrong`.
template <typename C>
boost::system::result<void, DicomError> expect_magic(C& c, std::string_view magic, const char* wrong) {
  auto got = c.take_bytes(magic.size());
  if (!got) return got.error();
  if (std::memcmp(got->data(), magic.data(), magic.size()) != 0) return DicomError::dataset_decode(wrong);
  return {};
}

// Walks one value container, handing its parts to `out` as the cursor's
// spans: out.native(bytes), or out.offset_table(count, bytes) (four bytes an
// offset), out.expect_fragments(count, bytes remaining) and out.fragment(bytes)
// for each fragment. Bytes after the container are not looked at.
template <typename C, typename Parts>
boost::system::result<void, DicomError> walk_value(C& c, Parts& out) {
  auto magic = expect_magic(c, kValueMagic, "not a bulk container: wrong magic");
  if (!magic) return magic;
  auto kind = read_le<std::uint8_t>(c);
  if (!kind) return kind.error();
  if (*kind == kNative) {
    auto value = take_counted(c);
    if (!value) return value.error();
    out.native(*value);
    return {};
  }
  if (*kind != kEncapsulated) return DicomError::dataset_decode(fmt::format("unknown bulk container kind {}", *kind));
  auto offsets = read_le<std::uint32_t>(c);
  if (!offsets) return offsets.error();
  // The offsets, four bytes each, are one stretch; when some are missing the
  // fault names the first of them, as a read offset by offset does.
  const std::uint64_t table = std::uint64_t{4} * *offsets;
  if (c.remaining() < table) {
    (void)c.take(c.remaining() / 4 * 4);
    return c.take(4).error();
  }
  out.offset_table(*offsets, *c.take(table));
  auto fragments = read_le<std::uint32_t>(c);
  if (!fragments) return fragments.error();
  out.expect_fragments(*fragments, c.remaining());
  for (std::uint32_t i = 0; i < *fragments; ++i) {
    auto frag = take_counted(c);
    if (!frag) return frag.error();
    out.fragment(*frag);
  }
  return {};
}

// Walks a set container: each entry's value is walked into a fresh `Parts`,
// then handed to add(key, parts); a key that is not text is a fault.
template <typename Parts, typename C, typename Add>
boost::system::result<void, DicomError> walk_set(C& c, Add&& add) {
  auto magic = expect_magic(c, kSetMagic, "not a bulk set: wrong magic");
  if (!magic) return magic;
  auto count = read_le<std::uint32_t>(c);
  if (!count) return count.error();
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto key_len = read_le<std::uint16_t>(c);
    if (!key_len) return key_len.error();
    auto key = c.take_bytes(*key_len);
    if (!key) return key.error();
    if (auto fault = utf8_fault(*key)) {
      return DicomError::dataset_decode(fmt::format("bulk set tag is not text: {}", *fault));
    }
    auto container = take_counted(c);
    if (!container) return container.error();
    auto inner = c.enter(*container);
    Parts parts;
    auto walked = walk_value(inner, parts);
    if (!walked) return walked.error();
    add(std::string(reinterpret_cast<const char*>(key->data()), key->size()), std::move(parts));
  }
  return {};
}

// A value's parts copied out of bytes in memory.
struct DecodedParts {
  std::optional<BulkValue::Native> native_value;
  BulkValue::Encapsulated encapsulated;

  void native(std::span<const std::uint8_t> bytes) {
    native_value = BulkValue::Native{Bytes(bytes.begin(), bytes.end())};
  }
  void offset_table(std::uint32_t count, std::span<const std::uint8_t> bytes) {
    encapsulated.offset_table.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) encapsulated.offset_table.push_back(le_at<std::uint32_t>(&bytes[4 * i]));
  }
  void expect_fragments(std::uint32_t count, std::uint64_t remaining) {
    // Each fragment takes at least its eight-byte length.
    encapsulated.fragments.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining / 8)));
  }
  void fragment(std::span<const std::uint8_t> bytes) {
    encapsulated.fragments.emplace_back(bytes.begin(), bytes.end());
  }

  BulkValue value() && {
    if (native_value) return BulkValue(std::move(*native_value));
    return BulkValue(std::move(encapsulated));
  }
};

// A value's parts located in a file.
struct LocatedParts {
  LocatedValue value;

  void native(FileSpan bytes) { value.bytes = bytes; }
  void offset_table(std::uint32_t /*count*/, FileSpan bytes) {
    value.native = false;
    value.offset_table = bytes;
  }
  // Fragments are kept as they are met, sixteen bytes each: nothing reserved
  // from a count that may be forged.
  void expect_fragments(std::uint32_t /*count*/, std::uint64_t /*remaining*/) {}
  void fragment(FileSpan bytes) { value.fragments.push_back(bytes); }
};

}  // namespace

std::uint64_t BulkValue::container_size() const {
  if (const auto* n = std::get_if<Native>(&value_)) return 17 + n->bytes.size();
  const auto& e = std::get<Encapsulated>(value_);
  std::uint64_t size = 17 + 4 * std::uint64_t{e.offset_table.size()};
  for (const auto& f : e.fragments) size += 8 + f.size();
  return size;
}

void BulkValue::encode_into(Bytes& out) const {
  if (const auto* n = std::get_if<Native>(&value_)) {
    put_native_head(out, n->bytes.size());
    put_bytes(out, n->bytes);
    return;
  }
  const auto& e = std::get<Encapsulated>(value_);
  put_encapsulated_head(out, static_cast<std::uint32_t>(e.offset_table.size()));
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
  DecodedParts parts;
  auto walked = walk_value(c, parts);
  if (!walked) return walked.error();
  return std::move(parts).value();
}

const BulkValue* BulkSet::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

Bytes BulkSet::encode() const {
  std::uint32_t count = 0;
  std::uint64_t total = kSetMagic.size() + 4;
  for (const auto& [key, value] : values_) {
    if (!writable(key)) continue;
    ++count;
    total += 2 + key.size() + 8 + value.container_size();
  }
  Bytes out;
  out.reserve(static_cast<std::size_t>(total));
  put_set_head(out, count);
  for (const auto& [key, value] : values_) {
    if (!writable(key)) continue;
    put_entry_head(out, key, value.container_size());
    value.encode_into(out);
  }
  return out;
}

std::uint64_t BulkShape::container_size() const {
  if (native) return 17 + length;
  std::uint64_t size = 17 + 4 * std::uint64_t{offsets};
  for (std::uint64_t f : fragments) size += 8 + f;
  return size;
}

boost::system::result<void, BulkStop> write_bulk_set(const std::vector<StreamedValue>& values,
                                                     const ReadBulkPart& read, const WriteBulk& write) {
  // As a map keyed by the key holds them: in key order, the last value of a key.
  std::map<std::string_view, std::size_t> order;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (writable(values[i].key)) order.insert_or_assign(values[i].key, i);
  }
  Bytes buffer;
  buffer.reserve(kBulkPiece);
  auto flush = [&] {
    if (buffer.empty()) return true;
    const bool taken = write(buffer);
    buffer.clear();
    return taken;
  };
  // A part's bytes go into the buffer's free room, in pieces whose length is a
  // multiple of eight (but the last): a reader that swaps values never meets
  // one cut in two.
  auto part = [&](std::size_t index, std::size_t which, std::uint64_t length) -> boost::system::result<void, BulkStop> {
    for (std::uint64_t done = 0; done < length;) {
      std::uint64_t room = (kBulkPiece > buffer.size() ? kBulkPiece - buffer.size() : 0) / 8 * 8;
      if (room == 0) {
        if (!flush()) return BulkStop::Write;
        room = kBulkPiece;
      }
      const std::size_t take = static_cast<std::size_t>(std::min(room, length - done));
      const std::size_t at = buffer.size();
      buffer.resize(at + take);
      if (!read(index, which, done, std::span<std::uint8_t>(buffer.data() + at, take))) return BulkStop::Read;
      done += take;
    }
    return {};
  };
  put_set_head(buffer, static_cast<std::uint32_t>(order.size()));
  for (const auto& [key, index] : order) {
    const BulkShape& shape = values[index].shape;
    put_entry_head(buffer, key, shape.container_size());
    if (shape.native) {
      put_native_head(buffer, shape.length);
      if (auto r = part(index, 0, shape.length); !r) return r;
      continue;
    }
    put_encapsulated_head(buffer, shape.offsets);
    if (auto r = part(index, 0, 4 * std::uint64_t{shape.offsets}); !r) return r;
    put_le<std::uint32_t>(buffer, static_cast<std::uint32_t>(shape.fragments.size()));
    for (std::size_t f = 0; f < shape.fragments.size(); ++f) {
      put_le<std::uint64_t>(buffer, shape.fragments[f]);
      if (auto r = part(index, f + 1, shape.fragments[f]); !r) return r;
    }
  }
  if (!flush()) return BulkStop::Write;
  return {};
}

boost::system::result<BulkSet, DicomError> BulkSet::decode(std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  BulkSet set;
  auto walked = walk_set<DecodedParts>(
      c, [&](std::string key, DecodedParts&& parts) { set.insert(std::move(key), std::move(parts).value()); });
  if (!walked) return walked.error();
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

boost::system::result<std::shared_ptr<const OpenFile>, DicomError> OpenFile::adopt(int fd, std::filesystem::path path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return DicomError::spool_io(path, boost::system::error_code(err, boost::system::system_category()));
  }
  return std::shared_ptr<const OpenFile>(new OpenFile(std::move(path), fd, static_cast<std::uint64_t>(st.st_size)));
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
  auto walked = walk_set<LocatedParts>(c, [&](std::string key, LocatedParts&& parts) {
    set.values_.insert_or_assign(std::move(key), std::move(parts.value));
  });
  if (!walked) return walked.error();
  return set;
}

const LocatedValue* BulkSetFile::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

}  // namespace vorlent_dicom::codec
