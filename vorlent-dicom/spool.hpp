// The on-disk spool of a DICOM endpoint: where received objects are written,
// published and kept, and the rule that makes every id a safe path component.
//
//   incoming/<association id>/<SOP instance UID>.part   objects being written
//   (instance UIDs named through path_component, other ids sanitize_component)
//   studies/<study>/<series>/<SOP instance UID>.dcm     published objects
//   studies/<study>/<series>/<SOP instance UID>.bulk    their bulk data
//   studies/<study>/.manifest.jsonl                     the study manifest
//   outgoing/                                           objects rebuilt for sending
//   spool.lock                                          its owner's lock (pid, endpoint)
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlent-dicom/error.hpp"

namespace vorlent_dicom::spool {

// ASCII letters, digits, "-" and "." are kept, every other character (each
// character of several bytes too) becomes "_"; leading and trailing dots go;
// an empty result is "unknown". No component can be empty, "." or "..", or hold
// a separator.
std::string sanitize_component(std::string_view id);

// The character rule above alone: nothing trimmed, an empty text stays empty.
std::string replace_unsafe_characters(std::string_view id);

// A SOP instance UID as the name of its files: sanitize_component, and when
// that changed the id, "-" and 16 hexadecimal digits of the id's hash after
// it, so that two different objects never share a file ("1/2" and "1_2"); a
// valid UID stays as it is.
std::string path_component(std::string_view id);

class Spool {
 public:
  // Creates incoming/ and studies/ (with missing parents), checks that they
  // share one file system, and takes the spool for `owner` (an endpoint id):
  // an exclusive lock on spool.lock, which then names this process and the
  // owner, held while a Spool opened on the root lives in this process. Only
  // then, and only when it was not held already, removes the .part files (and
  // then empty association folders) a stop or a crash left in incoming/.
  // Another owner, in this process or another, is refused (SpoolIo naming the
  // root and the holder); the same owner in this process shares the lock (an
  // endpoint started again while its last associations end).
  static boost::system::result<std::shared_ptr<const Spool>, DicomError> open(std::filesystem::path root,
                                                                             std::string_view owner = {});

  const std::filesystem::path& root() const { return root_; }

  // Bytes available to the process on the root's file system; nothing when unknown.
  std::optional<std::uint64_t> free_bytes() const;

  std::filesystem::path association_dir(std::string_view association_id) const;
  // Removes an association's folder with what is left in it (best effort): it only ever
  // holds the .part files of objects still arriving, and a store that was refused part-way
  // may leave one behind.
  void remove_association_dir(std::string_view association_id) const;
  std::filesystem::path partial_path(std::string_view association_id, std::string_view name) const;
  std::filesystem::path object_path(std::string_view study, std::string_view series, std::string_view instance) const;
  std::filesystem::path bulk_path(std::string_view study, std::string_view series, std::string_view instance) const;
  std::filesystem::path study_dir(std::string_view study) const;
  std::filesystem::path outgoing_dir() const { return root_ / "outgoing"; }

  // Fails with SpoolIo when incoming/ and studies/ are on different file
  // systems; passes when either cannot be examined.
  static boost::system::result<void, DicomError> assert_same_filesystem(const std::filesystem::path& root);

  // A spool without its lock (paths alone).
  explicit Spool(std::filesystem::path root) : root_(std::move(root)) {}

  class Lock;

 private:
  std::filesystem::path root_;
  std::shared_ptr<const Lock> lock_;
};

}  // namespace vorlent_dicom::spool
