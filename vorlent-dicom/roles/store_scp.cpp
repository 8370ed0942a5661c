/*
 * Stores C-STORE objects in the spool so that a file appears under its final name only once it is
 * complete and on disk. Each object is written to a .part file, starting with the file meta header
 * from file_header, then fsynced and renamed to its study/series path. The folders holding the new
 * entry are then synced, either here or by the caller. PartialWriter lets a data set be streamed
 * into the .part file as it arrives, checking free space batch by batch; store then either writes
 * an in-memory data set itself or finishes the file the writer filled.
 */
#include "vorlent-dicom/roles/store_scp.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/uid.hpp"
#include "util/fd_io.hpp"

namespace vorlent_dicom::roles::store_scp {

namespace fs = std::filesystem;
using boost::system::error_code;

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// it.
error_code last_error() { return error_code(errno, boost::system::system_category()); }

// Little-endian: 0x1234 is pushed as 0x34 and then 0x12.
void le16(std::string& o, std::uint16_t v) {
  o.push_back(static_cast<char>(v & 0xFF));
  o.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One explicit-VR little-endian element with a 16-bit length.
bool short_element(std::string& o, std::uint16_t element, const char* vr, std::string_view value, char pad) {
  // Padding comes before the length check, so a 65535-byte value pads to 65536 and is refused
  // while 65534 fits; UIDs pad with NUL and SH with a space.
  std::string v(value);
  if (v.size() % 2 != 0) v.push_back(pad);
  if (v.size() > 0xFFFF) return false;
  // The group is always 0x0002, so only file meta elements are written this way.
  le16(o, 0x0002);
  le16(o, element);
  o.append(vr, 2);
  le16(o, static_cast<std::uint16_t>(v.size()));
  o += v;
  return true;
}

// Closes the descriptor on every return path unless fd was reset to -1 first.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A file's bytes mapped for reading: the data set of a .part file is checked
// where it lies, in the page cache, not copied into memory of ours.
struct Mapping {
  void* at = MAP_FAILED;
  std::size_t length = 0;
  ~Mapping() {
    if (at != MAP_FAILED) ::munmap(at, length);
  }
};

// Unlinks the .part file on destruction unless published was set after the rename; path is held by
// reference, so the path object must outlive the guard.
struct PartialGuard {
  const fs::path& path;
  bool published = false;
  ~PartialGuard() {
    if (!published) ::unlink(path.c_str());
  }
};

}  // namespace

boost::system::result<std::string, DicomError> file_header(std::string_view sop_class, std::string_view sop_instance,
                                                           std::string_view transfer_syntax) {
  std::string group;
  // (0002,0001) FileMetaInformationVersion OB 00\01
  le16(group, 0x0002);
  le16(group, 0x0001);
  group += "OB";
  // OB uses a two-byte reserved field and a 32-bit length, unlike short_element: the reserved
  // zero, length 2, then the two value bytes.
  le16(group, 0);
  le32(group, 2);
  group.push_back('\0');
  group.push_back('\x01');
  const bool ok = short_element(group, 0x0002, "UI", sop_class, '\0') &&
                  short_element(group, 0x0003, "UI", sop_instance, '\0') &&
                  short_element(group, 0x0010, "UI", transfer_syntax, '\0') &&
                  short_element(group, 0x0012, "UI", uid::kImplementationClassUid, '\0') &&
                  short_element(group, 0x0013, "SH", uid::kImplementationVersionName, ' ');
  if (!ok) return DicomError::dataset_encode("a file meta value is longer than 65534 bytes");
  // A 128-byte zero preamble, then the DICM prefix, then the group length element.
  std::string out(128, '\0');
  out += "DICM";
  le16(out, 0x0002);
  le16(out, 0x0000);
  out += "UL";
  le16(out, 4);
  // The group length covers every element after this one, not the preamble, the prefix or this
  // element.
  le32(out, static_cast<std::uint32_t>(group.size()));
  out += group;
  return out;
}

namespace {

// Makes the association's folder in the spool and the file header of an object stored there.
boost::system::result<std::string, DicomError> start_object(const spool::Spool& spool, std::string_view association_id,
                                                            std::string_view sop_class, std::string_view sop_instance,
                                                            std::string_view transfer_syntax) {
  const fs::path dir = spool.association_dir(association_id);
  std::error_code fec;
  // create_directories also succeeds when the folder already exists, so each object of an
  // association can call this.
  fs::create_directories(dir, fec);
  // The std::error_code is rewrapped in the system category for spool_io.
  if (fec) return DicomError::spool_io(dir, error_code(fec.value(), boost::system::system_category()));
  return file_header(sop_class, sop_instance, transfer_syntax);
}

}  // namespace

boost::system::result<PartialWriter, DicomError> PartialWriter::open(const dimse::CommandSet& command,
                                                                    std::string_view transfer_syntax,
                                                                    const spool::Spool& spool,
                                                                    std::string_view association_id) {
  auto sop_class = command.str_at(dimse::tag::kAffectedSopClassUid);
  // Both UIDs must be present before anything touches the spool.
  if (!sop_class) return DicomError::missing_element("AffectedSOPClassUID (0000,0002)");
  auto sop_instance = command.str_at(dimse::tag::kAffectedSopInstanceUid);
  if (!sop_instance) return DicomError::missing_element("AffectedSOPInstanceUID (0000,1000)");
  auto header = start_object(spool, association_id, *sop_class, *sop_instance, transfer_syntax);
  if (!header) return header.error();
  fs::path partial = spool.partial_path(association_id, *sop_instance);
  // O_TRUNC means a .part file already there for the same instance is overwritten from the start.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return DicomError::spool_io(partial, last_error());
  // header_bytes_ records the header size, and written_ then counts only the data bytes appended
  // after it.
  PartialWriter writer(std::move(partial), fd, header->size());
  if (!vorlent::util::write_all(fd, *header)) return DicomError::spool_io(writer.path_, last_error());
  return writer;
}

// The moved-from writer is left with fd -1, so only one of the two closes the descriptor.
PartialWriter::PartialWriter(PartialWriter&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), header_bytes_(other.header_bytes_),
      written_(other.written_) {}

PartialWriter& PartialWriter::operator=(PartialWriter&& other) noexcept {
  if (this != &other) {
    // The descriptor held before the assignment is closed before the other's is taken over.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    header_bytes_ = other.header_bytes_;
    written_ = other.written_;
  }
  return *this;
}

PartialWriter::~PartialWriter() {
  if (fd_ >= 0) ::close(fd_);
}

boost::system::result<void, DicomError> PartialWriter::append(
    std::string_view bytes, const spool::Spool& spool, std::optional<std::uint64_t> (*free_bytes)(const spool::Spool&)) {
  // A given free_bytes overrides the spool's own measurement; an unknown amount (nullopt) skips
  // the check.
  const auto free = free_bytes != nullptr ? free_bytes(spool) : spool.free_bytes();
  if (free) {
    // Each batch must leave kFreeSpaceMargin spare: writing 4096 bytes with a margin M needs at
    // least 4096 + M free.
    const std::uint64_t required = bytes.size() + kFreeSpaceMargin;
    if (*free < required) return DicomError::out_of_resources(*free, required);
  }
  if (!vorlent::util::write_all(fd_, bytes)) return DicomError::spool_io(path_, last_error());
  // written_ grows only after the whole batch is written.
  written_ += bytes.size();
  return {};
}

boost::system::result<StoredObject, DicomError> store(const assoc::DimseMessage& request, const spool::Spool& spool,
                                                      std::string_view association_id,
                                                      std::span<const assoc::NegotiatedContext> contexts,
                                                      std::optional<std::uint64_t> (*free_bytes)(const spool::Spool&),
                                                      std::uint64_t max_inflated_bytes,
                                                      std::vector<fs::path>* folders_to_sync) {
  const auto& cmd = request.command;
  auto sop_class = cmd.str_at(dimse::tag::kAffectedSopClassUid);
  if (!sop_class) return DicomError::missing_element("AffectedSOPClassUID (0000,0002)");
  auto sop_instance = cmd.str_at(dimse::tag::kAffectedSopInstanceUid);
  if (!sop_instance) return DicomError::missing_element("AffectedSOPInstanceUID (0000,1000)");
  // An error recorded while the data set streamed to disk takes precedence over every later check.
  if (request.data_file_error) {
    // What was written of it before it failed (or grew too large) goes.
    if (request.data_file) (void)::unlink(request.data_file->path.c_str());
    return *request.data_file_error;
  }
  if (!request.data && !request.data_file) return DicomError::missing_element("data set");

  const assoc::NegotiatedContext* context = nullptr;
  for (const auto& c : contexts) {
    // The context must both match the request's ID and have been accepted; a rejected context with
    // that ID does not count.
    if (c.id == request.context_id && c.accepted()) {
      context = &c;
      break;
    }
  }
  if (context == nullptr) return DicomError::no_presentation_context(*sop_class);
  const std::string& ts = context->transfer_syntax;

  // The data set: in memory, or in its .part file already (mapped to be read).
  Mapping mapping;
  std::string_view data;
  if (request.data) {
    data = *request.data;
  } else {
    const auto& file = *request.data_file;
    Fd in;
    in.fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return DicomError::spool_io(file.path, last_error());
    // The mapping covers the file from its start through the end of the data set, header included,
    // and data is the slice after file.offset.
    mapping.length = static_cast<std::size_t>(file.offset + file.bytes);
    // Read-only and private; closing in at the end of this block leaves the mapping in place until
    // Mapping is destroyed.
    mapping.at = ::mmap(nullptr, mapping.length, PROT_READ, MAP_PRIVATE, in.fd, 0);
    if (mapping.at == MAP_FAILED) return DicomError::spool_io(file.path, last_error());
    data = std::string_view(static_cast<const char*>(mapping.at) + file.offset, static_cast<std::size_t>(file.bytes));
  }

  // A data set written as it arrived kept the reserve batch by batch.
  const auto free = request.data_file     ? std::nullopt
                    : free_bytes != nullptr ? free_bytes(spool)
                                            : spool.free_bytes();
  if (free) {
    const std::uint64_t size = data.size();
    // Saturates instead of wrapping: a size within kFreeSpaceMargin of the maximum makes required
    // the maximum, so the check still refuses.
    const std::uint64_t required = size > std::numeric_limits<std::uint64_t>::max() - kFreeSpaceMargin
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : size + kFreeSpaceMargin;
    if (*free < required) return DicomError::out_of_resources(*free, required);
  }

  // Without a readable study or series UID, as with any unknown transfer syntax, both folder names
  // fall back to the instance UID.
  std::string study = *sop_instance;
  std::string series = *sop_instance;
  // A data set in an unknown transfer syntax is stored without being checked.
  if (uid::is_known_transfer_syntax(ts)) {
    // A data set that does not decode is refused, never acknowledged: nothing
    // downstream could read it, and the device would not send it again. A
    // deflated one may not inflate beyond the object limit.
    auto checked = check_dataset(data, ts, max_inflated_bytes);
    if (!checked) return checked.error();
    // Only the elements before (0020,000F) are read: the pixel data is never decoded.
    auto head = decode_dataset_head(data, ts, 0x0020, 0x000F, max_inflated_bytes);
    if (!head) return head.error();
    if (auto s = string_of(**head, 0x0020, 0x000D)) study = *s;
    if (auto s = string_of(**head, 0x0020, 0x000E)) series = *s;
  }

  // Also makes the association folder; the header is written below only for an in-memory data set.
  auto header = start_object(spool, association_id, *sop_class, *sop_instance, ts);
  if (!header) return header.error();
  std::error_code fec;

  const fs::path partial = request.data_file ? request.data_file->path : spool.partial_path(association_id, *sop_instance);
  Fd file;
  // A streamed file is reopened without O_CREAT or O_TRUNC, so the header and data it already
  // holds stay as written.
  file.fd = request.data_file ? ::open(partial.c_str(), O_WRONLY | O_CLOEXEC)
                              : ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file.fd < 0) return DicomError::spool_io(partial, last_error());
  // A store that fails from here on leaves no .part file behind.
  PartialGuard guard{partial};
  if (!request.data_file &&
      (!vorlent::util::write_all(file.fd, *header) || !vorlent::util::write_all(file.fd, data))) {
    return DicomError::spool_io(partial, last_error());
  }
  // fsync comes before the rename, so the content is on disk before the file can be seen under its
  // final name.
  if (::fsync(file.fd) != 0) return DicomError::spool_io(partial, last_error());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return DicomError::spool_io(partial, last_error());
  // st_size includes the file meta header, so bytes is the size of the whole file.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  ::close(file.fd);
  // Reset so Fd's destructor does not close the descriptor a second time.
  file.fd = -1;

