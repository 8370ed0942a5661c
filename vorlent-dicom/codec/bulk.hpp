// Bulk values split off a data set, and the two containers they travel in:
// "VDBULK01" holds one value, "VDBULKS1" every value of one object under its
// element key. The same bytes are an object's .bulk file in the spool and the
// body uploaded to or fetched from the cloud.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlent-dicom/error.hpp"

namespace vorlent_dicom::codec {

using Bytes = std::vector<std::uint8_t>;

class BulkValue {
 public:
  // The element's value bytes, as the toolkit holds them in little-endian order.
  struct Native {
    Bytes bytes;
    bool operator==(const Native&) const = default;
  };
  // Encapsulated pixel data: the Basic Offset Table (empty when none was sent)
  // and the fragments in order, each without its item header.
  struct Encapsulated {
    std::vector<std::uint32_t> offset_table;
    std::vector<Bytes> fragments;
    bool operator==(const Encapsulated&) const = default;
  };

  BulkValue() : value_(Native{}) {}
  BulkValue(Native v) : value_(std::move(v)) {}              // NOLINT(google-explicit-constructor)
  BulkValue(Encapsulated v) : value_(std::move(v)) {}        // NOLINT(google-explicit-constructor)

  bool is_native() const { return std::holds_alternative<Native>(value_); }
  const Native& native() const { return std::get<Native>(value_); }
  const Encapsulated& encapsulated() const { return std::get<Encapsulated>(value_); }

  // The "VDBULK01" container of this value.
  Bytes encode() const;
  // Reads one value container; bytes after it are ignored. Faults are
  // DatasetDecode errors; counts and lengths are checked against the bytes
  // present before anything is reserved.
  static boost::system::result<BulkValue, DicomError> decode(std::span<const std::uint8_t> bytes);

  bool operator==(const BulkValue&) const = default;

 private:
  friend class BulkSet;
  // The length of the container encode() writes, and the writing itself.
  std::uint64_t container_size() const;
  void encode_into(Bytes& out) const;

  std::variant<Native, Encapsulated> value_;
};

// Bulk values keyed by element key ("7FE00010"), iterated in byte-wise key
// order, which for such keys is ascending tag order.
class BulkSet {
 public:
  using Map = std::map<std::string, BulkValue, std::less<>>;

  BulkSet() = default;
  explicit BulkSet(Map values) : values_(std::move(values)) {}

  // Adds or replaces the value under key.
  void insert(std::string key, BulkValue value) { values_.insert_or_assign(std::move(key), std::move(value)); }
  const BulkValue* find(std::string_view key) const;
  const Map& values() const { return values_; }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

  // The "VDBULKS1" container of the set. A key longer than 65,535 bytes cannot
  // be written and is left out (element keys are eight bytes).
  Bytes encode() const;
  // Reads a set container; a key met twice keeps its last value.
  static boost::system::result<BulkSet, DicomError> decode(std::span<const std::uint8_t> bytes);

  bool operator==(const BulkSet&) const = default;

 private:
  Map values_;
};

// A stretch of bytes in a file.
struct FileSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const FileSpan&) const = default;
};

// An open file read by position from any thread; it stays the file it was
// opened as even when its path is renamed over meanwhile.
class OpenFile {
 public:
  static boost::system::result<std::shared_ptr<const OpenFile>, DicomError> open(const std::filesystem::path& path);
  // Takes over a descriptor open for reading (closed here on failure too);
  // `path` names the file in faults.
  static boost::system::result<std::shared_ptr<const OpenFile>, DicomError> adopt(int fd, std::filesystem::path path);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  // Reads exactly `n` bytes at `offset` into `out`; a read error or the end of
  // the file before them is SpoolIo.
  boost::system::result<void, DicomError> read_at(std::uint64_t offset, void* out, std::size_t n) const;

 private:
  OpenFile(std::filesystem::path path, int fd, std::uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// One value of a bulk set kept in a file, located by where its bytes lie
// rather than read.
struct LocatedValue {
  bool native = true;
  FileSpan bytes;                   // Native: the value bytes
  FileSpan offset_table;            // Encapsulated: the offsets, four little-endian bytes each
  std::vector<FileSpan> fragments;  // Encapsulated: each fragment's bytes, in order
  bool operator==(const LocatedValue&) const = default;
};

// A "VDBULKS1" container file read header by header: each value is located by
// offset and none is copied, so a set of gigabytes takes a few kilobytes plus
// sixteen bytes per fragment. Faults read exactly as those of BulkSet::decode;
// a file that cannot be opened or read is SpoolIo.
class BulkSetFile {
 public:
  using Map = std::map<std::string, LocatedValue, std::less<>>;

  static boost::system::result<BulkSetFile, DicomError> index(const std::filesystem::path& path);

  const LocatedValue* find(std::string_view key) const;
  const Map& values() const { return values_; }
  const std::shared_ptr<const OpenFile>& file() const { return file_; }

 private:
  std::shared_ptr<const OpenFile> file_;
  Map values_;
};

// What a value's container is made of, without its bytes: a native value's
// length, or an encapsulated value's offset count and fragment lengths.
struct BulkShape {
  bool native = true;
  std::uint64_t length = 0;                // Native
  std::uint32_t offsets = 0;               // Encapsulated: entries of the offset table
  std::vector<std::uint64_t> fragments;    // Encapsulated: each fragment's length, in order

  // The length of the value container.
  std::uint64_t container_size() const;
};

// One value of a set written by write_bulk_set.
struct StreamedValue {
  std::string key;
  BulkShape shape;
};

// The bytes written by write_bulk_set are read into one buffer of this size.
inline constexpr std::size_t kBulkPiece = 1024 * 1024;

// Fills `out` with the bytes of one part of value `index`, from `offset` in the
// part: part 0 is a native value's bytes or an encapsulated value's offset
// table (four little-endian bytes an offset), part i > 0 is fragment i - 1.
// False when they cannot be read.
using ReadBulkPart = std::function<bool(std::size_t index, std::size_t part, std::uint64_t offset,
                                        std::span<std::uint8_t> out)>;
// Takes the container's next bytes; false stops the writing.
using WriteBulk = std::function<bool(std::span<const std::uint8_t>)>;

// Why write_bulk_set stopped: a value could not be read, or its bytes were not taken.
enum class BulkStop { Read, Write };

// The "VDBULKS1" container of values that are never whole in memory, written
// as it is made: the framing comes from the values' shapes, the values' bytes
// are read a piece at a time into one buffer of kBulkPiece bytes. The bytes are
// those BulkSet::encode writes for the same values (in key order, a key given
// twice keeping its last value, a key too long to write left out).
boost::system::result<void, BulkStop> write_bulk_set(const std::vector<StreamedValue>& values,
                                                     const ReadBulkPart& read, const WriteBulk& write);

}  // namespace vorlent_dicom::codec
