// A received object as the cloud gets it: its DICOM JSON metadata with the
// large binary values split out as bulk, the checksum of its bulk file, and the
// PUT of that file to the storage the cloud names.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/dicom.hpp"
#include "error.hpp"
#include "net/https_client.hpp"
#include "rt/cancel.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/error.hpp"

namespace vorlent::dicom::upload {

// One stored object rendered for the cloud. Its bulk values are not copied:
// they stay where the stored file holds them (a deflated object's data set is
// inflated into an unnamed file beside it) until keep_bulk writes them out.
//
// Memory while an object is rendered and its bulk kept does not grow with its
// bulk values: they go from the stored file to the bulk file through one
// buffer of 1 MiB (`vorlent_dicom::codec::kBulkPiece`), a deflated data set is
// inflated into an unnamed file beside the object through two buffers of
// 256 KiB, and the data set's values longer than 4 KiB stay in the file until
// they are used. What remains is the metadata document (the elements that stay
// in it), which the cloud message carries anyway, and the toolkit's record of
// each element and fragment (about a hundred bytes each).
struct RenderedObject {
  // Compact UTF-8 DICOM JSON, top-level members sorted by key; every bulk
  // element appears as {"vr", "BulkDataURI": "dicom-bulk:<SOP instance>/<key>"}
  // where it lay (an icon's pixel data in its sequence item, keyed by its path,
  // "00880200/0/7FE00010") and "00020010" carries the transfer syntax
  // (dicom::report_document).
  std::string metadata;
  // Each bulk element, in the byte-wise order of the keys.
  struct Bulk {
    std::string key;
    std::string vr;
    bool native = true;
  };
  std::vector<Bulk> bulk;
  std::string transfer_syntax_uid;

  // Where the bulk values are read from when they are kept.
  struct Values;
  std::shared_ptr<Values> values;
};

// Reads the Part-10 file at `path` and renders it; binary values of at least
// `min_bulk_length` bytes (and encapsulated pixel data always) become bulk.
// Failures: SpoolIo (the file cannot be read as Part-10) or DatasetEncode. A
// SpoolIo that carries an I/O error (`io_error()`) may pass: the file could not
// be opened or read, or memory or disk space ran out. Any other failure is the
// file's own: it reads whole and does not render. A deflated data set is
// inflated to at most `max_inflated_bytes` (TooLarge beyond, before anything
// is built of it).
boost::system::result<RenderedObject, vorlent_dicom::DicomError> render_object(
    const std::filesystem::path& path, std::uint64_t min_bulk_length, std::string_view sop_instance_uid,
    std::uint64_t max_inflated_bytes = vorlent_dicom::kMaxInflatedBytes);

// Why keep_bulk failed: the object could not be read (`read`, a failure as
// render_object gives them), else the bulk file could not be written (`write`).
struct BulkFailure {
  std::optional<vorlent_dicom::DicomError> read;
  boost::system::error_code write;
};

// Writes the rendered object's bulk set container ("VDBULKS1", the values in
// key order) to `bulk_path` whole or not at all: a temporary name beside it,
// synced, renamed over it, the folder synced; mode 0600. The values go from
// the object's file to the bulk file a piece at a time.
boost::system::result<void, BulkFailure> keep_bulk(const RenderedObject& rendered,
                                                   const std::filesystem::path& bulk_path);

// Whether a failure of render_object may pass when tried again later.
bool may_pass(const vorlent_dicom::DicomError& failure);

// Runs the crypto library's one-time set-up on the calling thread (call it from
// a runtime thread): done first on a thread of the blocking pool, it leaves
// that thread's error state behind.
void init_crypto();

// MD5 of the file's bytes in standard base64 (24 characters) and the number of
// bytes read. Failures: ProtocolError::Io.
boost::system::result<std::pair<std::string, std::uint64_t>, ProtocolError> checksum_of(
    const std::filesystem::path& path);

// Time limits of one PUT. The total limit grows with the file: `total_base`
// plus one second for every `min_rate_bytes_per_second` bytes.
struct PutLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
  std::chrono::steady_clock::duration total_base = std::chrono::minutes(10);
  std::uint64_t min_rate_bytes_per_second = 256 * 1024;
};

// PUTs the file to the target's URL (https only) with Content-Length and the
// target's headers, streamed from disk; stops when `cancel` fires. Failures are
// ProtocolError::Io whose text is the whole message ("upload target has no URL",
// "upload failed: ...", "upload rejected with 403 Forbidden: <body>").
boost::asio::awaitable<boost::system::result<void, ProtocolError>> put_bulk(config::UploadTarget target,
                                                                           std::filesystem::path path,
                                                                           PutLimits limits,
                                                                           rt::CancellationToken cancel);

// The text kept of a rejected upload's answer: the body read as UTF-8 (bad
// sequences replaced) cut to its first 200 characters.
std::string rejected_body_text(std::string_view body);

}  // namespace vorlent::dicom::upload