  const fs::path target = spool.object_path(study, series, *sop_instance);
  const fs::path parent = target.parent_path();
  bool created = false;
  // created is true only when this call made the folder, which decides whether the folders above
  // it need syncing too.
  if (!fs::is_directory(parent, fec)) {
    created = fs::create_directories(parent, fec);
    if (fec) return DicomError::spool_io(parent, error_code(fec.value(), boost::system::system_category()));
  }
  // rename replaces any file already at target.
  if (::rename(partial.c_str(), target.c_str()) != 0) return DicomError::spool_io(target, last_error());
  // From here the guard keeps the file, so later failures leave it published under its final name.
  guard.published = true;
  // The rename (and any folder made for it, which holds it only once its own
  // entry is synced) is durable before the device hears of success.
  std::vector<fs::path> folders{parent};
  // A newly made folder is itself a new entry in its parent, so the parent and the two folders
  // above it are synced.
  if (created) {
    folders.push_back(parent.parent_path());
    folders.push_back(parent.parent_path().parent_path());
  }
  // With folders_to_sync given, syncing is left to the caller, for example through sync_folders,
  // and the rename is not yet durable when store returns.
  if (folders_to_sync != nullptr) {
    for (auto& f : folders) folders_to_sync->push_back(std::move(f));
  } else if (auto synced = sync_folders(folders); !synced) {
    return synced.error();
  }

  auto [originator, originator_id] = cmd.move_originator();
  StoredObject out;
  out.path = target;
  out.sop_class_uid = std::move(*sop_class);
  out.sop_instance_uid = std::move(*sop_instance);
  out.study_instance_uid = std::move(study);
  out.series_instance_uid = std::move(series);
  out.transfer_syntax_uid = ts;
  out.association_id = std::string(association_id);
  out.move_originator = std::move(originator);
  out.move_originator_message_id = originator_id;
  out.bytes = size;
  return out;
}

// Stops at the first folder that fails to sync; the ones after it are not attempted.
boost::system::result<void, DicomError> sync_folders(const std::vector<fs::path>& folders) {
  for (const auto& dir : folders) {
    if (!vorlent::util::sync_dir(dir)) return DicomError::spool_io(dir, last_error());
  }
  return {};
}

}  // namespace vorlent_dicom::roles::store_scp
